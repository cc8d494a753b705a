#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace tevra::db {
class Query;
}

namespace tevra::tablesync {

// How many buckets a date of `rows` rows is cut into: about 32 rows each, at
// least 1 and at most 65536.
std::int64_t BucketCount(std::int64_t rows);

// Compares one date of `table` on both servers without reading its rows:
// each server computes the date's bucket sums (statements::SelectBucketSums)
// at the same time as the other, and only the small per-bucket results
// travel. Returns the buckets whose row count or hash sum differ, ascending;
// empty when the date holds the same rows on both sides in the nine checksum
// columns, in whatever order the servers keep them.
//
// Leaves both queries closed; a failing statement's error is raised. Runs on
// the thread that owns both queries (the master's side runs on a helper
// thread meanwhile).
std::vector<std::int64_t> DifferingBuckets(db::Query& master, db::Query& slave,
                                           std::string_view table, std::string_view date,
                                           std::int64_t buckets);

}  // namespace tevra::tablesync
