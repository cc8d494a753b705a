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
