// The voice session's test switches exist only in development builds: compiled as a release build
// compiles them, their source leaves no trace of the variables that select the fakes.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

#include "build_paths.hpp"

namespace {

std::string read_bytes(const char* path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  EXPECT_TRUE(in) << path;
  std::string bytes(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

bool contains(const std::string& bytes, std::string_view text) {
  const std::boyer_moore_horspool_searcher searcher(text.begin(), text.end());
  return std::search(bytes.begin(), bytes.end(), searcher) != bytes.end();
}

constexpr const char* kSwitches[] = {"NUVEL_TEST_SPEECH_SCRIPT", "NUVEL_TEST_AUDIO_OUTPUT",
                                     "NUVEL_TEST_VISION", "NUVEL_TEST_TOOLS",
                                     "NUVEL_TEST_PROMPT", "NUVEL_TEST_PROMPT_LIMIT_MS",
                                     "NUVEL_TEST_UI_WORKER"};

TEST(TestSwitchesTest, AReleaseBuildOfTheSessionServicesHoldsNoTestSwitch) {
  const std::string release_object = read_bytes(::nuvel::testing::build_paths::kSwitchesReleaseObject);
  ASSERT_FALSE(release_object.empty());
  for (const char* name : kSwitches) EXPECT_FALSE(contains(release_object, name)) << name;
}

#if defined(NUVEL_DEV_HOSTS)
// The same search finds them in the development program, so the check above can see a switch.
TEST(TestSwitchesTest, TheDevelopmentProgramHoldsEverySwitch) {
  const std::string program = read_bytes(::nuvel::testing::build_paths::kRuntimeProgram);
  for (const char* name : kSwitches) EXPECT_TRUE(contains(program, name)) << name;
}
#endif

}  // namespace
