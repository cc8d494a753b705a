/*
 * Runs two callables at once, one on a new thread and one on the caller's, holding each one's
 * exception until after the join.
 */
#include "BothSides.h"

#include <exception>
#include <thread>

namespace tevra::tablesync {

void OnBothSides(const std::function<void()>& onMaster, const std::function<void()>& onSlave) {
  std::exception_ptr masterError;
  std::thread master([&] {
    try {
      onMaster();
    } catch (...) {
      masterError = std::current_exception();
    }
  });
  std::exception_ptr slaveError;
  try {
    onSlave();
  } catch (...) {
    slaveError = std::current_exception();
  }
  // A joinable std::thread destroyed while an exception unwinds would terminate the program, so
  // the join comes before any rethrow.
  master.join();
  if (slaveError) std::rethrow_exception(slaveError);
  if (masterError) std::rethrow_exception(masterError);
}

}  // namespace tevra::tablesync
