/*
 * Builds the Prometheus text exposition of the agent's metrics. TPrometheusText appends to one
 * string: Family writes a family's HELP and TYPE lines, and Sample writes one series line after
 * Head has written its name and labels, so each family's samples must follow its Family call.
 * AgentMetricsText writes the agent-wide gauges first, then each per-slave family over all slaves
 * through small lambdas, then the status series for each slave and known status, and hands the
 * string over with Take.
 */
#include "PrometheusText.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "DisplayText.h"

namespace tevra::app {

namespace {

constexpr std::string_view kPrefix = "tevra_replication_";

// Every family name is the prefix plus the suffix, as "lag_events" becomes
// "tevra_replication_lag_events".
std::string Name(std::string_view suffix) {
  std::string name(kPrefix);
  name += suffix;
  return name;
}

// The exposition format's escapes: backslash and line feed, and the double
// quote where the text stands between quotes (a label value).
std::string Escape(std::string_view text, bool quoted) {
  // The reserve is a lower bound, since each escape adds one byte: a\b"c becomes a\\b\"c when
  // quoted and a\\b"c when not.
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '"' && quoted)
      out += "\\\"";
    else
      out += c;
  }
  return out;
}

}  // namespace

std::string EscapeLabelValue(std::string_view value) { return Escape(value, true); }

std::string EscapeHelp(std::string_view help) { return Escape(help, false); }

std::string FormatSampleValue(double value) {
  // NaN and the infinities are spelled as the exposition format wants; std::to_chars would write
  // "nan" and "inf".
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  std::array<char, 32> buffer{};
  // Without a precision to_chars writes the shortest text that reads back as the same double, such
  // as "0.1" or "1e+21"; 32 characters hold any such text, and result.ptr marks its end.
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  return std::string(buffer.data(), result.ptr);
}

// For name "x" and type "gauge" this writes "# HELP x ..." and "# TYPE x gauge", each ending in a
// line feed; only the help text is escaped.
void TPrometheusText::Family(std::string_view name, std::string_view type, std::string_view help) {
  text_ += "# HELP ";
  text_ += name;
  text_ += ' ';
  text_ += EscapeHelp(help);
  text_ += "\n# TYPE ";
  text_ += name;
  text_ += ' ';
  text_ += type;
  text_ += '\n';
}

// Labels go in the order given, without spaces, as name{slave="a",database="b"} followed by the
// blank before the value; with no labels just "name ".
void TPrometheusText::Head(std::string_view name, const Labels& labels) {
  text_ += name;
  if (!labels.empty()) {
    text_ += '{';
    bool first = true;
    for (const auto& [label, value] : labels) {
      if (!first) text_ += ',';
      first = false;
      text_ += label;
      text_ += "=\"";
      text_ += EscapeLabelValue(value);
      text_ += '"';
    }
    text_ += '}';
  }
  text_ += ' ';
}

void TPrometheusText::Sample(std::string_view name, const Labels& labels, double value) {
  Head(name, labels);
  text_ += FormatSampleValue(value);
  text_ += '\n';
}

// The integer overloads write every digit through std::to_string, so counts beyond 2^53 are not
// rounded as they would be through the double overload.
void TPrometheusText::Sample(std::string_view name, const Labels& labels, std::int64_t value) {
  Head(name, labels);
  text_ += std::to_string(value);
  text_ += '\n';
}

void TPrometheusText::Sample(std::string_view name, const Labels& labels, std::uint64_t value) {
  Head(name, labels);
  text_ += std::to_string(value);
  text_ += '\n';
}

namespace {

constexpr std::string_view kWaitForEvent = "Wait for event";

}  // namespace

// Built once on first use. Its order is the order of each slave's status series, and it holds the
// bare "Wait for event" that StatusSeries maps the numbered forms to.
const std::vector<std::string>& KnownSlaveStatuses() {
  static const std::vector<std::string> statuses{
      "Wait start", "Connect to master", "Connect to Slave",
      "Wait for init", "Active", "Active-Sync",
      std::string(kWaitForEvent), "Error", "Terminated"};
  return statuses;
}

// Returns a view into the static list or the constant, never into status. "Wait for event 12"
// gives "Wait for event" and "Wait for event x" an empty view. "Wait for event " with nothing
// after the blank fails the size test and matches no known status, so it gives an empty view like
// any unknown text.
std::string_view StatusSeries(std::string_view status) {
  // "Wait for event N": the hole's number would make a series per hole.
  if (status.starts_with(kWaitForEvent) && status.size() > kWaitForEvent.size() + 1 &&
      status[kWaitForEvent.size()] == ' ') {
    const std::string_view number = status.substr(kWaitForEvent.size() + 1);
    if (std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return kWaitForEvent;
    return {};
  }
  for (const std::string& known : KnownSlaveStatuses())
    if (status == known) return known;
  return {};
}

std::string AgentMetricsText(const TAgentMetrics& metrics) {
  TPrometheusText out;

  const std::string info = Name("agent_info");
  out.Family(info, "gauge", "The agent's version; always 1.");
  // The version rides on a label of a series whose value is always 1.
  out.Sample(info, {{"version", metrics.version}}, std::int64_t{1});

  const std::string started = Name("start_time_seconds");
  out.Family(started, "gauge", "When the agent started, in seconds since the Unix epoch.");
  out.Sample(started, {}, metrics.startTime);

  const std::string lock = Name("lock_held");
  out.Family(lock, "gauge", "1 while this agent holds the master's replicate_lock row: its last heartbeat found the row its own.");
  out.Sample(lock, {}, std::int64_t{metrics.lockHeld ? 1 : 0});

  const std::string heartbeat = Name("lock_heartbeat_timestamp_seconds");
  out.Family(heartbeat, "gauge",
             "When this agent last wrote its heartbeat into replicate_lock, in seconds since the "
             "Unix epoch.");
  // With no heartbeat yet the family keeps its HELP and TYPE lines but has no sample.
  if (metrics.lockHeartbeatTime) out.Sample(heartbeat, {}, *metrics.lockHeartbeatTime);

  const std::string workers = Name("workers_running");
  out.Family(workers, "gauge", "Worker threads running, one per slave.");
  out.Sample(workers, {}, std::int64_t{metrics.workersRunning});

  // Label values are converted once; every per-slave family reuses them.
  struct Slave {
    const TSlaveMetrics* metrics;
    std::string slave;
    std::string database;
  };
  std::vector<Slave> slaves;
  slaves.reserve(metrics.slaves.size());
  // Each slave and database name is converted from the code page to UTF-8 here, once.
  for (const TSlaveMetrics& s : metrics.slaves)
    slaves.push_back({&s, CodePageToUtf8(s.slave), CodePageToUtf8(s.database)});

  // One family over every slave; value returns false to leave a slave out.
  const auto perSlave = [&](std::string_view suffix, std::string_view type, std::string_view help,
                            const auto& value) {
    const std::string name = Name(suffix);
    out.Family(name, type, help);
    for (const Slave& s : slaves) value(name, TPrometheusText::Labels{{"slave", s.slave},
                                                                      {"database", s.database}},
                                        *s.metrics);
  };
  // get is a plain function pointer, so only captureless lambdas fit, as in the calls below.
  const auto integer = [&](std::string_view suffix, std::string_view help,
                           std::int64_t (*get)(const TSlaveMetrics&)) {
    perSlave(suffix, "gauge", help,
             [&](const std::string& name, const TPrometheusText::Labels& labels,
                 const TSlaveMetrics& s) { out.Sample(name, labels, get(s)); });
  };
  const auto counter = [&](std::string_view suffix, std::string_view help,
                           std::uint64_t TSlaveMetrics::*field) {
    perSlave(suffix, "counter", help,
             [&](const std::string& name, const TPrometheusText::Labels& labels,
                 const TSlaveMetrics& s) { out.Sample(name, labels, s.*field); });
  };
  // A timestamp member that holds no value leaves that slave without a sample.
  const auto timestamp = [&](std::string_view suffix, std::string_view help,
                             std::optional<double> TSlaveMetrics::*field) {
    perSlave(suffix, "gauge", help,
             [&](const std::string& name, const TPrometheusText::Labels& labels,
                 const TSlaveMetrics& s) {
               if (s.*field) out.Sample(name, labels, *(s.*field));
             });
  };

  integer("newest_event_id", "The master's newest event_id as this slave's worker last read it.",
          [](const TSlaveMetrics& s) { return s.newestEventId; });
  integer("cursor_event_id", "The last event_id this slave has processed.",
          [](const TSlaveMetrics& s) { return s.cursorEventId; });
  // A lag the worker does not know (not started, not connected) has no
  // sample: absent, not 0.
  perSlave("lag_events", "gauge", "Events on the master that this slave has not yet processed.",
           [&](const std::string& name, const TPrometheusText::Labels& labels,
               const TSlaveMetrics& s) {
             if (const auto lag = s.lagEvents()) out.Sample(name, labels, *lag);
           });
  perSlave("lag_seconds", "gauge",
           "Age of the oldest event this slave has not yet processed, by the master's clock; 0 "
           "when caught up.",
           [&](const std::string& name, const TPrometheusText::Labels& labels,
               const TSlaveMetrics& s) {
             if (s.lagSeconds) out.Sample(name, labels, *s.lagSeconds);
           });
  counter("events_applied_total",
          "Events this slave applied since its worker started, that is since the last Start "
          "(rejected and silently passed statements not included).",
          &TSlaveMetrics::eventsApplied);
  counter("statements_rejected_total",
          "Statements the slave rejected that were logged and skipped, since the last Start.",
          &TSlaveMetrics::statementsRejected);
  counter("statements_passed_silently_total",
          "Statements skipped without a log line (duplicate key, missing table), since the last "
          "Start.",
          &TSlaveMetrics::statementsPassedSilently);
  counter("batches_total",
          "Batches of events read from the master for this slave, since the last Start.",
          &TSlaveMetrics::batches);
  counter("pass_errors_total",
          "Replication passes of this slave that ended on an error, since the last Start.",
          &TSlaveMetrics::passErrors);
  timestamp("last_error_timestamp_seconds",
            "When the last error of this slave's worker happened, in seconds since the Unix "
            "epoch.",
            &TSlaveMetrics::lastErrorTime);
  timestamp("last_progress_timestamp_seconds",
            "When this slave's cursor last moved or the slave was last found caught up, in "
            "seconds since the Unix epoch.",
            &TSlaveMetrics::lastProgressTime);
  integer("stalled",
          "1 while the slave is behind, or its worker cannot start or reach it, and has made no "
          "progress for the stall time.",
          [](const TSlaveMetrics& s) { return std::int64_t{s.stalled ? 1 : 0}; });
  integer("slave_up",
          "1 while this slave's worker runs connected to the slave and the master; 0 while it "
          "has not started, cannot connect, or has ended.",
          [](const TSlaveMetrics& s) { return std::int64_t{s.up ? 1 : 0}; });

  const std::string status = Name("status");
  out.Family(status, "gauge",
             "1 for the slave's current status text (\"Wait for event\" for every \"Wait for "
             "event N\"), 0 for the others.");
  // Each slave gets one sample per known status, nine in all. A slave in "Wait for event 7" has 1
  // on status="Wait for event" and 0 on the other eight, and one whose status StatusSeries does
  // not know has 0 on all nine, because no known status is empty.
  for (const Slave& s : slaves) {
    const std::string_view current = StatusSeries(s.metrics->status);
    for (const std::string& known : KnownSlaveStatuses())
      out.Sample(status, {{"slave", s.slave}, {"database", s.database}, {"status", known}},
                 std::int64_t{current == known ? 1 : 0});
  }

  return out.Take();
}

}  // namespace tevra::app
