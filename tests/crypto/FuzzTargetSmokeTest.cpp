// Runs the fuzz target (tests/fuzz/decode_credential.cpp) over its seeds and a few thousand
// pseudo-random inputs, under this build's sanitizers: a cheap guard that the target still builds
// and holds its checks. The real fuzzing is scripts/fuzz-credential.sh.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "CryptoTestSupport.h"
#include "FuzzReplay.h"

namespace tevra::crypto::test {
namespace {

using tevra::test::RunFuzzInput;

TEST_F(CryptoTest, FuzzTargetHoldsOnItsSeeds) {
  EXPECT_GT(tevra::test::RunFuzzSeeds(TEVRA_FUZZ_SEEDS), 10);
}

TEST_F(CryptoTest, FuzzTargetHoldsOnRandomInputs) {
  std::mt19937 rng(20241212);
  const std::string alphabet = "v2:ABCDEFabcdef0123456789+/=V!. ";
  // The target's first byte picks how the rest reaches the decoder.
  for (int i = 0; i < 3000; ++i) {
    std::string input(1, static_cast<char>(rng() % 8));
    const std::size_t length = rng() % 160;
    const bool fromAlphabet = rng() % 2 == 0;
    for (std::size_t k = 0; k < length; ++k)
      input += fromAlphabet ? alphabet[rng() % alphabet.size()] : static_cast<char>(rng() % 256);
    RunFuzzInput(input);
  }
}

}  // namespace
}  // namespace tevra::crypto::test
