// SecureBuffer: zero-filled, locked where asked, each locked buffer on pages of its own. (A
// failed lock is DecodeCredentialTest's FailedMemoryLockRaisesUnableToLockMemory.)

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "SecureMemory.h"

namespace tevra::crypto {
namespace {

// Locked memory of this process in kB (Linux's VmLck), or -1 when unknown.
long LockedKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmLck:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

TEST(SecureBuffer, StartsZeroFilled) {
  for (auto lock : {SecureBuffer::Lock::No, SecureBuffer::Lock::BestEffort}) {
    SecureBuffer b(100, lock);
    EXPECT_EQ(b.size(), 100u);
    for (std::size_t i = 0; i < b.size(); ++i) EXPECT_EQ(b[i], 0);
  }
}

TEST(SecureBuffer, LockedBuffersHavePagesOfTheirOwn) {
  const long before = LockedKb();
  if (before < 0) GTEST_SKIP() << "no VmLck here";
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  auto first = std::make_unique<SecureBuffer>(16, SecureBuffer::Lock::Yes);
  auto second = std::make_unique<SecureBuffer>(32, SecureBuffer::Lock::Yes);
  EXPECT_TRUE(first->locked());
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first->data()) % page, 0u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(second->data()) % page, 0u);
  EXPECT_EQ(LockedKb(), before + 2 * static_cast<long>(page / 1024));
  second.reset();  // unlocking the second must leave the first locked
  EXPECT_EQ(LockedKb(), before + static_cast<long>(page / 1024));
  first.reset();
  EXPECT_EQ(LockedKb(), before);
}

TEST(SecureBuffer, ZeroSizeIsUsable) {
  SecureBuffer b(0, SecureBuffer::Lock::Yes);
  EXPECT_EQ(b.size(), 0u);
  EXPECT_NE(b.data(), nullptr);
}

}  // namespace
}  // namespace tevra::crypto
