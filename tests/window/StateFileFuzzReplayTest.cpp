// Runs the state-file fuzz target (tests/fuzz/state_file.cpp) over its seeds and a few
// thousand pseudo-random inputs, under this build's sanitizers: a cheap guard that the target
// still builds and holds its checks. The real fuzzing is scripts/fuzz-settings.sh.

#include <gtest/gtest.h>

#include "FuzzReplay.h"

namespace {

TEST(StateFileFuzzTarget, HoldsOnItsSeedsAndRandomInputs) {
  EXPECT_GE(tevra::test::RunFuzzSeeds(TEVRA_STATE_FILE_SEEDS), 5);
  tevra::test::RunRandomFuzzInputs("[]=;\"' \t\r\nMainFormAutostart\xC3\x9F\xEF\xBB\xBF", 20261213, 3000);
}

}  // namespace
