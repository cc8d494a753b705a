/*
 * Tests ParseCommandLine, which turns a word list into an optional TCommandLine and, when it
 * returns nothing, reports a message and an exit code. The parse helper prepends a program name,
 * so the test lists hold only the words after it, and it hands back the exit code on request. The
 * cases cover which words are options and which stay positional arguments. They also check that
 * --help and --version end with status 0 and that usage errors end with status 2.
 */
#include <gtest/gtest.h>

#include "AgentLock.h"
#include "CommandLine.h"

using namespace tevra::app;

namespace {

// code starts at -1, so a call that never sets it shows through as -1.
std::optional<TCommandLine> parse(QStringList arguments, int* exitCode = nullptr) {
  // The first word plays the role of the program name and is not counted among the arguments.
  arguments.prepend("tevra-replication");
  std::string message;
  int code = -1;
  auto result = ParseCommandLine(arguments, message, code);
  if (exitCode) *exitCode = code;
  return result;
}

}  // namespace

TEST(CommandLine, OptionsAreNotCountedAsArguments) {
  // --ini takes the following word as its value, and --status-file takes its value after '='. The
  // empty word is dropped, which leaves seven positional words with "force" seventh, the position
  // ForceOverride checks.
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

  // --sync-opitemrece on its own also sets headless.
  const auto sync = parse({"--sync-opitemrece"});
  ASSERT_TRUE(sync);
  EXPECT_TRUE(sync->syncOpitemrece);
  EXPECT_TRUE(sync->headless);
}

TEST(CommandLine, UnknownOptionOrMissingValueIsAUsageError) {
  // An unknown double-dash word and an --ini with nothing after it both fail with exit code 2.
  for (const QStringList& bad : {QStringList{"--frobnicate"}, QStringList{"--ini"}}) {
    int exitCode = -1;
    EXPECT_FALSE(parse(bad, &exitCode)) << bad.join(' ').toStdString();
    EXPECT_EQ(exitCode, 2);
  }
}

TEST(CommandLine, OnlyDocumentedDoubleDashWordsAreOptions) {
  const struct {
    QStringList words;
    std::vector<std::string> arguments;
    bool headless;
    std::string iniPath;
  } cases[] = {
      {{"-v", "-h", "--headless", "-", "x"}, {"-v", "-h", "-", "x"}, true, ""},
      {{"a", "b", "c", "d", "e", "-v", "force"}, {"a", "b", "c", "d", "e", "-v", "force"}, false,
       ""},
      {{"--ini", "-h", "-x"}, {"-x"}, false, "-h"},          // an option's value stays its value
      {{"--ini=--odd", "-help"}, {"-help"}, false, "--odd"},
      {{"a", "--", "--headless", "--help"}, {"a", "--headless", "--help"}, false, ""},
  };
  // Single-dash words and a lone "-" stay positional, and a word after --ini is its value even
  // when it starts with a dash. --ini=--odd gives the text after '='. After a bare "--", every
  // later word is positional and the "--" itself is dropped.
  for (const auto& c : cases) {
    int exitCode = -1;
    const auto line = parse(c.words, &exitCode);
    ASSERT_TRUE(line) << c.words.join(' ').toStdString() << " exit " << exitCode;
    EXPECT_EQ(line->arguments, c.arguments) << c.words.join(' ').toStdString();
    EXPECT_EQ(line->headless, c.headless) << c.words.join(' ').toStdString();
    EXPECT_EQ(line->iniPath, c.iniPath) << c.words.join(' ').toStdString();
  }
}

TEST(CommandLine, HelpAndVersionPrintAndEndWithStatus0) {
  const struct {
    const char* word;
    const char* expected;
  } cases[] = {{"--help", "--status-file <PATH>"}, {"--version", "tevra-replication 5.0"}};
  for (const auto& c : cases) {
    std::string message;
    int exitCode = -1;
    // Even after a positional word, --help and --version return nothing with exit code 0, and the
    // message carries the usage or version text.
    EXPECT_FALSE(ParseCommandLine({"tevra-replication", "x", c.word}, message, exitCode));
    EXPECT_EQ(exitCode, 0) << c.word;
    EXPECT_NE(message.find(c.expected), std::string::npos) << message;
  }
}

TEST(CommandLine, MetricsListenIsCheckedAtOnce) {
  EXPECT_TRUE(parse({})->metricsListen.empty()) << "no endpoint unless asked for";
  const auto good = parse({"--headless", "--metrics-listen", "127.0.0.1:9741", "a"});
  ASSERT_TRUE(good);
  EXPECT_EQ(good->metricsListen, "127.0.0.1:9741");
  EXPECT_EQ(good->arguments, std::vector<std::string>{"a"});
  // An IPv6 address is accepted in brackets, here through the '=' form.
  EXPECT_EQ(parse({"--metrics-listen=[::1]:9741"})->metricsListen, "[::1]:9741");

  // A host name, port 0 or a missing port are each refused with exit code 2 and a message naming
  // the ADDRESS:PORT form.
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

TEST(CommandLine, RepairMismatchGoesOnlyWithTheSyncCommand) {
  for (const QStringList& words : {QStringList{"--sync-opitemrece", "--repair-mismatch"},
                                   QStringList{"--repair-mismatch", "--sync-opitemrece"}}) {
    const auto line = parse(words);
    ASSERT_TRUE(line) << words.join(' ').toStdString();
    EXPECT_TRUE(line->repairMismatch);
    EXPECT_TRUE(line->syncOpitemrece);
  }
  EXPECT_FALSE(parse({"--sync-opitemrece"})->repairMismatch);
  // --repair-mismatch is accepted before or after --sync-opitemrece; without that command, even
  // beside --headless, it is a usage error.
  for (const QStringList& bad : {QStringList{"--repair-mismatch"},
                                 QStringList{"--headless", "--repair-mismatch"}}) {
    int exitCode = -1;
    EXPECT_FALSE(parse(bad, &exitCode)) << bad.join(' ').toStdString();
    EXPECT_EQ(exitCode, 2);
  }
}

TEST(CommandLine, DryRunGoesOnlyWithTheSyncCommand) {
  for (const QStringList& words :
       {QStringList{"--sync-opitemrece", "--dry-run"},
        QStringList{"--dry-run", "--repair-mismatch", "--sync-opitemrece"}}) {
    const auto line = parse(words);
    ASSERT_TRUE(line) << words.join(' ').toStdString();
    EXPECT_TRUE(line->dryRun);
    EXPECT_TRUE(line->syncOpitemrece);
    EXPECT_EQ(line->repairMismatch, words.contains("--repair-mismatch"));
  }
  EXPECT_FALSE(parse({"--sync-opitemrece"})->dryRun);
  // --dry-run needs --sync-opitemrece itself; --repair-mismatch beside it is not enough. The usage
  // error says what goes with the sync command and names --dry-run.
  for (const QStringList& bad : {QStringList{"--dry-run"}, QStringList{"--headless", "--dry-run"},
                                 QStringList{"--dry-run", "--repair-mismatch"}}) {
    int exitCode = -1;
    std::string message;
    QStringList arguments = bad;
    arguments.prepend("tevra-replication");
    EXPECT_FALSE(ParseCommandLine(arguments, message, exitCode)) << bad.join(' ').toStdString();
    EXPECT_EQ(exitCode, 2);
    EXPECT_NE(message.find(" goes with --sync-opitemrece\n"), std::string::npos) << message;
    EXPECT_NE(message.find("--dry-run"), std::string::npos) << "the usage text names it";
  }
}
