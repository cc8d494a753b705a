#pragma once

#include <cstddef>
#include <cstdint>

namespace tevra::crypto {

// Overwrites n bytes with zeros in a way the compiler may not drop as a dead store
// (explicit_bzero). Every buffer of crypto/ that held key material or a clear value goes
// through here before it is released.
void SecureWipe(void* data, std::size_t n) noexcept;

// A fixed-size heap buffer, zero-filled at construction and wiped with SecureWipe before it is
// released. With Lock::Yes it is also locked in physical memory (mlock) for its whole life, and
// a failed lock raises CryptoError("Unable to lock memory") after releasing the (still zero)
// memory. With Lock::BestEffort a failed lock leaves it unlocked (where the decoder allows no
// error, as on the legacy path). A locked buffer occupies whole pages of its own, so that
// unlocking it never unlocks another. The size never changes, so the bytes are never copied behind our back.
// Not copyable, not movable: its address is what is locked. Use on one thread at a time.
class SecureBuffer {
 public:
  enum class Lock { No, Yes, BestEffort };

  SecureBuffer(std::size_t size, Lock lock);
  ~SecureBuffer();
  SecureBuffer(const SecureBuffer&) = delete;
  SecureBuffer& operator=(const SecureBuffer&) = delete;

  std::uint8_t* data() noexcept { return data_; }
  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool locked() const noexcept { return locked_; }
  std::uint8_t& operator[](std::size_t i) noexcept { return data_[i]; }
  std::uint8_t operator[](std::size_t i) const noexcept { return data_[i]; }

 private:
  std::uint8_t* data_;
  std::size_t size_;
  std::size_t capacity_;  // what was allocated (whole pages when locked); all of it is wiped
  bool locked_;
};

}  // namespace tevra::crypto
