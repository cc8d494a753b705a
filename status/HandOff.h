#pragma once

#include <QObject>

#include <atomic>
#include <functional>

namespace tevra::status {

// The blocking hand-off from a worker thread to the user-interface thread.
//
// run() asks the user-interface thread to run a function and waits until it
// has run; an exception thrown by the function is carried back and rethrown
// in the calling thread. Once the host has closed the hand-off (at the
// program's end), run() does nothing and returns false, and a call that was
// already on its way is served as a no-op, so no worker ever reaches a roster
// or message log that is going away.
//
// Construct and close() on the user-interface thread; run() from any other
// thread. Running it from the user-interface thread itself calls the function
// directly. post() may be called from any thread. The host keeps the object
// alive until every worker has ended (or ends the process without destroying
// it).
class THandOff {
 public:
  THandOff();
  ~THandOff();
  THandOff(const THandOff&) = delete;
  THandOff& operator=(const THandOff&) = delete;

  bool run(const std::function<void()>& function);
  // Asks the user-interface thread to run a function and returns at once,
  // for a thread that must never wait for the user-interface thread. The
  // function runs only if the hand-off is still open by then; one posted
  // after close() never runs.
  void post(std::function<void()> function);

  void close() noexcept { open_.store(false); }
  bool isOpen() const noexcept { return open_.load(); }

 private:
  QObject* context_;  // lives on the user-interface thread
  std::atomic<bool> open_{true};
};

}  // namespace tevra::status
