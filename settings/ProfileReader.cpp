/*
 * Parses INI text into an ordered list of section names and an ordered list of entries, each
 * tagged with its section's index, then answers lookups by a linear scan of both. The constructor
 * reads the file through ReadSettingsFile and parses only when it was read; fromText parses text
 * already held. Names compare case-insensitively for ASCII letters only. Integers go through a
 * small decimal or hexadecimal reader that checks the 32-bit signed range.
 */
#include "ProfileReader.h"

#include <cstdint>
#include <limits>

#include "CodePage.h"

namespace tevra::app {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Folds ASCII letters only, so bytes 0x80 and above, such as Windows-874 letters, compare exactly
// as written.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Gives -1 for a character that is not a digit in this base. For base 10, 'a' maps to 10, which is
// not below 10, so it is refused.
int digitValue(char c, int base) {
  int v = -1;
  if (c >= '0' && c <= '9')
    v = c - '0';
  else if (c >= 'a' && c <= 'f')
    v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F')
    v = c - 'A' + 10;
  return v < base ? v : -1;
}

}  // namespace

TProfileReader::TProfileReader(const std::string& path) {
  const TSettingsFileRead file = ReadSettingsFile(path);
  fileStatus_ = file.status;
  fileError_ = file.error;
  if (file.status != TSettingsFileRead::Status::Read) return;
  // The program's text is 8-bit Windows-874, as the databases hold it and as
  // an 8-bit file gives it; a UTF-16 file's characters are brought into it
  // (one the code page lacks becomes "?", as in a decoded "v2:" value).
  parse(file.fromUtf16 ? crypto::Utf8ToWindows874(file.text) : file.text);
}

TProfileReader TProfileReader::fromText(std::string_view text) {
  TProfileReader reader;
  reader.parse(text);
  return reader;
}

void TProfileReader::parse(std::string_view text) {
  text = WithoutByteOrderMark(text);
  // Stays -1 until the first header, so key lines before any section are dropped.
  int sectionNumber = -1;
  while (!text.empty()) {
    const std::size_t end = text.find_first_of("\r\n");
    std::string_view line = trimmed(text.substr(0, end));
    // A "\r\n" pair leaves an empty line for the "\n", which the empty-line check below skips.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      const std::size_t close = line.find(']');
      // close is at least 1 because the line starts with '[', so close - 1 is the name's length;
      // without ']' the rest of the line is the name. Example: "[ SECURITY ]" has close 11, so
      // substr(1, 10) gives " SECURITY ", trimmed to "SECURITY".
      const std::size_t length = close == std::string_view::npos ? line.npos : close - 1;
      sections_.emplace_back(trimmed(line.substr(1, length)));
      sectionNumber = static_cast<int>(sections_.size()) - 1;
      continue;
    }
    const std::size_t equals = line.find('=');
    if (sectionNumber < 0 || equals == std::string_view::npos) continue;
    std::string_view value = trimmed(line.substr(equals + 1));
    // Quotes are removed only when both ends carry the same mark. The trim runs first, so blanks
    // inside the quotes are kept.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // The cut comes after unquoting, so the limit counts the characters of the value itself.
    if (value.size() > kMaxValueLength) value = value.substr(0, kMaxValueLength);
    entries_.push_back(
        Entry{sectionNumber, std::string(trimmed(line.substr(0, equals))), std::string(value)});
  }
}

int TProfileReader::FirstSection(std::string_view section) const {
  for (std::size_t i = 0; i < sections_.size(); ++i)
    if (sameName(sections_[i], section)) return static_cast<int>(i);
  return -1;
}

bool TProfileReader::HasSection(std::string_view section) const {
  return FirstSection(section) >= 0;
}

std::optional<std::string> TProfileReader::Read(std::string_view section,
                                                std::string_view key) const {
  // Only the first section of this name counts, even when the name comes again.
  const int firstSection = FirstSection(section);
  if (firstSection < 0) return std::nullopt;
  // Entries are in file order, so the first matching key of that section wins.
  for (const Entry& e : entries_) {
    if (e.sectionNumber == firstSection && sameName(e.key, key)) return e.value;
  }
  return std::nullopt;
}

std::string TProfileReader::ReadString(std::string_view section, std::string_view key,
                                       const std::string& fallback) const {
  return Read(section, key).value_or(fallback);
}

std::int32_t TProfileReader::ReadInteger(std::string_view section, std::string_view key,
                                         std::int32_t fallback) const {
  const auto value = Read(section, key);
  return value ? ParseProfileInteger(*value, fallback) : fallback;
}

std::int32_t ParseProfileInteger(std::string_view text, std::int32_t fallback) {
  int base = 10;
  bool negative = false;
  // A sign is accepted only for decimal: "-0x10" takes the sign branch, then fails on 'x' and
  // gives the fallback.
  if (text.starts_with("0x") || text.starts_with("0X")) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.starts_with("$")) {
    base = 16;
    text.remove_prefix(1);
  } else if (text.starts_with("-") || text.starts_with("+")) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return fallback;
  std::int64_t value = 0;
  for (char c : text) {
    const int digit = digitValue(c, base);
    if (digit < 0) return fallback;
    value = value * base + digit;
    // Stops once the magnitude passes 2147483648, the largest a negative 32-bit value can have, so
    // the 64-bit value never overflows however many digits follow. "-2147483648" passes here and
    // below, while "2147483648" is refused by the range check after negation.
    if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return fallback;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<std::int32_t>::max() ||
      value < std::numeric_limits<std::int32_t>::min())
    return fallback;
  return static_cast<std::int32_t>(value);
}

std::int32_t ParseUnsignedProfileInteger(std::string_view text, std::int32_t fallback) {
  // Refuses a sign before ParseProfileInteger could accept it; "$1F" still gives 31.
  if (text.starts_with("-") || text.starts_with("+")) return fallback;
  return ParseProfileInteger(text, fallback);
}

}  // namespace tevra::app
