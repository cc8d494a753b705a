#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

class QHttpServer;

namespace tevra::app {

// Where --metrics-listen asks the endpoint to listen.
struct TListenAddress {
  QHostAddress address;
  quint16 port = 0;
};

// Parses "ADDRESS:PORT": a numeric IPv4 address, or an IPv6 address in
// brackets ("[::1]:9741"), and a decimal port from 1 to 65535. Host names
// are refused, so the address never depends on name resolution at start-up.
// On failure returns nothing and sets error to a line fit for the user.
std::optional<TListenAddress> ParseListenAddress(const QString& text, QString& error);

// The HTTP endpoint for monitoring: GET /metrics answers the Prometheus text
// format, GET /status the status file's JSON. Other methods on those paths
// get 405 (with "Allow: GET"), other paths 404. A connection quiet for
// longer than the idle time is closed, so a request the server cannot parse
// (it gets no answer) or an abandoned connection does not linger.
//
// It answers from the last snapshot handed to it and asks nobody anything
// while it answers, so a scrape never waits for a worker, and a worker never
// waits for a scrape longer than it takes to hand over a shared byte array.
//
// Thread-safety: lives on the user-interface thread; snapshots are handed to
// it there and requests are served there.
class TMetricsEndpoint : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

  static constexpr int kIdleCloseMs = 30000;

  explicit TMetricsEndpoint(QObject* parent = nullptr, int idleCloseMs = kIdleCloseMs);
  ~TMetricsEndpoint() override;
  TMetricsEndpoint(const TMetricsEndpoint&) = delete;
  TMetricsEndpoint& operator=(const TMetricsEndpoint&) = delete;

  // Starts listening. Port 0 picks a free port (see port()). On failure
  // returns false, sets error and serves nothing.
  bool Listen(const TListenAddress& where, QString& error);
  // The port listened on; 0 before a successful Listen.
  quint16 port() const { return port_; }

  // The texts the next requests get: /metrics in the Prometheus text format
  // (UTF-8), /status as JSON.
  void SetMetricsText(QByteArray text) { metrics_ = std::move(text); }
  void SetStatusJson(QByteArray json) { status_ = std::move(json); }

 private:
  // The snapshots outlive the server, whose handlers point at them.
  QByteArray metrics_;
  QByteArray status_ = "[]";
  std::unique_ptr<QHttpServer> server_;
  int idleCloseMs_;
  quint16 port_ = 0;
};

}  // namespace tevra::app
