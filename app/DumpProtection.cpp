/*
 * Marks the process non-dumpable unless the environment allows dumps, and reports the resulting
 * state.
 */
#include "DumpProtection.h"

#include <sys/prctl.h>

#include <cstdlib>
#include <string_view>

namespace tevra::app {

bool ProtectFromDumps(bool allowDumps) {
  if (!allowDumps) ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // The state is read back rather than assumed, so a failed set, or allowDumps, returns false.
  return ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0;
}

bool ProtectFromDumps() {
  const char* allow = std::getenv(kAllowCoreDumpVariable);
  return ProtectFromDumps(allow && std::string_view(allow) == "1");
}

}  // namespace tevra::app
