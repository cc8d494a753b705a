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
  const bool allDigits = std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
  return !allDigits && std::all_of(name.begin(), name.end(), plain);
}

}  // namespace

std::string TableReference(std::string_view table) {
  return isPlainIdentifier(table) ? std::string(table) : db::quoteIdentifier(table);
}

std::string DateText(const db::DateTime& date) {
  char text[32];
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
  return std::string("set ") + side.checksumVariable + " := '', " + side.countVariable + " := 0 ";
}

std::string Describe(std::string_view table) { return "describe " + TableReference(table); }

std::string ChecksumStatement(const TChecksumSide& side, std::string_view table,
                              std::string_view condition) {
  const std::string crc = side.checksumVariable;
  const std::string cnt = side.countVariable;
  std::string sql;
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

}  // namespace tevra::tablesync::statements
