/*
 * Tests the metrics endpoint in two parts. ParseListenAddress and ListenWarning are checked on
 * --metrics-listen texts. A TMetricsEndpoint is checked on a loopback port, reached through
 * QNetworkAccessManager for well-formed requests and through a raw QTcpSocket for malformed,
 * oversized, slow, pipelined and surplus traffic. The endpoint serves whatever was last passed to
 * SetMetricsText and SetStatusJson. The tests check status codes and headers, the order of
 * pipelined answers, that connections close after errors and time limits, and the counters that
 * load() reports.
 */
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

#include <functional>
#include <memory>
#include <vector>

#include "MetricsEndpoint.h"
#include "PrometheusText.h"
#include "PromtoolCheck.h"

using namespace tevra::app;

// An IPv4 address is written as it is and an IPv6 address goes in brackets; either way a port from
// 1 to 65535 must follow the ':'.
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
    // A successful parse leaves the error text untouched and empty.
    EXPECT_TRUE(error.isEmpty());
  }
}

// Every refusal starts with the same usage prefix and names the specific problem. "099999" is
// refused for its range, not its leading zero. A bare "::1:9741" is told to use brackets, and
// brackets around an IPv4 address are refused.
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

// What Send collects from one reply; status stays 0 when the reply carried no HTTP status.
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
    // Port 0 lets the system pick a free port, which port() reports afterwards; a result of 0
    // would mean the listen did not really happen.
    ASSERT_TRUE(endpoint_.Listen({QHostAddress::LocalHost, 0}, error)) << error.toStdString();
    ASSERT_NE(endpoint_.port(), 0);
  }

  QUrl Url(const QString& path) const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(endpoint_.port()).arg(path));
  }

  Reply Send(const QByteArray& method, const QString& path) {
    QNetworkRequest request(Url(path));
    // sendCustomRequest lets the tests send any method verb, including made-up ones like BREW.
    QNetworkReply* reply = network_.sendCustomRequest(request, method);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // A local event loop runs until the reply finishes or 10 s pass; a timeout shows up as the
    // isFinished expectation failing.
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    Reply result;
    EXPECT_TRUE(reply->isFinished()) << method.toStdString() << " " << path.toStdString();
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.contentType = reply->rawHeader("Content-Type");
    result.allow = reply->rawHeader("Allow");
    result.body = reply->readAll();
    // The reply belongs to the network manager, so it is handed back with deleteLater rather than
    // deleted here.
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
    // The endpoint runs on this same thread, so processEvents must run for it to accept, read and
    // answer. Each turn waits up to 20 ms for data.
    while (clock.elapsed() < 5000 && socket.state() == QAbstractSocket::ConnectedState) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      socket.waitForReadyRead(20);
      answer += socket.readAll();
    }
    closed = socket.state() != QAbstractSocket::ConnectedState;
    // Collects anything that arrived together with the close.
    answer += socket.readAll();
    return answer;
  }

  // Small bounds and short times, so that the tests stay small and fast.
  static TEndpointLimits TestLimits() {
    TEndpointLimits limits;
    // With these bounds, a request line over 1024 bytes or a header block over 4096 bytes is
    // enough to trip the limits.
    limits.requestLineBytes = 1024;
    limits.headerBytes = 4096;
    limits.bodyBytes = 65536;  // more than is read from the socket ahead at once
    // The idle time of 300 ms closes a quiet connection, and the request time of 1000 ms ends one
    // whose request never completes.
    limits.idleMs = 300;
    limits.requestMs = 1000;
    return limits;
  }

  // Built with the small limits so that every fixture test shares them.
  TMetricsEndpoint endpoint_{TestLimits()};
  QNetworkAccessManager network_;
};

}  // namespace

TEST_F(MetricsEndpointTest, ServesTheLastSnapshotsHandedToIt) {
  TAgentMetrics agent;
  agent.version = "5.0.0";
  TSlaveMetrics slave;
  slave.slave = "10.0.0.3";
  slave.database = "tvr";
  // The lag expected below is 12 - 5 = 7 events, newestEventId minus cursorEventId.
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
  // The metrics text must also pass promtool's checker; a nonzero exit code prints its output.
  const PromtoolResult check = PromtoolCheckMetrics(metrics.body.toStdString());
  EXPECT_EQ(check.exitCode, 0) << check.output;

  const Reply status = Send("GET", "/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.contentType, "application/json");
  EXPECT_EQ(status.body, R"([{"slave":"10.0.0.3"}])");

  endpoint_.SetStatusJson("[]");
  // The path is matched without its query string.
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

// A request that cannot be parsed gets 400 (or, never ending its line,
// nothing) and its connection is closed instead of left open.
TEST_F(MetricsEndpointTest, AMalformedRequestGetsNoPageItsConnectionIsClosedAndServingGoesOn) {
  endpoint_.SetMetricsText("tevra_replication_workers_running 0\n");
  // Three inputs: a line that is not HTTP, an unsupported HTTP version, and binary bytes with no
  // line end. The last may get no answer at all, which is why an empty answer also passes.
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
  // Even a valid request on a raw socket ends closed, because the idle time shuts the kept-alive
  // connection once it goes quiet.
  EXPECT_TRUE(SendRaw("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", closed)
                  .contains("workers_running"));
  EXPECT_TRUE(closed) << "a quiet keep-alive connection is closed too";
  EXPECT_EQ(Send("GET", "/metrics").status, 200);
}

TEST_F(MetricsEndpointTest, OversizedRequestPartsGetTheirStatusAndAClose) {
  const TEndpointLimits limits = TestLimits();
  // The path alone is 1025 bytes, one past the 1024-byte request line bound.
  const QByteArray longPath = "/" + QByteArray(limits.requestLineBytes, 'a');
  QByteArray manyHeaders = "GET /metrics HTTP/1.1\r\n";
  // Each header line is 22 bytes and i runs from 0 to 204, so the 205 lines make 4510 bytes, past
  // the 4096-byte header bound.
  for (int i = 0; i * 20 <= limits.headerBytes; ++i) manyHeaders += "X-Header: 1234567890\r\n";
  manyHeaders += "\r\n";
  const struct {
    const char* what;
    QByteArray request;
    const char* statusLine;
  } cases[] = {
      {"request line", "GET " + longPath + " HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 414 "},
      {"request line without its end", "GET " + longPath, "HTTP/1.1 414 "},
      {"one long header", "GET /metrics HTTP/1.1\r\nX-Fill: " +
                              QByteArray(limits.headerBytes, 'b') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"many headers", manyHeaders, "HTTP/1.1 431 "},
      {"declared body", "POST /metrics HTTP/1.1\r\nContent-Length: 1000000000\r\n\r\n",
       "HTTP/1.1 413 "},
      {"body on its way", "PUT /status HTTP/1.1\r\nContent-Length: 4000000\r\n\r\n" +
                              QByteArray(4000000, 'c'),
       "HTTP/1.1 413 "},
      {"length past any number",
       "POST /metrics HTTP/1.1\r\nContent-Length: 100000000000000000000000000000\r\n\r\n",
       "HTTP/1.1 413 "},
  };
  for (const auto& c : cases) {
    bool closed = false;
    const QByteArray answer = SendRaw(c.request, closed);
    EXPECT_TRUE(answer.startsWith(c.statusLine)) << c.what << ": " << answer.left(200).toStdString();
    // Every refusal says Connection: close before the endpoint drops the connection.
    EXPECT_TRUE(answer.contains("\r\nConnection: close\r\n")) << c.what;
    EXPECT_TRUE(closed) << c.what << ": the connection was left open";
  }
  EXPECT_EQ(Send("GET", "/metrics").status, 200) << "serving goes on";
}

TEST_F(MetricsEndpointTest, RequestsJustWithinTheBoundsAreServedAndPipelinedInOrder) {
  const TEndpointLimits limits = TestLimits();
  endpoint_.SetMetricsText("tevra_replication_workers_running 0\n");
  endpoint_.SetStatusJson("[]");
  // "GET " + path + " HTTP/1.1\r\n" is exactly the request line bound.
  const QByteArray path = "/" + QByteArray(limits.requestLineBytes - 16, 'a');
  const QByteArray header =
      "X-Fill: " + QByteArray(limits.headerBytes - 12, 'b') + "\r\n";  // with the blank line
  bool closed = false;
  const QByteArray answer = SendRaw(
      "GET " + path + " HTTP/1.1\r\n" + header + "\r\n" +
          "GET /metrics HTTP/1.1\r\nContent-Length: " + QByteArray::number(limits.bodyBytes) +
          "\r\n\r\n" + QByteArray(limits.bodyBytes, 'c') +
          "GET /status HTTP/1.1\r\n\r\n" + "GET /metrics HTTP/1.0\r\n\r\n",
      closed);
  // Answers must appear in request order: the 404 for the unknown long path at offset 0, then
  // metrics, then the "[]" status body, then metrics again for the HTTP/1.0 request.
  const qsizetype notFound = answer.indexOf("HTTP/1.1 404 ");
  const qsizetype metrics = answer.indexOf("workers_running");
  const qsizetype status = answer.indexOf("\r\n\r\n[]");
  const qsizetype last = answer.lastIndexOf("workers_running");
  EXPECT_EQ(notFound, 0) << answer.toStdString();
  EXPECT_GT(metrics, notFound) << answer.toStdString();
  EXPECT_GT(status, metrics) << answer.toStdString();
  EXPECT_GT(last, status) << "the HTTP/1.0 request is answered last\n" << answer.toStdString();
  // Four status lines prove that the request carrying a body of exactly bodyBytes was answered,
  // not refused.
  EXPECT_EQ(answer.count("HTTP/1.1 "), 4);
  EXPECT_TRUE(closed) << "an HTTP/1.0 request ends its connection";
}

TEST_F(MetricsEndpointTest, AClientThatTricklesIsClosedAfterTheRequestTime) {
  const TEndpointLimits limits = TestLimits();
  QTcpSocket socket;
  socket.connectToHost(QHostAddress::LocalHost, endpoint_.port());
  ASSERT_TRUE(socket.waitForConnected(5000));
  // A byte every 100 ms: far inside the idle time, so only the request's
  // total time can end it.
  const QByteArray request = "GET /metrics HTTP/1.1\r\nX-Slow: " + QByteArray(200, 'x');
  QElapsedTimer clock;
  clock.start();
  qsizetype sent = 0;
  while (socket.state() == QAbstractSocket::ConnectedState && clock.elapsed() < 10000) {
    // Byte n is sent once n * 100 ms have passed since the start.
    if (sent < request.size() && clock.elapsed() >= sent * 100) socket.write(request.mid(sent++, 1));
    socket.waitForBytesWritten(10);
    socket.waitForReadyRead(10);
  }
  EXPECT_NE(socket.state(), QAbstractSocket::ConnectedState) << "still open after 10 s";
  // Allows 100 ms of timer slack below the request time; three times the request time counts as
  // closing late.
  EXPECT_GE(clock.elapsed(), limits.requestMs - 100);
  EXPECT_LT(clock.elapsed(), 3 * limits.requestMs) << "closed late";
  EXPECT_FALSE(socket.readAll().contains("HTTP/1.1 200")) << "a request never ended is not answered";
  EXPECT_LT(sent, request.size()) << "the client ran out of bytes: nothing was tested";
}

// A client that sends request after request and reads no answer: the
// endpoint stops reading once an answer waits to go out, so what it holds
// stays within a few pieces, and the request time closes the connection.
TEST(MetricsEndpoint, AClientThatPipelinesWithoutReadingDoesNotGrowTheServersBuffers) {
  TEndpointLimits limits;
  // Default limits apart from a 1500 ms request time, which ends the test's connection.
  limits.requestMs = 1500;
  TMetricsEndpoint endpoint(limits);
  QString error;
  ASSERT_TRUE(endpoint.Listen({QHostAddress::LocalHost, 0}, error)) << error.toStdString();
  endpoint.SetMetricsText(QByteArray(1 << 20, '#'));  // 1 MiB a scrape

  QTcpSocket socket;
  // A 4096-byte read buffer makes the client stop taking answers, so the endpoint's outgoing data
  // backs up.
  socket.setReadBufferSize(4096);  // the client reads no further than this
  socket.connectToHost(QHostAddress::LocalHost, endpoint.port());
  ASSERT_TRUE(socket.waitForConnected(5000));
  // 128 bytes a request, 38 MB in all: more than the system's buffers hold.
  const QByteArray one = "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Pad: " + QByteArray(85, 'p') +
                         "\r\n\r\n";
  // 23 + 9 + 7 + 85 + 4 = 128 bytes; repeated 300000 times this gives 38,400,000 bytes.
  ASSERT_EQ(one.size(), 128);
  socket.write(one.repeated(300000));
  QElapsedTimer clock;
  clock.start();
  qint64 unsent = socket.bytesToWrite();  // as the connection was last seen open
  // Records bytesToWrite on each turn while open, so its last value is what the client still held
  // when the endpoint closed.
  while (socket.state() == QAbstractSocket::ConnectedState && clock.elapsed() < 10000) {
    unsent = socket.bytesToWrite();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }

  EXPECT_NE(socket.state(), QAbstractSocket::ConnectedState) << "never closed";
  const TEndpointLoad load = endpoint.load();
  EXPECT_GT(load.mostBufferedBytes, 0);
  // The most the endpoint ever held for this connection stays within 128 KiB, although each answer
  // is 1 MiB.
  EXPECT_LE(load.mostBufferedBytes, 128 * 1024) << "the endpoint held more than a few pieces";
  EXPECT_EQ(load.bufferedBytes, 0) << "what a closed connection held is let go";
  // More than 150000 requests of 128 bytes (19,200,000 bytes) still sat unsent in the client,
  // showing the endpoint stopped reading.
  EXPECT_GT(unsent, one.size() * 150000)
      << "the endpoint read the requests it could not answer";
}

TEST(MetricsEndpoint, ConnectionsPastTheCapAreClosedAtOnce) {
  TEndpointLimits limits;
  // Only three connections may be open at once.
  limits.connections = 3;
  TMetricsEndpoint endpoint(limits);
  QString error;
  ASSERT_TRUE(endpoint.Listen({QHostAddress::LocalHost, 0}, error)) << error.toStdString();
  endpoint.SetMetricsText("tevra_replication_workers_running 0\n");
  const auto open = [&] {
    auto socket = std::make_unique<QTcpSocket>();
    socket->connectToHost(QHostAddress::LocalHost, endpoint.port());
    EXPECT_TRUE(socket->waitForConnected(5000));
    return socket;
  };
  // Polls the condition for up to 5 s while letting the endpoint's events run.
  const auto waitFor = [](const std::function<bool()>& condition) {
    QElapsedTimer clock;
    clock.start();
    while (!condition() && clock.elapsed() < 5000)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return condition();
  };

  std::vector<std::unique_ptr<QTcpSocket>> held;
  for (int i = 0; i < 3; ++i) held.push_back(open());
  // Accepting is asynchronous, so the test waits until the endpoint counts all three connections.
  ASSERT_TRUE(waitFor([&] { return endpoint.load().connections == 3; }));
  const auto extra = open();
  ASSERT_TRUE(waitFor([&] {
    extra->waitForReadyRead(10);
    return extra->state() != QAbstractSocket::ConnectedState;
  })) << "the connection past the cap was left open";
  // The connection past the cap gets a 503 status line before it is closed.
  EXPECT_TRUE(extra->readAll().startsWith("HTTP/1.1 503 ")) << "it may be told why";
  for (const auto& socket : held) EXPECT_EQ(socket->state(), QAbstractSocket::ConnectedState);
  EXPECT_EQ(endpoint.load().mostConnections, 3);
  // The connection count peaked at the cap and exactly one connection was refused.
  EXPECT_EQ(endpoint.load().refused, 1u);

  // A freed place serves the next one.
  held.pop_back();
  // Destroying the socket closes it, and the endpoint's count must drop to 2 before a new
  // connection can take the freed place.
  ASSERT_TRUE(waitFor([&] { return endpoint.load().connections == 2; }));
  const auto next = open();
  // The request has no Host header and is still served with 200.
  next->write("GET /metrics HTTP/1.1\r\n\r\n");
  QByteArray answer;
  waitFor([&] {
    next->waitForReadyRead(10);
    answer += next->readAll();
    return answer.contains("workers_running");
  });
  EXPECT_TRUE(answer.startsWith("HTTP/1.1 200 ")) << answer.toStdString();
}

TEST(ListenAddress, OnlyEveryInterfaceGetsAWarning) {
  const struct {
    const char* text;
    const char* warning;  // nullptr: none
  } cases[] = {
      {"0.0.0.0:9741", "--metrics-listen 0.0.0.0:9741 listens on every network interface"},
      {"[::]:80", "--metrics-listen [::]:80 listens on every network interface"},
      {"127.0.0.1:9741", nullptr},
      {"[::1]:9741", nullptr},
      {"10.1.0.10:9741", nullptr},
  };
  for (const auto& c : cases) {
    QString error;
    const auto where = ParseListenAddress(c.text, error);
    ASSERT_TRUE(where) << c.text;
    const std::optional<QString> warning = ListenWarning(*where);
    if (!c.warning) {
      EXPECT_FALSE(warning) << c.text;
      continue;
    }
    ASSERT_TRUE(warning) << c.text;
    EXPECT_TRUE(warning->startsWith(QStringLiteral("warning: ") + c.warning))
        << warning->toStdString();
    EXPECT_TRUE(warning->contains("reachable from the network")) << warning->toStdString();
  }
}

TEST(MetricsEndpoint, AnAddressInUseIsAClearError) {
  QTcpServer taken;
  ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, 0));
  TMetricsEndpoint endpoint;
  QString error;
  // The port is already held by another server, so Listen fails with an error naming the address,
  // and port() stays 0.
  EXPECT_FALSE(endpoint.Listen({QHostAddress::LocalHost, taken.serverPort()}, error));
  EXPECT_TRUE(error.contains("cannot listen for metrics on 127.0.0.1 port")) << error.toStdString();
  EXPECT_EQ(endpoint.port(), 0);
}
