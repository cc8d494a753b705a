// TEVRA_SECRETS_FILE: the deployment's replacements for the legacy passphrase and the runtime key.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "CryptoError.h"
#include "CryptoTestSupport.h"
#include "EncryptionUtil.h"
#include "Secrets.h"

namespace tevra::crypto::test {
namespace {

// "hospital" under the built-in passphrase, and under "another passphrase".
const std::string kLegacyBuiltIn = std::string(kLegacyHeader) + "EDF377C4E5255DC3";
// Stored legacy values; the decoded text is given in the comment above, and only the passphrase
// used differs between them.
const std::string kLegacyOther = std::string(kLegacyHeader) + "C8FC9F4EA0306C99";
// "sa" under the built-in runtime key, and under the key 00 01 02 ... 0F.
const std::string kV2BuiltIn = "v2:EBESExQVFhcYGRobHB0eHwX6vt+k3Bwxy3SsNZJaDKc=";
// kV2BuiltIn is the same string EncodeV2Credential produces for "sa" with IV bytes 0x10 to 0x1F;
// kV2Other uses the same IV but a different key.
const std::string kV2Other = "v2:EBESExQVFhcYGRobHB0eH7oSFeDBhbBT1Nt2RXpcu7M=";
// Ends in a line break so it can be concatenated with other lines, as in the "key twice" case and
// the mode tests.
const std::string kOtherKeyLine = "runtime_key=000102030405060708090a0b0c0d0e0f\n";

class SecretsFileTest : public CryptoTest {
 protected:
  // Each test writes its secrets files into its own temporary folder.
  TempDir dir_;
};

TEST_F(SecretsFileTest, WithoutTheVariableBuiltInSecretsApply) {
  EXPECT_EQ(DecodeCredential(kLegacyBuiltIn), "hospital");
  EXPECT_EQ(DecodeCredential(kV2BuiltIn), "sa");
}

TEST_F(SecretsFileTest, EmptyVariableCountsAsUnset) {
  // Set but empty, the variable is treated as unset, so the built-in key still decodes the
  // built-in vector.
  ScopedSecretsFile env(std::string(""));
  EXPECT_EQ(DecodeCredential(kV2BuiltIn), "sa");
}

TEST_F(SecretsFileTest, RuntimeKeyOverrideApplies) {
  ScopedSecretsFile env(dir_.Write("secrets", kOtherKeyLine));
  EXPECT_EQ(DecodeCredential(kV2Other), "sa");
  const std::string error = ErrorOf(kV2BuiltIn);
  // Under the other key, the built-in vector may either fail to decode or decode to other bytes;
  // only in the second case is the value checked.
  if (error == "(no error)") {
    EXPECT_NE(DecodeCredential(kV2BuiltIn), "sa");
  }
  // The file sets only runtime_key, so legacy values still use the built-in passphrase.
  EXPECT_EQ(DecodeCredential(kLegacyBuiltIn), "hospital") << "legacy_passphrase absent: built-in";
}

TEST_F(SecretsFileTest, LegacyPassphraseOverrideApplies) {
  ScopedSecretsFile env(dir_.Write("secrets", "legacy_passphrase=another passphrase\n"));
  EXPECT_EQ(DecodeCredential(kLegacyOther), "hospital");
  EXPECT_NE(DecodeCredential(kLegacyBuiltIn), "hospital");
  EXPECT_EQ(DecodeCredential(kV2BuiltIn), "sa") << "runtime_key absent: built-in";
}

TEST_F(SecretsFileTest, CommentsBlankLinesCrlfAndBlanksAroundTheKeyAreAccepted) {
  // One file combining a comment, CRLF line ends, a blank and a whitespace-only line, blanks
  // around the name and value, and uppercase hexadecimal digits; all must be accepted.
  ScopedSecretsFile env(dir_.Write("secrets",
                                   "# Tevra secrets\r\n\r\n   \n"
                                   "  runtime_key =  000102030405060708090A0B0C0D0E0F \t\r\n"
                                   "legacy_passphrase=another passphrase\r\n"));
  EXPECT_EQ(DecodeCredential(kV2Other), "sa");
  EXPECT_EQ(DecodeCredential(kLegacyOther), "hospital");
}

TEST_F(SecretsFileTest, PassphraseIsTakenAsItIsUpToTheLineEnd) {
  // A blank inside or at either end belongs to the passphrase; no final line break is needed.
  ScopedSecretsFile env(dir_.Write("secrets", "legacy_passphrase= another passphrase"));
  // The leading blank becomes part of the passphrase, so this passphrase differs from "another
  // passphrase" and the legacy value does not decode to "hospital".
  EXPECT_NE(DecodeCredential(kLegacyOther), "hospital");
  // env2 overrides env while both are alive; the file has no final line break, and the passphrase
  // still matches.
  ScopedSecretsFile env2(dir_.Write("secrets2", "legacy_passphrase=another passphrase"));
  EXPECT_EQ(DecodeCredential(kLegacyOther), "hospital");
}

TEST_F(SecretsFileTest, PlainValuesNeverReadTheFile) {
  ScopedSecretsFile env((dir_.path() / "missing").string());
  // Values without a "v2:" or legacy header are returned as they are, before any attempt to read
  // the secrets file, so the missing file causes no error.
  EXPECT_EQ(DecodeCredential("sa"), "sa");
  EXPECT_EQ(DecodeCredential(""), "");
}

class SecretsFileMode : public SecretsFileTest, public ::testing::WithParamInterface<mode_t> {};

TEST_P(SecretsFileMode, OpenToGroupOrOthersIsRefusedNamingFileAndMode) {
  // The file holds a passphrase and a key that must never appear in the error text, which is
  // checked for both the v2 and the legacy value.
  const std::string path = dir_.Write("secrets", "legacy_passphrase=do-not-show-me\n" + kOtherKeyLine, GetParam());
  ScopedSecretsFile env(path);
  for (const std::string& stored : {kV2BuiltIn, kLegacyBuiltIn}) {
    const std::string error = ErrorOf(stored);
    EXPECT_NE(error.find("TEVRA_SECRETS_FILE \"" + path + "\""), std::string::npos) << error;
    EXPECT_NE(error.find("group or others"), std::string::npos) << error;
    char mode[8];
    // The mode is printed as four octal digits, so 0644 must appear in the error as "0644".
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(GetParam()));
    EXPECT_NE(error.find(mode), std::string::npos) << error;
    EXPECT_EQ(error.find("do-not-show-me"), std::string::npos) << error;
    // "0a0b0c" is a piece of the runtime_key hex digits in kOtherKeyLine.
    EXPECT_EQ(error.find("0a0b0c"), std::string::npos) << error;
  }
}

// Each of these modes grants read or write permission to the group or to others.
INSTANTIATE_TEST_SUITE_P(Modes, SecretsFileMode, ::testing::Values(0644, 0640, 0604, 0620, 0602, 0660, 0666, 0606));

class SecretsFileOwnerOnly : public SecretsFileTest, public ::testing::WithParamInterface<mode_t> {};

TEST_P(SecretsFileOwnerOnly, IsAccepted) {
  ScopedSecretsFile env(dir_.Write("secrets", kOtherKeyLine, GetParam()));
  EXPECT_EQ(DecodeCredential(kV2Other), "sa");
}

// 0611 gives group and others only execute permission and is accepted, so only their read and
// write bits lead to refusal.
INSTANTIATE_TEST_SUITE_P(Modes, SecretsFileOwnerOnly, ::testing::Values(0600, 0400, 0700, 0611));

TEST_F(SecretsFileTest, MissingFileIsAClearError) {
  const std::string path = (dir_.path() / "missing").string();
  ScopedSecretsFile env(path);
  // The message ends with the system's text for the open failure.
  EXPECT_EQ(ErrorOf(kV2BuiltIn), "TEVRA_SECRETS_FILE \"" + path + "\": cannot be opened: No such file or directory");
}

TEST_F(SecretsFileTest, FolderIsRefused) {
  const std::string path = dir_.path().string();
  // The folder gets owner-only permissions so that the permission check cannot be the reason for
  // refusal; only the "is not a regular file" check remains.
  chmod(path.c_str(), 0700);
  ScopedSecretsFile env(path);
  EXPECT_EQ(ErrorOf(kV2BuiltIn), "TEVRA_SECRETS_FILE \"" + path + "\": is not a regular file");
}

TEST_F(SecretsFileTest, FifoIsRefusedWithoutWaiting) {
  const std::string path = (dir_.path() / "fifo").string();
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  ScopedSecretsFile env(path);
  // Opening a FIFO for reading blocks until a writer appears, so the file's type must be rejected
  // without waiting on it; otherwise the test would hang.
  EXPECT_EQ(ErrorOf(kV2BuiltIn), "TEVRA_SECRETS_FILE \"" + path + "\": is not a regular file");
}

struct BadContent {
  const char* what;
  std::string content;
  std::string problem;
};

// gtest prints only the case's label, so test names and failure output never show the file
// content.
void PrintTo(const BadContent& c, std::ostream* os) { *os << c.what; }

class SecretsFileContent : public SecretsFileTest, public ::testing::WithParamInterface<BadContent> {};

TEST_P(SecretsFileContent, IsRefusedWithoutQuotingIt) {
  const std::string path = dir_.Write("secrets", GetParam().content);
  ScopedSecretsFile env(path);
  const std::string error = ErrorOf(kV2BuiltIn);
  EXPECT_EQ(error, "TEVRA_SECRETS_FILE \"" + path + "\": " + GetParam().problem);
  // Each bad content contains "s3cret", so quoting any part of the file in the error would be
  // caught.
  EXPECT_EQ(error.find("s3cret"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Lines, SecretsFileContent, ::testing::Values(
    BadContent{"unknown setting", "# ok\npassword=s3cret\n",
               "line 2: unknown setting (expected legacy_passphrase or runtime_key)"},
    BadContent{"no equals sign", "s3cret\n", "line 1: expected name=value"},
    BadContent{"key too short", "runtime_key=000102030405060708090a0b0c0d0e0\n",
               "line 1: runtime_key must be 32 hexadecimal digits"},
    BadContent{"key too long", "runtime_key=000102030405060708090a0b0c0d0e0f00\n",
               "line 1: runtime_key must be 32 hexadecimal digits"},
    BadContent{"key not hexadecimal", "runtime_key=s3cret02030405060708090a0b0c0d0e\n",
               "line 1: runtime_key must be 32 hexadecimal digits"},
    BadContent{"key with a blank inside", "runtime_key=00010203040506070809 0a0b0c0d0e0f\n",
               "line 1: runtime_key must be 32 hexadecimal digits"},
    BadContent{"key twice", kOtherKeyLine + kOtherKeyLine, "line 2: runtime_key is set twice"},
    BadContent{"passphrase twice", "legacy_passphrase=s3cret\nlegacy_passphrase=s3cret\n",
               "line 2: legacy_passphrase is set twice"},
    BadContent{"empty passphrase", "legacy_passphrase=\n", "line 1: legacy_passphrase is empty"}));

TEST_F(SecretsFileTest, SecretsFileReadsEachSetting) {
  const std::string path = dir_.Write("secrets", "legacy_passphrase=abc def\n" + kOtherKeyLine);
  SecretsFile file(path);
  ASSERT_TRUE(file.HasLegacyPassphrase());
  // The passphrase is read as a byte pointer plus a size, not as a C string.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.LegacyPassphrase()), file.LegacyPassphraseSize()), "abc def");
  ASSERT_TRUE(file.HasRuntimeKey());
  std::uint8_t key[16];
  file.CopyRuntimeKey(key);
  // The 32 hexadecimal digits of kOtherKeyLine become the bytes 0 to 15.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(key[i], i);
  // An empty file is valid and sets neither setting.
  SecretsFile empty(dir_.Write("empty", ""));
  EXPECT_FALSE(empty.HasLegacyPassphrase());
  EXPECT_FALSE(empty.HasRuntimeKey());
}

}  // namespace
}  // namespace tevra::crypto::test
