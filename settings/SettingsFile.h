#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tevra::app {

// Settings files (the master's INI file, the window's saved state) are a few
// hundred bytes; anything beyond this is not one, and is refused rather than
// read into memory.
inline constexpr std::size_t kMaxSettingsFileBytes = 1024 * 1024;

// The whole of a settings file, read with a bound.
struct TSettingsFileRead {
  enum class Status {
    Read,     // text holds the file's bytes
    Missing,  // no file of that name (or a folder on its path is missing)
    Failed,   // the file is there but cannot be read: see error
  };
  Status status = Status::Missing;
  std::string text;
  // Why the file could not be read ("Is a directory", "Permission denied",
  // "larger than 1048576 bytes"); empty unless Failed.
  std::string error;
};

// Reads the file at path, at most maxBytes of it. A folder, a file that
// cannot be opened or read, and one longer than maxBytes (also a device
// without end such as /dev/zero) give Failed; memory stays within maxBytes.
TSettingsFileRead ReadSettingsFile(const std::string& path,
                                   std::size_t maxBytes = kMaxSettingsFileBytes);

// The text without a leading UTF-8 byte-order mark (EF BB BF), which some
// editors write at the start of a file.
std::string_view WithoutByteOrderMark(std::string_view text);

}  // namespace tevra::app
