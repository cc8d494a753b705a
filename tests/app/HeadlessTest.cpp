/*
 * Runs the built agent as a separate headless process against the fixture's master and slaves,
 * then checks what it leaves behind: exit codes, standard output and error, lock rows, the status
 * file and /proc. The Agent wrapper starts the process when it is built and kills it when it is
 * destroyed. Tests poll it with finished or stdoutLines and send POSIX signals to drive shutdown.
 * Cases that share databases inside one test run in order, and each one sees what the cases before
 * it left.
 */
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "AgentFixture.h"

using namespace tevra;
using test::AgentFixture;
using test::WaitUntil;

namespace {

// The built agent, run headless with the fixture's settings.
class Agent {
 public:
  // Extra options follow the fixed --headless --ini pair. The environment defaults to the test's
  // own, and a test passes its own environment to strip variables from it.
  Agent(const std::string& ini, QStringList extra = {},
        const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
    QStringList arguments{"--headless", "--ini", QString::fromStdString(ini)};
    arguments << extra;
    process.setProcessEnvironment(environment);
    process.start(TEVRA_AGENT_EXE, arguments);
  }
  // Kills an agent that is still running, so a failed assertion leaves no process behind; it waits
  // at most 5 s.
  ~Agent() {
    if (process.state() != QProcess::NotRunning) {
      process.kill();
      process.waitForFinished(5000);
    }
  }
  // Sends the number straight to the child's pid, so a test can choose between SIGINT and SIGTERM.
  void signal(int number) { ::kill(static_cast<pid_t>(process.processId()), number); }
  // Returns false if the process is still running after timeoutMs; the default is 60 s.
  bool finished(int timeoutMs = 60000) {
    return WaitUntil([&] { return process.state() == QProcess::NotRunning; }, timeoutMs);
  }
  // readAllStandardOutput drains Qt's buffer, so output is appended to out and the whole text is
  // split again on each call. Earlier lines therefore keep their index, so stdoutLines()[1] stays
  // the same line across calls. Empty lines are dropped.
  QStringList stdoutLines() {
    out += process.readAllStandardOutput();
    return QString::fromUtf8(out).split('\n', Qt::SkipEmptyParts);
  }
  QProcess process;
  QByteArray out;
};

// Returns an empty array if the file cannot be opened yet or does not parse as a JSON array.
QJsonArray readStatus(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QJsonDocument::fromJson(file.readAll()).array();
}

}  // namespace

using Headless = AgentFixture;

// A lock row from another computer that is 290 s old, under the five minutes, makes the agent
// refuse with status 3. The header still goes to standard output and the refusal goes to standard
// error alone.
TEST_F(Headless, RefusalGoesToStandardErrorWithExitStatus3) {
  ExecMaster("insert into replicate_lock values (now() - interval 290 second, 'OTHER')");
  Agent agent(iniPath);
  ASSERT_TRUE(agent.finished());
  EXPECT_EQ(agent.process.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(agent.process.exitCode(), 3);
  const QStringList out = agent.stdoutLines();
  ASSERT_FALSE(out.isEmpty());
  EXPECT_EQ(out[0].toStdString(), " Tevra Replication Manager 5.0 " + master->name() + "@" +
                                      test::masterServer().host + "/" + test::masterServer().user);
  EXPECT_EQ(agent.process.readAllStandardError().toStdString(),
            "Duplicate Replicate Agent !!!! Please wait 5 minutes \n");
  // The refused agent leaves the other computer's row in place.
  EXPECT_EQ(LockRows().at(0).at(1), "OTHER");
}

TEST_F(Headless, SignalEndsTheConnectRetriesWithExitStatus0) {
  const std::string nowhere =
      test::masterServer().host.substr(0, test::masterServer().host.rfind('.')) + ".250";
  Agent agent(WriteIni({}, nowhere));
  ASSERT_TRUE(WaitUntil([&] { return agent.stdoutLines().size() >= 2; }))
      << "the header, then a line for the failed attempt";
  // The second line reports the failed attempt and names the unreachable host.
  EXPECT_NE(agent.stdoutLines()[1].toStdString().find(nowhere), std::string::npos);
  agent.signal(SIGINT);
  ASSERT_TRUE(agent.finished());
  EXPECT_EQ(agent.process.exitCode(), 0);
}

TEST_F(Headless, ReplicatesToBothSlavesAndSigtermReleasesTheLock) {
  const QString statusPath = dir.filePath("status.json");
  // With --status-file the agent writes the roster as a JSON array with one object per slave.
  Agent agent(iniPath, {"--status-file", statusPath});
  const auto statuses = [&] {
    std::vector<QJsonObject> rows;
    for (const QJsonValue& row : readStatus(statusPath)) rows.push_back(row.toObject());
    return rows;
  };
  // True only when there are exactly two rows and every row passes; a file that is missing or not
  // yet written gives no rows.
  const auto allRows = [&](const std::function<bool(const QJsonObject&)>& test) {
    const auto rows = statuses();
    return rows.size() == 2 && std::all_of(rows.begin(), rows.end(), test);
  };
  ASSERT_TRUE(WaitUntil(
      [&] {
        return allRows(
            [](const QJsonObject& r) { return r["SlaveStatus"].toString() == "Active-Sync"; });
      },
      60000))
      << QJsonDocument(readStatus(statusPath)).toJson().toStdString();
  EXPECT_EQ(LockRows().size(), 1u);

  // Each change is made on the master and its SQL is also logged in replicate_log, which is what
  // the agent ships to the slaves. Rows 1 to 3 get qty 10, 20 and 30, and the update makes id 2
  // qty 21, so each slave must read "1:10,2:21,3:30".
  for (int id = 1; id <= 3; ++id) {
    const std::string sql = "insert into demo_item values (" + std::to_string(id) + ", 'item " +
                            std::to_string(id) + "', " + std::to_string(id * 10) + ")";
    ExecMaster(sql);
    // The statement is escaped so that its quotes survive inside the SQL literal.
    ExecMaster("insert into replicate_log (event_time, client, `sql`) values (now(), 'WARD-1', '" +
               db::escapeString(sql) + "')");
  }
  ExecMaster("update demo_item set qty = qty + 1 where id = 2");
  ExecMaster(
      "insert into replicate_log (event_time, client, `sql`) values (now(), 'WARD-1', "
      "'update demo_item set qty = qty + 1 where id = 2')");
  // Both slaves' cursors, LastReplicationID and MaxReplicationID, must reach this highest event
  // id.
  const int lastId = std::stoi(MasterRows("select max(event_id) from replicate_log")[0][0]);

  ASSERT_TRUE(WaitUntil(
      [&] {
        return allRows([&](const QJsonObject& r) {
          return r["SlaveStatus"].toString() == "Active-Sync" &&
                 r["LastReplicationID"].toInt() == lastId &&
                 r["MaxReplicationID"].toInt() == lastId;
        });
      },
      60000))
      << QJsonDocument(readStatus(statusPath)).toJson().toStdString();
  const auto rows = statuses();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Status rows follow the order of test::slaveServers, and no row may carry a password field.
    EXPECT_EQ(rows[i]["slave"].toString().toStdString(), test::slaveServers()[i].host);
    EXPECT_EQ(rows[i]["database"].toString().toStdString(), slaves[i]->name());
    EXPECT_FALSE(rows[i].contains("password"));
    db::Connection connection;
    slaves[i]->configure(connection);
    db::Query query(connection);
    query.setSql("select group_concat(concat(id, ':', qty) order by id) as items from demo_item");
    query.open();
    EXPECT_EQ(query.fieldByName("items").asString(), "1:10,2:21,3:30");
  }
  EXPECT_GE(agent.stdoutLines().size(), 1);

  // SIGTERM ends the run with status 0 and deletes the lock row, and the status file's final write
  // shows every slave as Terminated.
  agent.signal(SIGTERM);
  ASSERT_TRUE(agent.finished());
  EXPECT_EQ(agent.process.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(agent.process.exitCode(), 0);
  EXPECT_TRUE(LockRows().empty());
  EXPECT_TRUE(allRows([](const QJsonObject& r) {
    return r["SlaveStatus"].toString() == "Terminated";
  })) << "the last status is written at exit";
}

// The master holds 300 rows spread by seq % 5 over 2025-01-01 to 2025-01-05, 60 per date. Slave 0
// is empty. Slave 1 holds 20 rows on 2024-12-31, a date the master lacks, and 20 on 2025-01-01,
// where the master has 60.
TEST_F(Headless, SyncCommandRepairsEverySlaveAndExits0) {
  const std::string table =
      "create table opitemrece (id int auto_increment primary key, vstdate date, "
      "tvr_guid varchar(38), icode varchar(7), qty int, drugusage varchar(7), sp_use varchar(7), "
      "sum_price double, finance_number varchar(20), doctor varchar(7), income varchar(2))";
  ExecMaster(table);
  ExecMaster("insert into opitemrece (vstdate, tvr_guid, icode, qty, sum_price) "
             "select '2025-01-01' + interval (seq % 5) day, concat('G', seq), 'I', seq, seq * 1.5 "
             "from seq_1_to_300");
  slaves[0]->exec(table);  // empty: every date is copied
  slaves[1]->exec(table);  // a surplus date and a short one
  slaves[1]->exec("insert into opitemrece (id, vstdate, tvr_guid, icode, qty) "
                  "select 1000 + seq, '2024-12-31' + interval (seq % 2) day, concat('X', seq), "
                  "'X', 0 from seq_1_to_40");

  Agent agent(iniPath, {"--sync-opitemrece"});
  ASSERT_TRUE(agent.finished());
  EXPECT_EQ(agent.process.exitCode(), 0);
  const QStringList out = agent.stdoutLines();
  // One "Table sync Terminated" line is written per slave, and only slave 1 has a surplus date to
  // delete.
  EXPECT_EQ(out.filter("Table sync Terminated ").size(), 2) << out.join('\n').toStdString();
  EXPECT_EQ(out.filter("Delete data from date 2024-12-31").size(), 1);
  EXPECT_EQ(QString::fromUtf8(agent.process.readAllStandardError()).count(", done"), 2);

  // A row count plus a sum of CRC32 over the key columns; equal results on master and slave are
  // taken as the same content.
  const std::string fingerprint =
      "select count(*), sum(crc32(concat_ws('#', vstdate, tvr_guid, qty, sum_price))) "
      "from opitemrece";
  const auto expected = MasterRows(fingerprint);
  for (const auto& slave : slaves) {
    db::Connection connection;
    slave->configure(connection);
    db::Query query(connection);
    query.setSql(fingerprint);
    query.open();
    EXPECT_EQ(query.field(0).asString(), expected[0][0]) << slave->name();
    EXPECT_EQ(query.field(1).asString(), expected[0][1]) << slave->name();
  }
}

// Seq 7 lands on 2025-01-03 (7 % 5 = 2) with qty 7. Setting that qty to 0 on slave 1 leaves the
// counts equal and the checksums different, so only that date is reported.
TEST_F(Headless, SyncCommandExitStatusSaysWhetherDatesWereLeftDifferent) {
  const std::string table =
      "create table opitemrece (id int auto_increment primary key, vstdate date, "
      "tvr_guid varchar(38), icode varchar(7), qty int, drugusage varchar(7), sp_use varchar(7), "
      "sum_price double, finance_number varchar(20), doctor varchar(7), income varchar(2))";
  const std::string rows =
      "insert into opitemrece (vstdate, tvr_guid, icode, qty, sum_price) "
      "select '2025-01-01' + interval (seq % 5) day, concat('G', seq), 'I', seq, seq * 1.5 "
      "from seq_1_to_300";
  ExecMaster(table);
  ExecMaster(rows);
  for (const auto& slave : slaves) {
    slave->exec(table);
    slave->exec(rows);
  }
  // Counts agree, checksums do not: a change that never reached the slave.
  slaves[1]->exec("update opitemrece set qty = 0 where tvr_guid = 'G7'");
  const std::string fingerprint =
      "select count(*), sum(crc32(concat_ws('#', vstdate, tvr_guid, qty, sum_price))) "
      "from opitemrece";
  // Compares only the checksum column and reads the master again on each call.
  const auto sameAsMaster = [&](test::ScratchDatabase& slave) {
    db::Connection connection;
    slave.configure(connection);
    db::Query query(connection);
    query.setSql(fingerprint);
    query.open();
    return query.field(1).asString() == MasterRows(fingerprint)[0][1];
  };

  struct Case {
    const char* name;
    QStringList options;
    int exitCode;
    int mismatchLines;
    const char* summary;
    bool repaired;
    int updateLines;  // statements printed by a dry run
  };
  // Without --repair-mismatch the date is reported and the run exits 2. A dry run of the repair
  // prints one UPDATE restoring qty 7 instead of the report line and still exits 2, since nothing
  // changed. The real repair exits 0. It comes last because every case works on the same slave.
  const Case cases[] = {
      {"left as it is", {"--sync-opitemrece"}, 2, 1, "opitemrece sync: 1 date left different", false, 0},
      {"dry run", {"--sync-opitemrece", "--dry-run"}, 2, 1,
       "opitemrece sync: 1 date left different", false, 0},
      {"dry run of the repair", {"--sync-opitemrece", "--repair-mismatch", "--dry-run"}, 2, 0,
       "opitemrece sync: 1 date left different", false, 1},
      {"repaired on request", {"--sync-opitemrece", "--repair-mismatch"}, 0, 0,
       "opitemrece sync: 0 dates left different", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Agent agent(iniPath, c.options);
    ASSERT_TRUE(agent.finished());
    EXPECT_EQ(agent.process.exitCode(), c.exitCode);
    const QStringList out = agent.stdoutLines();
    EXPECT_EQ(out.filter(QRegularExpression(
                             "^\\S+ Checksums differ, counts equal: date 2025-01-03 left as it is$"))
                  .size(),
              c.mismatchLines)
        << out.join('\n').toStdString();
    EXPECT_EQ(out.filter(QRegularExpression("^UPDATE `opitemrece` SET `qty` = '7' WHERE .* LIMIT 1;$"))
                  .size(),
              c.updateLines)
        << out.join('\n').toStdString();
    // The summary is checked as the last non-empty line of standard error.
    const QStringList err =
        QString::fromUtf8(agent.process.readAllStandardError()).split('\n', Qt::SkipEmptyParts);
    ASSERT_FALSE(err.isEmpty());
    EXPECT_EQ(err.last().toStdString(), c.summary);
    EXPECT_EQ(sameAsMaster(*slaves[1]), c.repaired);
    // Slave 0 matches the master in every case.
    EXPECT_TRUE(sameAsMaster(*slaves[0]));
  }
}

TEST_F(Headless, SyncCommandExits1WhenTheRosterCannotBeLoaded) {
  const std::string& host = test::masterServer().host;
  // The same last-part substitution as above, this time giving a host ending in .9.
  const std::string unreachable = host.substr(0, host.rfind('.')) + ".9";
  struct Case {
    const char* name;
    std::string ini;
    const char* statement;
  };
  const Case cases[] = {
      {"master unreachable", WriteIni({}, unreachable), nullptr},
      {"replicate_slave missing", iniPath, "drop table replicate_slave"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is dropped only in the second case, after the unreachable-master case has already
    // run.
    if (c.statement) ExecMaster(c.statement);
    Agent agent(c.ini, {"--sync-opitemrece"});
    ASSERT_TRUE(agent.finished());
    EXPECT_EQ(agent.process.exitCode(), 1);
    EXPECT_FALSE(agent.process.readAllStandardError().trimmed().isEmpty());
    // The agent stops before the synchronisation starts.
    EXPECT_TRUE(agent.stdoutLines().filter("Table synchronize started").isEmpty());
  }
}

// This test has no fixture, and no database is reached. Each settings error ends the run with
// status 1, with the error alone on standard error and only the bare header on standard output.
TEST(HeadlessSettings, SettingsThatCannotBeReadOrDecodedEndTheRunWithStatus1) {
  QTemporaryDir dir;
  const std::string undecodable = dir.filePath("undecodable.INI").toStdString();
  // USERNAME carries nothing after its v2: prefix, so decrypting it fails with an input length of
  // 0.
  std::ofstream(undecodable) << "[SECURITY]\r\nPASSWORD=pw\r\nUSERNAME=v2:\r\n";
  const std::string folder = dir.path().toStdString();
  const struct {
    std::string ini;
    QStringList extra;
    std::string error;
  } cases[] = {
      {undecodable, {}, "TAESCFB.DecryptPKCS7: Invalid InputLen=0\n"},
      {folder, {}, "Cannot read the settings file " + folder + ": Is a directory\n"},
      {"/dev/zero", {}, "Cannot read the settings file /dev/zero: larger than 1048576 bytes\n"},
      {folder, {"--sync-opitemrece"},
       "Cannot read the settings file " + folder + ": Is a directory\n"},
  };
  for (const auto& c : cases) {
    Agent agent(c.ini, c.extra);
    ASSERT_TRUE(agent.finished()) << c.ini;
    EXPECT_EQ(agent.process.exitStatus(), QProcess::NormalExit) << c.ini;
    EXPECT_EQ(agent.process.exitCode(), 1) << c.ini;
    EXPECT_EQ(agent.process.readAllStandardError().toStdString(), c.error);
    EXPECT_EQ(agent.stdoutLines(), QStringList{" Tevra Replication Manager 5.0"}) << c.ini;
  }
}

// A missing file does not end the run: the agent uses default master settings, which show in the
// header. The notice is the first log line on standard output and the first line on standard
// error.
TEST(HeadlessSettings, MissingSettingsFileIsNamedOnStandardErrorAndTheLog) {
  QTemporaryDir dir;
  const std::string missing = dir.filePath("TVR-WIN32.INI").toStdString();
  const std::string notice =
      "Settings file " + missing + " not found: using the default master settings";
  Agent agent(missing);
  ASSERT_TRUE(WaitUntil([&] { return agent.stdoutLines().size() >= 2; }));
  EXPECT_EQ(agent.stdoutLines()[0], " Tevra Replication Manager 5.0 tvr@127.0.0.2/sa");
  EXPECT_EQ(agent.stdoutLines()[1].toStdString(), notice) << "the first line of the log";
  agent.signal(SIGINT);
  ASSERT_TRUE(agent.finished());
  // Only the start of standard error is compared, because lines from the connection attempts may
  // follow.
  EXPECT_EQ(agent.process.readAllStandardError().toStdString().substr(0, notice.size() + 1),
            notice + "\n");
}

TEST_F(Headless, NoPasswordLeavesTheRunningAgent) {
  const std::string masterPassword = test::masterServer().password;
  const QString statusPath = dir.filePath("status.json");
  // The environment the service would give it, without the test's own settings.
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  // Every TEVRA_TEST_ variable is removed, so what /proc shows later is the agent's own
  // environment rather than the test's settings.
  for (const QString& name : environment.keys())
    if (name.startsWith("TEVRA_TEST_")) environment.remove(name);
  Agent agent(iniPath, {"--status-file", statusPath}, environment);
  ASSERT_TRUE(WaitUntil(
      [&] {
        const QJsonArray rows = readStatus(statusPath);
        return rows.size() == 2 &&
               std::all_of(rows.begin(), rows.end(), [](const QJsonValue& r) {
                 return r.toObject()["SlaveStatus"].toString() == "Active-Sync";
               });
      },
      60000));
  // This statement fails on every slave. Its text is printed with the error, which checks that the
  // error path carries no password.
  ExecMaster("insert into replicate_log (event_time, client, `sql`) values (now(), 'WARD-1', "
             "'this is no statement')");
  ASSERT_TRUE(WaitUntil([&] { return agent.stdoutLines().size() >= 3; }))
      << "the header and a line for the failed statement on each slave";

  // Reads /proc/<pid>/cmdline or environ while the agent runs. A failure to open is recorded, and
  // the lambda then returns empty data.
  const auto procFile = [&](const char* name) {
    QFile file(QString("/proc/%1/%2").arg(agent.process.processId()).arg(name));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
    return file.readAll();
  };
  std::vector<std::string> slavePasswords;
  for (const auto& slave : test::slaveServers()) slavePasswords.push_back(slave.password);
  // True if the master's password or any slave's password appears anywhere in the bytes.
  const auto leaks = [&](const QByteArray& where) {
    if (where.contains(QByteArray::fromStdString(masterPassword))) return true;
    for (const std::string& password : slavePasswords)
      if (where.contains(QByteArray::fromStdString(password))) return true;
    return false;
  };
  EXPECT_FALSE(leaks(procFile("cmdline")));
  EXPECT_FALSE(leaks(procFile("environ")));

  agent.signal(SIGTERM);
  ASSERT_TRUE(agent.finished());
  EXPECT_EQ(agent.process.exitCode(), 0);
  const QByteArray out = agent.stdoutLines().join('\n').toUtf8();
  EXPECT_TRUE(out.contains("SQL>this is no statement")) << out.toStdString();
  EXPECT_FALSE(leaks(out)) << out.toStdString();
  const QByteArray err = agent.process.readAllStandardError();
  EXPECT_FALSE(leaks(err)) << err.toStdString();
  QFile status(statusPath);
  ASSERT_TRUE(status.open(QIODevice::ReadOnly));
  const QByteArray statusText = status.readAll();
  EXPECT_TRUE(statusText.contains("Terminated"));
  EXPECT_FALSE(leaks(statusText)) << statusText.toStdString();
  struct stat info {};
  ASSERT_EQ(::stat(QFile::encodeName(statusPath).constData(), &info), 0);
  // Masking with 07777 also takes in the setuid, setgid and sticky bits, so the file must be
  // exactly owner read-write and group read.
  EXPECT_EQ(info.st_mode & 07777, 0640u);
}

TEST_F(Headless, ASecondSignalExitsAtOnceWhileAWorkerIsStillInAStatement) {
  const QString statusPath = dir.filePath("status.json");
  Agent agent(iniPath, {"--status-file", statusPath});
  const auto anyRow = [&](const QString& status) {
    for (const QJsonValue& row : readStatus(statusPath))
      if (row.toObject()["SlaveStatus"].toString() == status) return true;
    return false;
  };
  ASSERT_TRUE(WaitUntil([&] { return anyRow("Active-Sync"); }, 60000));
  // Every worker ships this and sits in it for a minute.
  ExecMaster(
      "insert into replicate_log (event_time, client, `sql`) values (now(), 'WARD-1', "
      "'select sleep(60)')");
  // Counts sessions on slave 0 running this statement, which shows that the worker is inside it.
  const auto sleeping = [&] { return slaves[0]->sessionsRunning("select sleep(60)") > 0; };
  ASSERT_TRUE(WaitUntil(sleeping, 30000)) << "the worker never reached the statement";

  agent.signal(SIGTERM);
  // The first signal stops the workers and waits for them; they are still sleeping.
  EXPECT_FALSE(agent.finished(1000));
  agent.signal(SIGINT);
  ASSERT_TRUE(agent.finished(5000)) << "a second signal does not wait";
  EXPECT_EQ(agent.process.exitStatus(), QProcess::NormalExit);
  // A second signal exits at once with 128 plus the signal number: 130 for SIGINT (2), as a normal
  // exit code.
  EXPECT_EQ(agent.process.exitCode(), 128 + SIGINT);
}

// SIGTERM lets the workers finish the batch in hand; until they have, the
// lock keeps out an agent started meanwhile (a service manager restarts one
// at once), which would otherwise ship the same events again.
TEST_F(Headless, SigtermKeepsTheLockUntilTheWorkersHaveEnded) {
  const QString statusPath = dir.filePath("status.json");
  Agent first(iniPath, {"--status-file", statusPath});
  const auto allSynced = [&] {
    const QJsonArray rows = readStatus(statusPath);
    if (rows.size() != 2) return false;
    for (const QJsonValue& row : rows)
      if (row.toObject()["SlaveStatus"].toString() != "Active-Sync") return false;
    return true;
  };
  ASSERT_TRUE(WaitUntil(allSynced, 60000));
  ExecMaster(
      "insert into replicate_log (event_time, client, `sql`) values (now(), 'WARD-1', "
      "'do sleep(4)')");
  // Holds the worker in a statement for 4 s, so the first agent is still draining when the second
  // one starts.
  const auto shipping = [&] { return slaves[0]->sessionsRunning("do sleep(4)") > 0; };
  ASSERT_TRUE(WaitUntil(shipping, 30000)) << "the worker never reached the statement";

  first.signal(SIGTERM);
  Agent second(iniPath);
  // The second agent must end within 20 s, refused with status 3 while the first agent's workers
  // are still running.
  ASSERT_TRUE(second.finished(20000)) << "the second agent was admitted";
  // If the first agent had already ended, the refusal would prove nothing about keeping the lock.
  EXPECT_NE(first.process.state(), QProcess::NotRunning)
      << "the first ended before the second tried: nothing was tested";
  EXPECT_EQ(second.process.exitCode(), 3);
  EXPECT_EQ(second.process.readAllStandardError().toStdString(),
            "Duplicate Replicate Agent !!!! Please wait 5 minutes \n");

  ASSERT_TRUE(first.finished());
  EXPECT_EQ(first.process.exitCode(), 0);
  EXPECT_TRUE(LockRows().empty()) << "released once the workers had ended";
}

TEST_F(Headless, AMetricsAddressThatCannotBeListenedOnEndsTheRunWithStatus1) {
  QTcpServer taken;
  // Port 0 lets the system choose a free port; this server keeps it taken for the agent's attempt.
  ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, 0));
  Agent agent(iniPath, {"--metrics-listen", QString("127.0.0.1:%1").arg(taken.serverPort())});
  ASSERT_TRUE(agent.finished());
  // A metrics address that cannot be listened on ends the run with status 1.
  EXPECT_EQ(agent.process.exitCode(), 1);
  EXPECT_TRUE(agent.process.readAllStandardError().contains(
      "tevra-replication: cannot listen for metrics on 127.0.0.1 port"));
  EXPECT_TRUE(LockRows().empty()) << "the lock is not taken";
}

TEST_F(Headless, ListeningOnEveryInterfacePrintsAWarning) {
  QTcpServer probe;
  // The port is found by listening and then closing, so it is very likely free when the agent
  // binds it.
  ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
  const quint16 port = probe.serverPort();
  probe.close();
  Agent agent(iniPath, {"--metrics-listen", QString("0.0.0.0:%1").arg(port)});
  QByteArray error;
  // Standard error is drained on each read, so output is collected until one whole line has
  // arrived.
  ASSERT_TRUE(WaitUntil([&] {
    error += agent.process.readAllStandardError();
    return error.contains('\n');
  }, 30000)) << "no line on standard error";
  EXPECT_TRUE(error.startsWith(QString("tevra-replication: warning: --metrics-listen 0.0.0.0:%1 "
                                       "listens on every network interface")
                                   .arg(port)
                                   .toUtf8()))
      << error.toStdString();
  EXPECT_TRUE(error.contains("reachable from the network")) << error.toStdString();
  agent.signal(SIGTERM);
  ASSERT_TRUE(agent.finished());
  // The warning does not end the run; SIGTERM still gives status 0.
  EXPECT_EQ(agent.process.exitCode(), 0);
}
