#pragma once

namespace tevra::app {

// The environment variable that, set to "1", leaves the process dumpable, so
// that a core dump or a debugger can be had while chasing a fault.
inline constexpr const char* kAllowCoreDumpVariable = "TEVRA_ALLOW_CORE_DUMP";

// Keeps the master's and the slaves' passwords out of core dumps: marks the
// process non-dumpable (no core file, no gcore or ptrace attach by other
// processes of the same user, /proc/<pid>/mem and environ readable by root
// only), unless allowDumps. Call first thing in main, before any secret is
// read. Returns whether the process is non-dumpable afterwards.
bool ProtectFromDumps(bool allowDumps);
// The same, allowDumps from kAllowCoreDumpVariable.
bool ProtectFromDumps();

}  // namespace tevra::app
