#include "CommandLine.h"

#include <QCommandLineParser>

namespace tevra::app {

std::optional<TCommandLine> ParseCommandLine(const QStringList& commandLine, std::string& message,
                                             int& exitCode) {
  QCommandLineParser parser;
  parser.setApplicationDescription("Ships the master's logged statements to its slaves.");
  parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsOptions);
  const QCommandLineOption help({"h", "help"}, "Shows this help.");
  const QCommandLineOption headless("headless", "Runs without a window and starts at once.");
  const QCommandLineOption ini("ini", "Reads the master settings from PATH.", "PATH");
  const QCommandLineOption statusFile("status-file", "Keeps the slave roster as JSON in PATH.",
                                      "PATH");
  const QCommandLineOption sync("sync-opitemrece",
                                "Compares opitemrece with every slave and repairs it, then ends.");
  const QCommandLineOption repairMismatch(
      "repair-mismatch",
      "With --sync-opitemrece: also repairs dates whose row counts agree but whose checksums "
      "differ.");
  parser.addOptions({help, headless, ini, statusFile, sync, repairMismatch});
  parser.addPositionalArgument(
      "ARG", "Arguments; the seventh, when \"force\", takes over a live lock.", "[ARG...]");

  if (!parser.parse(commandLine)) {
    message = parser.errorText().toStdString() + "\n" + parser.helpText().toStdString();
    exitCode = 2;
    return std::nullopt;
  }
  if (parser.isSet(help)) {
    message = parser.helpText().toStdString();
    exitCode = 0;
    return std::nullopt;
  }

  if (parser.isSet(repairMismatch) && !parser.isSet(sync)) {
    message = "--repair-mismatch goes with --sync-opitemrece\n" + parser.helpText().toStdString();
    exitCode = 2;
    return std::nullopt;
  }

  TCommandLine result;
  result.syncOpitemrece = parser.isSet(sync);
  result.repairMismatch = parser.isSet(repairMismatch);
  result.headless = parser.isSet(headless) || result.syncOpitemrece;
  result.iniPath = parser.value(ini).toLocal8Bit().toStdString();
  result.statusFile = parser.value(statusFile).toLocal8Bit().toStdString();
  for (const QString& argument : parser.positionalArguments())
    if (!argument.isEmpty()) result.arguments.push_back(argument.toLocal8Bit().toStdString());
  return result;
}

}  // namespace tevra::app
