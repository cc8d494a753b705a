/*
 * Computes a chunk's row count and checksum on one server with four statements on one query: reset
 * the side's variables, describe the table, run the checksum statement, then read the variables
 * back. Any exception goes to the log as its message alone and is not raised.
 */
#include "ChunkChecksum.h"

#include <exception>

#include "Query.h"

namespace tevra::tablesync {

void ChunkChecksum(db::Query& query, const TChecksumSide& side, std::string_view table,
                   std::string_view condition, std::int32_t& count, std::string& checksum,
                   const TLogWriter& log) {
  // The statements assign with ":=" and must reach the server as written.
  query.setParamCheck(false);
  try {
    query.close();
    if (side.setsFetchAll) query.setFetchAll(true);
    query.setSql(statements::ResetChecksumVariables(side));
    query.execute();

    // A missing table fails here, before the main statement.
    query.close();
    query.setSql(statements::Describe(table));
    query.open();
    query.close();

    query.setSql(statements::ChecksumStatement(side, table, condition));
    query.open();

    query.close();
    query.setSql(statements::ReadChecksumVariables(side));
    query.open();
    std::string text = query.fieldByName("c1").asString();
    std::int32_t rows = 0;
    try {
      rows = query.fieldByName("c2").asInteger();
    } catch (const std::exception&) {
      rows = 0;
    }
    // Both outputs are assigned only after both reads, so a failure while reading c1 leaves both
    // untouched.
    checksum = std::move(text);
    count = rows;
    query.close();
  } catch (const std::exception& e) {
    if (log) log(e.what());
  }
}

}  // namespace tevra::tablesync
