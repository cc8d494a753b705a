/*
 * Runs queries against a scratch database on the master server to pin down how a query reads
 * values, moves its cursor, streams rows, writes edits back and receives requests sent ahead. It
 * also covers the one-statement helpers. Most tests build a query on the fixture's connection, set
 * its SQL, open it, and then read fields by name. Statements sent ahead with send are taken one
 * result at a time through receive and nextResult. The connection must carry the next statement
 * however such a request is left.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "Connection.h"
#include "DbError.h"
#include "Query.h"
#include "QueryHelpers.h"
#include "TestServers.h"

using namespace tevra;

namespace {

// scratch_ is declared before connection_, so it exists before the constructor body configures the
// connection. The connection is also destroyed before the scratch database.
class QueryTest : public ::testing::Test {
 protected:
  QueryTest() : scratch_(test::masterServer(), "query") {
    scratch_.configure(connection_);
  }

  test::ScratchDatabase scratch_;
  db::Connection connection_;
};

}  // namespace

TEST_F(QueryTest, StatementTextReachesTheServerUnchanged) {
  db::Query q(connection_);
  // With the parameter check off, the text below keeps its ':=' and its versioned comment. The
  // processlist row of this same connection shows what the server actually received.
  q.setParamCheck(false);
  const std::string sql =
      "select /*!40001 SQL_NO_CACHE */  INFO as info, @crcm := 'x:=y' as v "
      "from information_schema.PROCESSLIST where ID = connection_id()";
  q.setSql(sql);
  q.open();
  EXPECT_EQ(q.sql(), sql);
  EXPECT_EQ(q.fieldByName("info").asString(), sql);
  // The user variable assigned by the first statement is still set on the session for this second
  // one.
  q.setSql("select @crcm as c");
  q.open();
  EXPECT_EQ(q.fieldByName("c").asString(), "x:=y");
}

TEST_F(QueryTest, ReadsValuesAsTextIntegerDateTimeAndNullable) {
  db::Query q(connection_);
  q.setSql(
      "select 'abc' as t, -2147483648 as i, '2025-03-05 14:07:09' as d, null as n, "
      "4294967296 as big");
  q.open();
  EXPECT_EQ(q.fieldCount(), 5);
  EXPECT_EQ(q.field(0).name(), "t");
  // Field lookup by name ignores case: "T" finds the column named t.
  EXPECT_EQ(q.fieldByName("T").asString(), "abc");
  EXPECT_EQ(q.fieldByName("i").asInteger(), INT32_MIN);
  EXPECT_EQ(q.fieldByName("d").asDateTime(), (db::DateTime{2025, 3, 5, 14, 7, 9, 0}));
  const db::Field& n = q.fieldByName("n");
  EXPECT_TRUE(n.isNull());
  // A NULL reads as empty text, 0 and the zero date instead of raising. Only isNull and value()
  // tell it apart from a stored empty value.
  EXPECT_EQ(n.asString(), "");
  EXPECT_EQ(n.asInteger(), 0);
  EXPECT_TRUE(n.asDateTime().isZero());
  EXPECT_FALSE(n.value().has_value());
  // 4294967296 is 2^32, one past what a 32-bit read can hold, so asInteger refuses it while
  // asInteger64 accepts it.
  EXPECT_THROW(q.fieldByName("big").asInteger(), db::DbError);
  EXPECT_EQ(q.fieldByName("big").asInteger64(), 4294967296);
  EXPECT_EQ(q.fieldByName("i").asInteger64(), INT32_MIN);
  EXPECT_EQ(n.asInteger64(), 0);
  EXPECT_THROW(q.fieldByName("t").asInteger(), db::DbError);
  EXPECT_THROW(q.fieldByName("t").asInteger64(), db::DbError);
  // findField reports a missing name with nullptr, while fieldByName raises with this exact
  // message.
  EXPECT_EQ(q.findField("missing"), nullptr);
  try {
    q.fieldByName("missing");
    FAIL();
  } catch (const db::DbError& e) {
    EXPECT_STREQ(e.what(), "Field 'missing' not found");
  }
}

// Integer64Value reads NULL as 0 and accepts a leading '+' and both 64-bit extremes. It refuses
// INT64_MAX + 1, empty text, trailing characters and leading spaces, each by raising DbError.
TEST(IntegerValue, SixtyFourBitReadsTakeEveryBigintAndNothingElse) {
  const struct {
    db::Value value;
    std::optional<std::int64_t> expected;  // nothing: refused
  } cases[] = {
      {std::nullopt, 0},
      {"2147483648", 2147483648},
      {"+9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"12x", std::nullopt},
      {" 1", std::nullopt},
  };
  for (const auto& c : cases) {
    // The trace labels a NULL case with the text NULL, since the value itself has no text.
    SCOPED_TRACE(c.value.value_or("NULL"));
    if (c.expected)
      EXPECT_EQ(db::Integer64Value(c.value, "cc"), *c.expected);
    else
      EXPECT_THROW(db::Integer64Value(c.value, "cc"), db::DbError);
  }
}

TEST_F(QueryTest, EmptyResultReadsAsNullAndIsAtEnd) {
  db::Query q(connection_);
  q.setSql("select 1 as x from dual where false");
  q.open();
  // A query with no rows is at its end, with record number 0, and its fields still read as empty
  // values.
  EXPECT_TRUE(q.eof());
  EXPECT_EQ(q.recordCount(), 0);
  EXPECT_EQ(q.recNo(), 0);
  EXPECT_EQ(q.fieldByName("x").asInteger(), 0);
  // An aggregate over no rows still yields one row, holding NULL, so the query is not at its end.
  q.setSql("select max(1) as m from dual where false");
  q.open();
  EXPECT_FALSE(q.eof());
  EXPECT_EQ(q.fieldByName("m").asString(), "");
}

TEST_F(QueryTest, CursorMovesAndStaysOnTheLastRowAtEnd) {
  db::Query q(connection_);
  q.setSql("select seq from seq_1_to_5");
  q.open();
  EXPECT_EQ(q.recordCount(), 5);
  int seen = 0;
  while (!q.eof()) {
    EXPECT_EQ(q.fieldByName("seq").asInteger(), ++seen);
    q.next();
  }
  EXPECT_EQ(seen, 5);
  EXPECT_EQ(q.fieldByName("seq").asInteger(), 5) << "past the end the cursor stays on the last row";
  q.first();
  // Record numbers count from 1: first() is row 1, and moving by two reaches row 3.
  q.moveBy(2);
  EXPECT_EQ(q.recNo(), 3);
  EXPECT_TRUE(q.locate("seq", "4"));
  EXPECT_EQ(q.recNo(), 4);
  // A failed locate leaves the cursor where it was, on row 4.
  EXPECT_FALSE(q.locate("seq", "9"));
  EXPECT_EQ(q.recNo(), 4);
}

TEST_F(QueryTest, FetchAllOffReadsRowsAsTheCursorAdvances) {
  db::Query q(connection_);
  q.setFetchAll(false);
  q.setSql("select seq, repeat('x', 200) as pad from seq_1_to_100000");
  q.open();
  // With fetching of all rows off, the record count grows as rows are read, so it is 1 right after
  // open.
  EXPECT_EQ(q.recordCount(), 1) << "only the first row is read at open";
  // The sum 100000 × 100001 / 2 = 5,000,050,000 exceeds 32 bits, hence long long.
  long long sum = 0;
  int rows = 0;
  while (!q.eof()) {
    sum += q.fieldByName("seq").asInteger();
    ++rows;
    q.next();
  }
  EXPECT_EQ(rows, 100000);
  EXPECT_EQ(sum, 100000LL * 100001 / 2);
  EXPECT_EQ(q.recordCount(), 100000);
  // A streamed result only moves forward and cannot be edited, so both calls raise.
  EXPECT_THROW(q.first(), db::DbError);
  EXPECT_THROW(q.edit(), db::DbError);
  // The stream must be closed before the query is switched back to full fetching and reused.
  q.close();
  q.setFetchAll(true);
  q.setSql("select 1 as one");
  q.open();  // the connection is usable again once the stream is closed
  EXPECT_EQ(q.fieldByName("one").asInteger(), 1);
}

TEST_F(QueryTest, ClosingAPartlyReadStreamFreesTheConnection) {
  db::Query stream(connection_);
  stream.setFetchAll(false);
  stream.setSql("select seq from seq_1_to_50000");
  stream.open();
  stream.next();
  stream.close();
  // The test passes only if this direct statement does not raise after the half-read stream was
  // closed.
  connection_.executeDirect("select 1");
}

TEST_F(QueryTest, EditsAppendsAndDeletesByThePrimaryKey) {
  scratch_.exec(
      "create table items (note varchar(40) null, code char(3) not null, num int not null,"
      " born date null, primary key (code, num))");
  scratch_.exec("insert into items values ('first', 'A', 1, '2020-01-01'), (null, 'A', 2, null),"
                " ('third', 'B', 1, null)");
  // A single quote, a backslash and double quotes must survive the round trip into stored text
  // unchanged.
  const std::string tricky = "it's a \\ backslash \"quoted\"";

  db::Query q(connection_);
  q.setSql("select * from items order by code, num");
  q.open();
  ASSERT_EQ(q.recordCount(), 3);
  EXPECT_EQ(q.state(), db::Query::State::Browse);
  ASSERT_TRUE(q.locate("num", "2"));
  q.edit();
  EXPECT_EQ(q.state(), db::Query::State::Edit);
  q.fieldByName("note").setValue(tricky);
  q.fieldByName("born").setValue("2021-02-03");
  q.post();
  EXPECT_EQ(q.state(), db::Query::State::Browse);

  q.first();
  q.edit();
  q.fieldByName("note").setValue(std::nullopt);
  // After the key change the row must still be found by its old key, (A, 1). The expected A|7 row
  // keeps its born date, which shows that the right row was updated.
  q.fieldByName("num").setValue("7");  // a key column changes too
  q.post();

  q.append();
  EXPECT_EQ(q.state(), db::Query::State::Insert);
  q.fieldByName("code").setValue("C");
  q.fieldByName("num").setValue("1");
  q.fieldByName("note").setValue(tricky);
  q.post();
  EXPECT_EQ(q.recordCount(), 4);

  ASSERT_TRUE(q.locate("note", "third"));
  q.deleteRow();
  EXPECT_EQ(q.recordCount(), 3);

  db::Query check(connection_);
  check.setSql("select concat_ws('|', code, num, ifnull(note, 'NULL'), ifnull(born, 'NULL')) as r"
               " from items order by code, num");
  check.open();
  std::vector<std::string> rows;
  for (; !check.eof(); check.next()) rows.push_back(check.fieldByName("r").asString());
  // Traced: A,2 got the tricky note and a born date; A,1 became A,7 with a NULL note; C,1 was
  // appended with no born date; B,1 was deleted.
  EXPECT_EQ(rows, (std::vector<std::string>{"A|2|" + tricky + "|2021-02-03",
                                            "A|7|NULL|2020-01-01", "C|1|" + tricky + "|NULL"}));
}

TEST_F(QueryTest, AFailedPostRaisesAndLeavesTheRowPending) {
  scratch_.exec("create table u (id int auto_increment primary key, name varchar(10) unique)");
  scratch_.exec("insert into u (name) values ('a'), ('b')");
  db::Query q(connection_);
  q.setSql("select * from u order by id");
  q.open();
  q.append();
  q.fieldByName("name").setValue("a");
  try {
    // 'a' already exists and name is unique, so the server refuses the insert with state 23000.
    q.post();
    FAIL() << "a duplicate was posted";
  } catch (const db::DbError& e) {
    EXPECT_NE(std::string(e.what()).find("#23000"), std::string::npos);
  }
  // The failed row stays in Insert state with its values, so it can be corrected and posted again.
  EXPECT_EQ(q.state(), db::Query::State::Insert);
  q.fieldByName("name").setValue("c");
  q.post();
  const int id = q.fieldByName("id").asInteger();
  // Values 1 and 2 were taken by the existing rows, so the key read back after the post must be
  // above 2.
  EXPECT_GT(id, 2) << "the new auto-increment key is read back";
  db::Query check(connection_);
  check.setSql("select name from u where id = " + std::to_string(id));
  check.open();
  EXPECT_EQ(check.fieldByName("name").asString(), "c");

  q.first();
  q.edit();
  q.fieldByName("name").setValue("b");
  // The first row is 'a', and renaming it to 'b' collides with the second row.
  EXPECT_THROW(q.post(), db::DbError);
  EXPECT_EQ(q.state(), db::Query::State::Edit);
  q.cancel();
  // cancel drops the pending 'b' and shows the stored 'a' again.
  EXPECT_EQ(q.fieldByName("name").asString(), "a") << "cancel restores the stored values";
}

TEST_F(QueryTest, DeletingTheLastRowsEndsAtEof) {
  scratch_.exec("create table d (k int primary key)");
  scratch_.exec("insert into d values (1), (2)");
  db::Query q(connection_);
  q.setSql("select * from d order by k");
  q.open();
  int deleted = 0;
  while (!q.eof()) {
    // Each deletion moves the cursor on, so the loop reaches the end after exactly the two
    // existing rows.
    q.deleteRow();
    ++deleted;
  }
  EXPECT_EQ(deleted, 2);
  EXPECT_EQ(q.recordCount(), 0);
}

TEST_F(QueryTest, AssigningOutsideEditStateOrToAComputedColumnFails) {
  scratch_.exec("create table c (k int primary key, v int)");
  scratch_.exec("insert into c values (1, 1)");
  db::Query q(connection_);
  q.setSql("select k, v, v + 1 as w from c");
  q.open();
  // The query is still in Browse state, so assignment raises.
  EXPECT_THROW(q.fieldByName("v").setValue("2"), db::DbError);
  q.edit();
  // w is computed as v + 1 and has no column to write back to, so it is refused even in Edit
  // state.
  EXPECT_THROW(q.fieldByName("w").setValue("2"), db::DbError);
  q.fieldByName("v").setValue("5");
  q.post();
  q.setSql("select v from c");
  q.open();
  EXPECT_EQ(q.fieldByName("v").asInteger(), 5);
}

TEST_F(QueryTest, LocateFindsTheFirstMatchAcrossAppendsEditsAndDeletes) {
  scratch_.exec("create table g (id int primary key, guid varchar(10))");
  scratch_.exec("insert into g values (1, 'a'), (2, 'b'), (3, 'a')");
  db::Query q(connection_);
  q.setSql("select * from g order by id");
  q.open();
  const auto idAt = [&](const char* guid) {
    return q.locate("guid", guid) ? q.fieldByName("id").asInteger() : 0;
  };
  // Rows 1 and 3 both hold 'a'; locate must stop at the first in cursor order.
  EXPECT_EQ(idAt("a"), 1) << "the first of two equal values";
  EXPECT_EQ(idAt("A"), 0) << "case sensitive";

  q.append();
  q.fieldByName("id").setValue("4");
  q.fieldByName("guid").setValue("c");
  q.post();
  EXPECT_EQ(idAt("c"), 4);

  ASSERT_TRUE(q.locate("guid", "a"));
  q.edit();
  q.fieldByName("guid").setValue("z");
  q.post();
  // Row 1 now holds 'z', so the first 'a' is row 3.
  EXPECT_EQ(idAt("a"), 3) << "the edited row no longer matches";
  EXPECT_EQ(idAt("z"), 1);

  ASSERT_TRUE(q.locate("guid", "b"));
  q.deleteRow();
  // After row 2 is deleted, 'b' is gone, and the rows before and after it are still found.
  EXPECT_EQ(idAt("b"), 0);
  EXPECT_EQ(idAt("c"), 4);
  EXPECT_EQ(idAt("a"), 3);
}

TEST_F(QueryTest, HelpersRunOneStatementAndLeaveTheQueryClosed) {
  scratch_.exec("create table h (id int primary key, name varchar(10), at datetime)");
  db::Query q(connection_);
  q.setSql("select 1");
  // The query is left open on purpose; every helper must reset it, run its one statement and close
  // it again.
  q.open();  // a helper starts from whatever the query held

  db::runStatement(q, "insert into h values (1, 'one', '2024-02-29 13:14:15')");
  EXPECT_FALSE(q.active());
  // After runStatement the query keeps the statement's text while no longer being active.
  EXPECT_EQ(q.sql(), "insert into h values (1, 'one', '2024-02-29 13:14:15')");

  EXPECT_TRUE(db::hasRows(q, "select * from h"));
  EXPECT_FALSE(db::hasRows(q, "select * from h where id = 2"));
  // The helpers also look up field names case-insensitively, so "NAME" finds name.
  EXPECT_EQ(db::readText(q, "select name from h", "NAME"), "one");
  EXPECT_EQ(db::readInteger(q, "select max(id) as m from h", "m"), 1);
  EXPECT_EQ(db::readDateTime(q, "select at from h", "at").toSqlText(), "2024-02-29 13:14:15");
  EXPECT_EQ(db::readFirstText(q, "select name from h", "name"), "one");
  EXPECT_FALSE(q.active());

  // No row reads as an empty value; only readFirstText tells the two apart.
  EXPECT_EQ(db::readText(q, "select name from h where false", "name"), "");
  EXPECT_EQ(db::readInteger(q, "select id from h where false", "id"), 0);
  EXPECT_EQ(db::readFirstText(q, "select name from h where false", "name"), std::nullopt);
  // A NULL in an existing row gives empty text, not nullopt.
  EXPECT_EQ(db::readFirstText(q, "select null as name", "name"), "");

  // A failure propagates and still leaves the query closed.
  EXPECT_THROW(db::readText(q, "select nothing from h", "nothing"), db::DbError);
  EXPECT_FALSE(q.active());
  // Reading an unknown field fails after the statement has run, and the query is still closed.
  EXPECT_THROW(db::readText(q, "select name from h", "missing"), db::DbError);
  EXPECT_FALSE(q.active());
  EXPECT_THROW(db::runStatement(q, "insert into h values (1, 'dup', null)"), db::DbError);
  EXPECT_FALSE(q.active());
}

// A request sent ahead runs on the server while the thread works elsewhere;
// its reply is read later, one statement's result after the other. However
// the request is left (read to its end, dropped after its first result,
// failing half-way), the connection carries the next statement.
TEST_F(QueryTest, ARequestSentAheadIsReadLaterResultByResult) {
  // The statements below send two statements in one text, which the connection must accept.
  connection_.setMultiStatements(true);
  scratch_.exec("create table r (n int primary key)");
  scratch_.exec("insert into r select seq from seq_1_to_5");
  db::Connection other;
  scratch_.configure(other);
  // One request yields two results: a count of 5, then the five rows in order.
  const std::string twoResults = "select count(*) as c from r; select n from r order by n";
  // ReadAll reads every result, AfterFirst closes after the first result, and BySomeoneElse lets
  // another query on the same connection take over.
  enum class Leave { ReadAll, AfterFirst, BySomeoneElse };
  for (const Leave leave : {Leave::ReadAll, Leave::AfterFirst, Leave::BySomeoneElse}) {
    SCOPED_TRACE(static_cast<int>(leave));
    db::Query q(connection_);
    q.setSql(twoResults);
    q.send();
    // After send the request stays open until every result has been taken.
    EXPECT_TRUE(q.requestOpen());
    // The server answers while another connection works.
    other.executeDirect("do 1");
    q.receive();
    EXPECT_EQ(q.fieldByName("c").asInteger(), 5);
    if (leave == Leave::ReadAll) {
      // The second result is read row by row as the cursor advances, as in the streaming test
      // above.
      q.setFetchAll(false);
      ASSERT_TRUE(q.nextResult());
      std::string seen;
      for (; !q.eof(); q.next()) seen += q.fieldByName("n").asString();
      EXPECT_EQ(seen, "12345");
      EXPECT_FALSE(q.nextResult());
      EXPECT_FALSE(q.requestOpen());
    } else if (leave == Leave::AfterFirst) {
      // Closing after the first result must drop the unread second result from the connection.
      q.close();
    } else {
      // Another statement on the connection reads and drops the rest first.
      db::Query next(connection_);
      next.setSql("select 7 as seven");
      next.open();
      EXPECT_EQ(next.fieldByName("seven").asInteger(), 7);
      // Opening another query on the connection closed this request, so it is no longer open.
      EXPECT_FALSE(q.requestOpen());
    }
    // Whichever way the request was left, the same query runs a new statement on the connection.
    EXPECT_EQ(db::readInteger(q, "select 1 as one", "one"), 1);
  }

  // A failing statement raises where its result is taken; nothing follows it.
  const struct {
    const char* sql;
    // firstFails means the failure comes at receive; otherwise it comes at nextResult after a good
    // first result.
    bool firstFails;
  } failures[] = {
      {"select nothing from r; select n from r", true},
      {"select count(*) as c from r; select nothing from r; select 1", false},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.sql);
    db::Query q(connection_);
    q.setSql(f.sql);
    q.send();
    if (f.firstFails) {
      EXPECT_THROW(q.receive(), db::DbError);
    } else {
      q.receive();
      EXPECT_THROW(q.nextResult(), db::DbError);
    }
    // After the failure the request is closed, and the trailing "select 1" is never offered.
    EXPECT_FALSE(q.requestOpen());
    EXPECT_EQ(db::readInteger(q, "select 2 as two", "two"), 2);
  }
}
