// Windows-874 <-> UTF-8, both ways, checked against ICU's "windows-874" converter.

#include <gtest/gtest.h>
#include <unicode/ucnv.h>

#include <memory>
#include <string>

#include "CodePage.h"
#include "CryptoTestSupport.h"

namespace tevra::crypto::test {
namespace {

// Each of the eight Thai code points lies between U+0800 and U+FFFF, so it takes three bytes in
// UTF-8: 8 bytes in Windows-874 become 24 bytes in UTF-8.
const std::string kThaiWord = Bytes({0xc3, 0xcb, 0xd1, 0xca, 0xbc, 0xe8, 0xd2, 0xb9});
const std::string kThaiWordUtf8 = "\u0e23\u0e2b\u0e31\u0e2a\u0e1c\u0e48\u0e32\u0e19";  // รหัสผ่าน

TEST(CodePage, ThaiWordConvertsBothWays) {
  EXPECT_EQ(Windows874ToUtf8(kThaiWord), kThaiWordUtf8);
  EXPECT_EQ(Utf8ToWindows874(kThaiWordUtf8), kThaiWord);
}

TEST(CodePage, AsciiAndNulPassUnchanged) {
  // The explicit length 7 keeps the embedded NUL, which the C-string constructor would stop at;
  // 0x7f marks the top of the ASCII range.
  const std::string ascii = std::string("sa \0 ~\x7f", 7);
  EXPECT_EQ(Windows874ToUtf8(ascii), ascii);
  EXPECT_EQ(Utf8ToWindows874(ascii), ascii);
}

TEST(CodePage, WindowsAdditionsConvertBothWays) {
  // euro, ellipsis, quotes, bullet, dashes, no-break space, baht sign, Thai digit nine.
  const std::string cp = Bytes({0x80, 0x85, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0xa0, 0xdf, 0xf9});
  const std::string utf8 = "\u20ac\u2026\u2018\u2019\u201c\u201d\u2022\u2013\u2014\u00a0\u0e3f\u0e59";
  EXPECT_EQ(Windows874ToUtf8(cp), utf8);
  EXPECT_EQ(Utf8ToWindows874(utf8), cp);
}

TEST(CodePage, UndefinedBytesShowAsReplacementCharacter) {
  for (int b : {0x81, 0x84, 0x86, 0x90, 0x98, 0x9b, 0x9f, 0xdb, 0xde, 0xfc, 0xff}) {
    // Both the string converter and the single-byte lookup must agree on U+FFFD for every byte in
    // the list.
    EXPECT_EQ(Windows874ToUtf8(Bytes({b})), "\ufffd") << std::hex << b;
    EXPECT_EQ(Windows874CharOf(static_cast<std::uint8_t>(b)), U'\ufffd');
  }
}

// A defined byte goes to UTF-8 and back to itself; an undefined byte becomes U+FFFD, which has no
// Windows-874 byte, so the way back gives "?". For defined bytes Windows874ByteOf must also invert
// Windows874CharOf.
TEST(CodePage, EveryDefinedByteRoundTrips) {
  for (int b = 0; b < 256; ++b) {
    const std::string one = Bytes({b});
    const bool defined = Windows874CharOf(static_cast<std::uint8_t>(b)) != U'\ufffd';
    EXPECT_EQ(Utf8ToWindows874(Windows874ToUtf8(one)), defined ? one : "?") << std::hex << b;
    if (defined) {
      EXPECT_EQ(Windows874ByteOf(Windows874CharOf(static_cast<std::uint8_t>(b))), static_cast<std::uint8_t>(b));
    }
  }
}

struct CodePageCase {
  const char* what;
  std::string utf8;
  std::string cp874;
};

void PrintTo(const CodePageCase& c, std::ostream* os) { *os << c.what; }

class ToWindows874 : public ::testing::TestWithParam<CodePageCase> {};

// The second check needs FitsWindows874 to be false exactly when the conversion writes a '?',
// which holds here because no case's UTF-8 input has a literal '?'.
TEST_P(ToWindows874, GivesQuestionMarksWhereNeeded) {
  EXPECT_EQ(Hex(Utf8ToWindows874(GetParam().utf8)), Hex(GetParam().cp874));
  EXPECT_EQ(FitsWindows874(GetParam().utf8), GetParam().cp874.find('?') == std::string::npos);
}

// '?' is written once per maximal ill-formed subpart: "\xc0\xaf" gives two because C0 never starts
// a sequence, "\xe0\xb8" gives one because it is a valid but cut-off prefix, and "\xed\xa0\x80"
// gives three because A0 may not follow ED.
INSTANTIATE_TEST_SUITE_P(Characters, ToWindows874, ::testing::Values(
    CodePageCase{"e acute, which Windows-874 lacks", "caf\u00e9", "caf?"},
    CodePageCase{"a character outside the BMP", "a\U0001F600b", "a?b"},
    CodePageCase{"CJK", "\u4e2d", "?"},
    CodePageCase{"Thai character past KHOMUT", "\u0e5c", "?"},
    CodePageCase{"a lone continuation byte", "a\x80z", "a?z"},
    CodePageCase{"a byte that never starts a character", "\xff", "?"},
    CodePageCase{"overlong slash", "\xc0\xaf", "??"},
    CodePageCase{"E0 with a too low second byte", "\xe0\x80\x80", "???"},
    CodePageCase{"truncated three-byte sequence", "\xe0\xb8", "?"},
    CodePageCase{"truncated then ASCII", "\xe0\xb8x", "?x"},
    CodePageCase{"UTF-16 surrogate", "\xed\xa0\x80", "???"},
    CodePageCase{"above U+10FFFF", "\xf4\x90\x80\x80", "????"},
    CodePageCase{"truncated four-byte sequence", "\xf0\x9f\x98", "?"}));

// Holds an ICU converter for one test and closes it on exit; cnv stays null when ICU cannot open
// "windows-874", which the test stops on through ASSERT_NE.
struct IcuConverter {
  UConverter* cnv = nullptr;
  IcuConverter() {
    UErrorCode status = U_ZERO_ERROR;
    cnv = ucnv_open("windows-874", &status);
    if (U_FAILURE(status)) cnv = nullptr;
  }
  ~IcuConverter() {
    if (cnv) ucnv_close(cnv);
  }
};

// The bytes this test expects Windows874CharOf to show as U+FFFD; 0x85 sits between two ranges
// because it holds the ellipsis.
bool UndefinedInPublishedTable(int b) {
  return (b >= 0x81 && b <= 0x84) || (b >= 0x86 && b <= 0x90) || (b >= 0x98 && b <= 0x9f) ||
         (b >= 0xdb && b <= 0xde) || b >= 0xfc;
}

TEST(CodePage, WindowsOwnMappingsOfUndefinedBytesGetTheirBytes) {
  // Characters that Windows gives to undefined bytes, such as U+0081 and private-use U+F8C1, still
  // encode to those bytes, even though decoding those bytes shows U+FFFD.
  EXPECT_EQ(Utf8ToWindows874("\u0081\u009f\uf8c1\uf8c4\uf8c5\uf8c8"), Bytes({0x81, 0x9f, 0xdb, 0xde, 0xfc, 0xff}));
  // 0x80 and 0x85 already hold the euro sign and the ellipsis, so U+0080 and U+0085 have no byte
  // of their own.
  EXPECT_EQ(Utf8ToWindows874("\u0080\u0085\uf8c0\uf8c9"), "????") << "U+0080 and U+0085 are not Windows-874's";
}

TEST(CodePage, TableAgreesWithIcuBothWays) {
  IcuConverter icu;
  ASSERT_NE(icu.cnv, nullptr);
  // Bytes to characters: the same, but for the undefined bytes, which we show as U+FFFD.
  for (int b = 0; b < 256; ++b) {
    const char in = static_cast<char>(b);
    UChar out[4] = {};
    UErrorCode status = U_ZERO_ERROR;
    // Resetting before every one-byte call keeps a former conversion's state out of this one.
    ucnv_reset(icu.cnv);
    const int32_t n = ucnv_toUChars(icu.cnv, out, 4, &in, 1, &status);
    // ICU must give exactly one UTF-16 unit for every byte, defined or not; for an undefined byte
    // that unit is the character Windows874ByteOf must map back to the same byte.
    ASSERT_TRUE(U_SUCCESS(status) && n == 1) << "byte " << std::hex << b;
    const char32_t ours = Windows874CharOf(static_cast<std::uint8_t>(b));
    if (UndefinedInPublishedTable(b)) {
      EXPECT_EQ(static_cast<std::uint32_t>(ours), 0xFFFDu) << "byte " << std::hex << b;
      EXPECT_EQ(Windows874ByteOf(out[0]), std::optional<std::uint8_t>(static_cast<std::uint8_t>(b)))
          << "byte " << std::hex << b << " is U+" << static_cast<std::uint32_t>(out[0]) << " for Windows";
    } else {
      EXPECT_EQ(static_cast<std::uint32_t>(ours), static_cast<std::uint32_t>(out[0])) << "byte " << std::hex << b;
    }
  }
  // Characters of the BMP to bytes (ICU's round-trip mappings only; fallbacks off).
  ucnv_setFallback(icu.cnv, false);
  for (std::uint32_t c = 1; c < 0x10000; ++c) {
    // A lone surrogate is no character and cannot be converted as a single UChar, so that range is
    // skipped.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const UChar in = static_cast<UChar>(c);
    char out[4] = {};
    UErrorCode status = U_ZERO_ERROR;
    ucnv_reset(icu.cnv);
    // The STOP callback turns an unmappable character into an error instead of a substitute byte,
    // so icuByte is nullopt exactly where ICU has no round-trip mapping, which is what
    // Windows874ByteOf must return there.
    ucnv_setFromUCallBack(icu.cnv, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    const int32_t n = ucnv_fromUChars(icu.cnv, out, 4, &in, 1, &status);
    const std::optional<std::uint8_t> icuByte =
        U_SUCCESS(status) && n == 1 ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(out[0])) : std::nullopt;
    EXPECT_EQ(Windows874ByteOf(c), icuByte) << "U+" << std::hex << c;
  }
}

}  // namespace
}  // namespace tevra::crypto::test
