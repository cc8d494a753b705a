#pragma once

#include <cstddef>
#include <optional>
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
  // The file was UTF-16 text (it began with a UTF-16 byte-order mark, as
  // Notepad's "Unicode" and "Unicode big endian" write): text holds it as
  // UTF-8, without the mark.
  bool fromUtf16 = false;
  // Why the file could not be read ("Is a directory", "Permission denied",
  // "larger than 1048576 bytes", "not valid UTF-16 text"); empty unless Failed.
  std::string error;
};

// Reads the file at path, at most maxBytes of it. A folder, a file that
// cannot be opened or read, and one longer than maxBytes (also a device
// without end such as /dev/zero) give Failed; memory stays within maxBytes.
// A UTF-16 file is converted to UTF-8 (see fromUtf16); one that is not valid
// UTF-16 (an odd number of bytes, a lone surrogate) gives Failed rather than
// being read as bytes in which no key would ever be found.
TSettingsFileRead ReadSettingsFile(const std::string& path,
                                   std::size_t maxBytes = kMaxSettingsFileBytes);

// The text without a leading UTF-8 byte-order mark (EF BB BF), which some
// editors write at the start of a file.
std::string_view WithoutByteOrderMark(std::string_view text);

// A UTF-16 text, little-endian (FF FE) or big-endian (FE FF) after its
// byte-order mark, as UTF-8 without the mark. Nothing when the text does not
// begin with such a mark or is not valid UTF-16.
std::optional<std::string> Utf16TextAsUtf8(std::string_view bytes);

}  // namespace tevra::app
