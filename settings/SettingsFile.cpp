/*
 * Reads a settings file into memory through POSIX calls, with a byte bound, and classifies the
 * outcome as Read, Missing or Failed. A file that starts with a UTF-16 byte-order mark is
 * converted to UTF-8. A UTF-8 mark survives reading and is stripped by WithoutByteOrderMark, which
 * the profile parser calls.
 */
#include "SettingsFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tevra::app {
namespace {

TSettingsFileRead failed(int error) {
  TSettingsFileRead read;
  read.status = TSettingsFileRead::Status::Failed;
  read.error = std::strerror(error);
  return read;
}

// Closes the descriptor on every way out.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

TSettingsFileRead ReadSettingsFile(const std::string& path, std::size_t maxBytes) {
  // O_NONBLOCK: opening a FIFO that nobody writes must not hang the start.
  Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
  if (file.fd < 0) {
    // ENOTDIR means a path component is not a folder; like a missing file, it gives Missing, so
    // every setting takes its default.
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return failed(errno);
  }
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) return failed(errno);
  // open succeeds on a folder with O_RDONLY, so a folder has to be refused here.
  if (S_ISDIR(info.st_mode)) return failed(EISDIR);

  TSettingsFileRead read;
  read.status = TSettingsFileRead::Status::Read;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(file.fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;  // a FIFO without a writer: nothing more to come
      return failed(errno);
    }
    if (got == 0) break;
    // The check comes before appending, so the text never exceeds maxBytes. With the default
    // 1048576, the read that would bring a file to 1048577 bytes fails, and whatever was read
    // before is discarded.
    if (read.text.size() + static_cast<std::size_t>(got) > maxBytes) {
      read = {};
      read.status = TSettingsFileRead::Status::Failed;
      read.error = "larger than " + std::to_string(maxBytes) + " bytes";
      return read;
    }
    read.text.append(buffer, static_cast<std::size_t>(got));
  }
  if (read.text.starts_with("\xFF\xFE") || read.text.starts_with("\xFE\xFF")) {
    std::optional<std::string> utf8 = Utf16TextAsUtf8(read.text);
    if (!utf8) {
      read = {};
      read.status = TSettingsFileRead::Status::Failed;
      read.error = "not valid UTF-16 text";
      return read;
    }
    read.text = std::move(*utf8);
    read.fromUtf16 = true;
  }
  return read;
}

std::optional<std::string> Utf16TextAsUtf8(std::string_view bytes) {
  bool bigEndian = false;
  if (bytes.starts_with("\xFE\xFF"))
    bigEndian = true;
  else if (!bytes.starts_with("\xFF\xFE"))
    return std::nullopt;
  bytes.remove_prefix(2);
  // After the mark every unit is two bytes, so an odd count would leave half a unit.
  if (bytes.size() % 2 != 0) return std::nullopt;

  const auto unit = [&](std::size_t at) {
    const auto first = static_cast<unsigned char>(bytes[at]);
    const auto second = static_cast<unsigned char>(bytes[at + 1]);
    // The byte order decides which byte is high: little-endian FF FE files put the low byte first.
    return bigEndian ? (first << 8 | second) : (second << 8 | first);
  };
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size(); at += 2) {
    char32_t c = static_cast<char32_t>(unit(at));
    if (c >= 0xDC00 && c <= 0xDFFF) return std::nullopt;  // a low surrogate without its high one
    if (c >= 0xD800 && c <= 0xDBFF) {
      at += 2;
      if (at >= bytes.size()) return std::nullopt;
      const auto low = static_cast<char32_t>(unit(at));
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // Combines a surrogate pair. For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
      // 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
    }
    // Encodes by range into one to four bytes. For example, U+00E9 is below 0x800 and becomes C3
    // A9.
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string_view WithoutByteOrderMark(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

}  // namespace tevra::app
