/*
 * Checks the --metrics-listen address and serves /metrics and /status from a thread of its own.
 * The snapshots sit in a mutex-guarded shared struct. The setters replace them from any thread,
 * while Route, reached through the server's router for each request on the endpoint's thread,
 * picks the answer by path and method and copies the current text under the lock. TEndpointServer
 * accepts sockets, refuses those past the connection cap and hands the rest to THttpConnection.
 * Listen starts the thread; the destructor deletes the server on that thread and waits for it to
 * end.
 */
#include "MetricsEndpoint.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <mutex>
#include <utility>

namespace tevra::app {

namespace {

const QString kUsage = QStringLiteral(
    "--metrics-listen wants ADDRESS:PORT, for instance 127.0.0.1:9741 or [::1]:9741");

// A decimal port without sign or blanks, 1 to 65535.
std::optional<quint16> ParsePort(const QString& text) {
  // At most five digits keeps value below 100000, so the sum cannot overflow. Leading zeros pass,
  // so "09741" is 9741, while "70000" fails the range check below.
  if (text.isEmpty() || text.size() > 5) return std::nullopt;
  int value = 0;
  for (const QChar c : text) {
    if (c < u'0' || c > u'9') return std::nullopt;
    value = value * 10 + (c.unicode() - u'0');
  }
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<quint16>(value);
}

std::optional<TListenAddress> Fail(QString& error, const QString& why) {
  error = kUsage + QStringLiteral(": ") + why;
  return std::nullopt;
}

}  // namespace

std::optional<TListenAddress> ParseListenAddress(const QString& text, QString& error) {
  QString host;
  QString port;
  // A bracket marks the IPv6 form: in "[::1]:9741" close is 4, the character after it must be the
  // colon, host becomes "::1" and port "9741".
  if (text.startsWith(u'[')) {
    const qsizetype close = text.indexOf(u']');
    if (close < 0) return Fail(error, QStringLiteral("\"%1\" lacks the closing ]").arg(text));
    if (close + 1 >= text.size() || text[close + 1] != u':')
      return Fail(error, QStringLiteral("\"%1\" has no :PORT after the ]").arg(text));
    host = text.mid(1, close - 1);
    port = text.mid(close + 2);
    QHostAddress address;
    if (!address.setAddress(host) || address.protocol() != QAbstractSocket::IPv6Protocol)
      return Fail(error, QStringLiteral("\"%1\" is not an IPv6 address").arg(host));
    const auto number = ParsePort(port);
    if (!number)
      return Fail(error, QStringLiteral("the port \"%1\" is not a number from 1 to 65535").arg(port));
    return TListenAddress{address, *number};
  }

  const qsizetype colon = text.lastIndexOf(u':');
  if (colon < 0) return Fail(error, QStringLiteral("\"%1\" has no :PORT").arg(text));
  host = text.left(colon);
  port = text.mid(colon + 1);
  if (host.contains(u':'))
    return Fail(error, QStringLiteral("an IPv6 address goes in brackets, as in [%1]:PORT").arg(host));
  QHostAddress address;
  // setAddress takes numeric addresses only, so a host name such as "localhost" is refused here.
  if (host.isEmpty() || !address.setAddress(host) ||
      address.protocol() != QAbstractSocket::IPv4Protocol)
    return Fail(error, QStringLiteral("\"%1\" is not an IPv4 address").arg(host));
  const auto number = ParsePort(port);
  if (!number)
    return Fail(error, QStringLiteral("the port \"%1\" is not a number from 1 to 65535").arg(port));
  return TListenAddress{address, *number};
}

std::optional<QString> ListenWarning(const TListenAddress& where) {
  if (where.address != QHostAddress(QHostAddress::AnyIPv4) &&
      where.address != QHostAddress(QHostAddress::AnyIPv6))
    return std::nullopt;
  // An IPv6 wildcard is put back in brackets, so the warning reads "[::]:9741", the form the
  // option takes.
  const QString address = where.address.protocol() == QAbstractSocket::IPv6Protocol
                              ? QStringLiteral("[%1]").arg(where.address.toString())
                              : where.address.toString();
  return QStringLiteral(
             "warning: --metrics-listen %1:%2 listens on every network interface: /metrics "
             "and /status are reachable from the network, without authentication")
      .arg(address)
      .arg(where.port);
}

// The snapshots, shared between the thread that hands them over and the
// endpoint's thread, which copies them (a reference, not the bytes) for each
// answer.
struct TMetricsEndpoint::TSnapshots {
  mutable std::mutex mutex;
  QByteArray metrics;        // guarded by mutex
  QByteArray status = "[]";  // guarded by mutex

  // The path is checked before the method, so any method on an unknown path gets 404; 405 comes
  // only on the two served paths.
  THttpAnswer Route(QByteArrayView method, QByteArrayView target) const {
    const QByteArrayView path = PathOf(target);
    const bool metricsPath = path == "/metrics";
    if (!metricsPath && path != "/status")
      return {404, QByteArrayLiteral("text/plain; charset=utf-8"),
              QByteArrayLiteral("Not found: /metrics and /status are served here.\n"), false};
    if (method != "GET")
      return {405, QByteArrayLiteral("text/plain; charset=utf-8"),
              QByteArrayLiteral("Only GET is allowed here.\n"), true};
    // The lock covers only the copy of the snapshot; a later setter replaces the member, not the
    // bytes this answer holds.
    const std::lock_guard<std::mutex> lock(mutex);
    if (metricsPath) return {200, kMetricsContentType, metrics, false};
    return {200, QByteArrayLiteral("application/json"), status, false};
  }

  // The path of a request target: without its query, and without the scheme
  // and host of the absolute form ("http://host:9741/metrics").
  static QByteArrayView PathOf(QByteArrayView target) {
    if (!target.startsWith('/')) {
      const qsizetype scheme = target.indexOf("://");
      if (scheme < 0) return target;
      const qsizetype slash = target.indexOf('/', scheme + 3);
      target = slash < 0 ? QByteArrayView("/") : target.sliced(slash);
    }
    const qsizetype query = target.indexOf('?');
    return query < 0 ? target : target.first(query);
  }
};

// The listening socket on the endpoint's thread. At the cap of open
// connections a new one is answered 503 and closed at once, so that held
// connections cannot take the descriptors the workers need.
class TEndpointServer : public QTcpServer {
 public:
  TEndpointServer(const TEndpointLimits& limits, THttpConnection::Router router,
                  TLoadCounters& load)
      : limits_(limits), router_(std::move(router)), load_(load) {}

 protected:
  void incomingConnection(qintptr descriptor) override {
    // The cap is checked against the connections already counted, before this one is created.
    if (load_.connections() >= limits_.connections) {
      load_.Refused();
      QTcpSocket socket;
      if (socket.setSocketDescriptor(descriptor)) {
        // A fresh socket takes these few bytes at once.
        socket.write(QByteArrayLiteral(
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 21\r\nConnection: close\r\n\r\nToo many connections\n"));
        socket.flush();
      }
      // abort closes at once without waiting for the client, and the refused socket never becomes
      // a THttpConnection.
      socket.abort();
      return;
    }
    auto* connection = new THttpConnection(descriptor, limits_, router_, load_, this);
    if (!connection->started()) delete connection;
  }

 private:
  const TEndpointLimits& limits_;
  const THttpConnection::Router router_;
  TLoadCounters& load_;
};

TMetricsEndpoint::TMetricsEndpoint(TEndpointLimits limits)
    : limits_(limits), snapshots_(std::make_shared<TSnapshots>()) {
  thread_.setObjectName(QStringLiteral("metrics endpoint"));
}

// Waiting for the thread keeps limits_ and load_, which the server and its connections refer to,
// alive until those are gone.
TMetricsEndpoint::~TMetricsEndpoint() {
  // Deleted on its own thread as the thread ends, with its connections.
  if (server_) server_->deleteLater();
  thread_.quit();
  thread_.wait();
}

bool TMetricsEndpoint::Listen(const TListenAddress& where, QString& error) {
  if (server_) {
    error = QStringLiteral("the metrics endpoint listens already");
    return false;
  }
  // The router captures the shared pointer, so the snapshots live as long as the server's copy of
  // the router.
  auto* server = new TEndpointServer(
      limits_,
      [snapshots = snapshots_](QByteArrayView method, QByteArrayView target) {
        return snapshots->Route(method, target);
      },
      load_);
  // The server is moved before the thread starts and before it listens, so its sockets and
  // connections belong to the endpoint's thread.
  server->moveToThread(&thread_);
  thread_.start();
  // The endpoint's thread never waits for this one, so waiting here is safe.
  bool listening = false;
  quint16 port = 0;
  // BlockingQueuedConnection runs the lambda on thread_ and returns only once it has finished,
  // which is why it may write listening, port and error by reference.
  QMetaObject::invokeMethod(
      server,
      [&] {
        listening = server->listen(where.address, where.port);
        if (listening)
          port = server->serverPort();
        else
          error = QStringLiteral("cannot listen for metrics on %1 port %2: %3")
                      .arg(where.address.toString())
                      .arg(where.port)
                      .arg(server->errorString());
      },
      Qt::BlockingQueuedConnection);
  // On failure server_ stays null, so port() still reads 0.
  if (!listening) {
    server->deleteLater();
    thread_.quit();
    thread_.wait();
    return false;
  }
  server_ = server;
  port_ = port;
  return true;
}

// The text is moved in under the lock; answers already built keep the previous text.
void TMetricsEndpoint::SetMetricsText(QByteArray text) {
  const std::lock_guard<std::mutex> lock(snapshots_->mutex);
  snapshots_->metrics = std::move(text);
}

void TMetricsEndpoint::SetStatusJson(QByteArray json) {
  const std::lock_guard<std::mutex> lock(snapshots_->mutex);
  snapshots_->status = std::move(json);
}

}  // namespace tevra::app
