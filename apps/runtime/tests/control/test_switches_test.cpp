// The test switches and the doubles they select exist only in development builds: the program's start
// compiled as a release build installs no switch, and what ships (every product library, the programs and the
// renderer library) holds no switch and no double.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "testing/build_paths.hpp"
#include "testing/test_double_names.hpp"

namespace {

namespace paths = ::nuvel::testing::build_paths;

// A build output mapped read-only: the sanitizer build's archives run to hundreds of megabytes, which a copy
// into memory would only slow down.
class MappedFile {
 public:
  explicit MappedFile(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat status {};
    if (::fstat(fd, &status) == 0 && status.st_size > 0) {
      void* data = ::mmap(nullptr, static_cast<std::size_t>(status.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (data != MAP_FAILED)
        bytes_ = {static_cast<const char*>(data), static_cast<std::size_t>(status.st_size)};
    }
    ::close(fd);
  }
  ~MappedFile() {
    if (!bytes_.empty()) ::munmap(const_cast<char*>(bytes_.data()), bytes_.size());
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  std::string_view bytes() const { return bytes_; }

 private:
  std::string_view bytes_;
};

// glibc's memmem scans at memory speed, where a search compiled without optimisation takes minutes.
bool contains(std::string_view bytes, std::string_view text) {
  return ::memmem(bytes.data(), bytes.size(), text.data(), text.size()) != nullptr;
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
constexpr const char* kSwitchedDoubles[] = {"test_switches",       "test_agent",       "FakeMicrophone",
                                            "ScriptedSpeech",      "FakeSpeechOutput", "FakeVisionCapture",
                                            "ScriptedDesktopTools"};
constexpr const char* kDeviceDoubles[] = {"FakeAudioEndpoints", "FakeCameraRig", "FakeDesktop"};

// The start of every symbol that a declaration of `qualified` ("nuvel::platform::input::FakeInput") gives in
// the compiler's mangling, its members', virtual table's and type name's included:
// "5nuvel8platform5input9FakeInput".
std::string mangled_prefix(std::string_view qualified) {
  std::string mangled;
  for (std::size_t start = 0; start <= qualified.size();) {
    std::size_t end = qualified.find("::", start);
    if (end == std::string_view::npos) end = qualified.size();
    const std::string_view part = qualified.substr(start, end - start);
    mangled += std::to_string(part.size());
    mangled += part;
    start = end + 2;
  }
  return mangled;
}

// Every double the doubles' headers declare, in the mangled form its symbols carry.
std::vector<std::string> double_symbols() {
  std::vector<std::string> symbols;
  for (const char* const* name = ::nuvel::testing::kTestDoubleNames; *name != nullptr; ++name)
    symbols.push_back(mangled_prefix(*name));
  return symbols;
}

void expect_no_switch_and_no_double(std::string_view bytes, const char* what) {
  for (const char* name : kSwitches) EXPECT_FALSE(contains(bytes, name)) << what << ": " << name;
  for (const char* name : kSwitchedDoubles) EXPECT_FALSE(contains(bytes, name)) << what << ": " << name;
  for (const char* name : kDeviceDoubles) EXPECT_FALSE(contains(bytes, name)) << what << ": " << name;
  static const std::vector<std::string> symbols = double_symbols();
  for (const std::string& symbol : symbols) EXPECT_FALSE(contains(bytes, symbol)) << what << ": " << symbol;
}

TEST(TestSwitchesTest, AReleaseBuildOfTheProgramsStartInstallsNoTestSwitch) {
  const MappedFile release_object(paths::kSwitchesReleaseObject);
  ASSERT_FALSE(release_object.bytes().empty()) << paths::kSwitchesReleaseObject;
  expect_no_switch_and_no_double(release_object.bytes(), "main");
}

TEST(TestSwitchesTest, TheProductLibrariesHoldNoSwitchAndNoDouble) {
  ASSERT_NE(*::nuvel::testing::kTestDoubleNames, nullptr) << "no double's name";
  std::vector<const char*> outputs;
  for (const char* const* archive = paths::kProductArchives; *archive != nullptr; ++archive)
    outputs.push_back(*archive);
  ASSERT_GT(outputs.size(), 3u) << "no product library";
  for (const char* const* program = paths::kProductPrograms; *program != nullptr; ++program)
    outputs.push_back(*program);
  for (const char* output : outputs) {
    const MappedFile bytes(output);
    ASSERT_FALSE(bytes.bytes().empty()) << output;
    expect_no_switch_and_no_double(bytes.bytes(), output);
  }
}

#if defined(NUVEL_TEST_SWITCHES)
// The same search finds them in the development program, so the checks above can see them.
TEST(TestSwitchesTest, TheDevelopmentProgramHoldsEverySwitchAndDouble) {
  const MappedFile program(paths::kRuntimeProgram);
  ASSERT_FALSE(program.bytes().empty()) << paths::kRuntimeProgram;
  for (const char* name : kSwitches) EXPECT_TRUE(contains(program.bytes(), name)) << name;
  for (const char* name : kSwitchedDoubles) EXPECT_TRUE(contains(program.bytes(), name)) << name;
}
#endif

}  // namespace
