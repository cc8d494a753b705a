// Runs the state-file fuzz target (tests/fuzz/state_file.cpp) over its seeds and a few
// thousand pseudo-random inputs, under this build's sanitizers: a cheap guard that the target
// still builds and holds its checks. The real fuzzing is scripts/fuzz-settings.sh.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void RunOne(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

TEST(StateFileFuzzTarget, HoldsOnItsSeedsAndRandomInputs) {
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(TEVRA_STATE_FILE_SEEDS)) {
    std::ifstream f(entry.path(), std::ios::binary);
    RunOne(std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()));
    ++seeds;
  }
  EXPECT_GE(seeds, 5);

  std::mt19937 rng(20261213);
  const std::string alphabet = "[]=;\"' \t\r\nMainFormAutostart\xC3\x9F\xEF\xBB\xBF";
  for (int i = 0; i < 3000; ++i) {
    std::string input;
    const std::size_t length = rng() % 200;
    const bool fromAlphabet = rng() % 4 != 0;
    for (std::size_t k = 0; k < length; ++k)
      input += fromAlphabet ? alphabet[rng() % alphabet.size()] : static_cast<char>(rng() % 256);
    RunOne(input);
  }
}

}  // namespace
