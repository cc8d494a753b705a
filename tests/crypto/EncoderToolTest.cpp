// tevra-encode-credential and EncodeV2Credential: what they print decodes back.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <string>

#include "CodePage.h"
#include "CredentialEncoder.h"
#include "CryptoError.h"
#include "CryptoTestSupport.h"
#include "EncryptionUtil.h"

namespace tevra::crypto::test {
namespace {

// Result of one tool run: status holds the exit code, or stays -1 when the shell did not exit
// normally (for example, when it was killed by a signal), so that case can never be taken for a
// real exit code of 0, 1 or 2.
struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Each Run writes the same three files, in, out and err, in dir_, so each run replaces the
// previous one's files; Run returns copies of their contents, so earlier results stay valid.
class EncoderToolTest : public CryptoTest {
 protected:
  // Runs the tool with input on standard input (through a file, so that the value is on no
  // command line) and the given arguments.
  ToolRun Run(const std::string& input, const std::string& args = "") {
    const std::string in = dir_.Write("in", input);
    const std::string out = (dir_.path() / "out").string();
    const std::string err = (dir_.path() / "err").string();
    // args is pasted in unquoted, so a caller can pass shell words; the tool's standard output and
    // standard error go to separate files so each can be checked byte for byte.
    const std::string command =
        std::string("'") + TEVRA_ENCODE_TOOL + "' " + args + " <'" + in + "' >'" + out + "' 2>'" + err + "'";
    ToolRun run;
    const int raw = std::system(command.c_str());
    // std::system returns a wait status, not an exit code; WEXITSTATUS extracts the code only when
    // WIFEXITED says the shell ended normally.
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = Slurp(out);
    run.err = Slurp(err);
    return run;
  }

  static std::string Slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    // Binary mode keeps CR and NUL bytes as written; a file that cannot be opened reads as an
    // empty string.
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }

  // The printed line without its line break.
  static std::string Line(const ToolRun& run) {
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(run.out.empty());
    EXPECT_EQ(run.out.back(), '\n');
    // The first line break must also be the last character, so the output holds exactly one line.
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1);
    EXPECT_EQ(run.out.rfind("v2:", 0), 0u) << run.out;
    // These are EXPECTs, not ASSERTs, so Line keeps running after a failed check and must still
    // return something.
    return run.out.empty() ? "" : run.out.substr(0, run.out.size() - 1);
  }

  TempDir dir_;
};

TEST_F(EncoderToolTest, PrintsV2FormThatDecodesBack) {
  EXPECT_EQ(DecodeCredential(Line(Run("sa"))), "sa");
  // Exactly one trailing "\n" or "\r\n" is dropped, so "two\n\n" comes back as "two\n".
  EXPECT_EQ(DecodeCredential(Line(Run("tvr_admin#2024\n"))), "tvr_admin#2024") << "final line break dropped";
  EXPECT_EQ(DecodeCredential(Line(Run("pass word\r\n"))), "pass word") << "final CRLF dropped";
  EXPECT_EQ(DecodeCredential(Line(Run("two\n\n"))), "two\n") << "only one line break dropped";
  EXPECT_EQ(DecodeCredential(Line(Run(""))), "");
  // The length 10 is passed explicitly because a char literal would end at the NUL; the input file
  // carries the NUL byte to the tool unchanged.
  EXPECT_EQ(DecodeCredential(Line(Run(std::string("nul\0inside", 10)))), std::string("nul\0inside", 10));
  EXPECT_EQ(DecodeCredential(Line(Run("0123456789abcdef"))), "0123456789abcdef");
}

TEST_F(EncoderToolTest, ThaiTextDecodesToWindows874) {
  const std::string utf8 = "\u0e23\u0e2b\u0e31\u0e2a\u0e1c\u0e48\u0e32\u0e19 \u20ac";
  // The input is UTF-8, but the decoded value equals its Windows-874 bytes, so the tool converts
  // the text before encoding it; the euro sign is included in that conversion.
  EXPECT_EQ(DecodeCredential(Line(Run(utf8 + "\n"))), Utf8ToWindows874(utf8));
}

TEST_F(EncoderToolTest, EachRunHasAFreshIv) {
  const std::string a = Line(Run("sa")), b = Line(Run("sa"));
  EXPECT_NE(a, b);
  // 16 IV bytes are 128 bits, and 22 base64 characters carry 132 bits, so "v2:" plus 22 characters
  // spans the whole IV.
  EXPECT_NE(a.substr(0, 3 + 22), b.substr(0, 3 + 22)) << "the IV is the first 16 bytes";
}

TEST_F(EncoderToolTest, RefusesArgumentsWithoutUsingThem) {
  const ToolRun run = Run("", "s3cret");
  // Exit status 2 is the refusal code; nothing is printed, and the argument text does not appear
  // in the error message.
  EXPECT_EQ(run.status, 2);
  EXPECT_TRUE(run.out.empty());
  EXPECT_EQ(run.err.find("s3cret"), std::string::npos) << run.err;
}

TEST_F(EncoderToolTest, RefusesCharactersWindows874LacksWithoutShowingTheValue) {
  // The first value holds é, which Windows-874 lacks; the second holds byte 0xFF, which is not
  // valid UTF-8. Both contain "s3cret" so that any echo of the value would show up in the error
  // text.
  for (const std::string& value : {std::string("caf\u00e9s3cret"), std::string("bad\xff" "s3cret")}) {
    const ToolRun run = Run(value);
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(run.out.empty());
    EXPECT_EQ(run.err.find("s3cret"), std::string::npos) << run.err;
  }
}

TEST_F(EncoderToolTest, UsesTheSecretsFilesRuntimeKey) {
  const std::string secrets = dir_.Write("secrets", "runtime_key=000102030405060708090a0b0c0d0e0f\n");
  std::string encoded;
  {
    ScopedSecretsFile env(secrets);
    encoded = Line(Run("sa"));
    EXPECT_EQ(DecodeCredential(encoded), "sa");
  }
  try {
    // Once env is destroyed the built-in key applies again, so decoding must either throw
    // CryptoError or give something other than "sa"; either outcome passes.
    EXPECT_NE(DecodeCredential(encoded), "sa") << "decodes only with that key";
  } catch (const CryptoError&) {
  }
}

TEST_F(EncoderToolTest, BadSecretsFileIsReported) {
  const std::string secrets = dir_.Write("secrets", "runtime_key=000102030405060708090a0b0c0d0e0f\n", 0644);
  ScopedSecretsFile env(secrets);
  const ToolRun run = Run("sa");
  // Status 1, not 2: a bad secrets file is reported differently from a refused input value.
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("group or others"), std::string::npos) << run.err;
}

TEST_F(CryptoTest, EncoderWithTheIssuesIvReproducesItsVectors) {
  std::uint8_t iv[16];
  for (int i = 0; i < 16; ++i) iv[i] = static_cast<std::uint8_t>(0x10 + i);
  // The fixed IV of bytes 0x10 to 0x1F makes the output deterministic, so it can be compared with
  // stored vectors; the second input is passed to EncodeV2Credential as UTF-8.
  EXPECT_EQ(EncodeV2Credential("sa", iv), "v2:EBESExQVFhcYGRobHB0eHwX6vt+k3Bwxy3SsNZJaDKc=");
  EXPECT_EQ(EncodeV2Credential("\u0e23\u0e2b\u0e31\u0e2a\u0e1c\u0e48\u0e32\u0e19", iv),
            "v2:EBESExQVFhcYGRobHB0eH5YjEzESefKHdJoakXzsnkkfEq5KEfT8ODAL8PXT++WW");
}

}  // namespace
}  // namespace tevra::crypto::test
