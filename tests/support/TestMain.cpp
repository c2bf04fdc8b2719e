// Entry of every test program: a QApplication on the offscreen platform (unless
// the caller chose another), so that timers, hand-overs and widgets work.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

int main(int argc, char** argv) {
  // gtest_discover_tests runs the program without the test's ENVIRONMENT.
  // Qt for Windows has no offscreen platform: there the tests use the desktop
  // (Wine's under Xvfb).
#ifndef _WIN32
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
#endif
  // The agent's check of the cloud copy writes statements of its own into
  // sqllog; tests that count statements run without it unless they ask.
  if (!qEnvironmentVariableIsSet("SYNCORA_CHECK_CHUNKS_PER_MINUTE"))
    qputenv("SYNCORA_CHECK_CHUNKS_PER_MINUTE", "0");
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  return RUN_ALL_TESTS();
}
