/*
 * Feeds lists of statements through StatementPipeline, which packs them into as few
 * multi-statement requests as the rules allow. Each run reports where it stopped, how many
 * requests it used, the rows each statement affected and any error. A run can restart from a given
 * index of the same list, which lets a test resume after a rejected statement. The tests check
 * request counts under size limits and at statement kinds that must go alone. They also cover
 * errors, transactions, deadlocks, oversized statements and a session killed mid-run. A table and
 * rows() check the outcome over a second connection.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Connection.h"
#include "DbError.h"
#include "Query.h"
#include "StatementPipeline.h"
#include "TestServers.h"

using namespace tevra;

namespace {

// A scratch table t (id primary key, v text) and a connection to it with
// multi-statement mode on.
class Pipeline : public testing::Test {
 protected:
  // InnoDB is needed for the transaction, rollback and deadlock tests below.
  Pipeline() : scratch_(test::masterServer(), "pipe") {
    scratch_.exec("create table t (id int primary key, v varchar(200)) engine=InnoDB");
    scratch_.configure(connection_);
    // Packing several statements into one request depends on multi-statement mode; the last test
    // shows each statement going alone without it.
    connection_.setMultiStatements(true);
  }

  static std::string insert(int id) {
    // insert(7) gives "insert into t (id, v) values (7, 'row 7')".
    return "insert into t (id, v) values (" + std::to_string(id) + ", 'row " + std::to_string(id) + "')";
  }

  static std::vector<std::string> inserts(int count) {
    std::vector<std::string> statements;
    for (int id = 1; id <= count; ++id) statements.push_back(insert(id));
    return statements;
  }

  // Rows in t, read over a connection of its own.
  int rows() {
    db::Connection c;
    scratch_.configure(c);
    db::Query q(c);
    q.setSql("select count(*) as n from t");
    q.open();
    return q.fieldByName("n").asInteger();
  }

  // The ids in t, ascending, over the pipeline's own connection.
  std::vector<int> ids() {
    db::Query q(connection_);
    q.setSql("select id from t order by id");
    q.open();
    std::vector<int> out;
    for (; !q.eof(); q.next()) out.push_back(q.fieldByName("id").asInteger());
    return out;
  }

  // range(1, 5, 3) gives {1, 2, 4, 5}; except = 0 skips nothing, because ids start at 1.
  static std::vector<int> range(int first, int last, int except = 0) {
    std::vector<int> out;
    for (int id = first; id <= last; ++id) {
      if (id != except) out.push_back(id);
    }
    return out;
  }

  test::ScratchDatabase scratch_;
  db::Connection connection_;
};

TEST_F(Pipeline, ManyStatementsGoInFewRequestsAndAllApply) {
  std::vector<std::string> statements = inserts(500);
  // Ways a logged statement may end: its own ';', a comment after it, a line
  // comment with no line break (the next statement must not vanish into it).
  statements[10] += ";";
  statements[11] += "; -- logged by ward 3";
  statements[12] += " -- no line break";
  statements[13] += " # hash comment";
  statements[14] += "\n/* block */";
  // The update touches ids 1 to 20, so affectedRows = 500 inserts + 20 updated rows = 520.
  statements.push_back("update t set v = 'seen' where id <= 20");

  db::StatementPipeline pipeline(connection_);
  const db::PipelineResult result = pipeline.run(statements);
  EXPECT_FALSE(result.error) << result.error->what();
  EXPECT_EQ(result.stoppedAt, statements.size());
  EXPECT_EQ(result.requests, 1u);
  EXPECT_EQ(result.affectedRows, 520u);
  EXPECT_EQ(ids(), range(1, 500));
}

TEST_F(Pipeline, RequestLimitSplitsTheWorkWithTheSameOutcome) {
  const std::vector<std::string> statements = inserts(300);
  std::size_t bytes = 0;
  // Each statement's length plus two bytes is summed, and the request count must fall between that
  // total divided by 1000 and twice that.
  for (const std::string& s : statements) bytes += s.size() + 2;
  db::StatementPipeline pipeline(connection_);
  pipeline.setRequestLimit(1000);
  const db::PipelineResult result = pipeline.run(statements);
  EXPECT_FALSE(result.error) << result.error->what();
  EXPECT_EQ(result.stoppedAt, statements.size());
  EXPECT_GE(result.requests, bytes / 1000);
  EXPECT_LE(result.requests, bytes / 1000 * 2);
  EXPECT_EQ(ids(), range(1, 300));

  // A statement longer than the cap but within the packet limit goes alone.
  pipeline.setRequestLimit(10);
  // Each insert is longer than 10 bytes, so each one is sent alone, giving two requests.
  const db::PipelineResult tiny = pipeline.run({insert(301), insert(302)});
  EXPECT_FALSE(tiny.error) << tiny.error->what();
  EXPECT_EQ(tiny.requests, 2u);
}

// A statement the server rejects in the middle of a request.
struct RejectCase {
  const char* name;
  std::string statement;
  const char* sqlstate;
};

// GoogleTest uses this overload to print a parameter, so failure output shows the statement text.
void PrintTo(const RejectCase& c, std::ostream* out) { *out << c.statement; }

class PipelineRejects : public Pipeline, public testing::WithParamInterface<RejectCase> {};

TEST_P(PipelineRejects, StopsAtTheRejectedStatementAndLeavesTheConnectionUsable) {
  const RejectCase& c = GetParam();
  // Index 37 replaces the insert of id 38, so ids 1 to 37 are inserted before the stop, matching
  // affectedRows = 37.
  constexpr int kAt = 37;
  std::vector<std::string> statements = inserts(100);
  statements[kAt] = c.statement;

  // What the server says when the statement comes alone.
  std::string alone;
  try {
    db::Connection other;
    scratch_.configure(other);
    // Row 1 is inserted first so that the DuplicateKey case fails here, as it does after index 0
    // in the pipeline.
    other.executeDirect("insert into t values (1, 'x')");
    other.executeDirect(c.statement);
  } catch (const db::DbError& e) {
    alone = e.what();
  }
  // Clears the table so the pipeline run starts empty.
  scratch_.exec("delete from t");
  ASSERT_NE(alone.find(c.sqlstate), std::string::npos) << alone;

  db::StatementPipeline pipeline(connection_);
  const db::PipelineResult result = pipeline.run(statements);
  EXPECT_EQ(result.stoppedAt, static_cast<std::size_t>(kAt));
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->what(), alone) << "the same message as when sent alone";
  EXPECT_EQ(result.error->origin(), db::DbError::Origin::Server);
  EXPECT_FALSE(result.error->connectionLost());
  EXPECT_EQ(result.requests, 1u);
  EXPECT_EQ(result.affectedRows, static_cast<std::uint64_t>(kAt));
  EXPECT_EQ(ids(), range(1, kAt)) << "rows before the rejected one applied, none after";
  EXPECT_TRUE(connection_.connected());

  // Resuming at index 38 inserts ids 39 to 100, so only id 38 is missing.
  const db::PipelineResult rest = pipeline.run(statements, kAt + 1);
  EXPECT_FALSE(rest.error) << rest.error->what();
  EXPECT_EQ(rest.stoppedAt, statements.size());
  EXPECT_EQ(ids(), range(1, 100, kAt + 1));
}

INSTANTIATE_TEST_SUITE_P(StatementPipeline, PipelineRejects,
                         testing::Values(RejectCase{"SyntaxError", "insert into t valeus (0, 'x')", "#42000"},
                                         RejectCase{"SyntaxErrorAfterCommentLine",
                                                    "-- from ward 3\ninsert into t valeus (0, 'x')", "#42000"},
                                         RejectCase{"SyntaxErrorLongTail",
                                                    "insert into t valeus (0, '" + std::string(100, 'y') + "')",
                                                    "#42000"},
                                         RejectCase{"DuplicateKey", "insert into t values (1, 'again')", "#23000"},
                                         RejectCase{"MissingTable", "insert into no_such_table values (1)",
                                                    "#42S02"}),
                         [](const testing::TestParamInfo<RejectCase>& caseInfo) {
                           // Each instantiation is named after its case name rather than its
                           // index.
                           return std::string(caseInfo.param.name);
                         });

TEST_F(Pipeline, InsideATransactionARejectedStatementUndoesOnlyItself) {
  std::vector<std::string> statements = inserts(50);
  // Index 20 held id 21 and now repeats id 1, so the run stops at 20 and resuming at 21 leaves out
  // only id 21.
  statements[20] = "insert into t values (1, 'dup')";
  db::StatementPipeline pipeline(connection_);
  connection_.begin();
  EXPECT_TRUE(connection_.inTransaction());
  db::PipelineResult result = pipeline.run(statements);
  EXPECT_EQ(result.stoppedAt, 20u);
  ASSERT_TRUE(result.error);
  EXPECT_NE(std::string(result.error->what()).find("#23000"), std::string::npos);
  EXPECT_TRUE(connection_.inTransaction()) << "a duplicate key keeps the transaction";
  // rows() uses its own connection, which cannot see the open transaction's inserts.
  EXPECT_EQ(rows(), 0) << "nothing is visible before the commit";
  result = pipeline.run(statements, 21);
  EXPECT_FALSE(result.error) << result.error->what();
  connection_.commit();
  EXPECT_FALSE(connection_.inTransaction());
  EXPECT_EQ(ids(), range(1, 50, 21));

  // A rollback takes back every statement of the transaction.
  connection_.begin();
  result = pipeline.run({"delete from t", insert(100)});
  EXPECT_FALSE(result.error) << result.error->what();
  connection_.rollback();
  EXPECT_FALSE(connection_.inTransaction());
  EXPECT_EQ(ids(), range(1, 50, 21));
}

TEST_F(Pipeline, ATransactionTravelsInOneRequest) {
  db::StatementPipeline pipeline(connection_);
  // Index 3 repeats id 1, so the run stops there with BEGIN still open. Resuming at 4 sends
  // insert(3) and the commit together.
  std::vector<std::string> statements = {"BEGIN", insert(1), insert(2), insert(1), insert(3),
                                         " commit "};
  db::PipelineResult result = pipeline.run(statements);
  EXPECT_EQ(result.requests, 1u);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.stoppedAt, 3u);
  EXPECT_TRUE(connection_.inTransaction());
  EXPECT_EQ(rows(), 0) << "nothing is visible before the commit";
  result = pipeline.run(statements, 4);
  EXPECT_FALSE(result.error) << result.error->what();
  EXPECT_EQ(result.requests, 1u);
  EXPECT_FALSE(connection_.inTransaction());
  EXPECT_EQ(rows(), 3);

  // Only the bare words share: a compound statement goes alone.
  result = pipeline.run({"begin", insert(4), "commit", "begin not atomic select 1; end", insert(5)});
  EXPECT_FALSE(result.error) << result.error->what();
  // The requests are begin, insert(4) and commit together; then the compound statement alone; then
  // insert(5).
  EXPECT_EQ(result.requests, 3u);
  EXPECT_EQ(ids(), range(1, 5));
}

TEST_F(Pipeline, EachStatementReportsTheRowsItFound) {
  scratch_.exec("insert into t values (1, 'a'), (2, 'b'), (3, 'c')");
  db::StatementPipeline pipeline(connection_);
  struct Case {
    const char* name;
    std::size_t requestLimit;  // 0: all statements in one request; 1: one each
  };
  for (const Case& c : {Case{"shared request", 0}, Case{"one request each", 1}}) {
    SCOPED_TRACE(c.name);
    pipeline.setRequestLimit(c.requestLimit);
    // Traced: 1 found unchanged, 0, ids 2 and 3, two inserted, 0, ids 4 and 5 deleted, and 0 for
    // the select, giving a total of 7.
    const db::PipelineResult result = pipeline.run({
        "update t set v = 'a' where id = 1",        // found, unchanged: found rows count it
        "update t set v = 'x' where id = 99",       // nothing found
        "update t set v = concat(v, '') where id >= 2",
        "insert into t values (4, 'd'), (5, 'e')",
        "delete from t where id = 99",
        "delete from t where id >= 4",
        "select * from t",                          // rows, no affected ones
    });
    EXPECT_FALSE(result.error) << result.error->what();
    EXPECT_EQ(result.affected, (std::vector<std::uint64_t>{1, 0, 2, 2, 0, 2, 0}));
    EXPECT_EQ(result.affectedRows, 7u);
  }

  // A failing statement ends the list: entries only for those before it.
  pipeline.setRequestLimit(0);
  const db::PipelineResult failed = pipeline.run(
      {"update t set v = 'y' where id = 1", "insert into t values (1, 'dup')", insert(9)});
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.affected, (std::vector<std::uint64_t>{1}));
  // The start index applies to the list given, so insert(8) is skipped and only insert(9) runs.
  const db::PipelineResult resumed = pipeline.run({insert(8), insert(9)}, 1);
  EXPECT_EQ(resumed.affected, (std::vector<std::uint64_t>{1}));
}

TEST_F(Pipeline, AStatementOverThePacketLimitIsRefusedUnsent) {
  const std::uint64_t packet = connection_.maxAllowedPacket();
  ASSERT_GT(packet, 1024u);
  // The longest statement a packet can carry still runs.
  const std::string head = "insert into t (id, v) values (99, '') -- ";
  // largest is packet - 2 bytes long, and tooLarge one byte more. With a 2048-byte limit they
  // would be 2046 and 2047 bytes. The filler follows "-- ", so it is a comment and the insert
  // stays valid.
  std::string largest = head + std::string(packet - 2 - head.size(), 'x');
  std::string tooLarge = largest + "x";
  const std::vector<std::string> statements = {insert(1), insert(2), largest, insert(3),
                                               tooLarge,  insert(4)};
  db::StatementPipeline pipeline(connection_);
  db::PipelineResult result = pipeline.run(statements);
  EXPECT_EQ(result.stoppedAt, 4u);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->what(), "Statement of " + std::to_string(tooLarge.size()) +
                                      " bytes exceeds the slave's max_allowed_packet of " +
                                      std::to_string(packet) + " bytes");
  // The pipeline raises this error itself without sending anything, so the origin is the layer and
  // the connection stays up.
  EXPECT_EQ(result.error->number(), 1153u);
  EXPECT_EQ(result.error->origin(), db::DbError::Origin::Layer);
  EXPECT_FALSE(result.error->connectionLost());
  EXPECT_EQ(result.requests, 3u) << "1 and 2 together, the largest alone, then 3; the oversize never";
  EXPECT_TRUE(connection_.connected());
  // statements holds its own copies, so clearing these strings does not affect the resumed run.
  largest.clear();
  tooLarge.clear();

  result = pipeline.run(statements, 5);
  EXPECT_FALSE(result.error) << result.error->what();
  // Resuming at 5 runs insert(4); id 99 came from the largest statement earlier.
  EXPECT_EQ(ids(), (std::vector<int>{1, 2, 3, 4, 99}));
}

TEST_F(Pipeline, OtherStatementsGoAloneAndSeveralInOneAreJudgedAsOne) {
  const std::vector<std::string> statements = {
      insert(1), insert(2), "create table u (id int)", insert(3),
      "insert into u values (1); insert into u values (2)", insert(4)};
  db::StatementPipeline pipeline(connection_);
  db::PipelineResult result = pipeline.run(statements);
  EXPECT_EQ(result.stoppedAt, 4u);
  ASSERT_TRUE(result.error);
  EXPECT_NE(std::string(result.error->what()).find("#42000"), std::string::npos)
      << "two statements in one text are a syntax error, as without multi-statement mode: "
      << result.error->what();
  // Traced: inserts 1 and 2 together, then the create table, then insert(3), then the failing
  // text.
  EXPECT_EQ(result.requests, 4u);
  EXPECT_TRUE(connection_.multiStatements());
  result = pipeline.run(statements, 5);
  EXPECT_FALSE(result.error) << result.error->what();
  EXPECT_EQ(result.requests, 1u);
  EXPECT_EQ(ids(), range(1, 4));

  // Without multi-statement mode every statement takes a request of its own.
  connection_.setMultiStatements(false);
  result = pipeline.run({insert(5), insert(6), insert(7)});
  EXPECT_FALSE(result.error) << result.error->what();
  EXPECT_EQ(result.requests, 3u);
}

TEST_F(Pipeline, ServerRollbackOfADeadlockShowsInInTransaction) {
  scratch_.exec("insert into t values (1, 'a'), (2, 'b')");
  db::Connection other;
  scratch_.configure(other);
  connection_.begin();
  other.begin();
  connection_.executeDirect("update t set v = 'mine' where id = 1");
  other.executeDirect("update t set v = 'theirs' where id = 2");
  std::optional<db::DbError> otherError;
  std::thread waiter([&] {
    try {
      other.executeDirect("update t set v = 'theirs' where id = 1");  // waits for the first lock
    } catch (const db::DbError& e) {
      otherError = e;
    }
  });
  // Let the other session queue for row 1 before closing the cycle.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  db::StatementPipeline pipeline(connection_);
  const db::PipelineResult result = pipeline.run({"update t set v = 'mine' where id = 2"});
  waiter.join();

  // InnoDB picks one victim and rolls its whole transaction back.
  const bool weLost = result.error.has_value();
  // Exactly one side raises: either the pipeline's run or the waiting thread's update.
  ASSERT_NE(weLost, otherError.has_value()) << "exactly one deadlock victim";
  const db::DbError& victimError = weLost ? *result.error : *otherError;
  EXPECT_NE(std::string(victimError.what()).find("#40001"), std::string::npos) << victimError.what();
  // Only the victim's transaction was rolled back by the server, so only the survivor still
  // reports an open transaction.
  EXPECT_EQ(connection_.inTransaction(), !weLost);
  EXPECT_EQ(other.inTransaction(), weLost);
  // Both rollbacks run; the victim's transaction had already been ended by the server.
  connection_.rollback();
  other.rollback();
}

TEST_F(Pipeline, AKilledSessionMidRunIsAReportedLostConnection) {
  scratch_.exec("insert into t values (1, 'a')");
  connection_.executeDirect("select 1");
  db::Query idQuery(connection_);
  idQuery.setSql("select connection_id() as id");
  idQuery.open();
  const int id = idQuery.fieldByName("id").asInteger();
  idQuery.close();

  // The killer polls the processlist up to 100 times, 50 ms apart, until the sleep statement is
  // running on this session, then kills the session.
  std::thread killer([&] {
    db::Connection admin;
    test::configure(admin, test::masterServer());
    db::Query q(admin);
    q.setSql("select count(*) as n from information_schema.processlist where id = " + std::to_string(id) +
             " and info like 'update t set v = sleep%'");
    for (int tries = 0; tries < 100; ++tries) {
      q.open();
      if (q.fieldByName("n").asInteger() > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    admin.executeDirect("KILL CONNECTION " + std::to_string(id));
  });
  std::vector<std::string> statements = {insert(2), "update t set v = sleep(20) where id = 1", insert(3)};
  db::StatementPipeline pipeline(connection_);
  const auto started = std::chrono::steady_clock::now();
  const db::PipelineResult result = pipeline.run(statements);
  killer.join();
  // sleep(20) would run for 20 seconds, so finishing within 15 shows that the kill cut the run
  // short.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  ASSERT_TRUE(result.error);
  EXPECT_TRUE(result.error->connectionLost()) << result.error->number() << " " << result.error->what();
  // insert(2) at index 0 had applied; the run stopped on the killed statement at index 1.
  EXPECT_EQ(result.stoppedAt, 1u);
  EXPECT_FALSE(connection_.connected());
  // The lost session leaves no connection and no open transaction.
  EXPECT_FALSE(connection_.inTransaction());

  // The next run connects again, still in multi-statement mode.
  const db::PipelineResult again = pipeline.run(statements, 2);
  EXPECT_FALSE(again.error) << again.error->what();
  EXPECT_EQ(again.requests, 1u);
  EXPECT_EQ(ids(), (std::vector<int>{1, 2, 3}));
}

}  // namespace
