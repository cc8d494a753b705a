// Runs the settings reader's fuzz target (tests/fuzz/profile_reader.cpp) over its seeds and a few
// thousand pseudo-random inputs, under this build's sanitizers: a cheap guard that the target
// still builds and holds its checks. The real fuzzing is scripts/fuzz-settings.sh.

#include <gtest/gtest.h>

#include "FuzzReplay.h"

namespace {

TEST(ProfileReaderFuzzTarget, HoldsOnItsSeedsAndRandomInputs) {
  EXPECT_GE(tevra::test::RunFuzzSeeds(TEVRA_PROFILE_READER_SEEDS), 5);
  tevra::test::RunRandomFuzzInputs("[]=;\"' \t\r\nSECURITYpassword0x$-+\xEF\xBB\xBF", 20261213, 3000);
}

}  // namespace
