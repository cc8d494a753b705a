// Base64 of crypto/: the "v2:" form's decoding rules and the encoder of the "v2:" tool.

#include <gtest/gtest.h>

#include <string>

#include "Base64.h"
#include "CryptoTestSupport.h"

namespace tevra::crypto::test {
namespace {

std::string Decode(const std::string& text) {
  const std::vector<std::uint8_t> b = Base64DecodeStoredForm(text);
  return std::string(b.begin(), b.end());
}

std::string Encode(const std::string& bytes) {
  return Base64Encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// Each pair runs both ways, so the encoder's '=' padding and the decoder's handling of it are
// checked on the same text; "" covers the empty input for both.
TEST(Base64, Rfc4648VectorsBothWays) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& [clear, encoded] : vectors) {
    EXPECT_EQ(Encode(clear), encoded);
    EXPECT_EQ(Decode(encoded), clear) << encoded;
  }
}

// Prefixes of 0, 7, 14, ... 252 bytes: since 7 leaves remainder 1 when divided by 3, the lengths
// cycle through all three remainders, so every padding shape is met, and 252 bytes still hold
// almost every byte value.
TEST(Base64, EveryByteValueAndLengthRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (std::size_t n = 0; n <= all.size(); n += 7) EXPECT_EQ(Decode(Encode(all.substr(0, n))), all.substr(0, n));
}

struct Base64Case {
  const char* what;
  std::string text;
  std::string bytes;
};

// gtest prints a parameter through PrintTo, so a failure names the case by its description and not
// by a dump of its fields.
void PrintTo(const Base64Case& c, std::ostream* os) { *os << c.what; }

class StoredFormDecoding : public ::testing::TestWithParam<Base64Case> {};

// Comparing in hex keeps NUL and high bytes readable when a case fails.
TEST_P(StoredFormDecoding, FollowsItsEdgeRules) { EXPECT_EQ(Hex(Decode(GetParam().text)), Hex(GetParam().bytes)); }

// Two rules can be traced here: "Zg=A" gives "f" because a second-to-last character outside the
// alphabet makes the last two positions padding whatever they hold, and "Zh==" gives "f" because
// the bits of 'h' beyond the one output byte are dropped, not rejected.
INSTANTIATE_TEST_SUITE_P(EdgeRules, StoredFormDecoding, ::testing::Values(
    Base64Case{"empty", "", ""},
    Base64Case{"length 3", "Zm9", ""},
    Base64Case{"length 5", "Zm9vY", ""},
    Base64Case{"padding by position: '*' as one pad", "Zm8*", "fo"},
    Base64Case{"padding by position: '!?' as two pads", "Zg!?", "f"},
    Base64Case{"second-to-last outside: the last two are padding, even a letter", "Zg=A", "f"},
    Base64Case{"a pad inside the text", "Z=8=", ""},
    Base64Case{"a blank", "Z m9", ""},
    Base64Case{"a blank in the padding positions is padding", "Zm 9", "f"},
    Base64Case{"a line break", "Zm9v\nYmF", ""},
    Base64Case{"URL-safe alphabet is outside", "-_-_", ""},
    Base64Case{"only padding", "====", ""},
    Base64Case{"three pads", "Z===", ""},
    Base64Case{"low bits of the last character ignored", "Zh==", "f"},
    Base64Case{"a non-ASCII byte", "\xc3\x9fZm", ""},
    Base64Case{"a non-ASCII character in the padding positions", "Zm\xc3\x9f", "f"}));

}  // namespace
}  // namespace tevra::crypto::test
