/*
 * Turns SIGINT and SIGTERM into Qt signals through a self-pipe. The handler writes the signal
 * number into the pipe. The watcher's notifier wakes the event loop, and Drain turns each byte
 * into received().
 */
#include "SignalWatcher.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace tevra::app {
namespace {

// Shared with the handler, which cannot reach the watcher. It is -1 when no watcher exists, and
// then the handler's write simply fails.
int writeEnd = -1;
struct sigaction previousInt;
struct sigaction previousTerm;

// Saves and restores errno so that the interrupted code never sees it changed by the write.
void onSignal(int signalNumber) {
  const int savedErrno = errno;
  const unsigned char number = static_cast<unsigned char>(signalNumber);
  [[maybe_unused]] const ssize_t written = ::write(writeEnd, &number, 1);
  errno = savedErrno;
}

}  // namespace

TSignalWatcher::TSignalWatcher(QObject* parent) : QObject(parent) {
  // O_NONBLOCK keeps the handler from blocking when the pipe is full. It also lets Drain's loop
  // stop at the first empty read.
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0)
    throw std::runtime_error("cannot create the signal pipe");
  writeEnd = pipe_[1];
  notifier_ = std::make_unique<QSocketNotifier>(pipe_[0], QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, &TSignalWatcher::Drain);

  struct sigaction action = {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  // SA_RESTART lets system calls interrupted by these signals resume instead of failing with
  // EINTR.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, &previousInt);
  sigaction(SIGTERM, &action, &previousTerm);
}

TSignalWatcher::~TSignalWatcher() {
  // The old handlers are restored before the pipe closes, so no signal arrives at a closed
  // descriptor.
  sigaction(SIGINT, &previousInt, nullptr);
  sigaction(SIGTERM, &previousTerm, nullptr);
  notifier_.reset();
  writeEnd = -1;
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

void TSignalWatcher::Drain() {
  unsigned char number = 0;
  while (::read(pipe_[0], &number, 1) == 1) emit received(number);
}

}  // namespace tevra::app
