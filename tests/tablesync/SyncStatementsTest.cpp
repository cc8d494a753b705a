/*
 * Checks the exact texts built by the statement helpers, down to each blank: the checksum
 * statement, the resets and reads of its variables, and the date, delete and select statements.
 * The master and slave forms differ only in their session variable names and trailing blanks.
 * Connections are made but never connected, so escaping follows the default rules. Table names and
 * dates are checked for quoting and escaping.
 */
#include <gtest/gtest.h>

#include "Connection.h"
#include "SyncStatements.h"

using namespace tevra;
namespace s = tevra::tablesync::statements;

TEST(SyncStatements, ChecksumStatementIsTheTenPiecesWithTheirBlanks) {
  db::Connection c;  // not connected: escaping by the default rules
  const std::string condition = s::DateCondition(c, "2024-01-05");
  EXPECT_EQ(condition, " vstdate = '2024-01-05'");

  // The pieces as they stand, each checked against its length so that a lost
  // or extra blank shows here.
  const std::string p1 = " select min(least(  length(@crcm := sha1(concat(     @crcm,    sha1(concat_ws('#', ";
  const std::string p2 = "tvr_guid,icode,qty,drugusage,sp_use,sum_price,finance_number,doctor,income";
  const std::string p3 = "))))), ";
  const std::string p4 = " @cntm := @cntm + 1 ";
  const std::string p5 = "   )) as discard ";
  const std::string p6 = " from ";
  // The asserts stop the test when a piece itself is mistyped, before the statements are compared.
  ASSERT_EQ(p1.size(), 83u);
  ASSERT_EQ(p2.size(), 74u);
  ASSERT_EQ(p3.size(), 7u);
  ASSERT_EQ(p4.size(), 20u);
  ASSERT_EQ(p5.size(), 17u);
  ASSERT_EQ(p6.size(), 6u);
  // The pieces, the table, one blank, the condition after "where", and three trailing blanks.
  const std::string master =
      p1 + p2 + p3 + p4 + p5 + p6 + "opitemrece" + " " + " where  vstdate = '2024-01-05'" + "   ";
  EXPECT_EQ(s::ChecksumStatement(tablesync::kMasterSide, "opitemrece", condition), master);

  // The slave form ends in one blank instead of three and uses @crcs and @cnts; each name is 5
  // characters, hence replace(at, 5, ...).
  std::string slave = master.substr(0, master.size() - 3) + " ";
  for (const auto& [from, to] : {std::pair{"@crcm", "@crcs"}, std::pair{"@cntm", "@cnts"}})
    for (auto at = slave.find(from); at != std::string::npos; at = slave.find(from))
      slave.replace(at, 5, to);
  EXPECT_EQ(s::ChecksumStatement(tablesync::kSlaveSide, "opitemrece", condition), slave);
}

TEST(SyncStatements, OtherTextsAreExact) {
  db::Connection c;
  // Dates keep four year digits and lose any time part, as 987-12-31 23:59:59 shows.
  const std::pair<std::string, std::string> cases[] = {
      {s::ResetChecksumVariables(tablesync::kMasterSide), "set @crcm := '', @cntm := 0 "},
      {s::ResetChecksumVariables(tablesync::kSlaveSide), "set @crcs := '', @cnts := 0 "},
      {s::Describe("opitemrece"), "describe opitemrece"},
      {s::ReadChecksumVariables(tablesync::kMasterSide), " select @crcm as c1, @cntm as c2 "},
      {s::ReadChecksumVariables(tablesync::kSlaveSide), " select @crcs as c1, @cnts as c2 "},
      {s::SelectDistinctVstdate(), "select distinct vstdate from opitemrece"},
      {s::DeleteDate(c, "2024-01-05"), "delete from opitemrece where vstdate = '2024-01-05'"},
      {s::SelectDateRows(c, "opitemrece", "2024-01-05"),
       "select /*!40001 SQL_NO_CACHE */  * from opitemrece where vstdate = '2024-01-05'"},
      {s::DateText(db::DateTime{2024, 1, 5}), "2024-01-05"},
      {s::DateText(db::DateTime{987, 12, 31, 23, 59, 59, 0}), "0987-12-31"},
      // What a NULL date reads as: a date no row of the table has.
      {s::DateText(db::DateTime{}), "1899-12-30"},
  };
  for (const auto& [generated, expected] : cases) EXPECT_EQ(generated, expected);
}

// Letters, digits, _ and $ stand as they are unless the name is all digits; anything else is put
// in backquotes with backquotes doubled, e.g. a`b becomes `a``b`.
TEST(SyncStatements, TableNamesThatAreNoPlainIdentifierAreQuoted) {
  const std::pair<std::string, std::string> cases[] = {
      {"opitemrece", "opitemrece"},
      {"Op_Item$2", "Op_Item$2"},
      {"op item", "`op item`"},
      {"opitemrece where 1=1; drop table x", "`opitemrece where 1=1; drop table x`"},
      {"a`b", "`a``b`"},
      {"db.opitemrece", "`db.opitemrece`"},
      {"123", "`123`"},
      {"", "``"},
  };
  for (const auto& [table, written] : cases) {
    EXPECT_EQ(s::TableReference(table), written);
    EXPECT_EQ(s::Describe(table), "describe " + written);
  }
  db::Connection c;
  EXPECT_EQ(s::SelectDateRows(c, "a`b", "2024-01-05"),
            "select /*!40001 SQL_NO_CACHE */  * from `a``b` where vstdate = '2024-01-05'");
}

TEST(SyncStatements, DatesAreEscaped) {
  db::Connection c;
  // Each quote is escaped with a backslash, so the whole text stays one date literal.
  const std::string hostile = "2024-01-05' or '1'='1";
  EXPECT_EQ(s::DateCondition(c, hostile), " vstdate = '2024-01-05\\' or \\'1\\'=\\'1'");
  EXPECT_EQ(s::DeleteDate(c, hostile),
            "delete from opitemrece where vstdate = '2024-01-05\\' or \\'1\\'=\\'1'");
  // The input x\' comes out as x\\\': the backslash doubled and the quote escaped.
  EXPECT_EQ(s::SelectDateRows(c, "opitemrece", "x\\'"),
            "select /*!40001 SQL_NO_CACHE */  * from opitemrece where vstdate = 'x\\\\\\''");
}
