/*
 * Test support for the replication workers: it creates scratch master and slave databases with the
 * control tables the workers read, and runs small queries over fresh connections. RAII helpers
 * hold a row lock or change a server global and put it back. WorkerHost starts agent threads that
 * share its roster, message log and hand-off, and serves them from the main thread through
 * QTest::qWaitFor whenever a test waits. The host needs a QCoreApplication before any thread
 * starts. watch() must come before start() if workers are to share the watch's news. Teardown
 * stops the workers newest first, then the watch, then closes the hand-off.
 */
#include "WorkerHost.h"

#include <QCoreApplication>
#include <QTest>
#include <gtest/gtest.h>

#include <future>

#include "Connection.h"
#include "Query.h"

namespace tevra::test {

namespace {

// One application object for the whole test binary, on the main thread.
void ensureApplication() {
  // Only one QCoreApplication may exist, so a second WorkerHost reuses the first. argc and argv
  // are static because Qt keeps referring to them after the constructor returns.
  if (QCoreApplication::instance()) return;
  static int argc = 1;
  static char name[] = "replication_tests";
  static char* argv[] = {name, nullptr};
  // Kept for the life of the process, like the program's own.
  static auto* application = new QCoreApplication(argc, argv);
  (void)application;
}

}  // namespace

// holdPause and holdPoll equal maxRefresh (150), while heartbeat and stopCut are far longer than
// any pass pause.
replication::TAgentTimings shortTimings() {
  replication::TAgentTimings t;
  t.passPause = 50;
  t.holdPause = 150;
  t.errorPause = 250;
  t.maxRefresh = 150;
  t.heartbeat = 2000;
  t.newestPoll = 50;
  t.holdPoll = 150;
  t.stopCut = 5000;
  return t;
}

// ---- databases ---------------------------------------------------------------

MasterDatabase::MasterDatabase() : ScratchDatabase(masterServer(), "tv_master") {
  // The table names are fixed because the workers look for these exact names. The auto_increment
  // event_id gives the order in which events are shipped, and the slave cursor is compared against
  // it.
  exec("create table replicate_log (event_id int auto_increment primary key, "
       "event_time datetime, client varchar(50), `sql` text)");
  exec("create table replicate_slave (slave_no int, host varchar(50), `database` varchar(50), "
       "username varchar(50), password varchar(50), init_wait varchar(1))");
  exec("create table replicate_lock (last_active datetime, computer_name varchar(50))");
}

// The id is max(event_id), read over a fresh connection, so it is this row's id only while nothing
// else logs events in between.
int MasterDatabase::logEvent(const std::string& sql, const std::string& client) {
  exec("insert into replicate_log (event_time, client, `sql`) values (now(), '" +
       db::escapeString(client) + "', '" + db::escapeString(sql) + "')");
  return maxEventId();
}

// A single multi-row insert gives the rows consecutive event_ids in list order, all with the same
// event_time.
void MasterDatabase::logEvents(const std::vector<std::string>& sqls, const std::string& client) {
  std::string statement = "insert into replicate_log (event_time, client, `sql`) values ";
  for (std::size_t i = 0; i < sqls.size(); ++i) {
    if (i > 0) statement += ",";
    statement += "(now(), '" + db::escapeString(client) + "', '" + db::escapeString(sqls[i]) + "')";
  }
  exec(statement);
}

int MasterDatabase::maxEventId() const {
  // coalesce turns an empty log into 0, which is the cursor waitForSync(slave, 0) expects before
  // any event exists.
  return queryInt(*this, "select coalesce(max(event_id), 0) from replicate_log");
}

// Every slave is listed as number 1. An initWait of "Y" holds the worker in "Wait for init" until
// the row is updated to 'N', as the metrics tests do.
void MasterDatabase::addSlave(const ScratchDatabase& slave, const std::string& initWait) {
  const Server& s = slave.server();
  exec("insert into replicate_slave (slave_no, host, `database`, username, password, init_wait) "
       "values (1, '" + db::escapeString(s.host) + "', '" + db::escapeString(slave.name()) + "', '" +
       db::escapeString(s.user) + "', '" + db::escapeString(s.password) + "', '" +
       db::escapeString(initWait) + "')");
}

SlaveDatabase::SlaveDatabase(const Server& server, const std::string& prefix)
    : ScratchDatabase(server, prefix) {}

void SlaveDatabase::createReplicateCfg() {
  exec("create table replicate_cfg (server varchar(20) not null primary key, "
       "lastreplicate int default null)");
}

// server is the primary key, so replace overwrites an earlier cursor for the same master instead
// of adding a second row.
void SlaveDatabase::setCursor(const std::string& masterHost, int cursor) {
  exec("replace into replicate_cfg (server, lastreplicate) values ('" +
       db::escapeString(masterHost) + "', " + std::to_string(cursor) + ")");
}

// With no row for that master the result is nullopt; stoll throws if the stored text is not a
// number.
std::optional<long long> SlaveDatabase::cursor(const std::string& masterHost) const {
  const auto value = queryValue(*this, "select lastreplicate from replicate_cfg where server = '" +
                                           db::escapeString(masterHost) + "'");
  if (!value) return std::nullopt;
  return std::stoll(*value);
}

// Always built on the first slave server; replicate_cfg is created empty, so the worker has no
// cursor to start from.
CounterSlave::CounterSlave() : SlaveDatabase(slaveServers()[0]) {
  exec("create table counter (id int primary key, n int not null)");
  exec("insert into counter values (1, 0)");
  createReplicateCfg();
}

int CounterSlave::count() const { return queryInt(*this, "select n from counter where id = 1"); }

// Worked example: sleepMs 250 gives sleep(0.250000). sleep returns 0, so the where clause still
// matches row 1 and each statement still adds exactly one. The result is `events` copies of the
// same text.
std::vector<std::string> increments(int events, int sleepMs) {
  const std::string sql =
      sleepMs == 0 ? "update counter set n = n + 1 where id = 1"
                   : "update counter set n = n + 1 where id = 1 and sleep(" +
                         std::to_string(sleepMs / 1000.0) + ") = 0";
  return std::vector<std::string>(static_cast<std::size_t>(events), sql);
}

// The asking session is left out through connection_id(); the statement text is matched as a LIKE
// prefix.
std::vector<std::string> lockWaiters(db::Connection& admin, const ScratchDatabase& slave,
                                     const std::string& statement) {
  db::Query query(admin);
  query.setSql("select id from information_schema.processlist where db = '" +
               admin.escape(slave.name()) + "' and id <> connection_id() and info like '" +
               admin.escape(statement) + "%'");
  query.open();
  std::vector<std::string> ids;
  for (; !query.eof(); query.next()) ids.push_back(query.field(0).asString());
  return ids;
}

// Each line counts once, however often the text appears in it.
int linesContaining(const app::TMessageLog& log, const std::string& text) {
  int found = 0;
  for (int i = 0; i < log.lineCount(); ++i)
    if (log.line(i).find(text) != std::string::npos) ++found;
  return found;
}

// The counter is server-wide and covers all sessions, so tests compare values taken before and
// after.
long long rollbacks(const Server& server) {
  db::Connection admin;
  configure(admin, server);
  db::Query query(admin);
  query.setSql(
      "select variable_value from information_schema.global_status "
      "where variable_name = 'COM_ROLLBACK'");
  query.open();
  return std::stoll(query.field(0).asString());
}

// The begin plus select ... for update keeps the row locked for as long as connection_ stays open.
// release() disconnects, which ends the open transaction and frees the lock.
RowLock::RowLock(const ScratchDatabase& slave) {
  slave.configure(connection_);
  connection_.executeDirect("begin");
  connection_.executeDirect("select n from counter where id = 1 for update");
}

std::optional<std::string> queryValue(const ScratchDatabase& database, const std::string& sql) {
  db::Connection connection;
  database.configure(connection);
  db::Query query(connection);
  query.setSql(sql);
  query.open();
  // An empty result gives nullopt, not an empty string.
  if (query.eof()) return std::nullopt;
  return query.field(0).asString();
}

int queryInt(const ScratchDatabase& database, const std::string& sql) {
  // A missing row reads as 0; a non-numeric value makes stoi throw.
  return std::stoi(queryValue(database, sql).value_or("0"));
}

// The old value is read and the query closed before the set. old_ is assigned only after the set
// succeeds, so a failed set leaves nothing to restore.
GlobalSetting::GlobalSetting(const Server& server, std::string name, const std::string& value)
    : name_(std::move(name)) {
  configure(admin_, server);
  db::Query query(admin_);
  query.setSql("select @@global." + name_);
  query.open();
  const std::string old = query.field(0).asString();
  query.close();
  admin_.executeDirect("set global " + name_ + " = " + value);
  old_ = old;
}

GlobalSetting::~GlobalSetting() {
  try {
    restore();
  } catch (const std::exception&) {
    // The server may be gone; its next start brings back the configured value.
  }
}

// old_ is cleared after use, so an explicit restore() makes the destructor's call a no-op. Worked
// example: "3600" goes back unquoted, while "SYSTEM" or "+00:00" goes back in quotes.
void GlobalSetting::restore() {
  if (!old_) return;
  // A number goes back as it stands, a text (a time zone) quoted.
  const bool number = !old_->empty() && old_->find_first_not_of("0123456789") == std::string::npos;
  admin_.executeDirect("set global " + name_ + " = " +
                       (number ? *old_ : "'" + admin_.escape(*old_) + "'"));
  old_.reset();
}

// ---- host ----------------------------------------------------------------------

WorkerHost::WorkerHost() {
  // The application must exist before any worker thread or the watch starts.
  ensureApplication();
  handOff = std::make_shared<status::THandOff>();
}

// stop() erases the worker it ends, so this loop shrinks workers_ by one each time and stops.
WorkerHost::~WorkerHost() {
  while (!workers_.empty()) stop(workers_.back());
  // The watch never waits for this thread, so waiting for it here is safe.
  if (watch_) {
    watch_->Terminate();
    watch_->wait();
  }
  handOff->close();
}

void WorkerHost::watch(const MasterDatabase& master, replication::TAgentTimings timings,
                       const std::string& user, const std::string& password) {
  const Server& s = master.server();
  // The heartbeat is pushed far out so the watch only reads the master during a test.
  timings.heartbeat = 3600000;
  // The news gets maxRefresh + newestPoll, which is 150 + 50 = 200 with shortTimings().
  news = std::make_shared<replication::TMasterNews>(handOff,
                                                    timings.maxRefresh + timings.newestPoll);
  // With user empty the watch logs in with the master server's own account, and `password` is
  // ignored.
  watch_ = std::make_unique<replication::TMasterWatch>(
      db::Login{s.host, master.name(), user.empty() ? s.user : user,
                user.empty() ? s.password : password, 0},
      std::nullopt, timings, 300000, news);
  watch_->start();
}

replication::TAgentThread* WorkerHost::start(const MasterDatabase& master,
                                             const ScratchDatabase& slave,
                                             replication::TAgentTimings timings, int masterPort) {
  return start(master.server().host, master.name(), slave.server(), slave.name(), timings,
               masterPort);
}

replication::TAgentThread* WorkerHost::start(const std::string& masterHost,
                                             const std::string& masterDb,
                                             const Server& slaveServer,
                                             const std::string& slaveDb,
                                             replication::TAgentTimings timings, int masterPort) {
  // A second start for the same host and database reuses the existing row instead of appending
  // another.
  if (roster.find(slaveServer.host, slaveDb) < 0) {
    app::TRosterRow row;
    row.slave = slaveServer.host;
    row.database = slaveDb;
    row.user = slaveServer.user;
    row.password = slaveServer.password;
    roster.append(std::move(row));
  }
  // When masterUser is empty the workers use the master server's account, even when masterHost
  // names some other host.
  const Server& master = masterServer();
  auto* worker = new replication::TAgentThread(
      &roster,
      {masterHost, masterDb, masterUser.empty() ? master.user : masterUser,
       masterUser.empty() ? master.password : masterPassword, masterPort},
      {slaveServer.host, slaveDb, slaveServer.user, slaveServer.password}, &log, handOff,
      timings, news);
  // This is set before start() so the thread uses it from its first pass.
  if (!gapListStatement.empty()) worker->setGapListStatement(gapListStatement);
  workers_.push_back(worker);
  worker->start(QThread::LowPriority);
  return worker;
}

// Waiting through waitFor keeps serving hand-offs, so a worker blocked on one can still reach its
// end.
void WorkerHost::stop(replication::TAgentThread* worker) {
  worker->Terminate();
  const bool ended = waitFor([worker] { return worker->isFinished(); }, 120000);
  EXPECT_TRUE(ended) << "worker did not end";
  if (!ended) {
    // Left running, it would publish into a roster that is going away.
    handOff->close();
    waitFor([worker] { return worker->isFinished(); }, 120000);
  }
  std::erase(workers_, worker);
  delete worker;
}

// qWaitFor processes events until the condition holds or the time runs out, and returns the
// condition's last result.
bool WorkerHost::waitFor(const std::function<bool()>& condition, int timeoutMs) {
  return QTest::qWaitFor(condition, timeoutMs);
}

// The job runs on its own thread while the main thread keeps serving. get() rethrows any exception
// the job threw, and blocks if the job outlasts the 300000 wait.
void WorkerHost::runWhileServing(const std::function<void()>& job) {
  auto done = std::async(std::launch::async, job);
  waitFor([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
          300000);
  done.get();
}

// Throws when the slave has no row, so tests fail loudly instead of reading a wrong row.
const app::TRosterRow& WorkerHost::row(const ScratchDatabase& slave) const {
  const int at = roster.find(slave.server().host, slave.name());
  if (at < 0) throw std::runtime_error("no roster row for " + slave.name());
  return roster.row(at);
}

std::string WorkerHost::status(const ScratchDatabase& slave) const {
  // Empty until the worker first publishes a status.
  return row(slave).SlaveStatus.value_or("");
}

std::int64_t WorkerHost::lastReplicationId(const ScratchDatabase& slave) const {
  // -1 until the worker publishes a cursor, so waiting for cursor 0 does not succeed before the
  // first publish.
  return row(slave).LastReplicationID.value_or(-1);
}

bool WorkerHost::waitForSync(const ScratchDatabase& slave, std::int64_t eventId, int timeoutMs) {
  return waitFor(
      [&] { return status(slave) == "Active-Sync" && lastReplicationId(slave) == eventId; },
      timeoutMs);
}

// lastCut starts at now, so the first kills come one interval after the call. The limit is checked
// only before a round and each killed session counts once, so 7 cuts followed by a round with 3
// sessions ends at 10. A kill that fails because the session has already ended is ignored and not
// counted.
WorkerHost::CutSync WorkerHost::waitForSyncCuttingSessions(const ScratchDatabase& slave,
                                                           int eventId,
                                                           std::chrono::milliseconds interval,
                                                           int timeoutMs) {
  db::Connection admin;
  configure(admin, slave.server());
  CutSync result;
  auto lastCut = std::chrono::steady_clock::now();
  result.synced = waitFor(
      [&] {
        if (status(slave) == "Active-Sync" && lastReplicationId(slave) == eventId) return true;
        if (result.cuts >= 8 || std::chrono::steady_clock::now() - lastCut < interval) return false;
        db::Query sessions(admin);
        sessions.setSql("select id from information_schema.processlist where db = '" +
                        admin.escape(slave.name()) + "' and id <> connection_id()");
        sessions.open();
        for (; !sessions.eof(); sessions.next()) {
          try {
            admin.executeDirect("kill connection " + sessions.field(0).asString());
            ++result.cuts;
          } catch (const std::exception&) {
            // It ended by itself in the meantime.
          }
        }
        lastCut = std::chrono::steady_clock::now();
        return false;
      },
      timeoutMs);
  return result;
}

}  // namespace tevra::test
