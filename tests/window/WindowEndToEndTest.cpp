// The window against real servers, under a real X server (Xvfb): Start, the
// slaves catching up, Stop and Close, as an operator would do it.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QTemporaryDir>
#include <QTest>

#include "AgentCore.h"
#include "Connection.h"
#include "MainForm.h"
#include "Query.h"
#include "TestServers.h"

namespace tevra::app {
namespace {

using test::ScratchDatabase;

// The master's control tables and an application table on the master and on
// each slave, with the slaves registered in replicate_slave.
class ReplicatedDatabases {
 public:
  explicit ReplicatedDatabases(std::size_t slaveCount) : master_(test::masterServer(), "tv_win_m") {
    master_.exec(
        "create table replicate_log (event_id int not null auto_increment primary key, "
        "event_time datetime, client varchar(50), `sql` text)");
    master_.exec(
        "create table replicate_slave (slave_no int, host varchar(50), `database` varchar(50), "
        "username varchar(50), password varchar(50), init_wait varchar(1))");
    master_.exec("create table replicate_lock (last_active datetime, computer_name varchar(15))");
    master_.exec("create table ward (id int primary key, name varchar(40))");
    for (std::size_t i = 0; i < slaveCount; ++i) {
      const test::Server& server = test::slaveServers().at(i);
      auto& slave = *slaves_.emplace_back(std::make_unique<ScratchDatabase>(server, "tv_win_s"));
      slave.exec("create table ward (id int primary key, name varchar(40))");
      master_.exec("insert into replicate_slave values (" + std::to_string(i + 1) + ",'" +
                   server.host + "','" + slave.name() + "','" + server.user + "','" +
                   server.password + "',NULL)");
    }
  }

  // Logs a statement as the hospital's programs do.
  void logEvent(const std::string& sql) {
    std::string quoted;
    for (const char c : sql) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    master_.exec(
        "insert into replicate_log (event_time, client, `sql`) values (now(), 'WARD-PC', '" +
        quoted + "')");
  }
  int maxEventId() {
    db::Connection connection;
    master_.configure(connection);
    db::Query query(connection);
    query.setSql("select max(event_id) as m from replicate_log");
    query.open();
    return query.fieldByName("m").asInteger();
  }
  const std::string& slaveName(std::size_t i) const { return slaves_.at(i)->name(); }

  // The master settings file the agent reads.
  std::string writeSettings(const QTemporaryDir& dir) const {
    const std::string path = dir.filePath("TVR-WIN32.INI").toStdString();
    const test::Server& server = master_.server();
    QFile file(QString::fromStdString(path));
    file.open(QIODevice::WriteOnly);
    file.write(("[SECURITY]\nDB_SERVER=" + server.host + "\nDB_NAME=" + master_.name() +
                "\nUSERNAME=" + server.user + "\nPASSWORD=" + server.password + "\n")
                   .c_str());
    return path;
  }

  ScratchDatabase& master() { return master_; }

 private:
  ScratchDatabase master_;
  std::vector<std::unique_ptr<ScratchDatabase>> slaves_;
};

TRunTimings quickTimings() {
  TRunTimings timings;
  timings.startDelay = 100;
  timings.connectRetry = 200;
  timings.worker.passPause = 50;
  timings.worker.errorPause = 200;
  timings.worker.maxRefresh = 100;
  return timings;
}

// Runs under Xvfb only (see tests/CMakeLists.txt); the offscreen runs skip it.
class WindowEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (QGuiApplication::platformName() != QStringLiteral("xcb"))
      GTEST_SKIP() << "needs an X server (runs under xvfb-run)";
  }
};

constexpr int kCatchUpMs = 30000;
const QString kActiveSync = QStringLiteral("Active-Sync");

// The window as the program runs it: a core, the window over it, and the
// core's program end after the window has gone.
struct RunningWindow {
  RunningWindow(ReplicatedDatabases& databases, const QTemporaryDir& dir)
      : core({}, quickTimings()) {
    TMainFormOptions options;
    options.statePath = dir.filePath("replication_setting.ini");
    options.iniPath = databases.writeSettings(dir);
    options.messageBox = [this](const QString& text) { messages << text; };
    form = std::make_unique<TMainForm>(core, options);
    form->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(form.get()));
  }
  ~RunningWindow() {
    form.reset();
    core.EndProgram();
  }

  QString cell(int row, int column) const {
    return form->cxGrid1->view()->model()->index(row, column).data().toString();
  }
  // Serves events until the cell shows the text, or for kCatchUpMs; returns
  // what the cell shows then.
  QString cellOnceShown(int row, int column, const QString& text) const {
    (void)QTest::qWaitFor([&] { return cell(row, column) == text; }, kCatchUpMs);
    return cell(row, column);
  }

  TAgentCore core;
  QStringList messages;
  std::unique_ptr<TMainForm> form;
};

int lockRows(ScratchDatabase& master) {
  db::Connection connection;
  master.configure(connection);
  db::Query query(connection);
  query.setSql("select count(*) as n from replicate_lock");
  query.open();
  return query.fieldByName("n").asInteger();
}

int wardRows(const test::Server& server, const std::string& database) {
  db::Connection connection;
  test::configure(connection, server, database);
  db::Query query(connection);
  query.setSql("select count(*) as n from ward");
  query.open();
  return query.fieldByName("n").asInteger();
}

TEST_F(WindowEndToEnd, StartReachesActiveSyncThenStopAndClose) {
  ReplicatedDatabases databases(1);
  QTemporaryDir dir;
  RunningWindow window(databases, dir);
  TMainForm& form = *window.form;
  EXPECT_TRUE(window.messages.isEmpty()) << window.messages.join('\n').toStdString();
  EXPECT_TRUE(form.HeaderBand->text().contains(QString::fromStdString(databases.master().name())));
  ASSERT_EQ(form.cxGrid1->view()->model()->rowCount(), 1);
  EXPECT_EQ(window.cell(0, TRosterGridModel::Status), "Wait start");

  QTest::mouseClick(form.StartButton, Qt::LeftButton);
  EXPECT_EQ(window.cellOnceShown(0, TRosterGridModel::Status, kActiveSync), kActiveSync);
  EXPECT_FALSE(form.StartButton->isEnabled());
  EXPECT_TRUE(form.StopButton->isEnabled());
  EXPECT_EQ(lockRows(databases.master()), 1);

  // Events logged while the window watches reach the slave and the grid.
  databases.logEvent("insert into ward values (1, 'A')");
  databases.logEvent("insert into ward values (2, 'B')");
  const QString newest = QStringLiteral(" %1").arg(databases.maxEventId());
  EXPECT_EQ(window.cellOnceShown(0, TRosterGridModel::LastReplicationID, newest), newest);
  EXPECT_EQ(window.cellOnceShown(0, TRosterGridModel::Status, kActiveSync), kActiveSync);
  EXPECT_EQ(window.cell(0, TRosterGridModel::MaxReplicationID), newest);
  EXPECT_EQ(wardRows(test::slaveServers().at(0), databases.slaveName(0)), 2);

  QTest::mouseClick(form.StopButton, Qt::LeftButton);
  EXPECT_TRUE(form.StartButton->isEnabled());
  EXPECT_FALSE(form.StopButton->isEnabled());
  EXPECT_TRUE(
      QTest::qWaitFor([&] { return window.core.registry().RunningCount() == 0; }, kCatchUpMs));
  // The row goes once the workers have ended.
  EXPECT_TRUE(QTest::qWaitFor([&] { return lockRows(databases.master()) == 0; }, kCatchUpMs));

  QTest::mouseClick(form.Button1, Qt::LeftButton);
  EXPECT_FALSE(form.isVisible());
  EXPECT_TRUE(window.messages.isEmpty()) << window.messages.join('\n').toStdString();
}

// Closing while the workers publish: the window goes first, the workers end
// at the program's end without reaching it, and the lock row stays for the
// next agent to find, as after any Close.
TEST(WindowAgainstServers, CloseWhileWorkersRunKeepsTheLockAndEndsCleanly) {
  ReplicatedDatabases databases(2);
  QTemporaryDir dir;
  auto window = std::make_unique<RunningWindow>(databases, dir);
  window->form->StartButton->click();
  for (int row : {0, 1})
    EXPECT_EQ(window->cellOnceShown(row, TRosterGridModel::Status, kActiveSync), kActiveSync);
  for (int i = 0; i < 20; ++i)
    databases.logEvent("insert into ward values (" + std::to_string(i) + ", 'x')");
  QTest::qWait(100);  // mid-stream

  window->form->Button1->click();
  EXPECT_FALSE(window->form->isVisible());
  TAgentCore& core = window->core;
  window->form.reset();
  core.EndProgram();
  EXPECT_EQ(core.registry().RunningCount(), 0);
  EXPECT_EQ(lockRows(databases.master()), 1);
  window.reset();
}

}  // namespace
}  // namespace tevra::app
