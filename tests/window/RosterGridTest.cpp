/*
 * Checks TRosterGrid over a TSlaveRoster built fresh for each test: headers and widths, cell text,
 * sorting, current-line and selection handling, the navigator and code-page display. Data reaches
 * the grid only through the roster's append, publish and clear calls, and each test then reads the
 * view's model. Cells are therefore seen in displayed order, after any sort, as display text.
 */
#include "RosterGrid.h"

#include <QHeaderView>
#include <QTest>

#include <gtest/gtest.h>

namespace tevra::app {
namespace {

using app::TRosterRow;
using app::TSlaveRoster;
using status::TStatusPublication;

// Gives each row the same user and password strings, so NeverShowsUserOrPassword can scan every
// cell for them, and the Status text the fresh grid is expected to show.
TRosterRow rosterRow(std::string slave, std::string database) {
  TRosterRow row;
  row.slave = std::move(slave);
  row.database = std::move(database);
  row.user = "repl";
  row.password = "secret";
  row.SlaveStatus = "Wait start";
  return row;
}

// The sql text is fixed here so the Last SQL cell can be compared against it.
TStatusPublication publication(std::int32_t max, std::int32_t last, std::string status) {
  TStatusPublication p;
  p.MaxReplicationID = max;
  p.LastReplicationID = last;
  p.sql = "update t set a=1";
  p.SlaveStatus = std::move(status);
  return p;
}

// Three slaves loaded in the order b, c, a, shown by a grid at 96 dpi.
class RosterGridTest : public ::testing::Test {
 protected:
  void SetUp() override {
    roster.append(rosterRow("10.0.0.2", "hos_b"));
    roster.append(rosterRow("10.0.0.3", "hos_c"));
    roster.append(rosterRow("10.0.0.1", "hos_a"));
    // Set before setRoster so that IDs are formatted with US grouping, for example 1234567 becomes
    // " 1,234,567".
    grid.gridModel()->setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    grid.setRoster(&roster);
    grid.resize(900, 300);
  }

  QTableView* view() { return grid.view(); }
  // Goes through the view's model, so the row means the displayed row after sorting, not the
  // roster's row.
  QString cell(int row, int column) {
    return view()->model()->index(row, column).data().toString();
  }
  QStringList column(int c) {
    QStringList texts;
    for (int row = 0; row < view()->model()->rowCount(); ++row) texts << cell(row, c);
    return texts;
  }
  void clickHeader(int section) {
    QHeaderView* header = view()->horizontalHeader();
    // The middle of the section in header-viewport coordinates; sectionViewportPosition already
    // takes the header's scroll offset into account.
    const QPoint centre(header->sectionViewportPosition(section) + header->sectionSize(section) / 2,
                        header->height() / 2);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, centre);
  }

  TSlaveRoster roster;
  // A factor of 1.0 keeps the widths in pixels at 96 dpi, which the expected widths in the column
  // test rely on.
  TRosterGrid grid{TDesignScale(1.0)};
};

TEST_F(RosterGridTest, ShowsTheNineColumnsWithTheirHeadersAndWidths) {
  const struct {
    const char* header;
    int width;  // 0: the grid's default
  } expected[] = {{"No.", 41},         {"Slave Host", 97},        {"Database", 81},
                  {"Last Run", 135},   {"Status", 144},           {"MaxReplicationID", 126},
                  {"LastReplicationID", 119}, {"Sync time", 0},   {"Last SQL", 397}};
  ASSERT_EQ(view()->model()->columnCount(), 9);
  for (int c = 0; c < 9; ++c) {
    EXPECT_EQ(view()->model()->headerData(c, Qt::Horizontal).toString().toStdString(),
              expected[c].header);
    // Only Sync time has no set width and falls back to the header's default section size.
    const int width = expected[c].width ? expected[c].width
                                        : view()->horizontalHeader()->defaultSectionSize();
    EXPECT_EQ(view()->columnWidth(c), width) << expected[c].header;
  }
}

TEST_F(RosterGridTest, ShowsRosterValuesAndEmptyCellsForValuesNotSet) {
  EXPECT_EQ(column(TRosterGridModel::SlaveHost),
            QStringList({"10.0.0.2", "10.0.0.3", "10.0.0.1"}));
  EXPECT_EQ(cell(0, TRosterGridModel::Database), "hos_b");
  EXPECT_EQ(cell(0, TRosterGridModel::Status), "Wait start");
  for (int c : {TRosterGridModel::LastRun, TRosterGridModel::MaxReplicationID,
                TRosterGridModel::LastReplicationID, TRosterGridModel::SyncTime,
                TRosterGridModel::LastSql})
    EXPECT_EQ(cell(0, c), "") << c;

  // Row 1 is hos_c because no sort is in force and rows keep the order b, c, a.
  ASSERT_TRUE(roster.publish("10.0.0.3", "hos_c", publication(1234567, -5, "Active")));
  EXPECT_EQ(cell(1, TRosterGridModel::MaxReplicationID), " 1,234,567");
  // A negative ID shows a minus, a space and then the magnitude; a positive one shows only a
  // leading space, as in the line above.
  EXPECT_EQ(cell(1, TRosterGridModel::LastReplicationID), "- 5");
  // The run time comes from the moment of publication, so only its presence is checked.
  EXPECT_FALSE(cell(1, TRosterGridModel::LastRun).isEmpty());
  EXPECT_EQ(cell(1, TRosterGridModel::LastSql), "update t set a=1");
}

TEST_F(RosterGridTest, NeverShowsUserOrPassword) {
  for (int row = 0; row < 3; ++row)
    for (int c = 0; c < TRosterGridModel::ColumnCount; ++c) {
      EXPECT_NE(cell(row, c), "repl");
      EXPECT_NE(cell(row, c), "secret");
    }
}

TEST_F(RosterGridTest, LinesCannotBeEditedAndSelectWhole) {
  EXPECT_EQ(view()->editTriggers(), QAbstractItemView::NoEditTriggers);
  // Column 1 is a data column, which shows that cells themselves carry no editable flag, apart
  // from the view's triggers.
  EXPECT_FALSE(view()->model()->flags(view()->model()->index(0, 1)) & Qt::ItemIsEditable);
  EXPECT_EQ(view()->selectionBehavior(), QAbstractItemView::SelectRows);
  EXPECT_TRUE(view()->verticalHeader()->isVisibleTo(&grid));
  EXPECT_TRUE(view()->isSortingEnabled());
}

TEST_F(RosterGridTest, NumberFollowsTheDisplayedOrderAfterASort) {
  // No is numbered by display position, so it reads 1, 2, 3 after an ascending sort and again
  // after a descending one.
  EXPECT_EQ(column(TRosterGridModel::No), QStringList({"1", "2", "3"}));
  clickHeader(TRosterGridModel::SlaveHost);
  EXPECT_EQ(column(TRosterGridModel::SlaveHost),
            QStringList({"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
  EXPECT_EQ(column(TRosterGridModel::No), QStringList({"1", "2", "3"}));
  clickHeader(TRosterGridModel::SlaveHost);
  EXPECT_EQ(column(TRosterGridModel::SlaveHost),
            QStringList({"10.0.0.3", "10.0.0.2", "10.0.0.1"}));
  EXPECT_EQ(column(TRosterGridModel::No), QStringList({"1", "2", "3"}));
}

TEST_F(RosterGridTest, SortsIdsAsNumbersWithUnsetValuesLast) {
  roster.publish("10.0.0.2", "hos_b", publication(10, 10, "Active"));
  roster.publish("10.0.0.1", "hos_a", publication(9, 9, "Active"));
  grid.view()->sortByColumn(TRosterGridModel::MaxReplicationID, Qt::AscendingOrder);
  // As text, " 10" would sort before " 9"; the order 9, 10 shows the sort is numeric, and hos_c,
  // with no publication, sorts last with an empty cell.
  EXPECT_EQ(column(TRosterGridModel::MaxReplicationID), QStringList({" 9", " 10", ""}));
}

TEST_F(RosterGridTest, PublicationKeepsTheCurrentLineAndSelection) {
  // Row 1 in load order is hos_c.
  view()->selectRow(1);
  ASSERT_EQ(cell(view()->currentIndex().row(), TRosterGridModel::SlaveHost), "10.0.0.3");

  // Every worker publishes, the current line's own worker last.
  roster.publish("10.0.0.1", "hos_a", publication(5, 5, "Active-Sync"));
  roster.publish("10.0.0.2", "hos_b", publication(5, 4, "Active"));
  roster.publish("10.0.0.3", "hos_c", publication(5, 3, "Active"));

  EXPECT_EQ(view()->currentIndex().row(), 1);
  const QModelIndexList selected = view()->selectionModel()->selectedRows();
  ASSERT_EQ(selected.size(), 1);
  EXPECT_EQ(selected.front().row(), 1);
  // 3 is the LastReplicationID published for hos_c, so the kept row also shows that line's fresh
  // data.
  EXPECT_EQ(cell(1, TRosterGridModel::LastReplicationID), " 3");
}

TEST_F(RosterGridTest, PublicationKeepsTheSortAndTheCurrentSlave) {
  // The first click sorts ascending.
  clickHeader(TRosterGridModel::Database);  // hos_a, hos_b, hos_c
  view()->selectRow(2);                      // hos_c
  roster.publish("10.0.0.3", "hos_c", publication(7, 7, "Active-Sync"));
  roster.publish("10.0.0.2", "hos_b", publication(7, 6, "Active"));

  EXPECT_EQ(view()->horizontalHeader()->sortIndicatorSection(), TRosterGridModel::Database);
  EXPECT_EQ(column(TRosterGridModel::Database), QStringList({"hos_a", "hos_b", "hos_c"}));
  EXPECT_EQ(cell(view()->currentIndex().row(), TRosterGridModel::Database), "hos_c");
  EXPECT_EQ(view()->selectionModel()->selectedRows().size(), 1);
}

TEST_F(RosterGridTest, TheFirstLineIsCurrentAfterALoad) {
  // Just after setRoster, the first line is current.
  EXPECT_EQ(view()->currentIndex().row(), 0);
  view()->selectRow(2);
  roster.clear();
  EXPECT_FALSE(view()->currentIndex().isValid());
  roster.append(rosterRow("10.0.0.9", "x"));
  roster.append(rosterRow("10.0.0.5", "y"));
  // Without a sort, the first line appended after clear becomes current, not the line that was
  // selected before.
  EXPECT_EQ(cell(view()->currentIndex().row(), TRosterGridModel::SlaveHost), "10.0.0.9");
  EXPECT_EQ(view()->selectionModel()->selectedRows().size(), 1);
}

TEST_F(RosterGridTest, ReloadKeepsTheSortInForce) {
  clickHeader(TRosterGridModel::SlaveHost);
  roster.clear();
  roster.append(rosterRow("10.0.0.9", "x"));
  roster.append(rosterRow("10.0.0.5", "y"));
  EXPECT_EQ(column(TRosterGridModel::SlaveHost), QStringList({"10.0.0.5", "10.0.0.9"}));
  EXPECT_EQ(column(TRosterGridModel::No), QStringList({"1", "2"}));
}

TEST_F(RosterGridTest, NavigatorMovesBetweenLines) {
  TGridNavigator* navigator = grid.navigator();
  const auto currentHost = [this] {
    return cell(view()->currentIndex().row(), TRosterGridModel::SlaveHost);
  };
  navigator->lastButton()->click();
  EXPECT_EQ(currentHost(), "10.0.0.1");
  EXPECT_FALSE(navigator->nextButton()->isEnabled());
  navigator->previousButton()->click();
  EXPECT_EQ(currentHost(), "10.0.0.3");
  EXPECT_EQ(navigator->positionText(), "Record 2 of 3");
  navigator->firstButton()->click();
  EXPECT_EQ(currentHost(), "10.0.0.2");
  EXPECT_FALSE(navigator->previousButton()->isEnabled());
  navigator->nextButton()->click();
  EXPECT_EQ(currentHost(), "10.0.0.3");
  EXPECT_EQ(view()->selectionModel()->selectedRows().size(), 1);
}

TEST_F(RosterGridTest, ThaiTextIsShownConverted) {
  TRosterRow row = rosterRow("10.0.0.7", "hos_d");
  row.SlaveStatus = "\xE4\xB7\xC2";  // "ไทย" in Windows-874
  roster.append(row);
  // Row 3 is the appended fourth line.
  EXPECT_EQ(cell(3, TRosterGridModel::Status), QString::fromUtf8("ไทย"));
  // The model keeps the bytes; only the display converts them.
  EXPECT_EQ(view()->model()->index(3, TRosterGridModel::Status).data(TRosterGridModel::RawRole),
            QByteArray("\xE4\xB7\xC2"));
}

}  // namespace
}  // namespace tevra::app
