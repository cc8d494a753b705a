/*
 * Builds the shared environment for the agent tests. SetUp makes a scratch master holding the
 * control tables and demo_item. It also makes one scratch slave database per slave server, each
 * registered as a row in replicate_slave, and writes an INI file that points at the master.
 * MakeCore builds a TAgentCore with shortened timings and loads that INI through FormCreate.
 * WaitUntil and StartAndWait pump the Qt event loop so that work finishing from queued events can
 * complete. ExecMaster and MasterRows open a fresh connection on each call, so they need SetUp to
 * have created master.
 */
#include "AgentFixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <fstream>

#include "Query.h"

namespace tevra::test {

bool WaitUntil(const std::function<bool()>& condition, int timeoutMs) {
  QElapsedTimer clock;
  clock.start();
  // Each round serves events for at most 20 ms, then sleeps 5 ms, so the condition is rechecked
  // about every 25 ms. The timeout is looked at only after the condition fails, so a condition
  // that already holds returns true even with a zero timeout.
  while (!condition()) {
    if (clock.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return true;
}

bool StartAndWait(app::TAgentCore& core) {
  core.StartButtonClick();
  // The wait only ends the Connecting phase; the second check tells a start that reached Running
  // from one that ended in another state. A timed-out wait short-circuits to false.
  return WaitUntil([&] { return core.state() != app::TAgentCore::RunState::Connecting; }) &&
         core.state() == app::TAgentCore::RunState::Running;
}

app::TRunTimings ShortTimings() {
  app::TRunTimings timings;
  timings.startDelay = 50;
  timings.connectRetry = 100;
  timings.endWait = 20000;
  timings.worker.passPause = 50;
  timings.worker.holdPause = 50;
  timings.worker.errorPause = 100;
  timings.worker.maxRefresh = 100;
  return timings;
}

void AgentFixture::SetUp() {
  master = std::make_unique<ScratchDatabase>(masterServer(), "host");
  master->exec(
      "create table replicate_log (event_id int not null auto_increment primary key, "
      "event_time datetime, client varchar(50), `sql` text)");
  master->exec(
      "create table replicate_slave (slave_no int, host varchar(100), `database` varchar(100), "
      "username varchar(50), password varchar(50), init_wait varchar(1))");
  master->exec(
      "create table replicate_lock (last_active datetime null, computer_name varchar(15))");
  master->exec("create table demo_item (id int primary key, name varchar(50), qty int)");
  // slave_no counts from 1 in the order slaveServers yields, so with two servers the rows are
  // numbered 1 and 2.
  int number = 1;
  for (const Server& server : slaveServers()) {
    auto slave = std::make_unique<ScratchDatabase>(server, "hostslave");
    slave->exec("create table demo_item (id int primary key, name varchar(50), qty int)");
    // Each row carries the server's host and credentials but the scratch database's own name;
    // init_wait is left NULL.
    master->exec("insert into replicate_slave values (" + std::to_string(number++) + ", '" +
                 server.host + "', '" + slave->name() + "', '" + server.user + "', '" +
                 server.password + "', NULL)");
    slaves.push_back(std::move(slave));
  }
  // On failure ASSERT_TRUE returns from SetUp, so iniPath stays empty when the temporary directory
  // could not be made.
  ASSERT_TRUE(dir.isValid());
  iniPath = WriteIni();
}

std::string AgentFixture::WriteIni(const std::string& extraLines, const std::string& server) {
  // The static counter is shared by every fixture instance, so each call gets a new name
  // (TVR-WIN32-0.INI, then TVR-WIN32-1.INI), and a second INI never overwrites the first.
  static int counter = 0;
  const std::string path = dir.filePath(QString("TVR-WIN32-%1.INI").arg(counter++)).toStdString();
  const Server& m = masterServer();
  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete before the path is returned; an empty server falls back to the master's host.
  std::ofstream(path) << "[SECURITY]\r\n"
                      << "PASSWORD=" << m.password << "\r\n"
                      << "USERNAME=" << m.user << "\r\n"
                      << "DB_SERVER=" << (server.empty() ? m.host : server) << "\r\n"
                      << "DB_NAME=" << master->name() << "\r\n"
                      << extraLines;
  return path;
}

std::unique_ptr<app::TAgentCore> AgentFixture::MakeCore(std::vector<std::string> arguments,
                                                        const std::string& ini) {
  auto core = std::make_unique<app::TAgentCore>(std::move(arguments), ShortTimings());
  // An empty ini selects the default file that SetUp wrote.
  core->FormCreate(ini.empty() ? iniPath : ini);
  return core;
}

void AgentFixture::ExecMaster(const std::string& sql) {
  db::Connection connection;
  master->configure(connection);
  connection.executeDirect(sql);
}

std::vector<std::vector<std::string>> AgentFixture::MasterRows(const std::string& sql) {
  db::Connection connection;
  master->configure(connection);
  db::Query query(connection);
  query.setSql(sql);
  query.open();
  std::vector<std::vector<std::string>> rows;
  while (!query.eof()) {
    std::vector<std::string> row;
    for (int i = 0; i < query.fieldCount(); ++i)
      row.push_back(query.field(i).isNull() ? "NULL" : query.field(i).asString());
    rows.push_back(std::move(row));
    query.next();
  }
  return rows;
}

}  // namespace tevra::test
