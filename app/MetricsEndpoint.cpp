/*
 * Validates --metrics-listen addresses and serves two byte buffers over HTTP. ParseListenAddress
 * accepts IPv4 as HOST:PORT and IPv6 only in brackets; on failure it fills error with the usage
 * line and the reason. TMetricsEndpoint routes /metrics and /status to handlers that read metrics_
 * and status_ through pointers, so a GET receives whatever those members hold at that moment.
 * Listen binds the server to one address and records the port it bound.
 */
#include "MetricsEndpoint.h"

#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QTcpServer>

namespace tevra::app {

namespace {

const QString kUsage = QStringLiteral(
    "--metrics-listen wants ADDRESS:PORT, for instance 127.0.0.1:9741 or [::1]:9741");

// A decimal port without sign or blanks, 1 to 65535.
std::optional<quint16> ParsePort(const QString& text) {
  // Rejecting more than five characters keeps value within 99999 before the range check narrows it
  // to 1..65535. Leading zeros pass: "00080" gives 80.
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

QHttpServerResponse MethodNotAllowed() {
  QHttpServerResponse response(QByteArrayLiteral("text/plain; charset=utf-8"),
                               QByteArrayLiteral("Only GET is allowed here.\n"),
                               QHttpServerResponse::StatusCode::MethodNotAllowed);
  response.setHeader(QByteArrayLiteral("Allow"), QByteArrayLiteral("GET"));
  return response;
}

}  // namespace

std::optional<TListenAddress> ParseListenAddress(const QString& text, QString& error) {
  QString host;
  QString port;
  if (text.startsWith(u'[')) {
    const qsizetype close = text.indexOf(u']');
    if (close < 0) return Fail(error, QStringLiteral("\"%1\" lacks the closing ]").arg(text));
    // The character after ] must be ':', so "[::1]" alone or "[::1]9741" fails here.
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

  // The last colon splits host from port. A colon left in the host means an unbracketed IPv6
  // address: "::1:9741" gives host "::1", which is refused.
  const qsizetype colon = text.lastIndexOf(u':');
  if (colon < 0) return Fail(error, QStringLiteral("\"%1\" has no :PORT").arg(text));
  host = text.left(colon);
  port = text.mid(colon + 1);
  if (host.contains(u':'))
    return Fail(error, QStringLiteral("an IPv6 address goes in brackets, as in [%1]:PORT").arg(host));
  QHostAddress address;
  // An empty host, as in ":9741", is refused, so every address must be named explicitly.
  if (host.isEmpty() || !address.setAddress(host) ||
      address.protocol() != QAbstractSocket::IPv4Protocol)
    return Fail(error, QStringLiteral("\"%1\" is not an IPv4 address").arg(host));
  const auto number = ParsePort(port);
  if (!number)
    return Fail(error, QStringLiteral("the port \"%1\" is not a number from 1 to 65535").arg(port));
  return TListenAddress{address, *number};
}

TMetricsEndpoint::TMetricsEndpoint(QObject* parent)
    : QObject(parent), server_(std::make_unique<QHttpServer>()) {
  // Each handler answers with a shared copy of the last snapshot: no work,
  // no lock, no waiting.
  const auto serve = [](const QByteArray& contentType, const QByteArray* body) {
    // The handler captures a pointer to the member, not its contents, so each request is answered
    // from the buffer as it is at that moment.
    return [contentType, body](const QHttpServerRequest& request) {
      // Any method other than GET gets status 405 with an Allow: GET header.
      if (request.method() != QHttpServerRequest::Method::Get) return MethodNotAllowed();
      return QHttpServerResponse(contentType, *body);
    };
  };
  server_->route("/metrics", serve(kMetricsContentType, &metrics_));
  server_->route("/status", serve(QByteArrayLiteral("application/json"), &status_));
}

TMetricsEndpoint::~TMetricsEndpoint() = default;

bool TMetricsEndpoint::Listen(const TListenAddress& where, QString& error) {
  // The QTcpServer is parented to the HTTP server, which owns it from then on. After a failure it
  // is deleted here, so a failed attempt leaves nothing behind.
  auto* tcp = new QTcpServer(server_.get());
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
