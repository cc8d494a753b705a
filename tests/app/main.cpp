#include <QCoreApplication>

#include <gtest/gtest.h>

// The host's tests drive timers, hand-offs and child processes: they need an
// application object on the main thread.
int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
