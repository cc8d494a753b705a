// BuildRuntimeKey's properties, and that the built program holds no piece of the key.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "CryptoTestSupport.h"
#include "Gcrypt.h"
#include "KeyStoreV1Unit.h"

namespace tevra::crypto::test {
namespace {

// Copies 16 bytes into a vector so that EXPECT_EQ can compare it with kDeploymentKey and print
// both on failure; p must point to 16 readable bytes.
std::vector<std::uint8_t> Key(const std::uint8_t* p) { return std::vector<std::uint8_t>(p, p + 16); }

// True for n == 0, because all_of over an empty range is true.
bool AllZero(const void* p, std::size_t n) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  return std::all_of(b, b + n, [](std::uint8_t x) { return x == 0; });
}

TEST(BuildRuntimeKey, AssemblesTheDeploymentKey) {
  std::uint8_t buffer[kRuntimeKeySize] = {};
  BuildRuntimeKey(buffer);
  EXPECT_EQ(Key(buffer), kDeploymentKey);
}

TEST(BuildRuntimeKey, TwoCallsGiveTheSameBytes) {
  std::uint8_t first[kRuntimeKeySize] = {};
  std::uint8_t second[kRuntimeKeySize];
  // Filling with 0xAA first shows that BuildRuntimeKey sets every byte rather than combining its
  // result with what the buffer already held.
  std::fill(std::begin(second), std::end(second), std::uint8_t{0xAA});  // overwritten, not merged
  BuildRuntimeKey(first);
  BuildRuntimeKey(&second[0]);
  EXPECT_EQ(Key(first), Key(second));
}

TEST(BuildRuntimeKey, LeavesUnmaskedPiecesAndAssemblyZero) {
  RuntimeKeyScratch scratch;
  // The 0x5C fill means the later AllZero checks prove that the scratch was wiped, not just left
  // untouched.
  std::fill(&scratch.unmasked[0][0], &scratch.unmasked[0][0] + sizeof scratch.unmasked, std::uint8_t{0x5C});
  std::fill(std::begin(scratch.assembled), std::end(scratch.assembled), std::uint8_t{0x5C});
  std::uint8_t buffer[kRuntimeKeySize] = {};
  BuildRuntimeKey(buffer, scratch);
  EXPECT_EQ(Key(buffer), kDeploymentKey);
  EXPECT_TRUE(AllZero(scratch.unmasked, sizeof scratch.unmasked));
  EXPECT_TRUE(AllZero(scratch.assembled, sizeof scratch.assembled));
}

// Tables whose unmasked pieces hold 0x10*k + i, selecting piece i % 3, byte 15 - i.
RuntimeKeyTables SimpleTables() {
  RuntimeKeyTables t{};
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < 16; ++i) {
      t.pieceMasks[k][i] = static_cast<std::uint8_t>(0x3B * (k + 1) + i);
      // XORing the mask back out gives 0x10*k+i. For example, k=1, i=2: mask 0x3B*2+2 = 0x78,
      // value 0x12, stored 0x12^0x78 = 0x6A.
      t.maskedPieces[k][i] = static_cast<std::uint8_t>((0x10 * k + i) ^ t.pieceMasks[k][i]);
    }
  for (int i = 0; i < 16; ++i) {
    t.selection[i][0] = static_cast<std::uint8_t>(i % 3);
    t.selection[i][1] = static_cast<std::uint8_t>(15 - i);
    t.whitening[i] = static_cast<std::uint8_t>(0x80 | i);
    t.permutation[i] = static_cast<std::uint8_t>((i + 5) % 16);
  }
  return t;
}

TEST(AssembleRuntimeKey, UnmasksSelectsWhitensAndPermutes) {
  const RuntimeKeyTables t = SimpleTables();
  RuntimeKeyScratch scratch;
  std::uint8_t buffer[16];
  AssembleRuntimeKey(t, buffer, scratch);
  for (int i = 0; i < 16; ++i) {
    const int a = (i + 5) % 16;                            // A's index for buffer[i]
    const int unmasked = 0x10 * (a % 3) + (15 - a);        // U(a % 3)[15 - a]
    // For i=0: a=5, piece 2, byte 10, unmasked value 0x2A, whitening 0x85, so buffer[0] is
    // 0x2A^0x85 = 0xAF.
    EXPECT_EQ(buffer[i], static_cast<std::uint8_t>(unmasked ^ (0x80 | a))) << "byte " << i;
  }
  // The whole scratch, not only selected fields, must be zero once assembly returns.
  EXPECT_TRUE(AllZero(&scratch, sizeof scratch));
}

TEST(AssembleRuntimeKey, SelectorOutsideZeroToTwoGivesTheWhiteningByte) {
  RuntimeKeyTables t = SimpleTables();
  t.selection[7][0] = 3;
  // Selectors 3 and 0xFF both lie outside pieces 0 to 2; the checks below expect the whitening
  // byte alone, as if the unmasked byte were 0.
  t.selection[9][0] = 0xFF;
  RuntimeKeyScratch scratch;
  std::uint8_t buffer[16];
  AssembleRuntimeKey(t, buffer, scratch);
  // buffer[i] = A[(i + 5) % 16]: A[7] is buffer[2], A[9] is buffer[4].
  EXPECT_EQ(buffer[2], t.whitening[7]);
  EXPECT_EQ(buffer[4], t.whitening[9]);
}

TEST(AssembleRuntimeKey, IndicesOutOfRangeNeverReadOutOfBounds) {
  RuntimeKeyTables t = SimpleTables();
  t.selection[0][1] = 0xF3;  // taken as 3
  t.permutation[0] = 0x25;   // taken as 5
  RuntimeKeyScratch scratch;
  std::uint8_t buffer[16];
  AssembleRuntimeKey(t, buffer, scratch);  // AddressSanitizer would catch a stray read
  // The test has no value checks: it passes unless a sanitizer reports an out-of-bounds read
  // inside AssembleRuntimeKey.
  SUCCEED();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Any 6 consecutive bytes of secret found in data (a chance match of 6 given bytes in a few
// megabytes is about 1 in 10^8).
bool HoldsAPieceOf(const std::string& data, const std::vector<std::uint8_t>& secret) {
  // Slides a 6-byte window over secret: 11 windows for a 16-byte key and 27 for a 32-byte digest;
  // a secret shorter than 6 bytes has no windows and gives false.
  for (std::size_t i = 0; i + 6 <= secret.size(); ++i) {
    const std::string piece(secret.begin() + static_cast<std::ptrdiff_t>(i), secret.begin() + static_cast<std::ptrdiff_t>(i + 6));
    if (data.find(piece) != std::string::npos) return true;
  }
  return false;
}

TEST(RuntimeKeyConstants, BuiltLibraryAndToolHoldNoPieceOfTheKeyOrTheAesKey) {
  std::vector<std::uint8_t> aesKey(32);
  // The second secret searched for is the 32-byte SHA-256 digest of kDeploymentKey.
  gcrypt::Digest(GCRY_MD_SHA256, kDeploymentKey.data(), kDeploymentKey.size(), aesKey.data());
  for (const std::string& path : {std::string(TEVRA_CRYPTO_LIBRARY), std::string(TEVRA_ENCODE_TOOL)}) {
    const std::string data = ReadFile(path);
    // ASSERT stops on a missing or tiny file, which would otherwise read as empty and pass the
    // search trivially.
    ASSERT_GT(data.size(), 1000u) << path;
    EXPECT_FALSE(HoldsAPieceOf(data, kDeploymentKey)) << path;
    EXPECT_FALSE(HoldsAPieceOf(data, aesKey)) << path;
  }
}

}  // namespace
}  // namespace tevra::crypto::test
