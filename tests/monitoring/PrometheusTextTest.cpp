/*
 * Tests the Prometheus text output: the escaping helpers, sample value formatting, the
 * TPrometheusText builder, and the full AgentMetricsText for a sample agent. Most tests parse the
 * output with Samples into a map keyed by series name plus label set, then look up the series they
 * expect; a missing key proves a sample was left out. Some tests also run the text through
 * PromtoolCheckMetrics and require exit code 0. SampleAgent is the shared fixture, which each test
 * copies and then alters.
 */
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <sstream>

#include "PrometheusText.h"
#include "PromtoolCheck.h"

using namespace tevra::app;

namespace {

// A slave behind by 42 events, with an error and a statement text that must
// not leak, and a caught-up slave whose database name is Thai (Windows-874).
TAgentMetrics SampleAgent() {
  TAgentMetrics agent;
  agent.version = "5.0.0";
  // The half second must survive into the start_time sample as "1741158429.5", so the seconds are
  // not truncated.
  agent.startTime = 1741158429.5;
  agent.lockHeld = true;
  agent.lockHeartbeatTime = 1741158489;
  agent.workersRunning = 2;

  TSlaveMetrics behind;
  behind.slave = "10.0.0.3";
  behind.database = "tvr";
  behind.status = "Active";
  // Newest 5042 minus cursor 5000 gives the lag_events sample of 42 expected below.
  behind.newestEventId = 5042;
  behind.cursorEventId = 5000;
  behind.lagSeconds = 12.25;
  behind.eventsApplied = 5000;
  behind.statementsRejected = 1;
  behind.statementsPassedSilently = 2;
  behind.batches = 51;
  behind.passErrors = 3;
  // Neither the statement fragment nor the error code may appear anywhere in the output; only the
  // error's time is exported.
  behind.lastErrorText = "You have an error near 'insert into secret_table' #42000";
  behind.lastErrorTime = 1741158500;
  behind.lastProgressTime = 1741158510;
  behind.stalled = true;
  agent.slaves.push_back(behind);

  TSlaveMetrics caughtUp;
  caughtUp.slave = "10.0.0.4";
  // Database bytes in the legacy code page; the label must carry them converted to UTF-8.
  caughtUp.database = "\xc3\xcb\xd1\xca";
  caughtUp.status = "Active-Sync";
  caughtUp.newestEventId = 5042;
  // Cursor equal to newest gives lag_events 0; the error and progress times stay unset, so their
  // samples must be absent.
  caughtUp.cursorEventId = 5042;
  agent.slaves.push_back(caughtUp);
  return agent;
}

// Sample lines by their name and labels, as written.
std::map<std::string, std::string> Samples(const std::string& text) {
  // The key is everything before the last space and the value is everything after it, so label
  // values that contain spaces stay inside the key. Blank lines and # lines are skipped, and a
  // repeated series keeps only its last value.
  std::map<std::string, std::string> samples;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    const auto space = line.rfind(' ');
    samples[line.substr(0, space)] = line.substr(space + 1);
  }
  return samples;
}

}  // namespace

TEST(PrometheusText, LabelValuesAndHelpTextsAreEscaped) {
  // Label escaping turns backslash, double quote and newline into \\, \" and \n; help escaping
  // does the same for backslash and newline but leaves a quote as it is. For the raw three
  // characters backslash, quote, newline, the label form is six characters and the help form is
  // five.
  const struct {
    std::string raw, label, help;
  } cases[] = {
      {"plain", "plain", "plain"},
      {"a\\b", "a\\\\b", "a\\\\b"},
      {"say \"hi\"", "say \\\"hi\\\"", "say \"hi\""},
      {"two\nlines", "two\\nlines", "two\\nlines"},
      {"\\\"\n", "\\\\\\\"\\n", "\\\\\"\\n"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeLabelValue(c.raw), c.label) << c.raw;
    EXPECT_EQ(EscapeHelp(c.raw), c.help) << c.raw;
  }
}

TEST(PrometheusText, SampleValuesReadBackExactly) {
  EXPECT_EQ(FormatSampleValue(0), "0");
  EXPECT_EQ(FormatSampleValue(12.25), "12.25");
  EXPECT_EQ(FormatSampleValue(1741158429.5), "1741158429.5");
  // 0.1 has no short exact binary form, so the check is that parsing the text back gives the same
  // double, not any fixed digits.
  EXPECT_EQ(std::stod(FormatSampleValue(0.1)), 0.1);
  // NaN and the infinities use the spellings of the text exposition format.
  EXPECT_EQ(FormatSampleValue(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(FormatSampleValue(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(FormatSampleValue(-std::numeric_limits<double>::infinity()), "-Inf");

  TPrometheusText out;
  // Family writes the HELP and TYPE lines, and the samples that follow belong to it.
  out.Family("x_total", "counter", "A counter.");
  // The expected text has all 20 digits, so the value does not pass through a double, which would
  // round it. Label b's quote comes out escaped.
  out.Sample("x_total", {{"a", "1"}, {"b", "q\""}}, std::uint64_t{18446744073709551615u});
  // An empty label set writes the name, a space and the value, with no braces.
  out.Sample("x_total", {}, std::int64_t{-7});
  EXPECT_EQ(out.text(),
            "# HELP x_total A counter.\n"
            "# TYPE x_total counter\n"
            "x_total{a=\"1\",b=\"q\\\"\"} 18446744073709551615\n"
            "x_total -7\n");
}

TEST(PrometheusText, AgentMetricsShowLagCountersAndAgentState) {
  const std::string text = AgentMetricsText(SampleAgent());
  const auto samples = Samples(text);
  // Labels appear in the order slave, then database.
  const std::string behind = "{slave=\"10.0.0.3\",database=\"tvr\"}";
  const std::string thai =
      "{slave=\"10.0.0.4\",database=\"\xe0\xb8\xa3\xe0\xb8\xab\xe0\xb8\xb1\xe0\xb8\xaa\"}";

  // For the caught-up slave, lag_events is 5042 - 5042 = 0. Its lag_seconds is "0" although
  // SampleAgent never sets it, whereas later tests call lagSeconds.reset() to get no sample at
  // all.
  const std::map<std::string, std::string> expected{
      {"tevra_replication_agent_info{version=\"5.0.0\"}", "1"},
      {"tevra_replication_start_time_seconds", "1741158429.5"},
      {"tevra_replication_lock_held", "1"},
      {"tevra_replication_lock_heartbeat_timestamp_seconds", "1741158489"},
      {"tevra_replication_workers_running", "2"},
      {"tevra_replication_newest_event_id" + behind, "5042"},
      {"tevra_replication_cursor_event_id" + behind, "5000"},
      {"tevra_replication_lag_events" + behind, "42"},
      {"tevra_replication_lag_seconds" + behind, "12.25"},
      {"tevra_replication_events_applied_total" + behind, "5000"},
      {"tevra_replication_statements_rejected_total" + behind, "1"},
      {"tevra_replication_statements_passed_silently_total" + behind, "2"},
      {"tevra_replication_batches_total" + behind, "51"},
      {"tevra_replication_pass_errors_total" + behind, "3"},
      {"tevra_replication_last_error_timestamp_seconds" + behind, "1741158500"},
      {"tevra_replication_last_progress_timestamp_seconds" + behind, "1741158510"},
      {"tevra_replication_stalled" + behind, "1"},
      {"tevra_replication_lag_events" + thai, "0"},
      {"tevra_replication_lag_seconds" + thai, "0"},
      {"tevra_replication_stalled" + thai, "0"},
  };
  for (const auto& [series, value] : expected) {
    const auto found = samples.find(series);
    // Stops at the first missing series and prints the whole text to show what was written.
    ASSERT_NE(found, samples.end()) << series << "\n" << text;
    EXPECT_EQ(found->second, value) << series;
  }

  // Times never set are left out rather than shown as 1970.
  EXPECT_FALSE(samples.count("tevra_replication_last_error_timestamp_seconds" + thai));
  EXPECT_FALSE(samples.count("tevra_replication_last_progress_timestamp_seconds" + thai));

  EXPECT_EQ(text.find("secret_table"), std::string::npos) << "an error text leaked";
  EXPECT_EQ(text.find("#42000"), std::string::npos);
}

// A worker that has not started (or lost its servers) does not know its lag:
// the lag families have no sample for it rather than a 0 that reads as caught
// up, and slave_up says why.
TEST(PrometheusText, UnknownLagHasNoSampleAndSlaveUpSaysWhetherTheWorkerIsConnected) {
  // The two sample slaves are marked up; the third is added with lagKnown false.
  TAgentMetrics agent = SampleAgent();
  agent.slaves[0].up = true;
  agent.slaves[1].up = true;
  TSlaveMetrics down;
  down.slave = "10.0.0.9";
  down.database = "tvr";
  down.status = "Connect to Slave";
  down.lagKnown = false;
  down.lagSeconds.reset();
  down.lastErrorTime = 1741158520;
  down.stalled = true;
  agent.slaves.push_back(down);
  // Known events but not yet the time of the first waiting one.
  agent.slaves[0].lagSeconds.reset();

  const std::string text = AgentMetricsText(agent);
  const auto samples = Samples(text);
  const std::string downLabels = "{slave=\"10.0.0.9\",database=\"tvr\"}";
  const std::string behind = "{slave=\"10.0.0.3\",database=\"tvr\"}";
  // lagKnown false drops both lag families for this worker, rather than writing a 0 that would
  // read as caught up.
  EXPECT_FALSE(samples.count("tevra_replication_lag_events" + downLabels)) << text;
  EXPECT_FALSE(samples.count("tevra_replication_lag_seconds" + downLabels)) << text;
  EXPECT_EQ(samples.at("tevra_replication_slave_up" + downLabels), "0");
  EXPECT_EQ(samples.at("tevra_replication_stalled" + downLabels), "1");
  EXPECT_EQ(samples.at("tevra_replication_last_error_timestamp_seconds" + downLabels),
            "1741158520");
  // The status label value contains spaces, which Samples keeps inside the key because it splits
  // at the last space.
  EXPECT_EQ(samples.at("tevra_replication_status{slave=\"10.0.0.9\",database=\"tvr\","
                       "status=\"Connect to Slave\"}"),
            "1");
  // For the first slave, lag_events stays at 42 while lag_seconds disappears, so the two families
  // are left out independently.
  EXPECT_EQ(samples.at("tevra_replication_lag_events" + behind), "42");
  EXPECT_FALSE(samples.count("tevra_replication_lag_seconds" + behind));
  EXPECT_EQ(samples.at("tevra_replication_slave_up" + behind), "1");
  // Families with missing samples must still pass promtool.
  const PromtoolResult result = PromtoolCheckMetrics(text);
  EXPECT_EQ(result.exitCode, 0) << result.output;
}

// KnownSlaveStatuses fixes the status label values: each slave gets one series per known text, and
// at most one of them has the value 1.
TEST(PrometheusText, StatusHasOneSeriesPerKnownTextAndOnlyTheCurrentOneIsSet) {
  TAgentMetrics agent = SampleAgent();
  // A text outside the list, containing a quote and a newline, must set none of this slave's
  // series and add no series of its own.
  agent.slaves[1].status = "Some text no worker publishes \"\n";
  const auto samples = Samples(AgentMetricsText(agent));

  int set = 0;
  for (const std::string& status : KnownSlaveStatuses()) {
    const std::string head = "tevra_replication_status{slave=\"10.0.0.3\",database=\"tvr\",status=\"";
    const auto found = samples.find(head + status + "\"}");
    ASSERT_NE(found, samples.end()) << status;
    if (found->second == "1") {
      ++set;
      EXPECT_EQ(status, "Active");
    }
  }
  EXPECT_EQ(set, 1);

  int other = 0;
  for (const auto& [series, value] : samples)
    if (series.starts_with("tevra_replication_status{slave=\"10.0.0.4\"")) {
      ++other;
      EXPECT_EQ(value, "0") << series;
    }
  // The count equals the list size, so an unknown status adds no extra series.
  EXPECT_EQ(other, static_cast<int>(KnownSlaveStatuses().size()));
}

// A worker waiting on a hole publishes "Wait for event N": one series stands
// for every N, so that the label set stays fixed while N moves.
TEST(PrometheusText, AWorkerWaitingOnAHoleSetsTheWaitForEventSeries) {
  // StatusSeries maps a worker status to the label value it sets, or "" for none. The digits must
  // run to the end of the string: a trailing space, a non-digit, a missing number or "eventual"
  // match nothing. 2147483660 is above the 32-bit int maximum of 2147483647, so a larger number
  // still matches.
  const struct {
    const char* status;
    const char* series;  // "": none is set
  } cases[] = {
      {"Wait for event 17", "Wait for event"},
      {"Wait for event 2147483660", "Wait for event"},
      {"Wait for event 1", "Wait for event"},
      {"Active", "Active"},
      {"Wait for init", "Wait for init"},
      {"Wait for event x", ""},
      {"Wait for event ", ""},
      {"Wait for event 17 ", ""},
      {"Wait for eventual", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StatusSeries(c.status), c.series) << c.status;

    TAgentMetrics agent = SampleAgent();
    agent.slaves[0].status = c.status;
    const auto samples = Samples(AgentMetricsText(agent));
    const std::string head = "tevra_replication_status{slave=\"10.0.0.3\",database=\"tvr\",status=\"";
    std::string set;
    int series = 0;
    for (const auto& [name, value] : samples)
      if (name.starts_with(head)) {
        ++series;
        // Cuts off the head and the closing quote and brace (2 characters). Appending means two
        // set series would show up as one joined string.
        if (value == "1") set += name.substr(head.size(), name.size() - head.size() - 2);
      }
    EXPECT_EQ(set, c.series) << c.status;
    // The number of status series stays fixed whatever the status text.
    EXPECT_EQ(series, static_cast<int>(KnownSlaveStatuses().size())) << c.status;
  }
}

// The most recent HELP name is taken as the current family. Each TYPE must name that family, and
// each sample line must start with that name followed by "{" or a space.
TEST(PrometheusText, EveryFamilyHasHelpAndTypeOnceAndCountersEndInTotal) {
  const std::string text = AgentMetricsText(SampleAgent());
  std::map<std::string, int> help, type;
  std::istringstream lines(text);
  std::string family;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string hash, kind, name, value;
    if (line.starts_with("# HELP ")) {
      words >> hash >> kind >> name;
      ++help[name];
      family = name;
    } else if (line.starts_with("# TYPE ")) {
      words >> hash >> kind >> name >> value;
      ++type[name];
      EXPECT_EQ(name, family) << "TYPE follows its HELP";
      // Compares two booleans: a family is a counter exactly when its name ends in _total.
      EXPECT_EQ(value == "counter", name.ends_with("_total")) << name;
      EXPECT_TRUE(name.starts_with("tevra_replication_")) << name;
    } else {
      EXPECT_TRUE(line.starts_with(family + "{") || line.starts_with(family + " "))
          << "a sample outside its family: " << line;
    }
  }
  // 19 distinct families, each with exactly one HELP line and one TYPE line.
  EXPECT_EQ(help.size(), 19u);
  for (const auto& [name, count] : help) EXPECT_EQ(count, 1) << name;
  EXPECT_EQ(help.size(), type.size());
}

// The counters begin at 0 with every Start (in the window, every press of
// Start), so their help texts must not claim the agent's whole life.
TEST(PrometheusText, CounterHelpTextsSayTheyCountSinceTheLastStart) {
  const std::string text = AgentMetricsText(SampleAgent());
  std::istringstream lines(text);
  int counters = 0;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("# HELP ")) continue;
    // The name runs from just after "# HELP " (7 characters) up to the next space.
    const std::string name = line.substr(7, line.find(' ', 7) - 7);
    if (!name.ends_with("_total")) continue;
    ++counters;
    EXPECT_NE(line.find("since the last Start"), std::string::npos) << line;
    EXPECT_EQ(line.find("since the agent started"), std::string::npos) << line;
  }
  // The five counters are events applied, statements rejected, statements passed silently, batches
  // and pass errors.
  EXPECT_EQ(counters, 5);
}

TEST(PrometheusText, PromtoolAcceptsTheAgentMetrics) {
  // An agent with no slaves and only a version checks the output when no per-slave samples exist.
  TAgentMetrics empty;
  empty.version = "5.0.0";
  for (const TAgentMetrics& agent : {SampleAgent(), empty}) {
    const PromtoolResult result = PromtoolCheckMetrics(AgentMetricsText(agent));
    EXPECT_EQ(result.exitCode, 0) << result.output;
  }
}
