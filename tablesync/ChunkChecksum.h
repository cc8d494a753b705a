#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "SyncStatements.h"

namespace tevra::db {
class Query;
}

namespace tevra::tablesync {

// Receives a line for the synchroniser's log.
using TLogWriter = std::function<void(const std::string&)>;

// Computes one chunk's row count and chained checksum on the query's server:
// the server folds every row of `table` matching `condition` (a search
// condition without "where") into the side's two user variables, and only
// the final pair is read back. The checksum is the 40 hex digits of the last
// SHA-1 of the chain, or the empty text for an empty chunk.
//
// Leaves parameter parsing off on the query; the master side switches its
// fetch-all back on (the repair streams with it off).
//
// On failure (lost connection, missing table, refused statement) the error's
// message alone goes to `log`, and neither output is touched: the caller's
// previous values stand. A count that cannot be read as an integer gives 0
// while the checksum is still assigned.
//
// Runs on the thread that owns the query.
void ChunkChecksum(db::Query& query, const TChecksumSide& side, std::string_view table,
                   std::string_view condition, std::int32_t& count, std::string& checksum,
                   const TLogWriter& log);

}  // namespace tevra::tablesync
