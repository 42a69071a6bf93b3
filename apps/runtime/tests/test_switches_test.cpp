// The test switches and the doubles they select exist only in development builds: the program's start
// compiled as a release build installs no switch, and the product libraries that a release build links
// hold no switch and no double.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "build_paths.hpp"

namespace {

namespace paths = ::nuvel::testing::build_paths;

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

constexpr const char* kSwitches[] = {"NUVEL_TEST_AGENT",
                                     "NUVEL_TEST_SPEECH_SCRIPT",
                                     "NUVEL_TEST_AUDIO_OUTPUT",
                                     "NUVEL_TEST_VISION",
                                     "NUVEL_TEST_TOOLS",
                                     "NUVEL_TEST_PROMPT",
                                     "NUVEL_TEST_PROMPT_LIMIT_MS",
                                     "NUVEL_TEST_OPENER",
                                     "NUVEL_TEST_UI_WORKER",
                                     "NUVEL_TEST_SCRIPT_HOST",
                                     "NUVEL_TEST_BROWSER",
                                     "NUVEL_TEST_BROWSER_TRANSPORT",
                                     "NUVEL_TEST_BROWSER_HEADLESS",
                                     "NUVEL_TEST_BROWSER_HOST_RULES",
                                     "--no-sandbox",
                                     "--headless",
                                     "--host-resolver-rules"};

// Names that the doubles' symbols carry (mangled names hold them as they are): those the switches select,
// which the development program links, and the device doubles, which only tests link.
constexpr const char* kSwitchedDoubles[] = {"test_switches",    "test_agent",        "FakeMicrophone",
                                            "ScriptedSpeech",   "FakeSpeechOutput",  "FakeVisionCapture",
                                            "ScriptedDesktopTools"};
constexpr const char* kDeviceDoubles[] = {"FakeAudioEndpoints", "FakeCameraRig", "FakeDesktop"};

void expect_no_switch_and_no_double(const std::string& bytes, const char* what) {
  for (const char* name : kSwitches) EXPECT_FALSE(contains(bytes, name)) << what << ": " << name;
  for (const char* name : kSwitchedDoubles) EXPECT_FALSE(contains(bytes, name)) << what << ": " << name;
  for (const char* name : kDeviceDoubles) EXPECT_FALSE(contains(bytes, name)) << what << ": " << name;
}

TEST(TestSwitchesTest, AReleaseBuildOfTheProgramsStartInstallsNoTestSwitch) {
  const std::string release_object = read_bytes(paths::kSwitchesReleaseObject);
  ASSERT_FALSE(release_object.empty());
  expect_no_switch_and_no_double(release_object, "main");
}

TEST(TestSwitchesTest, TheProductLibrariesHoldNoSwitchAndNoDouble) {
  std::vector<const char*> archives = {paths::kPlatformAudioArchive, paths::kPlatformCameraArchive,
                                       paths::kPlatformScreenArchive};
  for (const char* const* layer = paths::kRuntimeArchives; *layer != nullptr; ++layer)
    archives.push_back(*layer);
  ASSERT_GT(archives.size(), 3u) << "no runtime library";
  for (const char* archive : archives) {
    const std::string bytes = read_bytes(archive);
    ASSERT_FALSE(bytes.empty()) << archive;
    expect_no_switch_and_no_double(bytes, archive);
  }
}

#if defined(NUVEL_TEST_SWITCHES)
// The same search finds them in the development program, so the checks above can see them.
TEST(TestSwitchesTest, TheDevelopmentProgramHoldsEverySwitchAndDouble) {
  const std::string program = read_bytes(paths::kRuntimeProgram);
  for (const char* name : kSwitches) EXPECT_TRUE(contains(program, name)) << name;
  for (const char* name : kSwitchedDoubles) EXPECT_TRUE(contains(program, name)) << name;
}
#endif

}  // namespace
