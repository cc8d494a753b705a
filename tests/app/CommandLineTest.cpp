#include <gtest/gtest.h>

#include "AgentLock.h"
#include "CommandLine.h"

using namespace tevra::app;

namespace {

std::optional<TCommandLine> parse(QStringList arguments, int* exitCode = nullptr) {
  arguments.prepend("tevra-replication");
  std::string message;
  int code = -1;
  auto result = ParseCommandLine(arguments, message, code);
  if (exitCode) *exitCode = code;
  return result;
}

}  // namespace

TEST(CommandLine, OptionsAreNotCountedAsArguments) {
  const auto line = parse({"a", "--headless", "b", "--ini", "/tmp/x.ini", "c", "", "d",
                           "--status-file=/run/tevra/status.json", "e", "f", "force"});
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->headless);
  EXPECT_FALSE(line->syncOpitemrece);
  EXPECT_EQ(line->iniPath, "/tmp/x.ini");
  EXPECT_EQ(line->statusFile, "/run/tevra/status.json");
  EXPECT_EQ(line->arguments, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "force"}))
      << "an empty argument does not count";
  EXPECT_TRUE(ForceOverride(line->arguments));
}

TEST(CommandLine, NoOptionMeansTheWindowAndSyncImpliesHeadless) {
  const auto window = parse({});
  ASSERT_TRUE(window);
  EXPECT_FALSE(window->headless);
  EXPECT_TRUE(window->iniPath.empty());
  EXPECT_TRUE(window->arguments.empty());

  const auto sync = parse({"--sync-opitemrece"});
  ASSERT_TRUE(sync);
  EXPECT_TRUE(sync->syncOpitemrece);
  EXPECT_TRUE(sync->headless);
}

TEST(CommandLine, UnknownOptionOrMissingValueIsAUsageError) {
  for (const QStringList& bad : {QStringList{"--frobnicate"}, QStringList{"--ini"}}) {
    int exitCode = -1;
    EXPECT_FALSE(parse(bad, &exitCode)) << bad.join(' ').toStdString();
    EXPECT_EQ(exitCode, 2);
  }
}

TEST(CommandLine, MetricsListenIsCheckedAtOnce) {
  EXPECT_TRUE(parse({})->metricsListen.empty()) << "no endpoint unless asked for";
  const auto good = parse({"--headless", "--metrics-listen", "127.0.0.1:9741", "a"});
  ASSERT_TRUE(good);
  EXPECT_EQ(good->metricsListen, "127.0.0.1:9741");
  EXPECT_EQ(good->arguments, std::vector<std::string>{"a"});
  EXPECT_EQ(parse({"--metrics-listen=[::1]:9741"})->metricsListen, "[::1]:9741");

  for (const char* bad : {"localhost:9741", "127.0.0.1:0", "127.0.0.1"}) {
    QStringList arguments{"--metrics-listen", bad};
    arguments.prepend("tevra-replication");
    std::string message;
    int exitCode = -1;
    EXPECT_FALSE(ParseCommandLine(arguments, message, exitCode)) << bad;
    EXPECT_EQ(exitCode, 2) << bad;
    EXPECT_NE(message.find("--metrics-listen wants ADDRESS:PORT"), std::string::npos) << message;
  }
}
