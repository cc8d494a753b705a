// libFuzzer target for TProfileReader, which reads the hospital client's settings file: a file
// that people edit by hand and that any editor may have saved. Built by scripts/fuzz-settings.sh
// with clang and -fsanitize=fuzzer,address,undefined; app_tests also runs it over its seeds and
// random inputs.
//
// Beyond the sanitizers' findings it checks what the reader promises, for every section and key
// name that appears in the input (and the master's own), and aborts when one does not hold:
//  - a value is at most 2047 characters;
//  - names match without regard to ASCII letter case;
//  - a leading byte-order mark changes nothing;
//  - a section that gives a value is a section the reader says it has;
//  - the port rule reads nothing but digits (or "0x", "0X", "$" and hexadecimal digits);
//  - the input taken as UTF-16 (behind either byte-order mark) converts to UTF-8 of at most
//    three bytes per two-byte unit and with no encoded surrogate, or is refused.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ProfileReader.h"
#include "SettingsFile.h"

namespace {

// Names the broken check's line before aborting.
void Check(bool condition, int line = __builtin_LINE()) {
  if (condition) return;
  std::fprintf(stderr, "%s:%d: check failed\n", __FILE__, line);
  std::abort();
}

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool IsDigitText(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X"))
    text.remove_prefix(2);
  else if (text.starts_with("$"))
    text.remove_prefix(1);
  if (text.empty()) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
      return false;
  return true;
}

// Candidate names: the text inside "[...]" and the text before "=" on each line, blanks and all
// (the reader trims them), at most a few dozen of each so that the checks stay quick.
void CollectNames(std::string_view text, std::vector<std::string>& sections,
                  std::vector<std::string>& keys) {
  while (!text.empty()) {
    const std::size_t end = text.find_first_of("\r\n");
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    const std::size_t open = line.find('[');
    if (open != std::string_view::npos && sections.size() < 32) {
      const std::size_t close = line.find(']', open);
      sections.emplace_back(line.substr(open + 1, close == line.npos ? line.npos : close - open - 1));
    }
    const std::size_t equals = line.find('=');
    if (equals != std::string_view::npos && keys.size() < 32)
      keys.emplace_back(line.substr(0, equals));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const tevra::app::TProfileReader ini = tevra::app::TProfileReader::fromText(text);
  const bool hasMark = text.starts_with("\xEF\xBB\xBF");
  const tevra::app::TProfileReader marked =
      tevra::app::TProfileReader::fromText("\xEF\xBB\xBF" + std::string(text));

  std::vector<std::string> sections{"SECURITY"};
  std::vector<std::string> keys{"PASSWORD", "USERNAME", "DB_SERVER", "DB_NAME", "DB_PORT"};
  CollectNames(text, sections, keys);
  for (const std::string& section : sections) {
    for (const std::string& key : keys) {
      const std::optional<std::string> value = ini.Read(section, key);
      Check(ini.Read(Upper(section), Upper(key)) == value);
      if (!hasMark) Check(marked.Read(section, key) == value);
      if (!value) continue;
      Check(value->size() <= tevra::app::TProfileReader::kMaxValueLength);
      Check(ini.HasSection(section));
      const std::int32_t port = tevra::app::ParseUnsignedProfileInteger(*value, -7);
      if (port != -7) {
        Check(IsDigitText(*value));
        Check(tevra::app::ParseProfileInteger(*value, -7) == port);
      }
    }
  }
  for (const char* mark : {"\xFF\xFE", "\xFE\xFF"}) {
    const std::optional<std::string> utf8 = tevra::app::Utf16TextAsUtf8(mark + std::string(text));
    if (!utf8) continue;
    Check(size % 2 == 0 && utf8->size() <= size / 2 * 3);
    for (std::size_t i = 0; i + 1 < utf8->size(); ++i)
      Check(!((*utf8)[i] == '\xED' && static_cast<unsigned char>((*utf8)[i + 1]) >= 0xA0));
  }
  return 0;
}
