/*
 * Turns the program's argument list into a TCommandLine. splitOptions first separates the "--"
 * words, together with the values of the three options that take one, from the plain arguments, so
 * that QCommandLineParser sees only options. The parser then checks those options. Help, version
 * and misuse end early with a message and an exit status. The options that depend on
 * --sync-opitemrece and the --metrics-listen address are checked before the result is filled.
 */
#include "CommandLine.h"

#include <QCommandLineParser>

#include "MetricsEndpoint.h"
#include "Version.h"

namespace tevra::app {

namespace {

// Options take the form "--name" (or "--name=value"); every other word is an
// argument, including one that starts with a single "-" ("-v", "-h"), so it
// counts towards the seventh. After a bare "--" everything is an argument.
// The parser sees only the options: its short options would take "-h".
void splitOptions(const QStringList& commandLine, QStringList& options, QStringList& arguments) {
  // The program's path goes first because the parser treats the first word of its list as the
  // application name and skips it.
  options << commandLine.value(0);
  bool optionsEnded = false;
  for (qsizetype i = 1; i < commandLine.size(); ++i) {
    const QString& word = commandLine[i];
    if (optionsEnded || !word.startsWith(u"--")) {
      arguments << word;
    } else if (word == u"--") {
      optionsEnded = true;
    } else {
      options << word;
      // The value of an option that takes one, whatever it looks like.
      if ((word == u"--ini" || word == u"--status-file" || word == u"--metrics-listen") &&
          i + 1 < commandLine.size())
        options << commandLine[++i];
    }
  }
}

}  // namespace

std::optional<TCommandLine> ParseCommandLine(const QStringList& commandLine, std::string& message,
                                             int& exitCode) {
  QCommandLineParser parser;
  parser.setApplicationDescription("Ships the master's logged statements to its slaves.");
  parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsOptions);
  const QCommandLineOption help("help", "Shows this help.");
  const QCommandLineOption version("version", "Shows the version.");
  const QCommandLineOption headless("headless", "Runs without a window and starts at once.");
  const QCommandLineOption ini("ini", "Reads the master settings from PATH.", "PATH");
  const QCommandLineOption statusFile("status-file", "Keeps the slave roster as JSON in PATH.",
                                      "PATH");
  const QCommandLineOption metricsListen(
      "metrics-listen", "Serves /metrics and /status over HTTP on ADDRESS:PORT.", "ADDRESS:PORT");
  const QCommandLineOption sync("sync-opitemrece",
                                "Compares opitemrece with every slave and repairs it, then ends.");
  const QCommandLineOption repairMismatch(
      "repair-mismatch",
      "With --sync-opitemrece: also repairs dates whose row counts agree but whose rows "
      "differ.");
  const QCommandLineOption dryRun(
      "dry-run",
      "With --sync-opitemrece: compares as usual but writes nothing, and prints on standard "
      "output, per slave and date, the statements a repair would run, as SQL for the mariadb "
      "client. Exit status 2 when a repair would write, 0 when everything is equal.");
  parser.addOptions(
      {help, version, headless, ini, statusFile, metricsListen, sync, repairMismatch, dryRun});
  parser.addPositionalArgument(
      "ARG", "Arguments; the seventh, when \"force\", takes over a live lock.", "[ARG...]");

  QStringList options;
  QStringList arguments;
  splitOptions(commandLine, options, arguments);
  // An unknown option fails here with status 2 and the help text appended. So does a value-taking
  // option that ends the line and has no word after it.
  if (!parser.parse(options)) {
    message = parser.errorText().toStdString() + "\n" + parser.helpText().toStdString();
    exitCode = 2;
    return std::nullopt;
  }
  if (parser.isSet(help)) {
    message = parser.helpText().toStdString();
    exitCode = 0;
    return std::nullopt;
  }
  if (parser.isSet(version)) {
    message = "tevra-replication " TEVRA_VERSION "\n";
    exitCode = 0;
    return std::nullopt;
  }

  // --repair-mismatch or --dry-run without --sync-opitemrece is a usage error. The message builds
  // the option's name from its registered name, e.g. "--dry-run goes with --sync-opitemrece".
  for (const QCommandLineOption* option : {&repairMismatch, &dryRun}) {
    if (parser.isSet(*option) && !parser.isSet(sync)) {
      message = "--" + option->names().front().toStdString() + " goes with --sync-opitemrece\n" +
                parser.helpText().toStdString();
      exitCode = 2;
      return std::nullopt;
    }
  }

  TCommandLine result;
  if (parser.isSet(metricsListen)) {
    QString error;
    // The address is only validated here: the parsed form is dropped and the text is kept, to be
    // parsed again when the endpoint listens.
    if (!ParseListenAddress(parser.value(metricsListen), error)) {
      message = error.toStdString() + "\n";
      exitCode = 2;
      return std::nullopt;
    }
    result.metricsListen = parser.value(metricsListen).toStdString();
  }
  result.syncOpitemrece = parser.isSet(sync);
  result.repairMismatch = parser.isSet(repairMismatch);
  result.dryRun = parser.isSet(dryRun);
  // A sync run never opens a window, whether or not --headless was given.
  result.headless = parser.isSet(headless) || result.syncOpitemrece;
  // Paths are kept in the local 8-bit encoding; an option that is not set gives an empty string.
  result.iniPath = parser.value(ini).toLocal8Bit().toStdString();
  result.statusFile = parser.value(statusFile).toLocal8Bit().toStdString();
  // Dropping empty words shifts the positions of later arguments. An empty word before the seventh
  // therefore changes which argument is compared with "force".
  for (const QString& argument : arguments)
    if (!argument.isEmpty()) result.arguments.push_back(argument.toLocal8Bit().toStdString());
  return result;
}

}  // namespace tevra::app
