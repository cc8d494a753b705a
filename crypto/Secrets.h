#pragma once

// The deployment's replacements for the two built-in secrets of crypto/: the legacy passphrase
// and the runtime key. A secret is never taken from the command line or
// from the environment itself, only from a file that the environment variable names:
//
//   TEVRA_SECRETS_FILE=/etc/tevra/secrets      (unset or empty: built-in secrets only)
//
// The file must be a regular file that neither group nor others may read or write (chmod 600,
// owned by the service account). Its lines:
//
//   # comment                                  (blank lines and lines starting with # skipped)
//   legacy_passphrase=<the bytes up to the end of the line, taken as they are>
//   runtime_key=<32 hexadecimal digits>        (blanks around the digits allowed)
//
// Either may be absent: its built-in value applies. Any other line, a setting given twice, an
// empty passphrase or a key that is not 32 hexadecimal digits is an error. Errors are
// CryptoError with a message "TEVRA_SECRETS_FILE \"<path>\": <problem>" that never quotes the
// file's content. The file is read anew, into a buffer that is locked where possible and always
// wiped afterwards, each time a secret is needed; nothing is cached.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "SecureMemory.h"

namespace tevra::crypto {

inline constexpr const char* kSecretsFileVariable = "TEVRA_SECRETS_FILE";

// The built-in legacy passphrase (25 ASCII bytes, no terminator).
inline constexpr char kDefaultLegacyPassphrase[] = "Quilt frogs drink by dusk";

class SecretsFile {
 public:
  // Reads and checks the file at path. Raises CryptoError (see above).
  explicit SecretsFile(const std::string& path);
  // The file named by TEVRA_SECRETS_FILE, or null when the variable is unset or empty.
  static std::unique_ptr<SecretsFile> FromEnvironment();

  bool HasRuntimeKey() const noexcept { return keyOffset_ != kNone; }
  // REQUIRES: HasRuntimeKey(). Writes the 16 key bytes to out16 (the caller's locked buffer).
  void CopyRuntimeKey(std::uint8_t* out16) const noexcept;

  bool HasLegacyPassphrase() const noexcept { return passphraseOffset_ != kNone; }
  // REQUIRES: HasLegacyPassphrase(). Valid while this object lives.
  const std::uint8_t* LegacyPassphrase() const noexcept { return content_->data() + passphraseOffset_; }
  std::size_t LegacyPassphraseSize() const noexcept { return passphraseSize_; }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  void Parse(const std::string& path);

  std::unique_ptr<SecureBuffer> content_;  // the file's bytes, wiped on destruction
  std::size_t keyOffset_ = kNone;          // offset of the 32 hexadecimal digits
  std::size_t passphraseOffset_ = kNone;
  std::size_t passphraseSize_ = 0;
};

// Fills the caller's locked 16-byte buffer with the runtime key: the secrets file's runtime_key
// when TEVRA_SECRETS_FILE sets one, else BuildRuntimeKey. Raises CryptoError only for
// a bad secrets file.
void FillRuntimeKey(std::uint8_t* buffer16);

}  // namespace tevra::crypto
