#pragma once

#include <functional>

namespace tevra::tablesync {

// Runs `onMaster` on a thread of its own and `onSlave` on the calling thread,
// so that both servers work at the same time, and returns when both have
// ended. An error of either is raised afterwards (the slave's when both
// failed).
//
// REQUIRES: the two use disjoint connections and queries; the calling thread
// touches none of `onMaster`'s until this returns (which orders them after
// everything `onMaster` did).
void OnBothSides(const std::function<void()>& onMaster, const std::function<void()>& onSlave);

}  // namespace tevra::tablesync
