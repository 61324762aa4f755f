// The main of every test binary: child mode first, then GoogleTest.
#include <gtest/gtest.h>

#include "support/child_process.h"

int main(int argc, char** argv) {
  int exit_code = 0;
  if (krel::test::RunChildModeIfAsked(argc, argv, &exit_code)) return exit_code;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
