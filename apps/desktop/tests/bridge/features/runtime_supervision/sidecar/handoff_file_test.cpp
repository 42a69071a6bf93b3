/*
 * Checks the JSON config file that write_runtime_config leaves for the runtime under the
 * application data folder. The fixture points APPDATA at a temporary folder, and sources_of builds
 * the four callables the writer draws its values from, so a case can replace one to make it fail
 * or to see whether it was asked. Successful writes are compared with stored fixtures and read
 * back; refused ones are checked for their message and, in some cases, for what is left on disk.
 * The flags in the cases pin the order: path first, then backend session, then settings.
 */
#include "bridge/features/runtime_supervision/sidecar/handoff_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "testing/build_paths.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_files.hpp"

namespace nuvel::desktop::sidecar {
namespace {

using testing::read_file;

std::string golden(const std::string& name) {
  return read_file(std::filesystem::path(testing::build_paths::kSourceDir) /
                   "apps/desktop/tests/bridge/features/runtime_supervision/sidecar/fixtures" / name);
}

// The callables capture by value, so the returned sources do not depend on the arguments still
// being alive when the writer calls them.
RuntimeConfigSources sources_of(records::LauncherSettings settings, std::string backend,
                                std::string character, std::optional<std::filesystem::path> model_dir) {
  return {
      .backend_base_url = [backend] { return Result<std::string>(backend); },
      .active_character_id = [character] { return character; },
      .speech_model_dir = [model_dir] { return model_dir; },
      .launcher_settings = [settings] { return Result<records::LauncherSettings>(settings); },
  };
}

class HandoffFile : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = testing::TempDir::create("nuvel-handoff");
    ASSERT_TRUE(dir) << dir.error().message;
    dir_.emplace(std::move(*dir));
    env_.set("APPDATA", dir_->path().string());
  }
  std::filesystem::path expected_path() const {
    return dir_->path() / "Nuvel" / "runtime" / "runtime-config-v1.json";
  }

  std::optional<testing::TempDir> dir_;
  testing::ScopedEnv env_;
};

TEST_F(HandoffFile, EachMappingIsWrittenByteForByte) {
  records::LauncherSettings defaults;
  defaults.language = "en";
  // Counts as no device: trimming takes the blanks and the tab, and the comparison with the system
  // default ignores case.
  defaults.mic_device = "  system DEFAULT \t";
  defaults.speaker_device = "";

  records::LauncherSettings camera;
  camera.language = "ja-JP";
  camera.vision_mode = records::VisionMode::camera;
  // The inner quotes have to be escaped in the JSON, and the blanks at both ends are trimmed away.
  camera.mic_device = " USB \"Studio\" Mic ";
  camera.speaker_device = "\u3000 ";  // ideographic space only
  camera.mic_mode = records::MicMode::open_mic;
  camera.open_mic_consent_accepted = true;
  camera.physics_quality = records::PhysicsQuality::battery_saver;
  camera.skip_all_permissions = true;

  records::LauncherSettings screen;
  screen.language = "fr";
  screen.vision_mode = records::VisionMode::screen;
  screen.mic_device = "Système défaut";
  screen.speaker_device = "Headphones";
  screen.physics_quality = records::PhysicsQuality::high;

  const struct {
    const char* fixture;
    RuntimeConfigSources sources;
  } cases[] = {
      {"runtime-config-defaults.json",
       sources_of(defaults, "https://api.nuvel.test", "tamsel", std::nullopt)},
      {"runtime-config-camera.json",
       sources_of(camera, "http://127.0.0.1:8765", "hiyori",
                  std::filesystem::path(R"(C:\Users\Ana\AppData\Local\Nuvel\models\speech)"))},
      {"runtime-config-screen.json",
       sources_of(screen, "https://api.nuvel.test", "tamsel",
                  std::filesystem::path("/home/ana/.local/share/Nuvel/models/speech"))},
  };
  // All three cases write to the same path, so the second and third also show that an earlier file
  // is replaced whole.
  for (const auto& c : cases) {
    const auto written = write_runtime_config(c.sources);
    ASSERT_TRUE(written) << c.fixture << ": " << written.error().message;
    EXPECT_EQ(*written, expected_path());
    const std::string text = read_file(*written);
    EXPECT_EQ(text, golden(c.fixture)) << c.fixture;
    EXPECT_EQ(text.back(), '}');

    // The read-back gives the same record the writer built.
    const auto back = read_runtime_config();
    ASSERT_TRUE(back) << c.fixture;
    EXPECT_EQ(runtime_config_text(*back), text);
  }
  struct stat info {};
  ASSERT_EQ(::stat(expected_path().c_str(), &info), 0);
  // The mask drops the file type bits. What remains is read and write for the owner and nothing
  // for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600U);
}

// The session is asked before the settings, so a signed-out user is refused with the provider's
// own message, without a prefix, and no file is made.
TEST_F(HandoffFile, ASignedOutUserGetsTheSessionTextAndTheFileStays) {
  auto sources = sources_of(records::LauncherSettings{}, "https://api.nuvel.test", "tamsel", std::nullopt);
  bool settings_read = false;
  sources.backend_base_url = [] { return Result<std::string>(fail("Please sign in again.")); };
  sources.launcher_settings = [&settings_read] {
    settings_read = true;
    return Result<records::LauncherSettings>(records::LauncherSettings{});
  };
  auto refused = write_runtime_config(sources);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Please sign in again.");
  EXPECT_FALSE(settings_read);
  EXPECT_FALSE(std::filesystem::exists(expected_path()));
  EXPECT_FALSE(read_runtime_config());

  // A file of an earlier launch is neither replaced nor removed.
  std::filesystem::create_directories(expected_path().parent_path());
  std::ofstream(expected_path()) << "earlier";
  refused = write_runtime_config(sources);
  ASSERT_FALSE(refused);
  EXPECT_EQ(read_file(expected_path()), "earlier");
  // The file exists now, but its content is not a config, so the read gives no record.
  EXPECT_FALSE(read_runtime_config());
}

// An error from the settings source comes through word for word, while the writer's own failures
// start with RUNTIME_CONFIG_WRITE_FAILED.
TEST_F(HandoffFile, FailuresOfTheSettingsAndTheWriterAreNamed) {
  auto sources = sources_of(records::LauncherSettings{}, "https://api.nuvel.test", "tamsel", std::nullopt);
  sources.launcher_settings = [] {
    return Result<records::LauncherSettings>(fail("Unsupported launcher settings schema version 9"));
  };
  auto refused = write_runtime_config(sources);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Unsupported launcher settings schema version 9");

  // The runtime folder cannot be created where a file stands.
  std::filesystem::create_directories(expected_path().parent_path().parent_path());
  // Takes the name the writer needs for its runtime folder. The parent folder Nuvel is created
  // first so that this file can be written.
  std::ofstream(expected_path().parent_path()) << "not a folder";
  refused = write_runtime_config(
      sources_of(records::LauncherSettings{}, "https://api.nuvel.test", "tamsel", std::nullopt));
  ASSERT_FALSE(refused);
  // rfind with position 0 matches only at the start, so this is a prefix check; what follows the
  // last colon is left open.
  EXPECT_EQ(refused.error().message.rfind(
                "RUNTIME_CONFIG_WRITE_FAILED: Could not create runtime config storage directory: ", 0),
            0U)
      << refused.error().message;

  refused = write_runtime_config(sources_of(records::LauncherSettings{}, "https://api.nuvel.test", "tamsel",
                                            std::filesystem::path("/models/\xff")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message.rfind("RUNTIME_CONFIG_WRITE_FAILED: ", 0), 0U);
}

// An empty APPDATA counts the same as an unset one. The path is resolved before the session is
// asked, so that callable never runs.
TEST_F(HandoffFile, NoApplicationDataFolderMeansNoPath) {
  for (const bool empty : {false, true}) {
    testing::ScopedEnv env;
    if (empty) {
      env.set("APPDATA", "");
    } else {
      env.unset("APPDATA");
    }
    EXPECT_FALSE(runtime_config_path());
    bool session_asked = false;
    auto sources = sources_of(records::LauncherSettings{}, "https://api.nuvel.test", "tamsel", std::nullopt);
    sources.backend_base_url = [&session_asked] {
      session_asked = true;
      return Result<std::string>("https://api.nuvel.test");
    };
    const auto refused = write_runtime_config(sources);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "RUNTIME_CONFIG_MISSING: could not resolve runtime config path");
    EXPECT_FALSE(session_asked);
    EXPECT_FALSE(read_runtime_config());
  }
}

// Only the ends are trimmed, and the whole text must match without regard to case. A plural or a
// doubled inner space therefore makes it an ordinary device name, kept as it stands.
TEST(HandoffDevice, TrimsAndTreatsTheSystemDefaultAsNone) {
  const struct {
    const char* stored;
    std::optional<std::string> expected;
  } cases[] = {
      {"System default", std::nullopt},
      {"  sYsTeM DeFaUlT  ", std::nullopt},
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {"System defaults", "System defaults"},
      {"  Headset (USB)\n", "Headset (USB)"},
      {"System  default", "System  default"},
  };
  for (const auto& c : cases) EXPECT_EQ(handoff_device(c.stored), c.expected) << c.stored;
}

}  // namespace
}  // namespace nuvel::desktop::sidecar
