#include "WindowMode.h"

#include <QApplication>

#include <cstdio>
#include <memory>

#include "MainForm.h"
#include "MetricsFeed.h"
#include "SignalWatcher.h"
#include "StatusFile.h"
#include "Version.h"

namespace tevra::app {

int RunWindow(const TCommandLine& options, int& argc, char** argv, const TRunTimings& timings) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("tevra-replication"));
  QApplication::setApplicationVersion(QStringLiteral(TEVRA_VERSION));

  TAgentCore core(options.arguments, timings);
  // Before the window: an address that cannot be listened on ends the run
  // as a bad command line does, with the reason on standard error.
  std::unique_ptr<TMetricsFeed> metrics;
  if (!options.metricsListen.empty()) {
    metrics = std::make_unique<TMetricsFeed>(core);
    QString error;
    if (!metrics->Listen(options.metricsListen, error)) {
      std::fprintf(stderr, "tevra-replication: %s\n", error.toUtf8().constData());
      return 1;
    }
  }
  std::unique_ptr<TStatusFile> status;
  if (!options.statusFile.empty())
    status =
        std::make_unique<TStatusFile>(core.roster(), QString::fromLocal8Bit(options.statusFile));

  int exitCode = 0;
  {
    TMainFormOptions formOptions;
    formOptions.iniPath = options.iniPath;
    TMainForm form(core, formOptions);
    TSignalWatcher signalWatcher;
    // Also a message box that is open at the time: it would keep the program
    // waiting for an operator who is not there.
    QObject::connect(&signalWatcher, &TSignalWatcher::received, &form,
                     [] { QApplication::closeAllWindows(); });
    form.show();
    // A signal during the first showing (while its message box was open) has
    // closed the window already: there is nothing to wait for.
    if (form.isVisible()) exitCode = QApplication::exec();
  }  // the window's state is written here, before the workers are ended
  if (status) status->WriteNow();
  core.EndProgram(exitCode);
  if (status) status->WriteNow();
  return exitCode;
}

}  // namespace tevra::app
