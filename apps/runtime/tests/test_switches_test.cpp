// The voice session's test switches exist only in development builds: compiled as a release build
// compiles them, their source leaves no trace of the variables that select the fakes.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string read_bytes(const char* path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

constexpr const char* kSwitches[] = {"NUVEL_TEST_SPEECH_SCRIPT", "NUVEL_TEST_AUDIO_OUTPUT",
                                     "NUVEL_TEST_VISION"};

TEST(TestSwitchesTest, AReleaseBuildOfTheSessionServicesHoldsNoTestSwitch) {
  const std::string release_object = read_bytes(NUVEL_SWITCHES_RELEASE_OBJECT);
  ASSERT_FALSE(release_object.empty());
  for (const char* name : kSwitches) EXPECT_EQ(release_object.find(name), std::string::npos) << name;
}

#if defined(NUVEL_DEV_HOSTS)
// The same search finds them in the development program, so the check above can see a switch.
TEST(TestSwitchesTest, TheDevelopmentProgramHoldsEverySwitch) {
  const std::string program = read_bytes(NUVEL_RUNTIME_PROGRAM);
  for (const char* name : kSwitches) EXPECT_NE(program.find(name), std::string::npos) << name;
}
#endif

}  // namespace
