#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SettingsFile.h"

namespace tevra::app {

// A read-only INI file, read the way the hospital client's own settings file
// has always been read:
//  - section and key names match without regard to letter case;
//  - blanks and tabs around names and values are dropped;
//  - one pair of enclosing quotation marks (double or single, the same at both
//    ends) is removed from a value;
//  - a value is at most 2047 characters, the rest is cut;
//  - the first section of a name and its first key of a name win.
// QSettings differs on several of these (it unescapes backslashes, splits
// values at commas and keeps quotes as written), so the reader is our own.
//
// Texts stay the file's 8-bit bytes. A leading UTF-8 byte-order mark is
// skipped. A UTF-16 file (with its byte-order mark, as Notepad saves
// "Unicode") is read as its text in Windows-874, a character that code page
// lacks becoming "?"; one that is not valid UTF-16 cannot be read. A file that is missing, or that cannot be read (see
// fileStatus()), behaves as an empty one: every read gives its default.
//
// Thread-safety: none needed; immutable after construction.
class TProfileReader {
 public:
  static constexpr std::size_t kMaxValueLength = 2047;

  // Reads the file; one larger than kMaxSettingsFileBytes is not read.
  explicit TProfileReader(const std::string& path);
  // From the file's contents, for callers that already hold them.
  static TProfileReader fromText(std::string_view text);

  // The key's value, or nothing when the section or the key is absent.
  std::optional<std::string> Read(std::string_view section, std::string_view key) const;
  std::string ReadString(std::string_view section, std::string_view key,
                         const std::string& fallback) const;
  // The value as a 32-bit integer (see ParseProfileInteger), the fallback when
  // the key is absent.
  std::int32_t ReadInteger(std::string_view section, std::string_view key,
                           std::int32_t fallback) const;
  // Whether the file has a section of this name (letter case aside).
  bool HasSection(std::string_view section) const;

  // Read for a file that was read (or for text given), else Missing or
  // Failed, with the reason in fileError().
  TSettingsFileRead::Status fileStatus() const { return fileStatus_; }
  const std::string& fileError() const { return fileError_; }

 private:
  TProfileReader() = default;
  void parse(std::string_view text);

  struct Entry {
    int sectionNumber;  // index into sections_, so a repeated name stays apart
    std::string key;
    std::string value;
  };
  int FirstSection(std::string_view section) const;

  TSettingsFileRead::Status fileStatus_ = TSettingsFileRead::Status::Read;
  std::string fileError_;
  std::vector<std::string> sections_;  // every [section] line in file order
  std::vector<Entry> entries_;
};

// Reads a setting as an integer: decimal digits with an optional sign, or
// hexadecimal after "0x", "0X" or "$". Anything else, and a number outside
// the 32-bit signed range, reads as the fallback.
std::int32_t ParseProfileInteger(std::string_view text, std::int32_t fallback);
// The same without a sign: decimal digits, or hexadecimal after "0x", "0X" or
// "$"; any other text (a sign included) reads as the fallback.
std::int32_t ParseUnsignedProfileInteger(std::string_view text, std::int32_t fallback);

}  // namespace tevra::app
