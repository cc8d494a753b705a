/*
 * Base64 with the standard alphabet. The encoder always pads to whole groups of four. The decoder
 * follows the stored "v2:" form's rules: padding is found by position, and any other character
 * outside the alphabet rejects the whole text.
 */
#include "Base64.h"

#include <array>

namespace tevra::crypto {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Builds a 256-entry lookup table at compile time: each alphabet character maps to its 0 to 63
// value, and every other byte maps to -1.
constexpr std::array<std::int8_t, 256> MakeValues() {
  std::array<std::int8_t, 256> v{};
  for (auto& x : v) x = -1;
  for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return v;
}
constexpr std::array<std::int8_t, 256> kValues = MakeValues();

int ValueOf(char c) { return kValues[static_cast<unsigned char>(c)]; }

}  // namespace

// Hand-written rather than taken from a library: the stored "v2:" form fixes edge rules (padding by position,
// whatever the padding characters are) that library decoders do not follow.
std::vector<std::uint8_t> Base64DecodeStoredForm(std::string_view text) {
  const std::size_t n = text.size();
  if (n == 0 || n % 4 != 0) return {};
  std::size_t padding = 0;
  // Only the position matters. In "QQ==" and in "QQ=A" the third character is outside the
  // alphabet, so both take padding 2 whatever the last character is.
  if (ValueOf(text[n - 2]) < 0)
    padding = 2;
  else if (ValueOf(text[n - 1]) < 0)
    padding = 1;
  const std::size_t dataChars = n - padding;
  // A bad character in the data part rejects the whole text; partial output is never returned.
  for (std::size_t i = 0; i < dataChars; ++i)
    if (ValueOf(text[i]) < 0) return {};

  std::vector<std::uint8_t> out;
  // For "QQ==": 4 / 4 * 3 - 2 = 1 byte.
  out.reserve(n / 4 * 3 - padding);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < dataChars; ++i) {
    // The accumulator wraps harmlessly, since only its low 14 bits are ever read. For "QQ", 16
    // then 16 gives 1040 with 12 bits, and the byte taken is (1040 >> 4) & 0xFF = 65.
    acc = (acc << 6) | static_cast<std::uint32_t>(ValueOf(text[i]));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return out;  // n/4*3 - padding bytes; leftover bits (2 or 4) are ignored
}

std::string Base64Encode(const std::uint8_t* data, std::size_t length) {
  std::string out;
  // Each started group of three bytes takes four characters, so for 4 bytes the reserve is 8.
  out.reserve((length + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte gives two characters and "==", and two give three characters and "=".
  if (length - i == 1) {
    const std::uint32_t v = std::uint32_t{data[i]} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (length - i == 2) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace tevra::crypto
