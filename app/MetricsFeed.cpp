/*
 * Keeps the metrics endpoint's /metrics text and /status JSON in step with the agent. Roster,
 * state and lock changes start a single-shot timer, and its timeout rebuilds both from the core. A
 * burst of changes within one interval therefore costs a single rebuild. CollectAgentMetrics takes
 * each slave's figures from its worker when the worker has reported any, and otherwise from the
 * roster's IDs.
 */
#include "MetricsFeed.h"

#include <algorithm>
#include <cstdio>

#include "PrometheusText.h"
#include "StatusFile.h"
#include "SteadyClock.h"
#include "Version.h"

namespace tevra::app {

TAgentMetrics CollectAgentMetrics(const TAgentCore& core, double startTime) {
  TAgentMetrics metrics;
  metrics.version = TEVRA_VERSION;
  metrics.startTime = startTime;
  metrics.lockHeld = core.lockHeld();
  metrics.lockHeartbeatTime = core.lockHeartbeatTime();
  metrics.workersRunning = core.registry().RunningCount();
  const std::vector<TRosterRow>& rows = core.roster().rows();
  metrics.slaves.reserve(rows.size());
  for (const TRosterRow& row : rows) {
    status::TWorkerMetrics figures;
    // A row without worker metrics falls back to the roster's replication IDs, 0 when unknown, and
    // marks the lag as unknown rather than zero.
    if (const auto& m = row.metrics) {
      figures = *m;
    } else {
      figures.newestEventId = row.MaxReplicationID.value_or(0);
      figures.cursorEventId = row.LastReplicationID.value_or(0);
      // No worker has said how far behind this slave is.
      figures.lagKnown = false;
      figures.lagSeconds.reset();
    }
    metrics.slaves.push_back(
        {std::move(figures), row.slave, row.database, row.SlaveStatus.value_or(std::string())});
  }
  return metrics;
}

TMetricsFeed::TMetricsFeed(TAgentCore& core, int intervalMs, QObject* parent)
    : QObject(parent), core_(core), startTime_(db::WallSeconds()) {
  timer_.setSingleShot(true);
  timer_.setInterval(intervalMs);
  connect(&timer_, &QTimer::timeout, this, &TMetricsFeed::Refresh);
  connect(&core.roster(), &TSlaveRoster::rowsChanged, this, &TMetricsFeed::Changed);
  connect(&core, &TAgentCore::stateChanged, this, &TMetricsFeed::Changed);
  connect(&core, &TAgentCore::lockChanged, this, &TMetricsFeed::Changed);
  // The first snapshot is built at once, so the buffers hold content before any change arrives.
  Refresh();
}

bool TMetricsFeed::Listen(const std::string& address, QString& error) {
  const std::optional<TListenAddress> where =
      ParseListenAddress(QString::fromStdString(address), error);
  // The address is parsed again here after ParseCommandLine's check. An error from parsing or from
  // listening is left in error.
  if (!where || !endpoint_.Listen(*where, error)) return false;
  if (const std::optional<QString> warning = ListenWarning(*where))
    std::fprintf(stderr, "tevra-replication: %s\n", warning->toUtf8().constData());
  return true;
}

void TMetricsFeed::Changed() {
  // Only an idle timer is started, so changes arriving while it runs do not push the refresh back;
  // an update lags by at most one interval.
  if (!timer_.isActive()) timer_.start();
}

void TMetricsFeed::Refresh() {
  // Stopping the timer lets a direct call, such as the one in the constructor, cancel a pending
  // refresh.
  timer_.stop();
  const TAgentMetrics metrics = CollectAgentMetrics(core_, startTime_);
  endpoint_.SetMetricsText(QByteArray::fromStdString(AgentMetricsText(metrics)));
  // Any local user can reach the endpoint: the statements stay in the status
  // file, which only the service's user and group can read.
  endpoint_.SetStatusJson(RosterJson(core_.roster(), TStatementTexts::Withheld));
}

}  // namespace tevra::app
