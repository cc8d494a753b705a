/*
 * Runs promtool check metrics as a child process on the given text and returns its exit code with
 * its output. An exit code of -1 marks a run that could not find, start or finish the tool, or one
 * that crashed.
 */
#pragma once

#include <QProcess>
#include <QStandardPaths>

#include <string>

namespace tevra::app {

struct PromtoolResult {
  int exitCode = -1;
  std::string output;
};

// Runs "promtool check metrics" on the text (install-deps installs
// prometheus, which brings promtool). Exit code -1 when it did not run.
inline PromtoolResult PromtoolCheckMetrics(const std::string& text) {
  PromtoolResult result;
  const QString promtool = QStandardPaths::findExecutable("promtool");
  if (promtool.isEmpty()) {
    result.output = "promtool is not installed (scripts/install-deps.sh installs it)";
    return result;
  }
  QProcess process;
  // Merging the channels puts promtool's error messages into output as well.
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(promtool, {"check", "metrics"});
  if (!process.waitForStarted(10000)) {
    result.output = "promtool did not start";
    return result;
  }
  process.write(text.data(), static_cast<qint64>(text.size()));
  // Closing stdin marks the end of the input, which promtool needs before it can finish.
  process.closeWriteChannel();
  if (!process.waitForFinished(30000)) {
    process.kill();
    process.waitForFinished();
    result.output = "promtool did not finish";
    return result;
  }
  // A crash reports -1 rather than an exit code that means nothing.
  result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  result.output = process.readAll().toStdString();
  return result;
}

}  // namespace tevra::app
