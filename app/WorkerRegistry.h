#pragma once

#include <QPointer>

#include <mutex>
#include <vector>

#include "AgentThread.h"

namespace tevra::app {

// The workers started in this run. Workers delete themselves (deleteLater)
// when their body ends, so entries are guarded pointers: a worker that has
// gone reads as null and is never touched again, and the null entries are
// dropped at the next addition.
//
// Thread-safety: every member takes the registry's lock; the entries
// themselves (QPointer) are read only on the user-interface thread, where the
// workers are created and deleted.
class TWorkerRegistry {
 public:
  void Add(replication::TAgentThread* worker);
  // Asks every worker that still exists to terminate; does not wait.
  void TerminateAll();
  // Workers whose thread still runs.
  int RunningCount() const;
  // The workers that still exist, in the order they were started.
  std::vector<replication::TAgentThread*> Workers() const;

 private:
  mutable std::mutex mutex_;
  std::vector<QPointer<replication::TAgentThread>> workers_;  // guarded by mutex_
};

}  // namespace tevra::app
