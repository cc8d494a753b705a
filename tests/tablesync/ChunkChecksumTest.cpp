/*
 * Checks tablesync::ChunkChecksum against scratch master and slave databases: the count and
 * checksum text it writes into caller-owned outputs, and the lines it passes to its log callback.
 * Each test builds opitemrece on one or both sides and calls the fixture's run helper with a side
 * constant and a date condition. It then compares the results across the two sides, or against a
 * SHA-1 chain computed here. Other tests cover empty chunks, a failing describe, a count that is
 * no integer, and the master side's fetch-all setting after a streaming read.
 */
#include <QCryptographicHash>

#include <gtest/gtest.h>

#include "ChunkChecksum.h"
#include "Connection.h"
#include "Query.h"
#include "SyncFixture.h"

using namespace tevra;

namespace {

// Gives the lowercase hex SHA-1 of the text's bytes (40 characters), so expected values are built
// without the code under test.
std::string sha1Hex(const std::string& text) {
  return QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Sha1)
      .toHex()
      .toStdString();
}

// One side's checksum of one chunk, with the log lines it wrote.
struct Checksum {
  // Starts as the value the caller passed in, so a test can see whether ChunkChecksum overwrote
  // it.
  std::int32_t count;
  std::string text;
  std::vector<std::string> log;
};

class ChunkChecksumTest : public ::testing::Test {
 protected:
  // The body configures the connections only after every member, including the two queries bound
  // to them, has been constructed.
  ChunkChecksumTest()
      : master_(test::masterServer(), "crc_m"), slave_(test::slaveServers().at(0), "crc_s") {
    master_.configure(masterConnection_);
    slave_.configure(slaveConnection_);
  }

  // The output pair is seeded from count and text, so tests can tell an overwrite from an
  // untouched output; the table is always opitemrece.
  Checksum run(db::Query& query, const tablesync::TChecksumSide& side, const std::string& date,
               std::int32_t count = 0, std::string text = {}) {
    Checksum result{count, std::move(text), {}};
    tablesync::ChunkChecksum(query, side, "opitemrece",
                             tablesync::statements::DateCondition(query.connection(), date),
                             result.count, result.text,
                             [&](const std::string& line) { result.log.push_back(line); });
    return result;
  }

  test::ScratchDatabase master_;
  test::ScratchDatabase slave_;
  db::Connection masterConnection_;
  db::Connection slaveConnection_;
  db::Query masterQuery_{masterConnection_};
  db::Query slaveQuery_{slaveConnection_};
};

}  // namespace

TEST_F(ChunkChecksumTest, OneRowChunkIsTheSha1ChainOfItsJoinedColumns) {
  for (test::ScratchDatabase* database : {&master_, &slave_}) {
    test::createOpitemrece(*database, 0);
    // sp_use is NULL and drops out of the joined text; item_note is no
    // checksum column.
    database->exec(
        "insert into opitemrece (vn, item_no, vstdate, tvr_guid, icode, qty, drugusage, sp_use, "
        "sum_price, finance_number, doctor, income, item_note) values ('V1', 1, '2024-03-01', "
        "'{AB-12}', '1000042', 3, '0012', NULL, 12.5, 'F-9', 'D07', '02', 'note')");
  }
  // The nine checksum columns in order, joined by '#'; sum_price 12.5 comes out as 12.50.
  const std::string joined = "{AB-12}#1000042#3#0012#12.50#F-9#D07#02";
  // For one row the expected checksum is the SHA-1 of the empty starting text followed by the
  // row's hex SHA-1.
  const std::string expected = sha1Hex("" + sha1Hex(joined));

  const Checksum m = run(masterQuery_, tablesync::kMasterSide, "2024-03-01");
  const Checksum s = run(slaveQuery_, tablesync::kSlaveSide, "2024-03-01");
  EXPECT_EQ(m.text, expected);
  EXPECT_EQ(m.count, 1);
  EXPECT_EQ(s.text, expected);
  EXPECT_EQ(s.count, 1);
  EXPECT_TRUE(m.log.empty());
  EXPECT_TRUE(s.log.empty());
}

TEST_F(ChunkChecksumTest, EmptyChunkGivesTheEmptyTextAndZeroOnEitherSide) {
  test::createOpitemrece(master_);
  test::createOpitemrece(slave_);
  // Seeded with 5 and "previous" to prove that an empty chunk resets both outputs instead of
  // leaving them.
  const Checksum m = run(masterQuery_, tablesync::kMasterSide, "2023-06-30", 5, "previous");
  const Checksum s = run(slaveQuery_, tablesync::kSlaveSide, "2023-06-30", 5, "previous");
  EXPECT_EQ(m.text, "");
  EXPECT_EQ(m.count, 0);
  EXPECT_EQ(s.text, "");
  EXPECT_EQ(s.count, 0);
}

TEST_F(ChunkChecksumTest, SameRowsGiveTheSameTextOnMasterAndSlaveAndOnlyTheNineColumnsCount) {
  test::createOpitemrece(master_);
  test::createOpitemrece(slave_);
  int rows = 0;
  // Every January date must give a 40-character text and a count equal on both sides; over 2500
  // rows in total shows that the fixture fills the chunks.
  for (int day = 1; day <= 31; ++day) {
    const std::string date = "2024-01-" + std::string(day < 10 ? "0" : "") + std::to_string(day);
    const Checksum m = run(masterQuery_, tablesync::kMasterSide, date);
    const Checksum s = run(slaveQuery_, tablesync::kSlaveSide, date);
    EXPECT_EQ(m.text.size(), 40u) << date;
    EXPECT_EQ(s.text, m.text) << date;
    EXPECT_EQ(s.count, m.count) << date;
    rows += m.count;
  }
  EXPECT_GT(rows, 2500);

  // unitprice, item_note and rxdate are no checksum columns, so the text stays the same; bumping
  // qty of one row changes the text but not the count.
  const Checksum before = run(slaveQuery_, tablesync::kSlaveSide, "2024-01-07");
  slave_.exec(
      "update opitemrece set unitprice = 999, item_note = 'x', rxdate = NULL "
      "where vstdate = '2024-01-07'");
  EXPECT_EQ(run(slaveQuery_, tablesync::kSlaveSide, "2024-01-07").text, before.text);
  slave_.exec("update opitemrece set qty = qty + 1 where tvr_guid = 'G-000025'");
  const Checksum after = run(slaveQuery_, tablesync::kSlaveSide, "2024-01-07");
  EXPECT_NE(after.text, before.text);
  EXPECT_EQ(after.count, before.count);
}

TEST_F(ChunkChecksumTest, FailureLogsTheMessageAloneAndLeavesTheOutputs) {
  // No opitemrece on either side: the describe fails.
  const Checksum m = run(masterQuery_, tablesync::kMasterSide, "2024-01-01", 7, "kept");
  const Checksum s = run(slaveQuery_, tablesync::kSlaveSide, "2024-01-01", 7, "kept");
  for (const Checksum& side : {m, s}) {
    EXPECT_EQ(side.count, 7);
    EXPECT_EQ(side.text, "kept");
    ASSERT_EQ(side.log.size(), 1u);
    // The single line starts with CRLF and SQLSTATE 42S02, and names the table.
    EXPECT_EQ(side.log[0].rfind("\r\n#42S02", 0), 0u) << side.log[0];
    EXPECT_NE(side.log[0].find("opitemrece"), std::string::npos) << side.log[0];
  }
}

// The condition is passed raw, not through DateCondition. It stores a string in @cntm and matches
// no row (qty < 0), so the count read back is not an integer.
TEST_F(ChunkChecksumTest, CountThatIsNoIntegerGivesZeroAndStillAssignsTheChecksum) {
  test::createOpitemrece(master_);
  std::int32_t count = 7;
  std::string text = "kept";
  std::vector<std::string> log;
  // The condition leaves a text in the count variable and matches no row.
  tablesync::ChunkChecksum(masterQuery_, tablesync::kMasterSide, "opitemrece",
                           " (@cntm := 'many') = 'many' and qty < 0", count, text,
                           [&](const std::string& line) { log.push_back(line); });
  EXPECT_EQ(count, 0);
  EXPECT_EQ(text, "");
  EXPECT_TRUE(log.empty());
}

TEST_F(ChunkChecksumTest, MasterSideSwitchesFetchAllBackOnAfterAStreamingRead) {
  test::createOpitemrece(master_);
  test::createOpitemrece(slave_);
  // Streaming the master read must leave fetchAll on and paramCheck off afterwards, and still give
  // the slave's text.
  masterQuery_.setFetchAll(false);
  const Checksum m = run(masterQuery_, tablesync::kMasterSide, "2024-01-03");
  EXPECT_TRUE(masterQuery_.fetchAll());
  EXPECT_FALSE(masterQuery_.paramCheck());
  EXPECT_EQ(run(slaveQuery_, tablesync::kSlaveSide, "2024-01-03").text, m.text);
}
