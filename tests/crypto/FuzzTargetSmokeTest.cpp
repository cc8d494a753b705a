// Runs the fuzz target (tests/fuzz/decode_credential.cpp) over its seeds and a few thousand
// pseudo-random inputs, under this build's sanitizers: a cheap guard that the target still builds
// and holds its checks. The real fuzzing is scripts/fuzz-credential.sh.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "CryptoTestSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace tevra::crypto::test {
namespace {

void RunOne(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

TEST_F(CryptoTest, FuzzTargetHoldsOnItsSeeds) {
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(TEVRA_FUZZ_SEEDS)) {
    std::ifstream f(entry.path(), std::ios::binary);
    RunOne(std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()));
    ++seeds;
  }
  EXPECT_GT(seeds, 10);
}

TEST_F(CryptoTest, FuzzTargetHoldsOnRandomInputs) {
  std::mt19937 rng(20241212);
  const std::string alphabet = "v2:ABCDEFabcdef0123456789+/=V!. ";
  for (int i = 0; i < 3000; ++i) {
    std::string input(1, static_cast<char>(rng() % 8));
    const std::size_t length = rng() % 160;
    const bool fromAlphabet = rng() % 2 == 0;
    for (std::size_t k = 0; k < length; ++k)
      input += fromAlphabet ? alphabet[rng() % alphabet.size()] : static_cast<char>(rng() % 256);
    RunOne(input);
  }
}

}  // namespace
}  // namespace tevra::crypto::test
