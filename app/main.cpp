#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

#include "CommandLine.h"
#include "HeadlessMode.h"

int main(int argc, char** argv) {
  QStringList commandLine;
  for (int i = 0; i < argc; ++i) commandLine << QString::fromLocal8Bit(argv[i]);

  std::string message;
  int exitCode = 0;
  const auto options = tevra::app::ParseCommandLine(commandLine, message, exitCode);
  if (!options) {
    std::fputs(message.c_str(), exitCode == 0 ? stdout : stderr);
    return exitCode;
  }

  QCoreApplication application(argc, argv);
  QCoreApplication::setApplicationName("tevra-replication");
  QCoreApplication::setApplicationVersion(TEVRA_VERSION);
  if (options->syncOpitemrece) return tevra::app::RunSyncCommand(*options);
  if (!options->headless)
    std::fputs("tevra-replication: the window is not built yet; running without it\n", stderr);
  return tevra::app::RunHeadless(*options);
}
