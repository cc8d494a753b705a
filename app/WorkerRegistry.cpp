/*
 * Keeps guarded pointers to started workers under one mutex. Each worker may delete itself at any
 * time, so every use checks its entry for null first.
 */
#include "WorkerRegistry.h"

#include <algorithm>
#include <exception>

namespace tevra::app {

void TWorkerRegistry::Add(replication::TAgentThread* worker) {
  const std::lock_guard lock(mutex_);
  // Null entries are pruned on every addition, so the list does not grow with workers that have
  // ended.
  std::erase_if(workers_, [](const auto& entry) { return entry.isNull(); });
  workers_.emplace_back(worker);
}

void TWorkerRegistry::TerminateAll() {
  const std::lock_guard lock(mutex_);
  for (const auto& entry : workers_) {
    try {
      // A worker that has deleted itself reads as null and is skipped.
      if (entry) entry->Terminate();
    } catch (const std::exception&) {
      // One worker that cannot be told does not keep the others running.
    }
  }
}

int TWorkerRegistry::RunningCount() const {
  const std::lock_guard lock(mutex_);
  // Counts only workers that still exist and whose thread is running.
  return static_cast<int>(std::count_if(workers_.begin(), workers_.end(),
                                        [](const auto& e) { return e && e->isRunning(); }));
}

std::vector<replication::TAgentThread*> TWorkerRegistry::Workers() const {
  const std::lock_guard lock(mutex_);
  std::vector<replication::TAgentThread*> alive;
  for (const auto& entry : workers_)
    if (entry) alive.push_back(entry.data());
  return alive;
}

}  // namespace tevra::app
