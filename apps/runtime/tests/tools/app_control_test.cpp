// The pure parts of the application tool: what a name matches, the desktop entries it reads, the launch
// target rules, the activation candidates, the game-store identity, the readiness report, the readiness
// deadline, the refused names, and the resolution cache on real files.
#include "agent/tools/direct/direct_application/app_control.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/tools/direct/direct_application/app_query.hpp"
#include "agent/tools/direct/direct_application/launch.hpp"
#include "agent/tools/direct/direct_application/record.hpp"
#include "agent/tools/direct/direct_application/resolution_cache.hpp"
#include "agent/tools/direct/direct_tools/direct_tools.hpp"
#include "doubles/platform/prompts/fake_prompt.hpp"
#include "support/system_words.hpp"
#include "testing/run_coroutine.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace nuvel::runtime::direct_application {
namespace {

namespace fs = std::filesystem;

// Parses JSON written out in a test. A text that does not parse fails the test and is printed, but
// EXPECT does not stop the run, so a default Value is returned instead of dereferencing an empty
// result.
json::Value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

// Declared ahead of its body because the link entry test needs it before the launch tests, where
// it is defined.
std::vector<std::string> candidate_texts(const json::Value& resolution);

// The trailing word is cut off in any letter case, but only when it stands apart: "Mail APP" gives
// the alias "Mail", while "Mailapp" gives none. The alias then serves as a search term of its own
// in both matchers.
TEST(AppQueryTest, AliasesStemsAndMatching) {
  EXPECT_EQ(make_app_query("Mail app").alias, "Mail");
  EXPECT_EQ(make_app_query("Mail APP").alias, "Mail");
  EXPECT_EQ(make_app_query("Mailapp").alias, "");
  // The stem is the last part of the path without its extension, which is recognised in capitals
  // too.
  const AppQuery exe = make_app_query("C:/Tools/Notepad++.EXE");
  EXPECT_EQ(exe.stem, "Notepad++");
  EXPECT_EQ(exe.alias, "") << "a stem, then no alias";

  // The first candidate name does not contain the whole request "Mail app", so the match rests on
  // the alias "Mail".
  const AppQuery mail = make_app_query("Mail app");
  EXPECT_TRUE(matches_app_query(mail, "Thunderbird Mail"));
  EXPECT_FALSE(matches_app_query(mail, "Maps"));
  // Short and long terms follow different rules. "vim" must be the whole value or a word in it, so
  // the part after the hyphen matches and "gvimdiff" does not, while "xterm" is found inside
  // "uxterm". The table does not fix the length at which the rule changes.
  const struct {
    const char* name;
    const char* target;
    const char* value;
    bool matches;
  } cases[] = {
      {"a short term as the whole value", "vim", "VIM", true},
      {"a short term as a word", "vim", "gvim-vim editor", true},
      {"a short term inside a word", "vim", "gvimdiff", false},
      {"a long term anywhere", "xterm", "uxterm", true},
      {"blank values never match", "xterm", "  ", false},
      {"the alias is a term", "Mail app", "mail", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(matches_process_query(make_app_query(c.target), c.value), c.matches) << c.name;
}

// The text holds lines the parser must pass over: a comment, the localised Name[de], the env
// prefix with its LANG=C assignment in front of the program, and a second group whose Name and
// Exec must not replace those of the first.
TEST(AppQueryTest, ADesktopEntryGivesItsNameProgramAndWindowClass) {
  const std::optional<DesktopEntry> entry = parse_desktop_entry(
      "/x/debian-xterm.desktop",
      "# comment\n[Desktop Entry]\nName=XTerm\nName[de]=X-Terminal\nExec=env LANG=C /usr/bin/xterm -e \"a "
      "b\"\n"
      "Type=Application\nStartupWMClass=XTerm\n[Desktop Action new]\nName=Other\nExec=/bin/false\n");
  // ASSERT ends the test here on failure, since the next lines dereference the optional.
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->name, "XTerm");
  EXPECT_EQ(entry->program, "/usr/bin/xterm");
  EXPECT_EQ(entry->window_class, "XTerm");
  // Type=Link alone does not cause this refusal: the next test accepts a link that has a URL line,
  // which this text lacks.
  EXPECT_FALSE(parse_desktop_entry("/x/a.desktop", "[Desktop Entry]\nName=A\nType=Link\n"))
      << "not an application";
  EXPECT_FALSE(
      parse_desktop_entry("/x/a.desktop", "[Desktop Entry]\nName=A\nType=Application\nHidden=true\n"));
}

// The URL line has spaces around its equals sign and after the address, and the expected url has
// none, so both key and value are trimmed. The Exec line is present but must leave program empty.
TEST(AppQueryTest, ALinkEntryGivesItsAddressAndNoProgram) {
  const std::optional<DesktopEntry> link =
      parse_desktop_entry("/x/forum.desktop",
                          "[Desktop Entry]\nType=Link\nName=Forum\nURL = https://forum.example/start \n"
                          "Exec=/bin/false\n");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->name, "Forum");
  EXPECT_EQ(link->url, "https://forum.example/start");
  EXPECT_EQ(link->program, "") << "a link runs no program of its own";
  // The reverse case: url is filled for a link and stays empty for an application, so a filled url
  // tells the two kinds apart.
  const std::optional<DesktopEntry> application = parse_desktop_entry(
      "/x/a.desktop", "[Desktop Entry]\nType=Application\nName=A\nExec=/bin/true\nURL=https://a.example/\n");
  ASSERT_TRUE(application);
  EXPECT_EQ(application->url, "") << "only a link has an address";
  // A URL line with nothing after the equals sign counts as no address at all.
  EXPECT_FALSE(parse_desktop_entry("/x/a.desktop", "[Desktop Entry]\nName=A\nType=Link\nURL=\n"));
  // Name, type and address are all given here, so Hidden=true is what causes the refusal.
  EXPECT_FALSE(
      parse_desktop_entry("/x/a.desktop", "[Desktop Entry]\nName=A\nType=Link\nHidden=true\nURL=x:/\n"));
}

// A link entry in the data folder resolves as an internet shortcut: its address is the registered target and
// the one way to start it, and the entry file itself is never handed to the launcher.
TEST(AppQueryTest, ALinkEntryInTheDataFolderResolvesAsAnInternetShortcut) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display to list the windows";
  auto dir = testing::TempDir::create("nuvel-app-link");
  ASSERT_TRUE(dir) << dir.error().message;
  const fs::path applications = dir->path() / "data" / "applications";
  fs::create_directories(applications);
  // An empty folder for XDG_DATA_DIRS. With both variables pointed into the temporary folder, the
  // desktop entries installed on the machine stay out of the lookup.
  fs::create_directories(dir->path() / "system" / "applications");
  const fs::path file = applications / "zqx-forum.desktop";
  // The stream is a temporary object, so the file is flushed and closed at the end of this
  // statement, before resolve_app looks for it.
  std::ofstream(file) << "[Desktop Entry]\nType=Link\nName=Zqx Forum\nURL=https://forum.example/zqx\n";
  testing::ScopedEnv env;
  env.set("XDG_DATA_HOME", (dir->path() / "data").string());
  env.set("XDG_DATA_DIRS", (dir->path() / "system").string());

  // The whole name counts as exact even in other letter case, which the ending "_exact" of
  // launch_method records. The partial name "Zqx" further down finds the same entry without that
  // ending.
  Result<json::Value> exact = resolve_app(make_app_query("zqx forum"));
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_EQ(exact->string_or_empty("launch_method"), "internet_shortcut_exact") << json::to_compact(*exact);
  EXPECT_EQ(exact->string_or_empty("launch_target"), file.string());
  EXPECT_EQ(exact->string_or_empty("registered_target"), "https://forum.example/zqx");
  // The key has to be present with an empty value. If it were left out, find would return a null
  // pointer and this line would dereference it.
  EXPECT_EQ(*exact->find("target_executable"), json::Value());
  EXPECT_EQ(candidate_texts(*exact),
            (std::vector<std::string>{"registered_protocol https://forum.example/zqx []"}));
  // The arguments are empty, so the wait comes from the plan alone, and a shortcut to an address
  // gets the long one.
  EXPECT_EQ(readiness_deadline(*exact, json::Object{}), kLongReadinessWait);

  Result<json::Value> partial = resolve_app(make_app_query("Zqx"));
  ASSERT_TRUE(partial) << partial.error().message;
  EXPECT_EQ(partial->string_or_empty("launch_method"), "internet_shortcut") << json::to_compact(*partial);
  EXPECT_EQ(partial->string_or_empty("registered_target"), "https://forum.example/zqx");

  // The link entry is enough for the application to count as installed, although its plan names no
  // executable.
  Result<json::Value> status = app_status(make_app_query("Zqx Forum"));
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(*status->find("installed"), json::Value(true));
}

// validate_launch_target returns an error for a refused target and nothing for an accepted one, so
// EXPECT_FALSE means accepted in this test.
TEST(AppLaunchTest, TargetsWithControlCharactersOrQuotesAreRefused) {
  EXPECT_FALSE(validate_launch_target("/usr/bin/xterm", "launch target"));
  // Spaces, single and curly quotation marks and shell syntax all pass. Only double quotation
  // marks and control characters are refused in these cases.
  EXPECT_FALSE(validate_launch_target("/home/u/it's ’ $(touch x)", "launch target"))
      << "never spliced anywhere";
  // The second argument names the value in the message: "launch target" here and "working
  // directory" further down give two messages for the same rule.
  const auto refused = validate_launch_target("a\"b", "launch target");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, "invalid_launch_target");
  EXPECT_EQ(refused->message,
            "The resolved launch target is not safe to pass to " NUVEL_SYSTEM_NAME " process creation.");
  EXPECT_EQ(validate_launch_target("/tmp\r", "working directory")->message,
            "The resolved working directory is not safe to pass to " NUVEL_SYSTEM_NAME " process creation.");
  // The explicit length 3 keeps the zero byte and the "b". Built from the literal alone, the
  // string would end after "a" and hold no control character.
  EXPECT_TRUE(validate_launch_target(std::string("a\0b", 3), "launch target"));
  EXPECT_TRUE(validate_launch_target("a\nb", "launch target"));

  // From here true means that the target can be started directly, which takes an absolute path to
  // an executable file.
  EXPECT_TRUE(is_direct_launch_target("/bin/sh"));
  EXPECT_FALSE(is_direct_launch_target("sh")) << "only absolute paths";
  auto dir = testing::TempDir::create("nuvel-launch-target");
  ASSERT_TRUE(dir) << dir.error().message;
  const fs::path document = dir->path() / "notes.txt";
  std::ofstream(document) << "text";
  // This replaces all permission bits, so no execute bit is left whatever the umask was when the
  // file was made. The path is absolute and the file exists, which leaves the missing bit as the
  // reason for the refusal.
  fs::permissions(document, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(is_direct_launch_target(document.string())) << "not executable";
  // The address ends like the path of a real program, but it must not be taken for one.
  EXPECT_FALSE(is_direct_launch_target("https://example.com/bin/sh"));
  EXPECT_FALSE(is_direct_launch_target("SHELL:AppsFolder\\x"));
  EXPECT_FALSE(is_direct_launch_target("/usr/share/applications/debian-xterm.desktop"));
}

// Writes each candidate as its kind, its target and its working directory in brackets, so that one
// comparison covers all three and the order as well. Empty brackets mean that no working directory
// is set.
std::vector<std::string> candidate_texts(const json::Value& resolution) {
  std::vector<std::string> texts;
  for (const ActivationCandidate& c : activation_candidates(resolution))
    texts.push_back(c.kind + " " + c.target + " [" + c.working_directory + "]");
  return texts;
}

TEST(AppLaunchTest, ActivationCandidatesComeInOrderOnceEach) {
  // The launch target "/a/x.desktop" and the listed " /a/X.desktop " become one candidate: targets
  // are trimmed and compared without letter case, and the listed spelling is kept. A candidate
  // without a kind becomes "shell". The process ids, a negative number, 2 to the power of 32 and a
  // string, add no candidate.
  EXPECT_EQ(
      candidate_texts(parsed(
          R"({"launch_method":"shortcut_exact","launch_target":"/a/x.desktop","working_directory":"",)"
          R"("registered_target":"","existing_pids":[-1,4294967296,"7"],"activation_candidates":[)"
          R"({"kind":"shortcut_exact","target":" /a/X.desktop "},{"target":"/usr/bin/xterm","working_directory":"/usr/bin"}]})")),
      (std::vector<std::string>{"shortcut_exact /a/X.desktop []", "shell /usr/bin/xterm [/usr/bin]"}));
  // The registered address takes the place of the shortcut file. Neither spelling of the .url file
  // appears in the result: the address comes first as registered_protocol, and the listed
  // executable follows it.
  EXPECT_EQ(
      candidate_texts(parsed(
          R"({"launch_method":"internet_shortcut_exact","launch_target":"/d/Game.url","registered_target":"steam://rungameid/570",)"
          R"("activation_candidates":[{"kind":"internet_shortcut_exact","target":"/d/Game.URL"},{"kind":"registered_executable","target":"/g/game"}]})")),
      (std::vector<std::string>{"registered_protocol steam://rungameid/570 []",
                                "registered_executable /g/game []"}));
}

// The scheme decides first, in any letter case: a web address ending in 570 gives no identity. The
// number may stand before another path part or in a query, as in "run/570/dialog" and "appid=42",
// and a target without a number gives none.
TEST(AppLaunchTest, TheGameStoreIdentityIsTheLastNumberOfASteamTarget) {
  const struct {
    const char* registered;
    std::optional<std::string> id;
  } cases[] = {{"steam://rungameid/570", "steam:570"},
               {"steam://run/570/dialog", "steam:570"},
               {"STEAM://x?appid=42", "steam:42"},
               {"steam://open/games", std::nullopt},
               {"https://store/570", std::nullopt}};
  for (const auto& c : cases) {
    json::Value resolution = json::Object{};
    resolution.set("registered_target", c.registered);
    EXPECT_EQ(steam_canonical_id(resolution), c.id) << c.registered;
  }
}

// readiness_report writes its parts into the same object that holds the observation. Each row
// pairs what was observed with the resolution, since the report needs both to describe a change of
// state.
TEST(AppLaunchTest, TheReadinessReportTable) {
  const struct {
    const char* name;
    const char* observation;
    const char* resolution;
    bool focused;
    const char* state;
    bool goal;
    const char* initial;
    const char* current;
    const char* dispatch;
  } cases[] = {
      {"ready and responsive, focused",
       R"({"ready":true,"window_found":true,"responsive":true,"launch_performed":true})",
       R"({"existing_count":0})", true, "primary_window", true, "absent", "foreground", "accepted"},
      {"ready, not responsive", R"({"ready":true,"window_found":true})", R"({"already_running":true})", false,
       "interactive_window", true, "interactive_visible", "interactive_visible", "not_needed"},
      {"found but not ready", R"({"ready":false,"window_found":true,"activation_effect":"process_started"})",
       R"({"background_only_before":true})", false, "interactive_window", false, "background_only",
       "starting", "none"},
      {"nothing seen", R"({})", R"({"existing_count":2})", false, "dispatched", false,
       "running_noninteractive", "running_noninteractive", "none"},
      {"an effect of none is no start", R"({"running":true,"activation_effect":"none"})",
       R"({"existing_count":0})", false, "process", false, "absent", "absent", "none"},
  };
  for (const auto& c : cases) {
    json::Value data = parsed(c.observation);
    readiness_report(data, "Notepad", parsed(c.resolution), true, c.focused);
    const json::Value& readiness = *data.find("readiness");
    const json::Value& transition = *data.find("state_transition");
    // State and goal are separate answers. A ready window that is not responsive and a window
    // found but not ready both give "interactive_window", yet only the ready one reaches the goal.
    EXPECT_EQ(*readiness.find("state"), json::Value(c.state)) << c.name;
    EXPECT_EQ(*transition.find("goal_reached"), json::Value(c.goal)) << c.name;
    // The initial state comes from the resolution: existing_count 0 gives "absent" and 2 gives
    // "running_noninteractive", while already_running and background_only_before each have a state
    // of their own.
    EXPECT_EQ(*transition.find("initial"), json::Value(c.initial)) << c.name;
    // Without evidence of a change the current state equals the initial one. An activation_effect
    // of "none" leaves "absent" even though running is true, while "process_started" gives
    // "starting".
    EXPECT_EQ(*transition.find("current"), json::Value(c.current)) << c.name;
    // The row with launch_performed gives "accepted", the one already running "not_needed", and
    // the others "none".
    EXPECT_EQ(*data.find("launch")->find("dispatch"), json::Value(c.dispatch)) << c.name;
    // The desired state is the same in every row, and "foreground" also counts as reaching it, as
    // the first row shows.
    EXPECT_EQ(*transition.find("desired"), json::Value("interactive_visible"));
  }
  // With an empty observation the report still has to contain its parts, with null ids and false
  // flags. The registered target gives the canonical id and the kind, while the name passed in is
  // kept as it is.
  json::Value data = json::Object{};
  readiness_report(data, "Game",
                   parsed(R"({"registered_target":"steam://rungameid/570","launch_target":"/d/g.url"})"),
                   false, false);
  // Comparing the compact text checks the whole object, so an extra or a missing key fails as
  // well. The keys are expected in alphabetical order.
  EXPECT_EQ(json::to_compact(*data.find("target")),
            R"({"canonical_id":"steam:570","kind":"steam","name":"Game"})");
  EXPECT_EQ(json::to_compact(*data.find("resolution")), R"({"launch_entry":"/d/g.url","resolved":true})");
  EXPECT_EQ(json::to_compact(*data.find("readiness")),
            R"({"process_id":null,"responsive":false,"state":"dispatched","window_id":null})");
}

// Folder, letter case and the .exe ending do not matter, but the rest must be the whole name:
// "pwsh helper tool" only begins with a refused name and is allowed.
TEST(AppControlRulesTest, ApprovalHostsAreRefusedInAnySpelling) {
  for (const char* target :
       {"pwsh", "PWSH.EXE", "/usr/bin/pwsh", "PowerShell", "consent.exe", "nuvel", "Nuvel-Runtime", "zenity"})
    EXPECT_TRUE(is_refused_target(target)) << target;
  for (const char* target : {"xterm", "Notepad", "power shell", "pwsh helper tool"})
    EXPECT_FALSE(is_refused_target(target)) << target;
}

// Separators at the end do not hide a name: "/usr/bin/pwsh/" is refused like the path without the
// slash, and "/", which leaves no name, is allowed. In a web address neither the host nor the last
// part counts, but behind a file address the path does.
TEST(AppControlRulesTest, OnlyTheHostNamesAreRefusedNotAddressesOrFolders) {
  const struct {
    const char* name;
    const char* target;
    bool refused;
  } cases[] = {
      {"an address ending in a slash", "https://example.com/", false},
      {"an address without one", "https://example.com", false},
      {"an address whose host reads like ours", "https://nuvel.example/pwsh", false},
      {"a folder ending in a slash", "/tmp/", false},
      {"a folder with several slashes", "/tmp//", false},
      {"the root folder", "/", false},
      {"a Windows folder ending in a backslash", "C:\\Users\\", false},
      {"a host's folder path ending in a slash", "/usr/bin/pwsh/", true},
      {"a host behind a file address", "file:///usr/bin/pwsh", true},
      {"a host in a Windows path", "C:\\Windows\\System32\\consent.exe", true},
      {"the companion in a folder path", "/opt/nuvel/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_refused_target(c.target), c.refused) << c.name;
}

// The plan sets the default wait, and the timeout_ms argument can replace it within a limit.
TEST(AppControlRulesTest, TheReadinessDeadlineFollowsThePlanAndIsCapped) {
  const json::Value none = json::Object{};
  EXPECT_EQ(readiness_deadline(parsed(R"({"launch_method":"shortcut"})"), none), kReadinessWait);
  EXPECT_EQ(readiness_deadline(parsed(R"({"launch_method":"start_app_exact"})"), none),
            kStartAppReadinessWait);
  EXPECT_EQ(readiness_deadline(parsed(R"({"launch_method":"internet_shortcut"})"), none), kLongReadinessWait);
  // A registered target is enough for the long wait without any launch_method, and its scheme is
  // matched in any letter case.
  EXPECT_EQ(readiness_deadline(parsed(R"({"registered_target":"Steam://run/1"})"), none), kLongReadinessWait);
  // Zero is a real value and means no wait. A negative one is ignored, so the default applies, and
  // 86400000 is cut down to kLongReadinessWait.
  EXPECT_EQ(readiness_deadline(none, parsed(R"({"timeout_ms":0})")), std::chrono::milliseconds(0));
  EXPECT_EQ(readiness_deadline(none, parsed(R"({"timeout_ms":-5})")), kReadinessWait);
  EXPECT_EQ(readiness_deadline(none, parsed(R"({"timeout_ms":86400000})")), kLongReadinessWait);
}

// PowerShell also reads the four curly single marks as quotation marks, so any of them could end a
// single-quoted text. Each is doubled with itself, not with an apostrophe. Double quotation marks
// stay single, since they have no meaning inside such a text.
TEST(AppControlRulesTest, QuotingDoublesEverySingleQuotationMark) {
  EXPECT_EQ(direct_tools::powershell_quote_escape("it's ‘a’ ‚b‛ \"c\""), "it''s ‘‘a’’ ‚‚b‛‛ \"c\"");
}

// Gives each test a cache location of its own by pointing LOCALAPPDATA at a new temporary folder.
// The folder for the cache file is not made here, so a test that writes the file by hand has to
// create it first.
class ResolutionCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = testing::TempDir::create("nuvel-app-cache");
    ASSERT_TRUE(dir) << dir.error().message;
    // Moved into the member so that the folder lasts for the whole test and not just for SetUp.
    dir_.emplace(std::move(*dir));
    env_.set("LOCALAPPDATA", dir_->path().string());
    // This path has to agree with the one the cache code builds from LOCALAPPDATA, because the
    // tests read, damage and lock the file through it.
    file_ = dir_->path() / "Nuvel" / "cache" / "app-resolution-v1.json";
  }

  // Reads the file without going through the cache functions, so a test can also see entries that
  // cached_resolution does not return.
  json::Value file_content() {
    std::ifstream in(file_);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return parsed(text);
  }

  // An optional, because the folder is made in SetUp, where ASSERT can report a failure.
  std::optional<testing::TempDir> dir_;
  testing::ScopedEnv env_;
  fs::path file_;
};

// Letter case, spaces and punctuation are dropped from the key, so all the spellings used here
// reach the one entry "visualstudiocode", for reading as well as for forgetting.
TEST_F(ResolutionCacheTest, AStoredPlanIsFoundUnderItsNormalisedNameAndKeptPrivate) {
  store_resolution("Visual Studio Code",
                   parsed(R"({"resolved":true,"launch_method":"command",)"
                          R"("launch_target":"/bin/sh","existing_pids":[1],"extra":1})"));
  const std::optional<json::Value> hit = cached_resolution("visual-studio code");
  ASSERT_TRUE(hit);
  // The fields resolved, existing_pids and extra do not come back. Process ids in particular
  // describe a single moment and would be wrong in a later call.
  EXPECT_EQ(json::to_compact(*hit), R"({"launch_method":"command","launch_target":"/bin/sh"})");
  EXPECT_TRUE(file_content().find("visualstudiocode"));
  // The keyword struct is needed because stat is also the name of the function called below.
  struct stat info {};
  ASSERT_EQ(::stat(file_.c_str(), &info), 0);
  // The mask leaves out the file type bits. 0600 lets the owner read and write and gives nobody
  // else access.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  forget_resolution("VISUAL studio code!");
  EXPECT_FALSE(cached_resolution("Visual Studio Code"));
}

// Targets are checked when they are looked up. A missing program, a folder and a target with a
// quotation mark give no hit, while a web address passes without being a file.
TEST_F(ResolutionCacheTest, AStaleOrUnsafeTargetIsNoHitAndStaysInTheFile) {
  store_resolution("gone", parsed(R"({"launch_target":"/no/such/program"})"));
  store_resolution("folder", parsed(R"({"launch_target":"/tmp"})"));
  // The backslash belongs to the JSON text, so the stored target is /bin/sh followed by a
  // quotation mark and "x".
  store_resolution("quoted", parsed(R"({"launch_target":"/bin/sh\"x"})"));
  store_resolution("address", parsed(R"({"launch_target":"https://example.com"})"));
  EXPECT_FALSE(cached_resolution("gone"));
  EXPECT_FALSE(cached_resolution("folder"));
  EXPECT_FALSE(cached_resolution("quoted"));
  EXPECT_TRUE(cached_resolution("address"));
  // A lookup that gives no hit leaves the entry alone, so a program that is missing for a while
  // does not lose its plan.
  EXPECT_TRUE(file_content().find("gone"));
}

TEST_F(ResolutionCacheTest, AFullCacheDropsItsSmallestKey) {
  json::Value entries = json::Object{};
  // Counting from 1000 gives every key four digits, so text order and number order agree and
  // "app1000" is the smallest key.
  for (int i = 0; i < 256; ++i)
    entries.set("app" + std::to_string(1000 + i), parsed(R"({"launch_target":"/bin/sh"})"));
  fs::create_directories(file_.parent_path());
  std::ofstream(file_) << json::to_compact(entries);
  // This would be entry 257, so one has to go. The smallest key is dropped, not the new one.
  store_resolution("zzz", parsed(R"({"launch_target":"/bin/sh"})"));
  const json::Value content = file_content();
  EXPECT_EQ(content.as_object().size(), 256u);
  EXPECT_FALSE(content.find("app1000"));
  EXPECT_TRUE(content.find("zzz"));
  // "app1001" is now the smallest key and would be the next to go, but it already exists, so the
  // count stays within the limit.
  store_resolution("app1001", parsed(R"({"launch_target":"/bin/true"})"));
  EXPECT_EQ(file_content().as_object().size(), 256u) << "replacing an entry drops none";
}

// The text breaks off inside a key, as after an interrupted write. The "notepad" entry before the
// break is complete, yet it gives no hit, because the file as a whole does not parse.
TEST_F(ResolutionCacheTest, ATornFileIsKeptAsideNotEmptied) {
  fs::create_directories(file_.parent_path());
  std::ofstream(file_) << R"({"notepad":{"launch_target":"/bin/sh"},"xte)";
  EXPECT_FALSE(cached_resolution("notepad"));
  // After this store the broken text lies unchanged under the name with ".damaged" added, and the
  // cache works again with the new entry.
  store_resolution("xterm", parsed(R"({"launch_target":"/bin/sh"})"));
  std::ifstream aside(file_.string() + ".damaged");
  std::string kept((std::istreambuf_iterator<char>(aside)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, R"({"notepad":{"launch_target":"/bin/sh"},"xte)");
  EXPECT_TRUE(cached_resolution("xterm"));
}

TEST_F(ResolutionCacheTest, ALinkPlantedAtTheLocksNameIsNotFollowed) {
  fs::create_directories(file_.parent_path());
  const fs::path elsewhere = dir_->path() / "someone-elses.txt";
  // The mode 0644 differs from the 0600 of the cache file, so a change of permissions made through
  // the link would show in the check below.
  std::ofstream(elsewhere) << "theirs";
  ::chmod(elsewhere.c_str(), 0644);
  const fs::path lock = file_.string() + ".lock";
  fs::create_symlink(elsewhere, lock);
  // The store has to give up without an error: it returns nothing, so only the lookup and the
  // missing file show that it wrote nothing.
  store_resolution("xterm", parsed(R"({"launch_target":"/bin/sh"})"));
  EXPECT_FALSE(cached_resolution("xterm"));
  EXPECT_FALSE(fs::exists(file_)) << "nothing is written without the lock";
  std::ifstream in(elsewhere);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "theirs");
  struct stat info {};
  ASSERT_EQ(::stat(elsewhere.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  // is_symlink looks at the link itself and not at the file it names, so this shows that the link
  // was not replaced either.
  EXPECT_TRUE(fs::is_symlink(lock));

  // A dangling link would otherwise create the file it names.
  fs::remove(lock);
  const fs::path created = dir_->path() / "created-through-link";
  // A link can be made to a file that does not exist. Opening it for creation and following it
  // would make that file, which the last check would find.
  fs::create_symlink(created, lock);
  store_resolution("xterm", parsed(R"({"launch_target":"/bin/sh"})"));
  EXPECT_FALSE(fs::exists(created));
}

TEST_F(ResolutionCacheTest, TheStartRemovesATemporaryAKillLeftAndNothingElse) {
  // First call with no cache folder present: the clean-up must cope with that and must not create
  // it.
  remove_stale_cache_temporary();
  EXPECT_FALSE(fs::exists(file_.parent_path())) << "no folder is made for nothing";
  fs::create_directories(file_.parent_path());
  const fs::path temporary = file_.parent_path() / "app-resolution-v1.tmp";
  std::ofstream(temporary) << R"({"xterm":{"laun)";
  // The ending is the same but the name is not, so the clean-up has to go by the full name.
  const fs::path other = file_.parent_path() / "notes.tmp";
  std::ofstream(other) << "not the cache's";
  remove_stale_cache_temporary();
  EXPECT_FALSE(fs::exists(temporary));
  EXPECT_TRUE(fs::exists(other));
}

// A program the assistant names by its path is started only with the user's word: declined, it never runs.
TEST(AppControlConfirmationTest, AProgramNamedByItsPathRunsOnlyWhenTheUserAllowsIt) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display to list the windows";
  auto dir = testing::TempDir::create("nuvel-app-path");
  ASSERT_TRUE(dir) << dir.error().message;
  testing::ScopedEnv env;
  env.set("LOCALAPPDATA", dir->path().string());
  // The script creates this file when it runs, so its absence at the end shows that the script was
  // not started.
  const fs::path marker = dir->path() / "ran";
  const fs::path program = dir->path() / "tool.sh";
  std::ofstream(program) << "#!/bin/sh\ntouch " << marker.string() << "\n";
  // Gives the script its execute bit. Without it the path would not count as a direct launch
  // target.
  fs::permissions(program, fs::perms::owner_all);
  auto prompt = std::make_shared<test_support::FakePrompt>();
  // The answer is queued before the call, because the tool asks while the coroutine runs.
  prompt->answers.push_back(platform::prompts::PromptOutcome::no);
  auto prompts = std::make_shared<confirmation::Prompts>();
  prompts->prompt = prompt;
  direct_tools::DirectServices services;
  services.prompts = prompts;
  json::Value arguments = json::Object{};
  arguments.set("target", program.string());
  arguments.set("action", "open");
  auto outcome = test_support::run_coroutine(execute_app_control(arguments, services, {}));
  // There are two levels to check before the result can be read: outcome is empty when the
  // coroutine did not finish, and the value inside it can be an error from the tool.
  ASSERT_TRUE(outcome && *outcome) << (outcome && !*outcome ? outcome->error().message : "did not finish");
  const json::Value& result = **outcome;
  // Declining is an ordinary result with a code of its own, not an error.
  EXPECT_EQ(*result.find("code"), json::Value("app_launch_declined")) << json::to_compact(result);
  EXPECT_EQ(result.find("data")->string_or_empty("launch_method"), "path");
  ASSERT_EQ(prompt->asked.size(), 1u);
  EXPECT_NE(prompt->asked[0].text.find(program.string()), std::string::npos) << prompt->asked[0].text;
  // A program started by mistake would run beside the test, so it gets 200 milliseconds to create
  // the marker before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(marker)) << "the program ran";
}

// An address or a folder whose name ends in a separator names no host: it is asked about like any other.
TEST(AppControlConfirmationTest, AnAddressOrFolderEndingInASlashIsAskedAboutNotRefused) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display to list the windows";
  auto dir = testing::TempDir::create("opened-folder");
  ASSERT_TRUE(dir) << dir.error().message;
  testing::ScopedEnv env;
  env.set("LOCALAPPDATA", dir->path().string());
  // Joining an empty name to the folder's path adds the separator at the end that this test is
  // about.
  for (const std::string& target : {std::string("https://example.com/"), (dir->path() / "").string()}) {
    // Each target gets a new prompt with one answer, so the count of one question below belongs to
    // that target alone.
    auto prompt = std::make_shared<test_support::FakePrompt>();
    prompt->answers.push_back(platform::prompts::PromptOutcome::no);
    auto prompts = std::make_shared<confirmation::Prompts>();
    prompts->prompt = prompt;
    direct_tools::DirectServices services;
    services.prompts = prompts;
    json::Value arguments = json::Object{};
    arguments.set("target", target);
    arguments.set("action", "open");
    auto outcome = test_support::run_coroutine(execute_app_control(arguments, services, {}));
    ASSERT_TRUE(outcome && *outcome) << target << ": "
                                     << (outcome && !*outcome ? outcome->error().message : "did not finish");
    EXPECT_EQ(*(*outcome)->find("code"), json::Value("app_launch_declined")) << json::to_compact(**outcome);
    ASSERT_EQ(prompt->asked.size(), 1u) << target;
    // The last slash is cut from the text searched for, so the check holds whether or not the
    // prompt shows it.
    EXPECT_NE(prompt->asked[0].text.find(target.substr(0, target.size() - 1)), std::string::npos)
        << prompt->asked[0].text;
  }
}

}  // namespace
}  // namespace nuvel::runtime::direct_application
