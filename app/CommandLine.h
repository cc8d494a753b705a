#pragma once

#include <QStringList>

#include <optional>
#include <string>
#include <vector>

namespace tevra::app {

// tevra-replication [--headless] [--ini PATH] [--status-file PATH]
//                   [--metrics-listen ADDRESS:PORT]
//                   [--sync-opitemrece [--repair-mismatch] [--dry-run]] [ARG...]
struct TCommandLine {
  bool headless = false;
  bool syncOpitemrece = false;  // implies headless
  bool repairMismatch = false;  // with syncOpitemrece only
  bool dryRun = false;          // with syncOpitemrece only
  std::string iniPath;          // empty: the settings file is located as usual
  std::string statusFile;       // empty: none
  // --metrics-listen, checked by ParseListenAddress; empty: no endpoint.
  std::string metricsListen;
  // The arguments that are no options, in order, empty ones left out; the
  // seventh may be "force".
  std::vector<std::string> arguments;
};

// Parses the command line (the program's path first). Options are the words
// above and --help and --version, each beginning with "--"; every other word
// (one beginning with a single "-" too) is an argument, and so is every word
// after a bare "--". An unknown "--" word is a usage error. On a usage error
// or a request for help or the version, returns nothing and sets message to
// the text to print and exitCode to the status to end with.
std::optional<TCommandLine> ParseCommandLine(const QStringList& commandLine, std::string& message,
                                             int& exitCode);

}  // namespace tevra::app
