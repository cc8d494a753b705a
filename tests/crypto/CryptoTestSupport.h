#pragma once

// Helpers of the crypto/ tests: temporary folders, a scoped TEVRA_SECRETS_FILE, hex text.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "CryptoError.h"
#include "EncryptionUtil.h"
#include "Secrets.h"

namespace tevra::crypto::test {

// The deployment's runtime key; the library must not hold it (RuntimeKeyTest checks), a test may.
inline const std::vector<std::uint8_t> kDeploymentKey = {0xb9, 0x40, 0xa3, 0x00, 0xe1, 0xe6, 0x1d, 0x7d,
                                                         0xd9, 0x99, 0x84, 0x53, 0x69, 0xe5, 0x01, 0xcc};

// The legacy form's 32-byte header in hexadecimal: the bytes 00 01 02 ... 1F.
inline constexpr const char* kLegacyHeader = "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F";

inline std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The message DecodeCredential raises for a stored text, or "(no error)".
inline std::string ErrorOf(const std::string& stored) {
  try {
    DecodeCredential(stored);
  } catch (const CryptoError& e) {
    return e.what();
  }
  return "(no error)";
}

inline std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// A fresh folder under the system's temporary folder, removed with its content at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tevra-crypto-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

  // Writes content to name with the given mode (chmod after writing, whatever the umask).
  std::string Write(const std::string& name, const std::string& content, mode_t mode = 0600) const {
    const std::string file = (path_ / name).string();
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    chmod(file.c_str(), mode);
    return file;
  }

 private:
  std::filesystem::path path_;
};

// Sets TEVRA_SECRETS_FILE for one scope (nullopt: unset) and restores the former state.
class ScopedSecretsFile {
 public:
  explicit ScopedSecretsFile(const std::optional<std::string>& value) {
    if (const char* old = std::getenv(kSecretsFileVariable)) old_ = old;
    if (value)
      setenv(kSecretsFileVariable, value->c_str(), 1);
    else
      unsetenv(kSecretsFileVariable);
  }
  ~ScopedSecretsFile() {
    if (old_)
      setenv(kSecretsFileVariable, old_->c_str(), 1);
    else
      unsetenv(kSecretsFileVariable);
  }
  ScopedSecretsFile(const ScopedSecretsFile&) = delete;
  ScopedSecretsFile& operator=(const ScopedSecretsFile&) = delete;

 private:
  std::optional<std::string> old_;
};

// Base of the fixtures: every test starts with the built-in secrets, whatever the environment.
class CryptoTest : public ::testing::Test {
 protected:
  ScopedSecretsFile builtInSecrets_{std::nullopt};
};

}  // namespace tevra::crypto::test
