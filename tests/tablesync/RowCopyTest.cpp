/*
 * Tests CopyFields, which copies the current row of one open query into the current row of
 * another. The fixture makes master and slave tables of 40 fixture rows each and opens one
 * connection to each. Each test opens a source query on the master and a target query on the
 * slave. The target must be put into editing before the copy.
 */
#include <gtest/gtest.h>

#include "Connection.h"
#include "DbError.h"
#include "Query.h"
#include "RowCopy.h"
#include "SyncFixture.h"

using namespace tevra;

namespace {

class RowCopyTest : public ::testing::Test {
 protected:
  // Rows n = 1 to 40 give tvr_guid G-000001 to G-000040 on both sides, so G-000001, G-000002 and
  // G-000006 exist.
  RowCopyTest() : master_(test::masterServer(), "copy_m"), slave_(test::slaveServers().at(0), "copy_s") {
    test::createOpitemrece(master_, 40);
    test::createOpitemrece(slave_, 40);
    master_.configure(masterConnection_);
    slave_.configure(slaveConnection_);
  }

  test::ScratchDatabase master_;
  test::ScratchDatabase slave_;
  db::Connection masterConnection_;
  db::Connection slaveConnection_;
};

}  // namespace

// The target is opened but not edited, so CopyFields throws DbError "SNotEditing".
TEST_F(RowCopyTest, TargetThatIsOnlyBrowsingIsRefusedBeforeAnyFieldIsTouched) {
  db::Query source(masterConnection_);
  source.setSql("select * from opitemrece where tvr_guid = 'G-000001'");
  source.open();
  db::Query target(slaveConnection_);
  target.setSql("select * from opitemrece where tvr_guid = 'G-000002'");
  target.open();
  try {
    tablesync::CopyFields(source, target);
    FAIL() << "no error";
  } catch (const db::DbError& e) {
    EXPECT_STREQ(e.what(), "SNotEditing");
  }
  // Checked after the throw: the target is still browsing and its row is unchanged.
  EXPECT_EQ(target.state(), db::Query::State::Browse);
  EXPECT_EQ(target.fieldByName("tvr_guid").asString(), "G-000002");
}

TEST_F(RowCopyTest, CopiesByNameWithoutRegardToCaseCarriesNullAndSkipsWhatItCannotSet) {
  master_.exec(
      "insert into opitemrece (vn, item_no, vstdate, tvr_guid, icode, qty, rxdate, rxno) values "
      "('V-NEW', 1, '2024-01-01', 'G-NEW', '7777777', 9, NULL, 'RX-NEW')");
  // Source names in other letter cases, a NULL rxdate, a column the target
  // lacks; the target has a computed column that cannot be assigned.
  db::Query source(masterConnection_);
  // Aliases in other letter cases than the target's columns; extra also exists on the target, and
  // missing_column has no counterpart there.
  source.setSql(
      "select VN as VN, item_no as Item_No, tvr_guid as TVR_GUID, icode as ICode, "
      "rxdate as RXDATE, 'new' as extra, 'nowhere' as missing_column "
      "from opitemrece where tvr_guid = 'G-NEW'");
  source.open();
  db::Query target(slaveConnection_);
  // extra is an expression column on the target, so it cannot be assigned and must stay "old".
  target.setSql("select *, 'old' as extra from opitemrece where tvr_guid = 'G-000006'");
  target.open();
  // The target row had an rxdate, so a NULL after the copy can only have come from the source.
  ASSERT_FALSE(target.fieldByName("rxdate").isNull());
  // qty is not in the source's select, so it must keep this value.
  const auto untouched = target.fieldByName("qty").value();

  target.edit();
  tablesync::CopyFields(source, target);
  // CopyFields leaves the edit open; the post below is what writes the row.
  EXPECT_EQ(target.state(), db::Query::State::Edit);  // neither posted nor cancelled
  EXPECT_EQ(target.fieldByName("extra").asString(), "old");
  target.post();

  // The key columns came along: the row now sits under the source's key.
  EXPECT_TRUE(test::dumpRows(slave_, "tvr_guid = 'G-000006'").empty());
  // vn and item_no were copied, so the post moved G-000006's row under V-NEW's key.
  const auto rows = test::dumpRows(slave_, "vn = 'V-NEW'");
  ASSERT_EQ(rows.size(), 1u);
  db::Query check(slaveConnection_);
  check.setSql("select * from opitemrece where vn = 'V-NEW'");
  check.open();
  EXPECT_EQ(check.fieldByName("item_no").asInteger(), 1);
  EXPECT_EQ(check.fieldByName("tvr_guid").asString(), "G-NEW");
  EXPECT_EQ(check.fieldByName("icode").asString(), "7777777");
  EXPECT_TRUE(check.fieldByName("rxdate").isNull());
  EXPECT_EQ(check.fieldByName("qty").value(), untouched);
  // rxno is not in the source's select, so the target's RX6 stays.
  EXPECT_EQ(check.fieldByName("rxno").asString(), "RX6");
}
