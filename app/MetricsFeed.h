#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <optional>
#include <string>

#include "AgentCore.h"
#include "AgentMetrics.h"
#include "MetricsEndpoint.h"

namespace tevra::app {

// The agent's metrics as they stand: the roster's rows with what their workers
// published, the lock as the master watch last found it and the workers still
// running. startTime: when the agent started, in seconds since the Unix epoch.
TAgentMetrics CollectAgentMetrics(const TAgentCore& core, double startTime);

// Serves --metrics-listen: owns the endpoint and hands it the metrics text and
// the status JSON (without statement texts) whenever the roster or the run
// state changes, at most once per interval. Rendering happens here, on the
// user-interface thread, from what the workers already published; no worker
// ever waits for it, and the endpoint serves the result from its own thread.
//
// Thread-safety: user-interface thread, like the core.
class TMetricsFeed : public QObject {
  Q_OBJECT

 public:
  explicit TMetricsFeed(TAgentCore& core, int intervalMs = 1000, QObject* parent = nullptr);

  // Parses ADDRESS:PORT and starts listening; on failure returns false with
  // a line for the user in error. An address open to the network (0.0.0.0,
  // [::]) gets a warning line on standard error.
  bool Listen(const std::string& address, QString& error);
  // Renders both texts and hands them to the endpoint now.
  void Refresh();
  const TMetricsEndpoint& endpoint() const { return endpoint_; }

 private:
  void Changed();

  TAgentCore& core_;
  TMetricsEndpoint endpoint_;
  QTimer timer_;
  double startTime_;
};

}  // namespace tevra::app
