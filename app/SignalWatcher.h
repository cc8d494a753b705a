#pragma once

#include <QObject>

#include <memory>

class QSocketNotifier;

namespace tevra::app {

// Turns SIGINT and SIGTERM into a Qt signal on the thread that created the
// watcher. The handler only writes the signal's number into a pipe; the event
// loop reads it and emits received(), so no program code runs inside the
// handler. The previous handlers come back when the watcher is destroyed.
//
// At most one watcher exists at a time. Thread-safety: the creating thread.
class TSignalWatcher : public QObject {
  Q_OBJECT

 public:
  explicit TSignalWatcher(QObject* parent = nullptr);
  ~TSignalWatcher() override;

 signals:
  void received(int signalNumber);

 private:
  void Drain();

  int pipe_[2] = {-1, -1};
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace tevra::app
