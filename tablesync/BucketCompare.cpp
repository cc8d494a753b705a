/*
 * Compares one date of a table on two servers by buckets. Each server returns a row count and a
 * hash sum per bucket, which are read into maps keyed by the bucket's text. Buckets whose pairs
 * differ, or that appear on one side only, become the result. Both reads run at the same time
 * through OnBothSides, each on its own query.
 */
#include "BucketCompare.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "BothSides.h"
#include "Query.h"
#include "SyncStatements.h"

namespace tevra::tablesync {
namespace {

constexpr std::int64_t kRowsPerBucket = 32;
constexpr std::int64_t kMostBuckets = 65536;

// Per bucket: its row count and hash sum, as the server wrote them.
using TBucketSums = std::map<std::string, std::pair<db::Value, db::Value>>;

TBucketSums readBucketSums(db::Query& query, std::string_view table, std::string_view date,
                           std::int64_t buckets) {
  query.close();
  query.setSql(statements::SelectBucketSums(query.connection(), table, date, buckets));
  query.open();
  TBucketSums sums;
  // Field references are taken only when the result has rows. The loop reuses them for every row,
  // so a bucket text seen twice keeps its last pair.
  if (!query.eof()) {
    const db::Field& bucket = query.fieldByName("bucket");
    const db::Field& rows = query.fieldByName("row_count");
    const db::Field& hash = query.fieldByName("row_hash");
    for (; !query.eof(); query.next()) sums[bucket.asString()] = {rows.value(), hash.value()};
  }
  query.close();
  return sums;
}

}  // namespace

std::int64_t BucketCount(std::int64_t rows) {
  // For example, 100 rows give 3 buckets, and 10 rows give 0, which is raised to 1. Ten million
  // rows give 312500, which is capped at 65536.
  return std::clamp<std::int64_t>(rows / kRowsPerBucket, 1, kMostBuckets);
}

std::vector<std::int64_t> DifferingBuckets(db::Query& master, db::Query& slave,
                                           std::string_view table, std::string_view date,
                                           std::int64_t buckets) {
  TBucketSums onMaster;
  TBucketSums onSlave;
  OnBothSides([&] { onMaster = readBucketSums(master, table, date, buckets); },
              [&] { onSlave = readBucketSums(slave, table, date, buckets); });
  std::vector<std::int64_t> differing;
  const auto add = [&](const std::string& bucket) { differing.push_back(std::stoll(bucket)); };
  for (const auto& [bucket, sums] : onMaster) {
    const auto other = onSlave.find(bucket);
    if (other == onSlave.end() || other->second != sums) add(bucket);
  }
  for (const auto& [bucket, sums] : onSlave)
    if (!onMaster.contains(bucket)) add(bucket);
  std::sort(differing.begin(), differing.end());
  return differing;
}

}  // namespace tevra::tablesync
