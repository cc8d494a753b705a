#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "DateTime.h"

namespace tevra::db {

class Query;

// Short forms of "close, set the text, run, read one field, close" on a
// query that is used for one statement after another. Each leaves the query
// closed, also when the statement fails (the error then propagates). Reads
// of a result without rows give what a field of such a result gives: the
// empty text, 0 or the zero date-time.

// Runs a statement and discards any rows.
void runStatement(Query& query, std::string sql);
// True when the statement yields at least one row.
bool hasRows(Query& query, std::string sql);
// One field of the statement's first row.
std::string readText(Query& query, std::string sql, std::string_view field);
std::int32_t readInteger(Query& query, std::string sql, std::string_view field);
std::int64_t readInteger64(Query& query, std::string sql, std::string_view field);
DateTime readDateTime(Query& query, std::string sql, std::string_view field);
// One field of the first row as text, or nullopt when there is no row.
std::optional<std::string> readFirstText(Query& query, std::string sql, std::string_view field);

}  // namespace tevra::db
