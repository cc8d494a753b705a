#include <QCoreApplication>

#include <gtest/gtest.h>

// The synchronisers hand their log lines to the thread that owns the
// application object, as the program's user-interface thread does.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
