#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <gtest/gtest.h>

#include "MetricsEndpoint.h"
#include "PrometheusText.h"
#include "PromtoolCheck.h"

using namespace tevra::app;

TEST(ListenAddress, AcceptsIpv4AndBracketedIpv6WithAPort) {
  const struct {
    const char* text;
    const char* address;
    quint16 port;
  } good[] = {
      {"127.0.0.1:9741", "127.0.0.1", 9741},
      {"0.0.0.0:1", "0.0.0.0", 1},
      {"10.1.0.10:65535", "10.1.0.10", 65535},
      {"[::1]:9741", "::1", 9741},
      {"[::]:80", "::", 80},
      {"[fe80::1:2]:8080", "fe80::1:2", 8080},
  };
  for (const auto& c : good) {
    QString error;
    const auto parsed = ParseListenAddress(c.text, error);
    ASSERT_TRUE(parsed) << c.text << ": " << error.toStdString();
    EXPECT_EQ(parsed->address, QHostAddress(c.address)) << c.text;
    EXPECT_EQ(parsed->port, c.port) << c.text;
    EXPECT_TRUE(error.isEmpty());
  }
}

TEST(ListenAddress, RefusesWhatIsNotAnAddressAndAPortWithAClearError) {
  const struct {
    const char* text;
    const char* says;
  } bad[] = {
      {"", "has no :PORT"},
      {"127.0.0.1", "has no :PORT"},
      {"127.0.0.1:", "the port \"\""},
      {"127.0.0.1:0", "from 1 to 65535"},
      {"127.0.0.1:65536", "from 1 to 65535"},
      {"127.0.0.1:099999", "from 1 to 65535"},
      {"127.0.0.1:+80", "the port \"+80\""},
      {"127.0.0.1: 80", "the port \" 80\""},
      {"127.0.0.1:80x", "the port \"80x\""},
      {":9741", "is not an IPv4 address"},
      {"localhost:9741", "\"localhost\" is not an IPv4 address"},
      {"256.0.0.1:9741", "is not an IPv4 address"},
      {"::1:9741", "goes in brackets"},
      {"[::1:9741", "lacks the closing ]"},
      {"[::1]", "no :PORT after the ]"},
      {"[::1]9741", "no :PORT after the ]"},
      {"[127.0.0.1]:9741", "is not an IPv6 address"},
      {"[::1]:0", "from 1 to 65535"},
  };
  for (const auto& c : bad) {
    QString error;
    EXPECT_FALSE(ParseListenAddress(c.text, error)) << c.text;
    EXPECT_TRUE(error.startsWith("--metrics-listen wants ADDRESS:PORT")) << error.toStdString();
    EXPECT_TRUE(error.contains(c.says)) << c.text << ": " << error.toStdString();
  }
}

namespace {

struct Reply {
  int status = 0;
  QByteArray contentType;
  QByteArray allow;
  QByteArray body;
};

// A fixture with an endpoint on a free loopback port.
class MetricsEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QString error;
    ASSERT_TRUE(endpoint_.Listen({QHostAddress::LocalHost, 0}, error)) << error.toStdString();
    ASSERT_NE(endpoint_.port(), 0);
  }

  QUrl Url(const QString& path) const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(endpoint_.port()).arg(path));
  }

  Reply Send(const QByteArray& method, const QString& path) {
    QNetworkRequest request(Url(path));
    QNetworkReply* reply = network_.sendCustomRequest(request, method);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    Reply result;
    EXPECT_TRUE(reply->isFinished()) << method.toStdString() << " " << path.toStdString();
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.contentType = reply->rawHeader("Content-Type");
    result.allow = reply->rawHeader("Allow");
    result.body = reply->readAll();
    reply->deleteLater();
    return result;
  }

  // Writes raw bytes and reads until the server closes the connection (then
  // closed is set) or 5 s have passed.
  QByteArray SendRaw(const QByteArray& bytes, bool& closed) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, endpoint_.port());
    closed = false;
    if (!socket.waitForConnected(5000)) return "no connection";
    socket.write(bytes);
    QByteArray answer;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 5000 && socket.state() == QAbstractSocket::ConnectedState) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      socket.waitForReadyRead(20);
      answer += socket.readAll();
    }
    closed = socket.state() != QAbstractSocket::ConnectedState;
    answer += socket.readAll();
    return answer;
  }

  static constexpr int kIdleMs = 300;
  TMetricsEndpoint endpoint_{nullptr, kIdleMs};
  QNetworkAccessManager network_;
};

}  // namespace

TEST_F(MetricsEndpointTest, ServesTheLastSnapshotsHandedToIt) {
  TAgentMetrics agent;
  agent.version = "5.0.0";
  TSlaveMetrics slave;
  slave.slave = "10.0.0.3";
  slave.database = "tvr";
  slave.newestEventId = 12;
  slave.cursorEventId = 5;
  agent.slaves.push_back(slave);
  endpoint_.SetMetricsText(QByteArray::fromStdString(AgentMetricsText(agent)));
  endpoint_.SetStatusJson(R"([{"slave":"10.0.0.3"}])");

  const Reply metrics = Send("GET", "/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.contentType, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_TRUE(metrics.body.contains(
      "tevra_replication_lag_events{slave=\"10.0.0.3\",database=\"tvr\"} 7\n"));
  const PromtoolResult check = PromtoolCheckMetrics(metrics.body.toStdString());
  EXPECT_EQ(check.exitCode, 0) << check.output;

  const Reply status = Send("GET", "/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.contentType, "application/json");
  EXPECT_EQ(status.body, R"([{"slave":"10.0.0.3"}])");

  endpoint_.SetStatusJson("[]");
  EXPECT_EQ(Send("GET", "/status?x=1").body, "[]") << "a query string does not matter";
}

TEST_F(MetricsEndpointTest, WrongMethodsAndPathsGetTheirStatusCodes) {
  const struct {
    const char* method;
    const char* path;
    int status;
  } cases[] = {
      {"POST", "/metrics", 405}, {"PUT", "/status", 405},   {"DELETE", "/metrics", 405},
      {"GET", "/", 404},         {"GET", "/metrics/x", 404}, {"GET", "/Metrics", 404},
      {"POST", "/other", 404},   {"BREW", "/metrics", 405},  {"HEAD", "/status", 405},
  };
  for (const auto& c : cases) {
    const Reply reply = Send(c.method, c.path);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path;
    if (c.status == 405) {
      EXPECT_EQ(reply.allow, "GET") << c.method << " " << c.path;
    }
  }
}

// The HTTP server answers nothing to a request it cannot parse; the idle
// close ends such a connection instead of leaving it open.
TEST_F(MetricsEndpointTest, AMalformedRequestGetsNoPageItsConnectionIsClosedAndServingGoesOn) {
  endpoint_.SetMetricsText("tevra_replication_workers_running 0\n");
  for (const QByteArray& junk :
       {QByteArray("NOT HTTP AT ALL\r\n\r\n"), QByteArray("GET /metrics HTTP/9\r\n\r\n"),
        QByteArray("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)}) {
    bool closed = false;
    const QByteArray answer = SendRaw(junk, closed);
    EXPECT_FALSE(answer.contains("workers_running")) << junk.toStdString();
    EXPECT_TRUE(answer.isEmpty() || answer.startsWith("HTTP/1.1 4")) << answer.toStdString();
    EXPECT_TRUE(closed) << "the connection was left open: " << junk.toStdString();
  }
  bool closed = false;
  EXPECT_TRUE(SendRaw("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", closed)
                  .contains("workers_running"));
  EXPECT_TRUE(closed) << "a quiet keep-alive connection is closed too";
  EXPECT_EQ(Send("GET", "/metrics").status, 200);
}

TEST(MetricsEndpoint, AnAddressInUseIsAClearError) {
  QTcpServer taken;
  ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, 0));
  TMetricsEndpoint endpoint;
  QString error;
  EXPECT_FALSE(endpoint.Listen({QHostAddress::LocalHost, taken.serverPort()}, error));
  EXPECT_TRUE(error.contains("cannot listen for metrics on 127.0.0.1 port")) << error.toStdString();
  EXPECT_EQ(endpoint.port(), 0);
}
