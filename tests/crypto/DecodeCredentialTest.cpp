// DecodeCredential and its steps, on the issue's vectors, vectors of our own made with
// an independent encoder (tests/crypto/make_vectors.py) and the format's edge cases.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/capability.h>

#include <cstring>
#include <string>

#include "CryptoError.h"
#include "CryptoTestSupport.h"
#include "EncryptionUtil.h"
#include "Gcrypt.h"

namespace tevra::crypto::test {
namespace {


// Hashing lets a long decoded value be checked against a 64-digit SHA-256 result instead of
// thousands of bytes written into the source.
std::string Sha256Hex(const std::string& data) {
  std::uint8_t digest[32];
  gcrypt::Digest(GCRY_MD_SHA256, reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), digest);
  return Hex(std::string(reinterpret_cast<const char*>(digest), sizeof digest));
}

struct Vector {
  const char* what;
  std::string stored;
  std::string clear;
};

void PrintTo(const Vector& v, std::ostream* os) { *os << v.what; }

// Through CryptoTest each case runs with TEVRA_SECRETS_FILE unset, so the built-in secrets decode
// these vectors whatever the environment holds.
class DecodesTo : public ::testing::WithParamInterface<Vector>, public CryptoTest {};

TEST_P(DecodesTo, ItsClearValue) {
  EXPECT_EQ(Hex(DecodeCredential(GetParam().stored)), Hex(GetParam().clear)) << GetParam().stored;
}

// A legacy value is the 64-digit header followed by the ciphertext digits: "hospital" has 8 bytes
// and 16 digits after the header, "tvr_admin#2024" has 14 bytes and 28 digits. In "v2 sa" the 44
// Base64 characters with one pad give 32 bytes, a 16-byte IV and one padded block.
INSTANTIATE_TEST_SUITE_P(IssueVectors, DecodesTo, ::testing::Values(
    Vector{"legacy hospital",
           "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1FED2D059FFDEF300B", "hospital"},
    Vector{"legacy tvr_admin#2024",
           "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1FD70F372B7172A08A40D460CE829A",
           "tvr_admin#2024"},
    Vector{"v2 sa", "v2:EBEGViWEEcoCAAkpHK5sCaJ6uq+r8Hzyg5ImICNuTVy=", "sa"},
    Vector{"v2 Thai word", "v2:EBESExQVFhcYGRobHB0eH5YjEzESefKHdJoakXzsnkkfEq5KEfT8ODAL8PXT++WW",
           Bytes({0xc3, 0xcb, 0xd1, 0xca, 0xbc, 0xe8, 0xd2, 0xb9})}));

// The legacy form uses no block padding: 8 digits after the header give the 4 bytes of "P@ss", and
// with 65 digits the odd last digit alone is one ciphertext byte. On the "v2:" side, a last
// decrypted byte of 0 keeps all 16 bytes, and a clear text of exactly 16 bytes takes a whole extra
// block of padding.
INSTANTIATE_TEST_SUITE_P(OwnVectors, DecodesTo, ::testing::Values(
    Vector{"legacy, partial block only, lower case",
           "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f43dda417", "P@ss"},
    Vector{"legacy, one full block", std::string(kLegacyHeader) + "8F4DE92DDFACC275", "12345678"},
    Vector{"legacy, two blocks and one byte, mixed case",
           std::string(kLegacyHeader) + "2c15823B9fc9339be051F1715215FC86Ed", "Replica-Slave#17!"},
    Vector{"legacy keeps Windows-874 bytes and NUL as they are", std::string(kLegacyHeader) + "7F20C5B7C97CC14844AB",
           Bytes({0xc3, 0xcb, 0xd1, 0xca, 0xbc, 0xe8, 0xd2, 0xb9, 0x00, 'x'})},
    Vector{"legacy of 65 digits: the last digit is the whole ciphertext", std::string(64, '0') + "7",
           Bytes({0x14})},
    Vector{"v2 last decrypted byte 0 keeps every byte", "v2:EBESExQVFhcYGRobHB0eH0aqguKe5yQI/UPDWf8wZ6k=",
           std::string("0123456789abcde\0", 16)},
    Vector{"v2 padding bytes are not examined", "v2:EBESExQVFhcYGRobHB0eHxf507XPtHVXrBDJV/EMW6o=", "abcdefghijklm"},
    Vector{"v2 a whole block of padding", "v2:EBESExQVFhcYGRobHB0eH0aqguKe5yQI/UPDWf8wZ8/8b6eyTF/0vuYP5oI1CCrG",
           "0123456789abcdef"},
    Vector{"v2 two Base64 padding characters",
           "v2:EBESExQVFhcYGRobHB0eHxe7hOGHsXpetxvBT/kmItk9/q3xNHrGoU2+Z5TGnHu5srFDxHYW5FbAxRMFGEj8Tg==",
           "a 40-character password for the master!!"},
    Vector{"v2 padding recognised by position, whatever the character",
           "v2:EBESExQVFhcYGRobHB0eHxe7hOGHsXpetxvBT/kmItk9/q3xNHrGoU2+Z5TGnHu5srFDxHYW5FbAxRMFGEj8Tg#!",
           "a 40-character password for the master!!"},
    Vector{"v2 one padding character that is not '='", "v2:EBESExQVFhcYGRobHB0eHwX6vt+k3Bwxy3SsNZJaDKc*", "sa"},
    Vector{"v2 second-to-last outside the alphabet makes the last two padding, even a letter",
           "v2:EBESExQVFhcYGRobHB0eHxe7hOGHsXpetxvBT/kmItk9/q3xNHrGoU2+Z5TGnHu5srFDxHYW5FbAxRMFGEj8Tg=A",
           "a 40-character password for the master!!"},
    Vector{"v2 characters Windows-874 lacks become '?'", "v2:EBESExQVFhcYGRobHB0eHxX61hID8uKgXfqkPZpSBK8=",
           "caf? ?"},
    Vector{"v2 ill-formed UTF-8 becomes '?' per maximal subpart",
           "v2:EBESExQVFhcYGRobHB0eHxf5T7LOMpJFzXKqM5RcCqE=", "ab?cd??z"},
    Vector{"v2 Thai and the euro sign", "v2:EBESExQVFhcYGRobHB0eH5YjEzESYPKHQZoaiby2gAVHh+oM+lQw/D/OJqy1MrZp",
           Bytes({0xc3, 0xd2, 0xa4, 0xd2, ' ', 0x80, '5'})}));

// Text that is neither "v2:" followed by a payload nor legacy hexadecimal comes back unchanged;
// the prefix match is case-sensitive and needs the colon, so "V2:" and "v2" are plain text.
INSTANTIATE_TEST_SUITE_P(PlainText, DecodesTo, ::testing::Values(
    Vector{"empty", "", ""},
    Vector{"sa", "sa", "sa"},
    Vector{"an address: the dot is no hexadecimal digit", "127.0.0.2", "127.0.0.2"},
    Vector{"capital V prefix", "V2:EBEGViWEEcoCAAkpHK5sCaJ6uq+r8Hzyg5ImICNuTVy=",
           "V2:EBEGViWEEcoCAAkpHK5sCaJ6uq+r8Hzyg5ImICNuTVy="},
    Vector{"v2 without colon", "v2", "v2"},
    Vector{"hexadecimal but for one G", std::string(kLegacyHeader) + "EDF377C4E5255DCG", std::string(kLegacyHeader) + "EDF377C4E5255DCG"},
    Vector{"0x prefix", "0x1F", "0x1F"},
    Vector{"hexadecimal with a blank", "AB CD", "AB CD"},
    Vector{"hexadecimal with a line break", "ABCD\n", "ABCD\n"},
    Vector{"Thai bytes", Bytes({0xc3, 0xcb}), Bytes({0xc3, 0xcb})}));

// Hexadecimal text no longer than the legacy form's header cannot be a legacy value (it would
// decode to the empty text): it is plain text that looks hexadecimal, used as written.
INSTANTIATE_TEST_SUITE_P(ShortHexadecimal, DecodesTo, ::testing::Values(
    Vector{"one digit", "7", "7"},
    Vector{"an all-digit password", "20241231", "20241231"},
    Vector{"a database named bb", "bb", "bb"},
    Vector{"a hexadecimal word", "CAFE", "CAFE"},
    Vector{"63 digits, odd", std::string(63, '1'), std::string(63, '1')},
    Vector{"64 digits: the header and nothing else", std::string(kLegacyHeader), std::string(kLegacyHeader)},
    Vector{"64 digits, lower case", std::string(64, 'f'), std::string(64, 'f')}));

// The lower-case copy and the copy with every other character lowered must decode like the
// upper-case one, so the hex parser takes a-f and A-F alike.
TEST_F(CryptoTest, HexDigitsInAnyCaseDecodeAlike) {
  const std::string upper = std::string(kLegacyHeader) + "ED2D059FFDEF300B";
  std::string lower = upper, mixed = upper;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::size_t i = 0; i < mixed.size(); i += 2) mixed[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(mixed[i])));
  EXPECT_EQ(DecodeCredential(upper), "hospital");
  EXPECT_EQ(DecodeCredential(lower), "hospital");
  EXPECT_EQ(DecodeCredential(mixed), "hospital");
}

TEST_F(CryptoTest, LegacyValueLongerThanOneChunkDecodesAsOnePass) {
  // 32 + 9005 bytes of a fixed pattern: full blocks across the 8192-byte chunk boundary and a
  // final partial block of 5. make_vectors.py decrypts the same text in one pass.
  std::string d;
  // The pattern fills all 9037 bytes deterministically; the first 32 are the header, so the clear
  // value must be 9005 bytes long.
  for (int i = 0; i < 32 + 9005; ++i) d += static_cast<char>((i * 13 + 5) % 256);
  const std::string clear = DecodeCredential(Hex(d));
  EXPECT_EQ(clear.size(), 9005u);
  EXPECT_EQ(Sha256Hex(clear), "5779f995ae06a6755a14aa961b77adc1984b1f13b496af2dbd8030c02625d272");
}

struct ErrorCase {
  const char* what;
  std::string stored;
  std::string message;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.what; }

class RaisesError : public ::testing::WithParamInterface<ErrorCase>, public CryptoTest {};

// ErrorOf gives "(no error)" when decoding succeeds, so a case that does not raise fails with that
// text as the actual message.
TEST_P(RaisesError, WithThePartsMessage) { EXPECT_EQ(ErrorOf(GetParam().stored), GetParam().message); }

// Every malformed Base64 payload decodes to no bytes and so reports InputLen=0, "====" included.
// Other byte counts that are not 16 plus a multiple of 16 report their length, while exactly 16
// bytes, or a last decrypted byte of 17, which exceeds the 16-byte block, give the message without
// a length.
INSTANTIATE_TEST_SUITE_P(V2Errors, RaisesError, ::testing::Values(
    ErrorCase{"last decrypted byte 17 (issue vector)", "v2:EBESExQVFhcYGRobHB0eHw6Uv96l3R0wynWtNJNbDbg=",
              "TAESCFB.DecryptPKCS7: Invalid Input"},
    ErrorCase{"empty payload (issue vector)", "v2:", "TAESCFB.DecryptPKCS7: Invalid InputLen=0"},
    ErrorCase{"Base64 with a character outside the alphabet",
              "v2:EBESExQVFhcYGR!bHB0eHwX6vt+k3Bwxy3SsNZJaDKc=", "TAESCFB.DecryptPKCS7: Invalid InputLen=0"},
    ErrorCase{"Base64 with a blank", "v2:EBESExQVFhcYGRobHB0eHwX6vt+k3Bwx y3SsNZJaDKc=",
              "TAESCFB.DecryptPKCS7: Invalid InputLen=0"},
    ErrorCase{"Base64 length not a multiple of 4", "v2:EBESExQVFhcYGRobHB0eHwX6vt+k3Bwxy3SsNZJaDKc",
              "TAESCFB.DecryptPKCS7: Invalid InputLen=0"},
    ErrorCase{"Base64 with '=' inside", "v2:EBESExQVFhcY=RobHB0eHwX6vt+k3Bwxy3SsNZJaDKc=",
              "TAESCFB.DecryptPKCS7: Invalid InputLen=0"},
    ErrorCase{"B of 20 bytes", "v2:AAAAAAAAAAAAAAAAAAAAAAAAAAA=", "TAESCFB.DecryptPKCS7: Invalid InputLen=20"},
    ErrorCase{"B of 8 bytes", "v2:AAAAAAAAAAA=", "TAESCFB.DecryptPKCS7: Invalid InputLen=8"},
    ErrorCase{"B of 1 byte", "v2:AA==", "TAESCFB.DecryptPKCS7: Invalid InputLen=1"},
    ErrorCase{"B of 16 bytes: an IV and nothing to decrypt", "v2:EBESExQVFhcYGRobHB0eHw==",
              "TAESCFB.DecryptPKCS7: Invalid Input"},
    ErrorCase{"'v2:' followed by only padding", "v2:====", "TAESCFB.DecryptPKCS7: Invalid InputLen=0"}));

// The digits must be all hexadecimal and more than the 64 of the header: 64 'A' are no legacy
// form, 65 'A' are.
TEST(IsLegacyForm, NeedsHexadecimalDigitsBeyondTheHeader) {
  EXPECT_FALSE(IsLegacyForm(""));
  EXPECT_FALSE(IsLegacyForm("20241231"));
  EXPECT_FALSE(IsLegacyForm(std::string(64, 'A')));
  EXPECT_TRUE(IsLegacyForm(std::string(65, 'A')));
  EXPECT_TRUE(IsLegacyForm(std::string(kLegacyHeader) + "ED2D059FFDEF300B"));
  EXPECT_FALSE(IsLegacyForm(std::string(kLegacyHeader) + "EDF377C4E5255DCG"));
}

// The empty text and any byte outside 0-9, a-f and A-F, NUL and high bytes included, make the text
// non-hexadecimal.
TEST(IsHexText, FollowsTheStoredFormRules) {
  EXPECT_FALSE(IsHexText(""));
  EXPECT_TRUE(IsHexText("0123456789abcdefABCDEF"));
  EXPECT_TRUE(IsHexText("a"));
  EXPECT_FALSE(IsHexText("g"));
  EXPECT_FALSE(IsHexText("12 3"));
  EXPECT_FALSE(IsHexText("12:3"));
  EXPECT_FALSE(IsHexText(std::string("12\0" "3", 4)));
  EXPECT_FALSE(IsHexText(Bytes({0xc3})));
}

// "abc" shows both rules: "ab" becomes 0xab, the odd last 'c' becomes 0x0c alone, and a non-hex
// digit throws std::invalid_argument.
TEST(HexToBytes, TakesPairsHighDigitFirstAndAnOddLastDigitAlone) {
  EXPECT_EQ(HexToBytes(""), std::vector<std::uint8_t>{});
  EXPECT_EQ(HexToBytes("00ff7Fa0"), (std::vector<std::uint8_t>{0x00, 0xff, 0x7f, 0xa0}));
  EXPECT_EQ(HexToBytes("abc"), (std::vector<std::uint8_t>{0xab, 0x0c}));
  EXPECT_EQ(HexToBytes("F"), (std::vector<std::uint8_t>{0x0f}));
  EXPECT_THROW(HexToBytes("0g"), std::invalid_argument);
}

// DecodeLegacyCredential takes the whole text, header included, while DecodeV2Credential takes
// only the payload after "v2:".
TEST_F(CryptoTest, StepsDecodeLikeDecodeCredential) {
  EXPECT_EQ(DecodeLegacyCredential(std::string(kLegacyHeader) + "ED2D059FFDEF300B"), "hospital");
  EXPECT_EQ(DecodeV2Credential("EBEGViWEEcoCAAkpHK5sCaJ6uq+r8Hzyg5ImICNuTVy="), "sa");
}

// Runs body in a child process without CAP_IPC_LOCK and with RLIMIT_MEMLOCK 0, so that mlock
// fails even for root; returns the child's exit status (77: could not set that up).
int InChildWithoutMemoryLock(int (*body)()) {
  // Forking keeps the dropped capability and the zero limit inside the child, so later tests in
  // this process still lock memory normally.
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Version 3 of the capability interface uses two 32-bit words; CAP_IPC_LOCK is bit 14, so it
    // falls in caps[0] at bit 14.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2]{};
    if (syscall(SYS_capget, &header, caps) != 0) _exit(77);
    const int bit = CAP_IPC_LOCK;
    caps[bit / 32].effective &= ~(1u << (bit % 32));
    caps[bit / 32].permitted &= ~(1u << (bit % 32));
    // Clearing the bit from the permitted set as well means the child cannot raise it again.
    if (syscall(SYS_capset, &header, caps) != 0) _exit(77);
    const rlimit none{0, 0};
    // With CAP_IPC_LOCK gone, root is bound by RLIMIT_MEMLOCK too, and a limit of 0 makes any
    // mlock fail.
    if (setrlimit(RLIMIT_MEMLOCK, &none) != 0) _exit(77);
    // _exit skips atexit handlers and stdio flushing, so the child neither runs the parent's
    // teardown nor writes its buffered output a second time.
    _exit(body());
  }
  int status = 0;
  // A child killed by a signal, or a failed waitpid, gives -1, which is neither 0 nor the skip
  // status 77, so the expectation fails.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(CryptoTest, FailedMemoryLockRaisesUnableToLockMemory) {
  // The lambda captures nothing, so it converts to the plain function pointer that
  // InChildWithoutMemoryLock takes; its return value becomes the child's exit status.
  const int status = InChildWithoutMemoryLock([]() -> int {
    try {
      DecodeCredential("v2:EBEGViWEEcoCAAkpHK5sCaJ6uq+r8Hzyg5ImICNuTVy=");
      return 1;
    } catch (const CryptoError& e) {
      return std::strcmp(e.what(), "Unable to lock memory") == 0 ? 0 : 2;
    }
  });
  // Status 77 comes only from the child's setup steps, so the test is skipped instead of failed
  // when the sandbox forbids capset or setrlimit.
  if (status == 77) GTEST_SKIP() << "cannot drop the memory-lock privilege here";
  EXPECT_EQ(status, 0) << "1: no error; 2: another message";
}

TEST_F(CryptoTest, LegacyAndPlainValuesDecodeWithoutMemoryLock) {
  // Only the "v2:" path raises; the legacy path locks its digest where it can.
  const int status = InChildWithoutMemoryLock([]() -> int {
    try {
      // Both the legacy value and the plain text "sa" must decode in the same child; any
      // exception, not only CryptoError, is reported as status 2.
      const bool ok = DecodeCredential(std::string(kLegacyHeader) + "ED2D059FFDEF300B") == "hospital" &&
                      DecodeCredential("sa") == "sa";
      return ok ? 0 : 1;
    } catch (...) {
      return 2;
    }
  });
  if (status == 77) GTEST_SKIP() << "cannot drop the memory-lock privilege here";
  EXPECT_EQ(status, 0) << "1: wrong value; 2: an error";
}

}  // namespace
}  // namespace tevra::crypto::test
