// How the application tool recognises an application's windows and processes: the normalised names and
// tokens, process matching, and the score table of a candidate main window (ownership, name match, new,
// responsive, area, penalty words), with the choice of the window a wait settles on.
#include "agent/tools/direct/direct_window/app_windows.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace nuvel::runtime::direct_window {
namespace {

using platform::windows::WindowInfo;

// Only ASCII letters and digits are kept, in lower case. The dot of an extension goes but its
// letters stay, so "7zFM.exe" becomes "7zfmexe".
TEST(AppNamesTest, NamesAreNormalisedAndShortTokensDropped) {
  EXPECT_EQ(direct_window::normalize_match_text("Visual Studio Code"), "visualstudiocode");
  EXPECT_EQ(direct_window::normalize_match_text("7zFM.exe"), "7zfmexe");
  EXPECT_EQ(direct_window::normalize_match_text("Écran-Ü"), "cran") << "letters outside ASCII are dropped";
  // Tokens follow the order of the names, with the form without "app" right after the full one.
  // Tokens of two characters, such as "qq" and "vs", are left out.
  const struct {
    const char* name;
    AppNames names;
    std::vector<std::string> tokens;
  } cases[] = {
      {"a trailing app gives the name without it", {"Mail app", "", {}}, {"mailapp", "mail"}},
      {"two letters give no token", {"QQ", "", {}}, {}},
      {"second and further names",
       {" Visual Studio Code ", "code", {"Code - OSS", "vs"}},
       {"visualstudiocode", "code", "codeoss"}},
      {"duplicates stay", {"xterm", "xterm", {"XTerm"}}, {"xterm", "xterm", "xterm"}},
      {"App in capitals is no suffix", {"Mail App", "", {}}, {"mailapp"}},
  };
  for (const auto& c : cases) EXPECT_EQ(app_name_tokens(c.names), c.tokens) << c.name;
}

// Containment counts in both directions: "code" lies inside "visualstudiocode-helper", and
// "visualstudiocode" holds "code". The lower limit keeps "sh" from matching "bashshell", and "---"
// is left with no text, which any token would contain.
TEST(AppProcessesTest, AProcessMatchesWhenItsNameAndATokenContainOneAnother) {
  const std::vector<ProcessEntry> processes = {
      {10, "7zFM.exe"}, {11, "code"},  {12, "code-insiders"},          {13, "sh"},
      {14, "---"},      {15, "xterm"}, {16, "visualstudiocode-helper"}};
  const struct {
    const char* name;
    std::vector<std::string> tokens;
    std::set<pid_t> ids;
  } cases[] = {
      {"the extension is dropped before matching", {"7zfm"}, {10}},
      {"a token inside the name", {"code"}, {11, 12, 16}},
      {"a long token holds a short name", {"visualstudiocode"}, {11, 16}},
      {"a name under 3 characters matches nothing", {"bashshell"}, {}},
      {"a name without letters or digits matches nothing", {"xterm"}, {15}},
  };
  for (const auto& c : cases) {
    std::set<pid_t> ids;
    collect_matching_process_ids(processes, c.tokens, ids);
    EXPECT_EQ(ids, c.ids) << c.name;
  }
}

// The default size is 480000 pixels, worth 4 points in the score table.
WindowInfo window(std::uint64_t id, std::string title, pid_t pid, int width = 800, int height = 600) {
  return WindowInfo{id, std::move(title), pid, {0, 0, width, height}};
}

// Describes a window that may be scored: controllable and not cloaked. The last test cases change
// these two facts one at a time.
WindowFacts facts(std::string stem, bool responsive = true) {
  return WindowFacts{true, false, responsive, std::move(stem)};
}

TEST(AppWindowScoreTest, TheScoreTable) {
  const std::vector<std::string> tokens = {"notepad"};
  ScoringContext context;
  // Only window 0x10 counts as old. All other ids in the table earn the 40 points for a new
  // window.
  context.baseline_window_ids = {"0x10"};
  context.launched_pid = 100;
  context.related_pids = {200};
  // Ownership is worth 80 and a name match 100. With 40 for new, 20 for responsive and 4 for area,
  // an owned window without the name gets 80 + 64 = 144, and a named one that is not owned 100 +
  // 64 = 164. The large window would earn 120 for its area but gets 25, so 265. A penalty word
  // takes off 80: 244 - 80 = 164.
  const struct {
    const char* name;
    WindowInfo window;
    WindowFacts facts;
    std::optional<std::int32_t> score;
  } cases[] = {
      // 180 + 40 new + 20 responsive + 480000 / 100000 = 4
      {"launched, named, new, responsive", window(0x11, "Untitled - Notepad", 100), facts("notepad"), 244},
      {"related process, named by its process only", window(0x12, "Untitled", 200), facts("notepad"), 244},
      {"owned but not named", window(0x13, "Document", 100), facts("editor"), 144},
      {"named but not owned", window(0x14, "Notepad", 300), facts("other"), 164},
      {"neither owned nor named", window(0x15, "Terminal", 300), facts("xterm"), std::nullopt},
      {"old window, not responsive", window(0x10, "Notepad", 100), facts("notepad", false), 184},
      {"area bonus at most 25", window(0x16, "Notepad", 100, 4000, 3000), facts("notepad"), 265},
      {"an updater is pushed down", window(0x17, "Notepad Updater", 100), facts("notepad"), 164},
      {"a crash reporter by its process", window(0x18, "Notepad", 100), facts("notepad-crashreporter"), 164},
      {"a short process name is no name match", window(0x19, "Document", 300), facts("no"), std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<AppWindowCandidate> scored = score_app_window(c.window, c.facts, tokens, context);
    // Whether there is a score is compared first, so the value is read only when both sides have
    // one.
    ASSERT_EQ(scored.has_value(), c.score.has_value()) << c.name;
    if (scored) {
      EXPECT_EQ(scored->score, *c.score) << c.name;
    }
  }
  // Without the flag this window would score 244, so being cloaked rules a window out instead of
  // lowering its score.
  WindowFacts cloaked = facts("notepad");
  cloaked.cloaked = true;
  EXPECT_FALSE(score_app_window(window(0x20, "Notepad", 100), cloaked, tokens, context)) << "cloaked";
  WindowFacts refused = facts("notepad");
  refused.controllable = false;
  EXPECT_FALSE(score_app_window(window(0x21, "Notepad", 100), refused, tokens, context))
      << "not controllable";
}

TEST(AppWindowScoreTest, TheReadyChoiceTakesTheFirstResponsiveCandidateWhenAsked) {
  // The higher score belongs to the window that does not respond. Asking for a responsive one
  // passes over it and takes 190; otherwise the first in the list wins.
  const std::vector<AppWindowCandidate> candidates = {{window(1, "a", 1), "a", 200, false},
                                                      {window(2, "b", 1), "b", 190, true}};
  EXPECT_EQ(first_ready_candidate(candidates, true)->window.window, 2u);
  EXPECT_EQ(first_ready_candidate(candidates, false)->window.window, 1u);
  EXPECT_FALSE(first_ready_candidate({candidates[0]}, true));
  // Scoring looks up old windows by this text, so the form matters: capital hexadecimal digits
  // after "0x".
  EXPECT_EQ(baseline_window_ids({window(0xAB, "x", 1), window(0x1F, "y", 2)}),
            (std::set<std::string>{"0xAB", "0x1F"}));
}

}  // namespace
}  // namespace nuvel::runtime::direct_window
