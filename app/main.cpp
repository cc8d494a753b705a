/*
 * Parses the command line, then picks one of three modes: the window, the opitemrece sync command
 * or headless mode. The application object is built only for the last two.
 */
#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

#include "CommandLine.h"
#include "DumpProtection.h"
#include "HeadlessMode.h"
#include "WindowMode.h"

int main(int argc, char** argv) {
  // Before the settings are read: a core dump would hold the passwords.
  tevra::app::ProtectFromDumps();

  QStringList commandLine;
  // Arguments are decoded from the local 8-bit encoding, argv[0] included.
  for (int i = 0; i < argc; ++i) commandLine << QString::fromLocal8Bit(argv[i]);

  std::string message;
  int exitCode = 0;
  const auto options = tevra::app::ParseCommandLine(commandLine, message, exitCode);
  if (!options) {
    // An exit code of 0 with no options, such as help or version text, goes to standard output;
    // errors go to standard error.
    std::fputs(message.c_str(), exitCode == 0 ? stdout : stderr);
    return exitCode;
  }

  if (!options->headless && !options->syncOpitemrece)
    return tevra::app::RunWindow(*options, argc, argv);

  QCoreApplication application(argc, argv);
  QCoreApplication::setApplicationName("tevra-replication");
  QCoreApplication::setApplicationVersion(TEVRA_VERSION);
  if (options->syncOpitemrece) return tevra::app::RunSyncCommand(*options);
  return tevra::app::RunHeadless(*options);
}
