#pragma once

// Runs a binary's libFuzzer target (linked in from tests/fuzz/) outside the
// fuzzer: over its kept seeds and over pseudo-random inputs, under the build's
// sanitizers. A cheap guard that a target still builds and holds its checks;
// the real fuzzing runs under scripts/.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace tevra::test {

inline void RunFuzzInput(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

// Runs every file of the folder; returns how many there were.
inline int RunFuzzSeeds(const std::filesystem::path& folder) {
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::ifstream f(entry.path(), std::ios::binary);
    RunFuzzInput(std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()));
    ++seeds;
  }
  return seeds;
}

// Runs `count` inputs of up to 199 bytes: three in four drawn from the
// alphabet (the format's own characters), the others from all bytes.
inline void RunRandomFuzzInputs(const std::string& alphabet, std::uint32_t seed, int count) {
  std::mt19937 rng(seed);
  for (int i = 0; i < count; ++i) {
    std::string input;
    const std::size_t length = rng() % 200;
    const bool fromAlphabet = rng() % 4 != 0;
    for (std::size_t k = 0; k < length; ++k)
      input += fromAlphabet ? alphabet[rng() % alphabet.size()] : static_cast<char>(rng() % 256);
    RunFuzzInput(input);
  }
}

}  // namespace tevra::test
