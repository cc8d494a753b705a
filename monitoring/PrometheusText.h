#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "AgentMetrics.h"

namespace tevra::app {

// Writes the Prometheus text exposition format (version 0.0.4): per metric
// family one "# HELP" and one "# TYPE" line, then its samples. The caller
// keeps the samples of one family together, as the format requires.
//
// Thread-safety: a plain value; one thread at a time.
class TPrometheusText {
 public:
  using Labels = std::vector<std::pair<std::string_view, std::string_view>>;

  // type: "gauge" or "counter" (a counter's name ends in "_total").
  void Family(std::string_view name, std::string_view type, std::string_view help);
  // Label values must be UTF-8; they are escaped here.
  void Sample(std::string_view name, const Labels& labels, double value);
  void Sample(std::string_view name, const Labels& labels, std::int64_t value);
  void Sample(std::string_view name, const Labels& labels, std::uint64_t value);

  const std::string& text() const { return text_; }
  std::string Take() { return std::move(text_); }

 private:
  void Head(std::string_view name, const Labels& labels);
  std::string text_;
};

// A label value with backslash, double quote and line feed escaped.
std::string EscapeLabelValue(std::string_view value);
// A HELP text with backslash and line feed escaped.
std::string EscapeHelp(std::string_view help);
// A sample value: shortest text that reads back as the same double; "NaN",
// "+Inf", "-Inf" for the special values.
std::string FormatSampleValue(double value);

// The status texts that a slave's status metric has one series for. A text
// outside this list sets none of them to 1, so the label set stays fixed.
// "Wait for event" stands for every "Wait for event N" (a worker waiting on a
// hole at event N): one series however N varies.
const std::vector<std::string>& KnownSlaveStatuses();
// The entry of KnownSlaveStatuses that a status text sets to 1; empty when
// the text is none of them.
std::string_view StatusSeries(std::string_view status);

// The agent's metrics, every name prefixed with "tevra_replication_". Per
// slave the labels are "slave" and "database" only; no password, statement
// or error text ever appears.
std::string AgentMetricsText(const TAgentMetrics& metrics);

}  // namespace tevra::app
