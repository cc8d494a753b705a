#include "HeadlessMode.h"

#include <QCoreApplication>

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string_view>

#include "DisplayText.h"
#include "MetricsFeed.h"
#include "TableSyncCommand.h"
#include "SignalWatcher.h"
#include "StatusFile.h"

namespace tevra::app {
namespace {

void printLine(std::FILE* out, std::string_view text) {
  std::string line = CodePageToUtf8(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

std::string_view view(const QByteArray& text) {
  return {text.constData(), static_cast<std::size_t>(text.size())};
}

// The console side of the core: log lines on standard output, message boxes
// as lines on standard error.
void bindConsole(TAgentCore& core) {
  QObject::connect(&core.log(), &TMessageLog::lineAppended, &core,
                   [&core](int index) { printLine(stdout, core.log().line(index)); });
  QObject::connect(&core, &TAgentCore::messageBox, &core,
                   [](const QByteArray& text) { printLine(stderr, view(text)); });
}

// After FormCreate and the header: a settings file that cannot be read, or a
// credential that cannot be decoded, ends a run without a window (its
// message is on standard error already); a service manager then shows the
// failure instead of an agent that retries for ever with empty settings. The
// line saying the defaults stand goes to standard error as well.
bool settingsUsable(const TAgentCore& core) {
  if (core.settingsError()) return false;
  if (core.settingsNotice()) printLine(stderr, *core.settingsNotice());
  return true;
}

}  // namespace

int RunHeadless(const TCommandLine& options, const TRunTimings& timings) {
  TAgentCore core(options.arguments, timings);
  bindConsole(core);
  core.FormCreate(options.iniPath);
  printLine(stdout, core.headerText());
  if (!settingsUsable(core)) return 1;

  std::unique_ptr<TMetricsFeed> metrics;
  if (!options.metricsListen.empty()) {
    metrics = std::make_unique<TMetricsFeed>(core);
    QString error;
    if (!metrics->Listen(options.metricsListen, error)) {
      printLine(stderr, "tevra-replication: " + error.toStdString());
      return 1;
    }
  }

  std::unique_ptr<TStatusFile> status;
  if (!options.statusFile.empty())
    status =
        std::make_unique<TStatusFile>(core.roster(), QString::fromLocal8Bit(options.statusFile));

  bool finishing = false;
  const auto finish = [&](int exitCode) {
    if (finishing) return;
    finishing = true;
    if (status) status->WriteNow();
    core.EndProgram(exitCode);
    if (status) status->WriteNow();
    // Queued, so that it works also before the event loop has started.
    QMetaObject::invokeMethod(
        qApp, [exitCode] { QCoreApplication::exit(exitCode); }, Qt::QueuedConnection);
  };

  QObject::connect(&core, &TAgentCore::startRefused, &core, [&](const QByteArray& text) {
    printLine(stderr, view(text));
    finish(3);
  });
  QObject::connect(&core, &TAgentCore::startFailed, &core, [&](const QByteArray& message) {
    printLine(stderr, "tevra-replication: Start failed: " + message.toStdString());
    finish(1);
  });

  // The first signal stops the agent and waits for the workers to end; a
  // second one does not wait.
  TSignalWatcher signalWatcher;
  int signalsSeen = 0;
  QObject::connect(&signalWatcher, &TSignalWatcher::received, &core, [&](int signalNumber) {
    if (++signalsSeen > 1 || finishing) {
      std::fflush(stdout);
      std::fflush(stderr);
      _exit(128 + signalNumber);
    }
    core.StopButtonClick();
    // Serves the workers' hand-offs while they end, then finishes.
    core.WaitForWorkers(-1);
    finish(0);
  });

  core.FormShow(false);
  core.StartButtonClick();
  return QCoreApplication::exec();
}

int RunSyncCommand(const TCommandLine& options) {
  TAgentCore core(options.arguments);
  bindConsole(core);
  core.FormCreate(options.iniPath);
  printLine(stdout, core.headerText());
  if (!settingsUsable(core)) return 1;
  // The roster comes from the master; a roster that could not be loaded whole
  // (its message is on standard error by now) would compare no slave or only
  // some, and that is no clean run.
  bool rosterFailed = false;
  QObject::connect(&core, &TAgentCore::messageBox, &core, [&] { rosterFailed = true; });
  core.FormShow(false);
  if (rosterFailed) return 1;
  return RunOpitemreceSync(core, options.repairMismatch, options.dryRun);
}

}  // namespace tevra::app
