#include "CodePage.h"

#include <array>

// Hand-written table rather than ICU: the decoder converts clear credentials, and our own loop
// writes them only into buffers that we reserve (and the caller can wipe), where a library
// converter keeps its own unwiped copies. The table is Windows' code page 874 as Windows itself
// converts (ICU's "windows-874" table, which tests/crypto compare with ours both ways), without
// best-fit fallbacks: the decoder wants "?" for a character the code page lacks.
//
// The 31 bytes that the published table (unicode.org CP874.TXT) leaves undefined are, for
// Windows, U+0081..U+009F (C1 controls) and U+F8C1..U+F8C8 (private use). UTF-8 -> Windows-874
// gives those characters their bytes, as the original program on Windows did; Windows-874 ->
// UTF-8 shows those bytes as U+FFFD, because that direction is for display, and a control
// character must not reach a terminal.

namespace tevra::crypto {
namespace {

constexpr char32_t kUndefined = 0xFFFD;

// Bytes 80..9F: the few punctuation marks that Windows adds to TIS-620.
constexpr std::array<char32_t, 32> kHigh80 = {
    0x20AC, kUndefined, kUndefined, kUndefined, kUndefined, 0x2026, kUndefined, kUndefined,
    kUndefined, kUndefined, kUndefined, kUndefined, kUndefined, kUndefined, kUndefined, kUndefined,
    kUndefined, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    kUndefined, kUndefined, kUndefined, kUndefined, kUndefined, kUndefined, kUndefined, kUndefined,
};

// Decodes one UTF-8 sequence at s[i]. Returns the scalar value, or nullopt for an ill-formed
// sequence; len receives the bytes consumed (for an ill-formed one: its maximal subpart, at
// least 1), following the well-formed byte sequences of the Unicode Standard, Table 3-7.
std::optional<char32_t> NextScalar(std::string_view s, std::size_t i, std::size_t& len) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t b0 = byte(i);
  len = 1;
  if (b0 < 0x80) return b0;
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  char32_t c;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return std::nullopt;  // 80..C1, F5..FF never start a character
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return std::nullopt;  // truncated: len holds the subpart so far
    const std::uint8_t b = byte(i + k);
    const std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return std::nullopt;
    c = (c << 6) | (b & 0x3F);
    len = k + 1;
  }
  return c;
}

void AppendUtf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {  // every character of Windows-874 is in the BMP
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

char32_t Windows874CharOf(std::uint8_t b) {
  if (b < 0x80) return b;
  if (b < 0xA0) return kHigh80[b - 0x80];
  if (b == 0xA0) return 0x00A0;
  if (b <= 0xDA) return 0x0E01 + (b - 0xA1);  // Thai consonants, vowels, PHINTHU
  if (b < 0xDF) return kUndefined;
  if (b <= 0xFB) return 0x0E3F + (b - 0xDF);  // BAHT SIGN to KHOMUT
  return kUndefined;
}

std::optional<std::uint8_t> Windows874ByteOf(char32_t c) {
  if (c < 0x80) return static_cast<std::uint8_t>(c);
  if (c == 0x00A0) return 0xA0;
  if (c >= 0x0E01 && c <= 0x0E3A) return static_cast<std::uint8_t>(0xA1 + (c - 0x0E01));
  if (c >= 0x0E3F && c <= 0x0E5B) return static_cast<std::uint8_t>(0xDF + (c - 0x0E3F));
  for (std::size_t i = 0; i < kHigh80.size(); ++i)
    if (kHigh80[i] != kUndefined && kHigh80[i] == c) return static_cast<std::uint8_t>(0x80 + i);
  // Windows' mappings of the bytes that the published table leaves undefined.
  if (c >= 0x81 && c <= 0x9F && kHigh80[c - 0x80] == kUndefined) return static_cast<std::uint8_t>(c);
  if (c >= 0xF8C1 && c <= 0xF8C4) return static_cast<std::uint8_t>(0xDB + (c - 0xF8C1));
  if (c >= 0xF8C5 && c <= 0xF8C8) return static_cast<std::uint8_t>(0xFC + (c - 0xF8C5));
  return std::nullopt;
}

void AppendUtf8AsWindows874(std::string_view utf8, std::string& out) {
  std::size_t i = 0;
  while (i < utf8.size()) {
    std::size_t len = 1;
    const std::optional<char32_t> c = NextScalar(utf8, i, len);
    const std::optional<std::uint8_t> b = c ? Windows874ByteOf(*c) : std::nullopt;
    out += b ? static_cast<char>(*b) : '?';
    i += len;
  }
}

std::string Utf8ToWindows874(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  AppendUtf8AsWindows874(utf8, out);
  return out;
}

std::string Windows874ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 3);
  for (char ch : bytes) AppendUtf8(Windows874CharOf(static_cast<std::uint8_t>(ch)), out);
  return out;
}

bool FitsWindows874(std::string_view utf8) {
  std::size_t i = 0;
  while (i < utf8.size()) {
    std::size_t len = 1;
    const std::optional<char32_t> c = NextScalar(utf8, i, len);
    if (!c || !Windows874ByteOf(*c)) return false;
    i += len;
  }
  return true;
}

}  // namespace tevra::crypto
