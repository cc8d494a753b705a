/*
 * Runs one statement on a reused Query and reads its first row: each helper builds a ClosesAfter
 * guard, runs execute() or open(), then reads one field, so the query ends closed whether the read
 * returns or throws.
 */
#include "QueryHelpers.h"

#include "Query.h"

namespace tevra::db {
namespace {

// Closes the query however the statement ends.
class ClosesAfter {
 public:
  ClosesAfter(Query& query, std::string sql) : query_(query) {
    // Closing first drops any earlier result or unread send() request before the new text is set.
    query_.close();
    query_.setSql(std::move(sql));
  }
  // Also runs during stack unwinding; close() is noexcept, so this destructor cannot throw.
  ~ClosesAfter() { query_.close(); }
  ClosesAfter(const ClosesAfter&) = delete;
  ClosesAfter& operator=(const ClosesAfter&) = delete;

 private:
  Query& query_;
};

}  // namespace

void runStatement(Query& query, std::string sql) {
  ClosesAfter guard(query, std::move(sql));
  query.execute();
}

bool hasRows(Query& query, std::string sql) {
  ClosesAfter guard(query, std::move(sql));
  query.open();
  return !query.eof();
}

std::string readText(Query& query, std::string sql, std::string_view field) {
  ClosesAfter guard(query, std::move(sql));
  query.open();
  return query.fieldByName(field).asString();
}

std::int32_t readInteger(Query& query, std::string sql, std::string_view field) {
  ClosesAfter guard(query, std::move(sql));
  query.open();
  return query.fieldByName(field).asInteger();
}

std::int64_t readInteger64(Query& query, std::string sql, std::string_view field) {
  ClosesAfter guard(query, std::move(sql));
  query.open();
  return query.fieldByName(field).asInteger64();
}

DateTime readDateTime(Query& query, std::string sql, std::string_view field) {
  ClosesAfter guard(query, std::move(sql));
  query.open();
  return query.fieldByName(field).asDateTime();
}

std::optional<std::string> readFirstText(Query& query, std::string sql, std::string_view field) {
  ClosesAfter guard(query, std::move(sql));
  query.open();
  // An empty result gives nullopt here, where readText would give the empty text.
  if (query.eof()) return std::nullopt;
  return query.fieldByName(field).asString();
}

}  // namespace tevra::db
