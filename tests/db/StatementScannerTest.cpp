/*
 * Checks the statement scanner against a table of SQL texts, each marked with whether
 * IsPlainDataStatement should accept it as one insert, replace, update or delete statement. The
 * table runs as a parameterised gtest suite, one test per row. A second test reads the
 * StatementShape that ScanStatement returns for a few texts. A third checks that LeadingWords
 * returns up to three leading words, skipping ordinary comments and reading inside executable
 * ones.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "StatementScanner.h"

using namespace tevra;

namespace {

// One table row: name becomes the generated test's name, sql is the input, and plain is what
// IsPlainDataStatement must return for it.
struct ScanCase {
  const char* name;
  std::string sql;
  bool plain;
};

// Rows come in groups: accepted forms, a ';' hidden in quotes or comments, then rejected texts.
// The last group expects false wherever a quote or block comment is left open, a backslash
// swallows the closing quote, or a NUL byte sits outside quotes.
const ScanCase kScanCases[] = {
    // The four plain data statements, in any case, with what may surround them.
    {"insert", "insert into t values (1)", true},
    {"replace upper case", "REPLACE INTO t VALUES (1)", true},
    {"update mixed case", "UpDaTe t set n = n + 1 where id = 1", true},
    {"delete", "delete from t where id = 1", true},
    {"trailing semicolon and blanks", "insert into t values (1) ; \n\t", true},
    {"trailing comment after semicolon", "insert into t values (1); -- done", true},
    {"leading blanks and comments", "\n  /* logged */ -- by ward\n# x\ninsert into t values (1)", true},
    {"comment between keyword and table", "update/**/t set n = 1", true},
    {"keyword followed by backquote", "update`t`set n = 1", true},
    // A ';' that does not end the statement.
    {"semicolon in single quotes", "insert into t values ('a;b')", true},
    {"semicolon in double quotes", "insert into t values (\"a;b\")", true},
    {"semicolon in backquotes", "insert into `a;b` values (1)", true},
    {"semicolon in dash comment", "insert into t values (1) -- a;b\n", true},
    {"semicolon in hash comment", "insert into t values (1) # a;b\n", true},
    {"semicolon in block comment", "insert into t /* a;b */ values (1)", true},
    {"backslash-escaped quote", "insert into t values ('it\\'s; fine')", true},
    {"doubled quote", "insert into t values ('it''s; fine')", true},
    {"escaped backslash ends the string", "insert into t values ('c:\\\\'); ", true},
    {"doubled backquote", "insert into `a``;b` values (1)", true},
    {"quote in comment", "insert into t values (1) -- it's\n", true},
    {"comment marker in string", "insert into t values ('-- x; #y /* z')", true},
    {"double dash without blank is minus", "update t set n = n--1", true},
    {"dash comment at the very end", "insert into t values (1) --", true},
    // Not plain: more than one statement.
    {"two statements", "insert into t values (1); insert into t values (2)", false},
    {"two statements after comment", "insert into t values (1); /* */ delete from t", false},
    {"statement after dash comment line", "insert into t values (1) -- c\n; delete from t", false},
    {"double dash glued is no comment", "insert into t values (1);--x\ndelete from t", false},
    {"two semicolons", "insert into t values (1);;", false},
    // Not plain: executable comments.
    {"executable comment", "insert /*!40000 ignore */ into t values (1)", false},
    {"mariadb executable comment", "insert /*M!100100 ignore */ into t values (1)", false},
    {"leading executable comment", "/*!50003 delete from t */", false},
    // Not plain: other statements.
    {"create table", "create table t (id int)", false},
    {"alter table", "ALTER TABLE t ADD c INT", false},
    {"truncate", "truncate table t", false},
    {"set", "set autocommit = 0", false},
    {"call", "call refresh_stock()", false},
    {"begin", "begin", false},
    {"commit", "COMMIT", false},
    {"lock tables", "lock tables t write", false},
    {"select", "select * from t", false},
    {"insert as a longer word", "inserted into t values (1)", false},
    {"parenthesised", "(delete from t)", false},
    {"empty", "", false},
    {"blanks and comments only", "  -- nothing\n /* here */ ", false},
    // Not plain: in doubt.
    {"unterminated single quote", "insert into t values ('a;b)", false},
    {"unterminated double quote", "insert into t values (\"a)", false},
    {"unterminated backquote", "insert into `t values (1)", false},
    {"backslash escapes the closing quote", "insert into t values ('a\\')", false},
    {"unterminated block comment", "insert into t values (1) /* open", false},
    {"nul outside quotes", std::string("insert into t values (1)\0; drop table t", 39), false},
};

// Empty fixture whose only job is to give TEST_P the ScanCase parameter type.
class ScanTable : public testing::TestWithParam<ScanCase> {};

TEST_P(ScanTable, TellsPlainDataStatements) {
  const ScanCase& c = GetParam();
  // The SQL is streamed on failure because the generated name alone does not show escapes or
  // blanks.
  EXPECT_EQ(db::IsPlainDataStatement(c.sql), c.plain) << c.sql;
}

// gtest accepts only letters, digits and underscores in parameter names, so each other character
// becomes '_'. For example, "semicolon in single quotes" becomes "semicolon_in_single_quotes".
INSTANTIATE_TEST_SUITE_P(StatementScanner, ScanTable, testing::ValuesIn(kScanCases),
                         [](const testing::TestParamInfo<ScanCase>& caseInfo) {
                           std::string name;
                           for (const char* p = caseInfo.param.name; *p; ++p) {
                             // The cast to unsigned char keeps std::isalnum defined for bytes
                             // above 127.
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

// "delete from t; # gone" ends in ';' followed by a '#' comment that runs to the end of the text,
// so both terminated and endsInLineComment hold.
TEST(StatementScanner, ShapeTellsHowAStatementEnds) {
  const db::StatementShape terminated = db::ScanStatement("delete from t; # gone");
  EXPECT_TRUE(terminated.single);
  EXPECT_TRUE(terminated.terminated);
  EXPECT_TRUE(terminated.endsInLineComment);
  EXPECT_EQ(terminated.firstWord, "delete");

  // Here the '\n' closes the dash comment and no ';' follows, so the statement counts as single
  // but not terminated.
  const db::StatementShape open = db::ScanStatement("delete from t -- gone\n");
  EXPECT_TRUE(open.single);
  EXPECT_FALSE(open.terminated);
  EXPECT_FALSE(open.endsInLineComment) << "the line break ended the comment";

  // Two statements are still understood by the scanner; only single turns false.
  const db::StatementShape several = db::ScanStatement("select 1; select 2");
  EXPECT_TRUE(several.understood);
  EXPECT_FALSE(several.single);

  // Text holding nothing but a comment is reported as empty and still counts as one statement.
  const db::StatementShape empty = db::ScanStatement(" /* */ ");
  EXPECT_TRUE(empty.empty);
  EXPECT_TRUE(empty.single);

  // An open quote or an executable comment leaves the text not understood, which is why such rows
  // in the table are never plain.
  EXPECT_FALSE(db::ScanStatement("select 'open").understood);
  EXPECT_FALSE(db::ScanStatement("select /*! 1 */").understood);
}

}  // namespace

TEST(StatementScanner, LeadingWordsSkipCommentsAndReadExecutableOnes) {
  const struct {
    const char* sql;
    std::vector<std::string_view> words;
  } cases[] = {
      {"flush tables with read lock", {"flush", "tables", "with"}},
      {"  /* ward 3 */ FLUSH -- why\n LOCAL # no\n TABLES", {"FLUSH", "LOCAL", "TABLES"}},
      {"/*!40101 FLUSH TABLES WITH READ LOCK */", {"FLUSH", "TABLES", "WITH"}},
      {"/*M!100500 backup stage start */", {"backup", "stage", "start"}},
      {"flush tables `t` with read lock", {"flush", "tables"}},
      {"xa start 'x'", {"xa", "start"}},
      {"use`other`", {"use"}},
      {"", {}},
      {"/* open", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(db::LeadingWords(c.sql, 3), c.words) << c.sql;
}
