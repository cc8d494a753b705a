#include "CommandLine.h"

#include <QCommandLineParser>

#include "MetricsEndpoint.h"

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
  const QCommandLineOption metricsListen(
      "metrics-listen", "Serves /metrics and /status over HTTP on ADDRESS:PORT.", "ADDRESS:PORT");
  const QCommandLineOption sync("sync-opitemrece",
                                "Compares opitemrece with every slave and repairs it, then ends.");
  parser.addOptions({help, headless, ini, statusFile, metricsListen, sync});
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

  TCommandLine result;
  if (parser.isSet(metricsListen)) {
    QString error;
    if (!ParseListenAddress(parser.value(metricsListen), error)) {
      message = error.toStdString() + "\n";
      exitCode = 2;
      return std::nullopt;
    }
    result.metricsListen = parser.value(metricsListen).toStdString();
  }
  result.syncOpitemrece = parser.isSet(sync);
  result.headless = parser.isSet(headless) || result.syncOpitemrece;
  result.iniPath = parser.value(ini).toLocal8Bit().toStdString();
  result.statusFile = parser.value(statusFile).toLocal8Bit().toStdString();
  for (const QString& argument : parser.positionalArguments())
    if (!argument.isEmpty()) result.arguments.push_back(argument.toLocal8Bit().toStdString());
  return result;
}

}  // namespace tevra::app
