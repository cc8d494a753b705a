#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "DateTime.h"

namespace tevra::db {
class Connection;
}

namespace tevra::tablesync {

// One side of a chunk checksum: the pair of user variables it folds the rows
// into, whether it switches fetch-all back on first, and the filler that ends
// its main statement. The variables are per connection on the server, so the
// two sides never meet even when they run on the same server.
struct TChecksumSide {
  const char* checksumVariable;
  const char* countVariable;
  bool setsFetchAll;
  const char* filler;
};

inline constexpr TChecksumSide kMasterSide{"@crcm", "@cntm", true, "   "};
inline constexpr TChecksumSide kSlaveSide{"@crcs", "@cnts", false, " "};

// The table every synchroniser compares.
inline constexpr const char* kSyncTable = "opitemrece";

// The nine columns that make up a row's part of the checksum, in this order.
inline constexpr const char* kChecksumColumns =
    "tvr_guid,icode,qty,drugusage,sp_use,sum_price,finance_number,doctor,income";

}  // namespace tevra::tablesync

// Every statement the table synchroniser runs. The texts are fixed to the
// byte, blanks included, because operators rerun logged statements by hand.
// Dates between quotes are escaped with the connection's rules, and a table
// name that is not a plain identifier is quoted, so that no value can change
// what a statement does.
namespace tevra::tablesync::statements {

// The table as written into a statement: a plain identifier (letters, digits,
// "_" and "$", not all digits) unchanged, anything else in backticks.
std::string TableReference(std::string_view table);

// A date as the date lists hold it: "yyyy-mm-dd".
std::string DateText(const db::DateTime& date);

// On either side: every date of the table, duplicates included.
std::string SelectDistinctVstdate();
// On the slave: removes a date the master does not have.
std::string DeleteDate(const db::Connection& slave, std::string_view date);
// The chunk of one date, as the checksum takes it (leading blank included).
std::string DateCondition(const db::Connection& connection, std::string_view date);

// The checksum's statements, in the order it runs them.
std::string ResetChecksumVariables(const TChecksumSide& side);
std::string Describe(std::string_view table);
// The condition is a search condition built by the caller (DateCondition).
std::string ChecksumStatement(const TChecksumSide& side, std::string_view table,
                              std::string_view condition);
std::string ReadChecksumVariables(const TChecksumSide& side);

// The repair's row read of one date, the same text on master and slave.
std::string SelectDateRows(const db::Connection& connection, std::string_view table,
                           std::string_view date);

// Buckets of one date's rows, for finding the few rows that differ without
// reading them all. A row's bucket is a hash of its tvr_guid (NULL as the
// empty text) modulo `buckets`, so rows of one tvr_guid share a bucket on
// both sides. Per bucket the statement gives its number ("bucket"), its rows
// ("row_count") and the sum of a hash of each row's nine checksum columns,
// each quoted so that NULL, the text "NULL" and column borders stay apart
// ("row_hash"): neither depends on the order of the rows.
std::string SelectBucketSums(const db::Connection& connection, std::string_view table,
                             std::string_view date, std::int64_t buckets);
// The repair's row read of one date limited to some buckets (ascending).
std::string SelectBucketRows(const db::Connection& connection, std::string_view table,
                             std::string_view date, std::int64_t buckets,
                             const std::vector<std::int64_t>& which);

// On the slave: the engine of the table in the connection's database and
// whether it has transactions ("YES"), as "engine" and "transactions"; no
// row when there is no such table.
std::string SelectTableEngine(const db::Connection& connection, std::string_view table);

}  // namespace tevra::tablesync::statements
