#include "HandOff.h"

#include <QMetaObject>
#include <QThread>

#include <exception>

namespace tevra::status {

THandOff::THandOff() : context_(new QObject) {}

THandOff::~THandOff() { delete context_; }

bool THandOff::run(const std::function<void()>& function) {
  if (!isOpen()) return false;
  if (QThread::currentThread() == context_->thread()) {
    function();
    return true;
  }
  std::exception_ptr failure;
  bool ran = false;
  QMetaObject::invokeMethod(
      context_,
      [&] {
        if (!isOpen()) return;
        ran = true;
        try {
          function();
        } catch (...) {
          failure = std::current_exception();
        }
      },
      Qt::BlockingQueuedConnection);
  if (failure) std::rethrow_exception(failure);
  return ran;
}

void THandOff::post(std::function<void()> function) {
  if (!isOpen()) return;
  // Queued on the context: deleting the hand-off (on the user-interface
  // thread, which serves the queue) drops a call not yet served.
  QMetaObject::invokeMethod(
      context_,
      [this, function = std::move(function)] {
        if (isOpen()) function();
      },
      Qt::QueuedConnection);
}

}  // namespace tevra::status
