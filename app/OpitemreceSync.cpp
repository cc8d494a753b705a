/*
 * Writes a one-line notice about --sync-opitemrece to standard error and returns exit status 1.
 */
#include "OpitemreceSync.h"

#include <cstdio>

namespace tevra::app {

int RunOpitemreceSync(TAgentCore&) {
  std::fputs("tevra-replication: --sync-opitemrece is not yet available\n", stderr);
  return 1;
}

}  // namespace tevra::app
