#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QThread>

#include <memory>
#include <optional>

#include "HttpConnection.h"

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

// The line to print when the endpoint is to listen on every interface
// (0.0.0.0 or [::]): anyone on the network may then read /metrics and
// /status. Nothing for any other address.
std::optional<QString> ListenWarning(const TListenAddress& where);

class TEndpointServer;

// The HTTP endpoint for monitoring: GET /metrics answers the Prometheus text
// format, GET /status the status JSON. Other methods on those paths get 405
// (with "Allow: GET"), other paths 404. What one client may ask is bounded
// (TEndpointLimits, HttpConnection.h): the request line, the header lines,
// the body, the time a request takes, the connections open at once, and the
// bytes held for a client that does not read its answers.
//
// It serves from a thread of its own and answers from the last snapshots
// handed to it, asking nobody anything: a scrape never waits for a worker,
// and neither a scrape nor a flood of requests keeps the user-interface
// thread from serving the workers' hand-offs.
//
// Thread-safety: construct, Listen and destroy on one thread (the
// user-interface thread); the setters and load() from any thread.
class TMetricsEndpoint {
 public:
  static constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

  explicit TMetricsEndpoint(TEndpointLimits limits = {});
  // Stops serving: open connections are closed, the thread ends.
  ~TMetricsEndpoint();
  TMetricsEndpoint(const TMetricsEndpoint&) = delete;
  TMetricsEndpoint& operator=(const TMetricsEndpoint&) = delete;

  // Starts listening and serving. Port 0 picks a free port (see port()). On
  // failure returns false, sets error and serves nothing. Once only.
  bool Listen(const TListenAddress& where, QString& error);
  // The port listened on; 0 before a successful Listen.
  quint16 port() const { return port_; }

  // The texts the next requests get: /metrics in the Prometheus text format
  // (UTF-8), /status as JSON. A request being answered keeps the text it
  // began with.
  void SetMetricsText(QByteArray text);
  void SetStatusJson(QByteArray json);

  TEndpointLoad load() const { return load_.Read(); }

 private:
  struct TSnapshots;

  const TEndpointLimits limits_;
  TLoadCounters load_;
  std::shared_ptr<TSnapshots> snapshots_;
  QThread thread_;
  TEndpointServer* server_ = nullptr;  // lives on thread_
  quint16 port_ = 0;
};

}  // namespace tevra::app
