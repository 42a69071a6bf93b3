// The main of every test program. CTest runs one suite per process, and a process whose every case was
// skipped (a missing display, browser or sound server) exits 77, which CTest reports as skipped rather
// than passed; a failure anywhere still fails the run.
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  const auto& unit = *testing::UnitTest::GetInstance();
  if (status == 0 && unit.successful_test_count() == 0 && unit.skipped_test_count() > 0) return 77;
  return status;
}
