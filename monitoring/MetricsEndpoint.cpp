#include "MetricsEndpoint.h"

#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QHttpServerResponder>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace tevra::app {

namespace {

const QString kUsage = QStringLiteral(
    "--metrics-listen wants ADDRESS:PORT, for instance 127.0.0.1:9741 or [::1]:9741");

// A decimal port without sign or blanks, 1 to 65535.
std::optional<quint16> ParsePort(const QString& text) {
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

// Closes a connection that has been quiet (nothing read, nothing written)
// for longer than the idle time. The HTTP server drops a request it cannot
// parse without an answer and without closing the connection; without this
// such a connection, or one a client simply abandoned, would stay open for
// as long as the peer likes. A scraper that keeps its connection alive opens
// a new one on its next scrape.
class TIdleClosingServer : public QTcpServer {
 public:
  TIdleClosingServer(int idleMs, QObject* parent) : QTcpServer(parent), idleMs_(idleMs) {}

 protected:
  void incomingConnection(qintptr handle) override {
    auto* socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(handle)) {
      delete socket;
      return;
    }
    // The timer belongs to the socket; its own signal outlives whatever the
    // HTTP server disconnects from the socket.
    auto* idle = new QTimer(socket);
    idle->setSingleShot(true);
    idle->setInterval(idleMs_);
    connect(idle, &QTimer::timeout, socket, [socket] {
      socket->abort();
      socket->deleteLater();
    });
    connect(socket, &QIODevice::readyRead, idle, qOverload<>(&QTimer::start));
    connect(socket, &QIODevice::bytesWritten, idle, qOverload<>(&QTimer::start));
    idle->start();
    addPendingConnection(socket);
  }

 private:
  int idleMs_;
};

}  // namespace

std::optional<TListenAddress> ParseListenAddress(const QString& text, QString& error) {
  QString host;
  QString port;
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
  if (host.isEmpty() || !address.setAddress(host) ||
      address.protocol() != QAbstractSocket::IPv4Protocol)
    return Fail(error, QStringLiteral("\"%1\" is not an IPv4 address").arg(host));
  const auto number = ParsePort(port);
  if (!number)
    return Fail(error, QStringLiteral("the port \"%1\" is not a number from 1 to 65535").arg(port));
  return TListenAddress{address, *number};
}

TMetricsEndpoint::TMetricsEndpoint(QObject* parent, int idleCloseMs)
    : QObject(parent), server_(std::make_unique<QHttpServer>()), idleCloseMs_(idleCloseMs) {
  // Each handler answers with a shared copy of the last snapshot: no work,
  // no lock, no waiting.
  const auto serve = [](const QByteArray& contentType, const QByteArray* body) {
    return [contentType, body](const QHttpServerRequest&) {
      return QHttpServerResponse(contentType, *body);
    };
  };
  server_->route("/metrics", QHttpServerRequest::Method::Get,
                 serve(kMetricsContentType, &metrics_));
  server_->route("/status", QHttpServerRequest::Method::Get,
                 serve(QByteArrayLiteral("application/json"), &status_));
  // Whatever no route took: another method on one of our paths (including
  // methods HTTP does not know), or a path we do not serve.
  server_->setMissingHandler([](const QHttpServerRequest& request,
                                QHttpServerResponder&& responder) {
    const QString path = request.url().path();
    if (path == QLatin1String("/metrics") || path == QLatin1String("/status")) {
      responder.write(QByteArrayLiteral("Only GET is allowed here.\n"),
                      {{QByteArrayLiteral("Content-Type"),
                        QByteArrayLiteral("text/plain; charset=utf-8")},
                       {QByteArrayLiteral("Allow"), QByteArrayLiteral("GET")}},
                      QHttpServerResponder::StatusCode::MethodNotAllowed);
      return;
    }
    responder.write(QByteArrayLiteral("Not found: /metrics and /status are served here.\n"),
                    QByteArrayLiteral("text/plain; charset=utf-8"),
                    QHttpServerResponder::StatusCode::NotFound);
  });
}

TMetricsEndpoint::~TMetricsEndpoint() = default;

bool TMetricsEndpoint::Listen(const TListenAddress& where, QString& error) {
  auto* tcp = new TIdleClosingServer(idleCloseMs_, server_.get());
  if (!tcp->listen(where.address, where.port)) {
    error = QStringLiteral("cannot listen for metrics on %1 port %2: %3")
                .arg(where.address.toString())
                .arg(where.port)
                .arg(tcp->errorString());
    delete tcp;
    return false;
  }
  server_->bind(tcp);
  port_ = tcp->serverPort();
  return true;
}

}  // namespace tevra::app
