/*
 * Checks that ProtectFromDumps makes the process non-dumpable and returns true unless
 * kAllowCoreDumpVariable is exactly "1". Each case runs in a forked child, so the test process
 * keeps its own dumpable flag and environment, and the child reports through its exit status.
 */
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "DumpProtection.h"

using namespace tevra::app;

TEST(DumpProtection, ProcessIsNonDumpableUnlessAllowed) {
  // In a child, so that this test process keeps its own setting.
  const struct {
    const char* allow;  // the variable's value, null for unset
    bool protectedExpected;
  } cases[] = {{nullptr, true}, {"0", true}, {"yes", true}, {"1", false}};
  for (const auto& c : cases) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
      if (c.allow)
        ::setenv(kAllowCoreDumpVariable, c.allow, 1);
      else
        ::unsetenv(kAllowCoreDumpVariable);
      const bool protectedNow = ProtectFromDumps();
      const bool dumpable = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 1;
      ::_exit(protectedNow == c.protectedExpected && dumpable != c.protectedExpected ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << (c.allow ? c.allow : "unset");
  }
}
