/*
 * Builds every SQL text the synchroniser sends, from fixed fragments, escaped dates and
 * TableReference names. The checksum texts chain each row into per-connection user variables. The
 * bucket texts group one date's rows by a hash of tvr_guid, so that differing rows can be read
 * bucket by bucket.
 */
#include "SyncStatements.h"

#include <algorithm>
#include <cstdio>

#include "Connection.h"

namespace tevra::tablesync::statements {
namespace {

bool isPlainIdentifier(std::string_view name) {
  if (name.empty()) return false;
  const auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '$';
  };
  // All-digit names are quoted: "123" is quoted, "t1" stays plain and "my-table" is quoted. An
  // empty name is also quoted.
  const bool allDigits = std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
  return !allDigits && std::all_of(name.begin(), name.end(), plain);
}

}  // namespace

std::string TableReference(std::string_view table) {
  return isPlainIdentifier(table) ? std::string(table) : db::quoteIdentifier(table);
}

std::string DateText(const db::DateTime& date) {
  char text[32];
  // The fields are zero-padded to 4, 2 and 2 digits. A larger year takes more digits, and the
  // 32-byte buffer holds it.
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", date.year, date.month, date.day);
  return text;
}

std::string SelectDistinctVstdate() { return "select distinct vstdate from opitemrece"; }

std::string DeleteDate(const db::Connection& slave, std::string_view date) {
  return "delete from opitemrece where vstdate = '" + slave.escape(date) + "'";
}

std::string DateCondition(const db::Connection& connection, std::string_view date) {
  return " vstdate = '" + connection.escape(date) + "'";
}

std::string ResetChecksumVariables(const TChecksumSide& side) {
  // Both variables are set to their empty values before each checksum, so no earlier chunk leaks
  // in.
  return std::string("set ") + side.checksumVariable + " := '', " + side.countVariable + " := 0 ";
}

std::string Describe(std::string_view table) { return "describe " + TableReference(table); }

std::string ChecksumStatement(const TChecksumSide& side, std::string_view table,
                              std::string_view condition) {
  const std::string crc = side.checksumVariable;
  const std::string cnt = side.countVariable;
  std::string sql;
  // Per row, concat_ws joins the nine columns with '#', skipping NULLs. That is hashed, appended
  // to the running value and hashed again. The count goes up in the same expression, and
  // min(least(...)) only forces the evaluation.
  sql += " select min(least(  length(" + crc + " := sha1(concat(     " + crc +
         ",    sha1(concat_ws('#', ";
  sql += kChecksumColumns;
  sql += "))))), ";
  sql += " " + cnt + " := " + cnt + " + 1 ";
  sql += "   )) as discard ";
  sql += " from ";
  sql += TableReference(table);
  sql += " ";
  sql += " where ";
  sql += condition;
  // The filler is the statement's last text, which differs between the two sides.
  sql += side.filler;
  return sql;
}

std::string ReadChecksumVariables(const TChecksumSide& side) {
  return std::string(" select ") + side.checksumVariable + " as c1, " + side.countVariable +
         " as c2 ";
}

std::string SelectDateRows(const db::Connection& connection, std::string_view table,
                           std::string_view date) {
  return "select /*!40001 SQL_NO_CACHE */  * from " + TableReference(table) + " where vstdate = '" +
         connection.escape(date) + "'";
}

namespace {

std::string bucketOf(std::int64_t buckets) {
  // ifnull turns a NULL guid into '' so that crc32 gets text.
  return "crc32(ifnull(tvr_guid, '')) % " + std::to_string(buckets);
}

}  // namespace

std::string SelectBucketSums(const db::Connection& connection, std::string_view table,
                             std::string_view date, std::int64_t buckets) {
  std::string quoted;
  std::string_view columns = kChecksumColumns;
  // The loop splits at commas. At the last name find gives npos, substr takes the rest and
  // remove_prefix empties the view. "a,b" becomes "quote(a), quote(b)".
  while (!columns.empty()) {
    const std::size_t comma = columns.find(',');
    if (!quoted.empty()) quoted += ", ";
    quoted += "quote(" + std::string(columns.substr(0, comma)) + ")";
    columns.remove_prefix(comma == std::string_view::npos ? columns.size() : comma + 1);
  }
  // A bucket without rows has no result row.
  return "select " + bucketOf(buckets) + " as bucket, count(*) as row_count, " +
         "sum(crc32(concat_ws(',', " + quoted + "))) as row_hash from " + TableReference(table) +
         " where vstdate = '" + connection.escape(date) + "' group by bucket";
}

std::string SelectBucketRows(const db::Connection& connection, std::string_view table,
                             std::string_view date, std::int64_t buckets,
                             const std::vector<std::int64_t>& which) {
  std::string list;
  // {2, 5} gives "in (2,5)".
  for (const std::int64_t bucket : which) {
    if (!list.empty()) list += ",";
    list += std::to_string(bucket);
  }
  // The text is SelectDateRows with a bucket filter appended, so it reads the same columns.
  return SelectDateRows(connection, table, date) + " and " + bucketOf(buckets) + " in (" + list +
         ")";
}

std::string SelectTableEngine(const db::Connection& connection, std::string_view table) {
  // The left join keeps the table's row when its engine is not in information_schema.engines. Its
  // transactions value is then NULL.
  return "select t.engine as engine, e.transactions as transactions "
         "from information_schema.tables t left join information_schema.engines e "
         "on e.engine = t.engine where t.table_schema = database() and t.table_name = '" +
         connection.escape(table) + "'";
}

}  // namespace tevra::tablesync::statements
