// Entry point of every test executable: a fixed, quiet environment for the code under test.
#include <cstdlib>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  // Log lines asserted by tests carry no colour codes; grpc's default poller can stall exit.
  setenv("NO_COLOR", "1", 0);
  setenv("GRPC_POLL_STRATEGY", "poll", 0);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
