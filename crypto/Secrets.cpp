/*
 * Reads the deployment's secrets file into a wiped buffer and finds both settings in place. The
 * constructor opens the path without blocking and refuses anything but a regular file, private to
 * its owner, of at most 64 KiB. It reads the bytes into a SecureBuffer, and Parse records only
 * offsets and a length into that buffer, so no secret is copied into a std::string. FillRuntimeKey
 * builds a fresh SecretsFile on each call and drops it before returning, which wipes its content.
 */
#include "Secrets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "CryptoError.h"
#include "KeyStoreV1Unit.h"

namespace tevra::crypto {
namespace {

// 65536 bytes; a larger file is refused from its fstat size, before anything is read.
constexpr std::size_t kMaxFileSize = 64 * 1024;

// The message carries the variable's name, the path and the problem, never a byte of the content.
[[noreturn]] void Fail(const std::string& path, const std::string& problem) {
  throw CryptoError(std::string(kSecretsFileVariable) + " \"" + path + "\": " + problem);
}

[[noreturn]] void FailLine(const std::string& path, std::size_t line, const std::string& problem) {
  Fail(path, "line " + std::to_string(line) + ": " + problem);
}

// -1 marks a character that is not a hexadecimal digit, so callers test for >= 0.
int HexValue(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsBlank(std::uint8_t c) { return c == ' ' || c == '\t'; }

// Closes the descriptor on every exit, including the exceptions raised by Fail; not copyable, so
// it is closed once.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

SecretsFile::SecretsFile(const std::string& path) {
  // O_NONBLOCK: opening a FIFO must not hang; the fstat below refuses anything but a file.
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) Fail(path, std::string("cannot be opened: ") + std::strerror(errno));
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) Fail(path, std::string("cannot be examined: ") + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) Fail(path, "is not a regular file");
  // Any read or write bit for group or others fails; a file of mode 0640 is refused for its
  // S_IRGRP bit.
  const mode_t groupOrOthers = st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH);
  if (groupOrOthers != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    Fail(path, std::string("is readable or writable by group or others (mode ") + mode +
                   "); it must be readable by its owner only (chmod 600)");
  }
  // A negative size is refused as well, so the cast to size_t below cannot wrap.
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxFileSize)
    Fail(path, "is larger than " + std::to_string(kMaxFileSize) + " bytes");

  const auto size = static_cast<std::size_t>(st.st_size);
  // Locked where possible (the legacy path, which may read this file, raises no lock error);
  // wiped in every case.
  content_ = std::make_unique<SecureBuffer>(size, SecureBuffer::Lock::BestEffort);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = read(fd.get(), content_->data() + got, size - got);
    // A read interrupted by a signal is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail(path, std::string("cannot be read: ") + std::strerror(errno));
    if (n == 0) break;  // shrank meanwhile: parse what is there
    got += static_cast<std::size_t>(n);
  }
  Parse(path);  // the bytes after `got` are zeros and end the last line
}

// Splits the content into lines at '\n' and skips blank and comment lines. Each other line must be
// name=value, with the name being one of the two settings.
void SecretsFile::Parse(const std::string& path) {
  const std::uint8_t* d = content_->data();
  const std::size_t size = content_->size();
  std::size_t lineNo = 0;
  std::size_t pos = 0;
  while (pos < size) {
    ++lineNo;
    std::size_t end = pos;
    while (end < size && d[end] != '\n') ++end;
    // next is taken before the trailing '\r' and zeros are trimmed, so trimming never moves the
    // start of the following line.
    const std::size_t next = end + 1;
    if (end > pos && d[end - 1] == '\r') --end;  // CRLF files
    while (end > pos && d[end - 1] == 0) --end;  // the tail of a file that shrank while read

    std::size_t start = pos;
    while (start < end && IsBlank(d[start])) ++start;
    pos = next;
    // The check falls on the first non-blank character, so an indented "#" line is a comment too.
    if (start == end || d[start] == '#') continue;

    // The first '=' splits the line, so later '=' characters belong to the value.
    std::size_t eq = start;
    while (eq < end && d[eq] != '=') ++eq;
    if (eq == end) FailLine(path, lineNo, "expected name=value");
    // Only the name loses its trailing blanks: "legacy_passphrase =  x" gives the name
    // legacy_passphrase and the passphrase "  x", blanks included.
    std::size_t nameEnd = eq;
    while (nameEnd > start && IsBlank(d[nameEnd - 1])) --nameEnd;
    const std::string_view name(reinterpret_cast<const char*>(d + start), nameEnd - start);
    const std::size_t value = eq + 1;

    if (name == "legacy_passphrase") {
      if (HasLegacyPassphrase()) FailLine(path, lineNo, "legacy_passphrase is set twice");
      if (end == value) FailLine(path, lineNo, "legacy_passphrase is empty");
      passphraseOffset_ = value;
      passphraseSize_ = end - value;
    } else if (name == "runtime_key") {
      if (HasRuntimeKey()) FailLine(path, lineNo, "runtime_key is set twice");
      std::size_t a = value, b = end;
      while (a < b && IsBlank(d[a])) ++a;
      while (b > a && IsBlank(d[b - 1])) --b;
      // Exactly 32 digits: 31 or 33 digits, or a blank between them, fail.
      bool ok = b - a == 2 * kRuntimeKeySize;
      for (std::size_t i = a; ok && i < b; ++i) ok = HexValue(d[i]) >= 0;
      if (!ok) FailLine(path, lineNo, "runtime_key must be 32 hexadecimal digits");
      // Only the first digit's offset is kept; CopyRuntimeKey depends on the 32 digits checked
      // here.
      keyOffset_ = a;
    } else {
      FailLine(path, lineNo, "unknown setting (expected legacy_passphrase or runtime_key)");
    }
  }
}

std::unique_ptr<SecretsFile> SecretsFile::FromEnvironment() {
  const char* path = std::getenv(kSecretsFileVariable);
  if (path == nullptr || *path == '\0') return nullptr;
  return std::make_unique<SecretsFile>(path);
}

// Two digits per byte, high digit first: "a1" gives 0xa1. Parse has checked every digit, so
// HexValue never returns -1 here.
void SecretsFile::CopyRuntimeKey(std::uint8_t* out16) const noexcept {
  const std::uint8_t* hex = content_->data() + keyOffset_;
  for (std::size_t i = 0; i < kRuntimeKeySize; ++i)
    out16[i] = static_cast<std::uint8_t>((HexValue(hex[2 * i]) << 4) | HexValue(hex[2 * i + 1]));
}

// A file that sets only legacy_passphrase still falls back to the built-in runtime key.
void FillRuntimeKey(std::uint8_t* buffer16) {
  const std::unique_ptr<SecretsFile> secrets = SecretsFile::FromEnvironment();
  if (secrets && secrets->HasRuntimeKey())
    secrets->CopyRuntimeKey(buffer16);
  else
    BuildRuntimeKey(buffer16);
}

}  // namespace tevra::crypto
