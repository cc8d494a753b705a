#include "SecureMemory.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "CryptoError.h"

// The platform's side of secret memory: mlock/munlock keep a buffer out of swap and
// explicit_bzero gives a wipe the compiler keeps. A Windows build would use VirtualLock/VirtualUnlock and
// SecureZeroMemory here; nothing else in crypto/ touches the platform.

namespace tevra::crypto {
namespace {

// The system calls themselves rather than the libc wrappers: AddressSanitizer intercepts mlock
// and munlock as no-ops that report success, which would leave the key unlocked, and a failed
// lock unnoticed, in the sanitizer builds that the tests and the fuzzer use.
bool LockPages(const void* p, std::size_t n) { return syscall(SYS_mlock, p, n) == 0; }
void UnlockPages(const void* p, std::size_t n) { syscall(SYS_munlock, p, n); }

}  // namespace

void SecureWipe(void* data, std::size_t n) noexcept {
  if (data != nullptr && n != 0) explicit_bzero(data, n);
}

SecureBuffer::SecureBuffer(std::size_t size, Lock lock)
    : data_(nullptr), size_(size), capacity_(size == 0 ? 1 : size), locked_(false) {
  if (lock == Lock::No) {
    data_ = static_cast<std::uint8_t*>(std::calloc(capacity_, 1));
    if (data_ == nullptr) throw std::bad_alloc();
    return;
  }
  // A locked buffer has whole pages of its own: locks do not nest, so unlocking a buffer that
  // shared a page with another would unlock that one too while it may still hold a key.
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096);
  capacity_ = (capacity_ + page - 1) / page * page;
  data_ = static_cast<std::uint8_t*>(std::aligned_alloc(page, capacity_));
  if (data_ == nullptr) throw std::bad_alloc();
  std::memset(data_, 0, capacity_);
  locked_ = LockPages(data_, capacity_);
  if (!locked_ && lock == Lock::Yes) {
    std::free(data_);  // still all zeros: nothing was written to it
    data_ = nullptr;
    throw CryptoError("Unable to lock memory");
  }
}

SecureBuffer::~SecureBuffer() {
  SecureWipe(data_, capacity_);
  if (locked_) UnlockPages(data_, capacity_);
  std::free(data_);
}

}  // namespace tevra::crypto
