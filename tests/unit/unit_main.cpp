// The unit tests run with the process-wide signal settings of the binary, so code that writes to
// a child's pipe sees EPIPE here exactly as it does in the bridge, instead of dying of SIGPIPE
// when a child exits first.

#include <gtest/gtest.h>

#include <signal.h>

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
