#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <signal.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "AgentFixture.h"
#include "MetricsFeed.h"
#include "PromtoolCheck.h"
#include "StatusFile.h"

using namespace tevra;
using test::AgentFixture;
using test::WaitUntil;

namespace {

// A port nobody listens on at the moment.
quint16 FreePort() {
  QTcpServer probe;
  if (!probe.listen(QHostAddress::LocalHost, 0)) return 0;
  return probe.serverPort();
}

QByteArray Get(quint16 port, const QString& path) {
  QNetworkAccessManager manager;
  QNetworkReply* reply =
      manager.get(QNetworkRequest(QUrl(QString("http://127.0.0.1:%1%2").arg(port).arg(path))));
  QEventLoop loop;
  QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  QTimer::singleShot(10000, &loop, &QEventLoop::quit);
  loop.exec();
  const QByteArray body = reply->isFinished() ? reply->readAll() : QByteArray();
  reply->deleteLater();
  return body;
}

// The value of one sample of a scrape, by its name and label set as written.
std::optional<double> Sample(const QByteArray& scrape, const QString& series) {
  for (const QByteArray& line : scrape.split('\n'))
    if (line.startsWith(series.toUtf8() + ' ')) return line.mid(series.size() + 1).toDouble();
  return std::nullopt;
}

QJsonObject StatusRow(const QString& path, int index) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QJsonDocument::fromJson(file.readAll()).array().at(index).toObject();
}

}  // namespace

using Monitoring = AgentFixture;

// The first slave is held with four events waiting, the oldest 90 s old; the
// second goes on replicating meanwhile.
TEST_F(Monitoring, AHeldSlavesLagShowsInMetricsAndStatusFileAndIsZeroOnceCaughtUp) {
  auto core = MakeCore();
  const quint16 port = FreePort();
  app::TMetricsFeed feed(*core, 100);
  QString error;
  ASSERT_TRUE(feed.Listen("127.0.0.1:" + std::to_string(port), error)) << error.toStdString();
  const QString statusPath = dir.filePath("status.json");
  app::TStatusFile statusFile(core->roster(), statusPath, 100);
  core->FormShow(false);
  core->StartButtonClick();
  ASSERT_TRUE(WaitUntil([&] {
    const auto& rows = core->roster().rows();
    return rows.size() == 2 && rows[0].SlaveStatus == "Active-Sync" &&
           rows[1].SlaveStatus == "Active-Sync";
  }));

  ExecMaster("update replicate_slave set init_wait = 'Y' where slave_no = 1");
  ASSERT_TRUE(WaitUntil([&] { return core->roster().rows()[0].SlaveStatus == "Wait for init"; }));
  for (int id = 1; id <= 4; ++id)
    ExecMaster("insert into replicate_log (event_time, client, `sql`) values (now() - interval " +
               std::to_string(100 - 10 * id) + " second, 'WARD-PC', 'insert into demo_item "
               "values (" + std::to_string(id) + ", ''x'', 1)')");

  const QString held = QString("{slave=\"%1\",database=\"%2\"}")
                           .arg(QString::fromStdString(test::slaveServers()[0].host),
                                QString::fromStdString(slaves[0]->name()));
  const QString other = QString("{slave=\"%1\",database=\"%2\"}")
                            .arg(QString::fromStdString(test::slaveServers()[1].host),
                                 QString::fromStdString(slaves[1]->name()));
  QByteArray scrape;
  ASSERT_TRUE(WaitUntil([&] {
    scrape = Get(port, "/metrics");
    return Sample(scrape, "tevra_replication_lag_events" + held) == 4.0 &&
           Sample(scrape, "tevra_replication_cursor_event_id" + other) == 4.0;
  })) << scrape.toStdString();
  const double lagSeconds = Sample(scrape, "tevra_replication_lag_seconds" + held).value_or(-1);
  EXPECT_GE(lagSeconds, 90);
  EXPECT_LT(lagSeconds, 120);
  EXPECT_EQ(Sample(scrape, "tevra_replication_lag_events" + other), 0.0);
  EXPECT_EQ(Sample(scrape, "tevra_replication_lag_seconds" + other), 0.0);
  EXPECT_EQ(Sample(scrape, "tevra_replication_events_applied_total" + other), 4.0);
  EXPECT_EQ(Sample(scrape, "tevra_replication_lock_held"), 1.0);
  EXPECT_EQ(Sample(scrape, "tevra_replication_workers_running"), 2.0);
  EXPECT_TRUE(Sample(scrape, "tevra_replication_lock_heartbeat_timestamp_seconds"));
  // A scrape taken while a slave is behind passes the format's own checker.
  const app::PromtoolResult check = app::PromtoolCheckMetrics(scrape.toStdString());
  EXPECT_EQ(check.exitCode, 0) << check.output;

  // The status file shows the same, after the roster's columns.
  ASSERT_TRUE(WaitUntil([&] { return StatusRow(statusPath, 0)["lagEvents"].toInt() == 4; }));
  const QJsonObject row = StatusRow(statusPath, 0);
  EXPECT_GE(row["lagSeconds"].toDouble(), 90);
  EXPECT_LT(row["lagSeconds"].toDouble(), 120);
  EXPECT_EQ(row["SlaveStatus"].toString(), "Wait for init");
  EXPECT_EQ(row["stalled"].toBool(true), false);
  EXPECT_EQ(StatusRow(statusPath, 1)["lagEvents"].toInt(-1), 0);

  // Released, the slave catches up and both places show no lag.
  ExecMaster("update replicate_slave set init_wait = 'N'");
  ASSERT_TRUE(WaitUntil([&] {
    scrape = Get(port, "/metrics");
    return Sample(scrape, "tevra_replication_cursor_event_id" + held) == 4.0;
  })) << scrape.toStdString();
  EXPECT_EQ(Sample(scrape, "tevra_replication_lag_events" + held), 0.0);
  EXPECT_EQ(Sample(scrape, "tevra_replication_lag_seconds" + held), 0.0);
  ASSERT_TRUE(WaitUntil([&] { return StatusRow(statusPath, 0)["lagEvents"].toInt(-1) == 0; }));
  EXPECT_EQ(StatusRow(statusPath, 0)["lagSeconds"].toDouble(-1), 0);
  EXPECT_EQ(StatusRow(statusPath, 0)["eventsApplied"].toInt(), 4);

  core->StopButtonClick();
  core->WaitForWorkers(20000);
}

TEST_F(Monitoring, AMalformedRequestWhileWorkersRunLeavesServingAndReplicationGoing) {
  auto core = MakeCore();
  const quint16 port = FreePort();
  app::TMetricsFeed feed(*core, 100);
  QString error;
  ASSERT_TRUE(feed.Listen("127.0.0.1:" + std::to_string(port), error)) << error.toStdString();
  core->FormShow(false);
  core->StartButtonClick();
  ASSERT_TRUE(WaitUntil([&] { return core->registry().RunningCount() == 2; }));

  for (const QByteArray& junk : {QByteArray("NOT HTTP AT ALL\r\n\r\n"),
                                 QByteArray("GET /metrics HTTP/9\r\n\r\n"),
                                 QByteArray("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)}) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    ASSERT_TRUE(socket.waitForConnected(5000));
    socket.write(junk);
    socket.flush();
    WaitUntil([] { return false; }, 100);
    EXPECT_FALSE(socket.readAll().contains("tevra_replication")) << junk.toStdString();
  }
  ExecMaster("insert into replicate_log (event_time, client, `sql`) values (now(), 'WARD-PC', "
             "'insert into demo_item values (7, ''x'', 1)')");
  QByteArray scrape;
  EXPECT_TRUE(WaitUntil([&] {
    scrape = Get(port, "/metrics");
    return scrape.count("tevra_replication_events_applied_total{") == 2 &&
           !QRegularExpression("events_applied_total\\{[^}]*\\} 0\\n")
                .match(QString::fromUtf8(scrape))
                .hasMatch();
  })) << scrape.toStdString();
  EXPECT_EQ(Get(port, "/status").count("\"lagEvents\""), 2);

  // The statements stay in the status file; /status, open to any local
  // user, leaves them out.
  ASSERT_TRUE(WaitUntil([&] {
    return core->roster().rows()[0].sql.value_or("").find("demo_item values (7") !=
           std::string::npos;
  }));
  feed.Refresh();
  const QByteArray status = Get(port, "/status");
  EXPECT_EQ(status.count("\"lagEvents\""), 2);
  EXPECT_FALSE(status.contains("demo_item")) << status.toStdString();
  EXPECT_FALSE(status.contains("\"sql\"")) << status.toStdString();
  EXPECT_FALSE(status.contains("\"lastError\"")) << status.toStdString();

  core->StopButtonClick();
  core->WaitForWorkers(20000);
}

namespace {

// Counts the socket activations delivered on the user-interface thread: the
// HTTP work that would sit between the workers' hand-offs there.
class SocketActivity : public QObject {
 public:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::SockAct) ++count;
    return false;
  }
  int count = 0;
};

// A client on a thread of its own that asks for /metrics as fast as the
// endpoint answers, sixteen requests at a time over one connection.
class Flood {
 public:
  explicit Flood(quint16 port) : thread_([this, port] { Run(port); }) {}
  ~Flood() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int answers() const { return answers_; }

 private:
  void Run(quint16 port) {
    const QByteArray request = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
    while (!stop_) {
      QTcpSocket socket;
      socket.connectToHost(QHostAddress::LocalHost, port);
      if (!socket.waitForConnected(1000)) continue;
      while (!stop_ && socket.state() == QAbstractSocket::ConnectedState) {
        socket.write(request.repeated(16));
        QByteArray buffer;
        for (int answered = 0; answered < 16 && !stop_;) {
          if (!socket.waitForReadyRead(1000) && socket.state() != QAbstractSocket::ConnectedState)
            break;
          buffer += socket.readAll();
          // Whole answers off the front: head, then Content-Length bytes.
          for (;;) {
            const qsizetype end = buffer.indexOf("\r\n\r\n");
            const qsizetype field = buffer.indexOf("Content-Length: ");
            if (end < 0 || field < 0 || field > end) break;
            const qsizetype length =
                buffer.mid(field + 16, buffer.indexOf("\r\n", field) - field - 16).toLongLong();
            if (buffer.size() < end + 4 + length) break;
            buffer.remove(0, end + 4 + length);
            ++answered;
            ++answers_;
          }
        }
      }
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<int> answers_{0};
  std::thread thread_;
};

}  // namespace

// The workers hand their publications to the user-interface thread and wait
// for it. Two clients flooding the endpoint must not sit in that queue: the
// endpoint serves from a thread of its own, the user-interface thread does
// no HTTP work meanwhile, and a catch-up completes while flooded.
TEST_F(Monitoring, WorkersKeepShippingWhileTwoClientsFloodTheEndpoint) {
  constexpr int kEvents = 2000;
  // Without a cursor row the workers ship the log from its start (a
  // replicate_cfg they made themselves would start at the newest event, and
  // there would be no catch-up to flood); every hundredth event pauses the
  // slave for 50 ms, so that the catch-up lasts a second at least, however
  // fast the rest ships.
  for (const auto& slave : slaves)
    slave->exec("create table replicate_cfg (server varchar(20) not null primary key, "
                "lastreplicate bigint default null)");
  std::string values;
  for (int id = 1; id <= kEvents; ++id)
    values += std::string(id > 1 ? "," : "") + "(now(), 'WARD-PC', '" +
              (id % 100 == 0
                   ? std::string("do sleep(0.05)")
                   : "insert into demo_item values (" + std::to_string(id) + ", ''x'', 1)") +
              "')";
  ExecMaster("insert into replicate_log (event_time, client, `sql`) values " + values);

  auto core = MakeCore();
  const quint16 port = FreePort();
  app::TMetricsFeed feed(*core, 100);
  QString error;
  ASSERT_TRUE(feed.Listen("127.0.0.1:" + std::to_string(port), error)) << error.toStdString();
  core->FormShow(false);

  SocketActivity activity;
  QCoreApplication::instance()->installEventFilter(&activity);
  Flood first(port);
  Flood second(port);
  ASSERT_TRUE(WaitUntil([&] { return first.answers() > 0 && second.answers() > 0; }))
      << "the flood never got an answer";
  const int answeredBefore = first.answers() + second.answers();
  core->StartButtonClick();
  const bool caughtUp = WaitUntil(
      [&] {
        const auto& rows = core->roster().rows();
        return rows.size() == 2 && rows[0].LastReplicationID == kEvents &&
               rows[1].LastReplicationID == kEvents;
      },
      120000);
  const int answeredDuring = first.answers() + second.answers() - answeredBefore;
  // However fast the catch-up was, the flood goes on for a while with the
  // workers running.
  EXPECT_TRUE(WaitUntil([&] { return first.answers() + second.answers() > 500; }, 60000));
  first.Stop();
  second.Stop();
  QCoreApplication::instance()->removeEventFilter(&activity);

  EXPECT_TRUE(caughtUp) << "the catch-up did not complete while flooded";
  EXPECT_GT(answeredDuring, 0) << "the flood was not answered during the catch-up";
  EXPECT_EQ(activity.count, 0) << "the user-interface thread served HTTP between the hand-offs";

  core->StopButtonClick();
  core->WaitForWorkers(20000);
}

using MonitoringFault = AgentFixture;

// The second slave's server is frozen before the agent starts: it accepts the
// connection and never greets. Its row shows the worker trying to reach it,
// not up, with its error time and no lag (unknown), stalled once the stall
// time has passed, and an alert can fire on it; SIGTERM ends the agent within
// the connect time-out.
TEST_F(MonitoringFault, ASlaveWhoseWorkerNeverStartsIsVisibleAndSigtermStillEndsTheAgent) {
  const std::string frozenHost = test::slaveServers()[1].host;
  test::ThawBack thaw(frozenHost);
  test::freezeServer(frozenHost);
  thaw.frozen = true;

  const quint16 port = FreePort();
  QProcess agent;
  agent.start(TEVRA_AGENT_EXE,
              {"--headless", "--ini",
               QString::fromStdString(WriteIni("[REPLICATION]\r\nCONNECT_TIMEOUT=2\r\n"
                                               "STALL_TIME=1\r\n")),
               "--metrics-listen", QString("127.0.0.1:%1").arg(port)});
  ASSERT_TRUE(agent.waitForStarted(10000));

  const auto labels = [&](std::size_t slave) {
    return QString("{slave=\"%1\",database=\"%2\"}")
        .arg(QString::fromStdString(test::slaveServers()[slave].host),
             QString::fromStdString(slaves[slave]->name()));
  };
  const QString live = labels(0), frozen = labels(1);
  const QString frozenStatus =
      QString(frozen).replace("\"}", "\",status=\"Connect to Slave\"}");
  QByteArray scrape;
  ASSERT_TRUE(WaitUntil(
      [&] {
        scrape = Get(port, "/metrics");
        return Sample(scrape, "tevra_replication_stalled" + frozen) == 1.0 &&
               Sample(scrape, "tevra_replication_slave_up" + live) == 1.0;
      },
      30000))
      << scrape.toStdString();
  EXPECT_EQ(Sample(scrape, "tevra_replication_slave_up" + frozen), 0.0);
  EXPECT_EQ(Sample(scrape, "tevra_replication_status" + frozenStatus), 1.0);
  EXPECT_TRUE(Sample(scrape, "tevra_replication_last_error_timestamp_seconds" + frozen));
  EXPECT_FALSE(Sample(scrape, "tevra_replication_lag_events" + frozen)) << "unknown, not 0";
  EXPECT_FALSE(Sample(scrape, "tevra_replication_lag_seconds" + frozen)) << "unknown, not 0";
  EXPECT_EQ(Sample(scrape, "tevra_replication_lag_events" + live), 0.0);
  EXPECT_EQ(Sample(scrape, "tevra_replication_stalled" + live), 0.0);
  const app::PromtoolResult check = app::PromtoolCheckMetrics(scrape.toStdString());
  EXPECT_EQ(check.exitCode, 0) << check.output;

  QElapsedTimer clock;
  clock.start();
  ::kill(static_cast<pid_t>(agent.processId()), SIGTERM);
  ASSERT_TRUE(WaitUntil([&] { return agent.state() == QProcess::NotRunning; }, 30000))
      << "the agent waits on the frozen slave";
  EXPECT_LE(clock.elapsed(), 2000 + 4000) << "the connect time-out, and the agent's own end";
  EXPECT_EQ(agent.exitCode(), 0);
  EXPECT_TRUE(LockRows().empty());
}
