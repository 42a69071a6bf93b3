// The file tools on real folders: the bounded, case-insensitive name search with its bounds said out
// loud, its root rules, and file_open's refusal of what could run a program, through a fake opener and
// prompt.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/tools/direct/direct_file/file.hpp"
#include "agent/tools/direct/direct_tools/direct_tools.hpp"
#include "agent/vision/screenshot/screenshot.hpp"
#include "doubles/platform/prompts/fake_prompt.hpp"
#include "doubles/platform/shell/recording_opener.hpp"
#include "platform/prompts/confirmation_prompt.hpp"
#include "support/system_words.hpp"
#include "testing/build_paths.hpp"
#include "testing/run_coroutine.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace nuvel::runtime::direct_file {
namespace {

namespace fs = std::filesystem;
using test_support::FakePrompt;
using test_support::run_coroutine;
using Outcome = platform::prompts::PromptOutcome;

// Creates the parent folders first, since a stream does not. The temporary stream closes at the
// end of its statement, so the content is in the file when the function returns. An existing file
// is overwritten.
void touch(const fs::path& path, std::string_view content = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << content;
}

// Folds three endings into one string, so that a test can compare any of them with one EXPECT: a
// coroutine that did not finish, a result as compact JSON, and an error as its message. A failure
// record with ok false is a result, so it comes out as JSON.
std::string outcome_text(const std::optional<tools::ToolOutcome>& outcome) {
  if (!outcome) return "did not finish";
  return *outcome ? json::to_compact(**outcome) : outcome->error().message;
}

std::string find(std::string arguments) {
  return outcome_text(run_coroutine(run_file_find(*json::parse(arguments))));
}

// Returns the data part of a search that is expected to succeed. A failure is reported with its
// text, and an empty object is returned so that no absent result is read.
json::Value find_data(std::string arguments) {
  auto outcome = run_coroutine(run_file_find(*json::parse(arguments)));
  EXPECT_TRUE(outcome && *outcome) << outcome_text(outcome);
  if (!outcome || !*outcome) return json::Object{};
  return *(**outcome).find("data");
}

// Adds the quotes of a JSON string but escapes nothing, so the path must hold no quote or
// backslash.
std::string quoted(const fs::path& path) { return "\"" + path.string() + "\""; }

// The file a name handed to the opener reaches: a name /proc/<this pid>/fd/<n> of a descriptor the
// runtime holds, read back as the file's own name; anything else as it stands.
std::string reached(const std::string& handed) {
  // The process id is part of the prefix, so a name under another process's descriptors is
  // returned unchanged.
  const std::string own = "/proc/" + std::to_string(::getpid()) + "/fd/";
  if (!handed.starts_with(own)) return handed;
  std::error_code error;
  // The link can be read just as long as the descriptor is open. The error_code form turns a
  // closed one into a marker text that a failed comparison can show, instead of an exception.
  const fs::path target = fs::read_symlink(handed, error);
  return error ? "<unreadable " + handed + ">" : target.string();
}
// The identity of the file at `path`, as the recording opener notes what it reached.
test_support::RecordingOpener::FileId file_id(const fs::path& path) {
  // stat follows links, so a link has the identity of its target. Device and inode together name
  // one file, which lets two hard links with different paths compare equal.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  return {info.st_dev, info.st_ino};
}
std::vector<std::string> reached(const std::vector<std::string>& handed) {
  std::vector<std::string> files;
  for (const std::string& name : handed) files.push_back(reached(name));
  return files;
}

class FileFindTest : public ::testing::Test {
 protected:
  // Builds a tree with three names that hold "report" in different case, one of them in a
  // subfolder and one a folder, plus shopping.txt, which does not match.
  void SetUp() override {
    auto dir = testing::TempDir::create("nuvel-file-find");
    ASSERT_TRUE(dir) << dir.error().message;
    // Creation can fail, so the folder is held in an optional that is empty until this line.
    dir_.emplace(std::move(*dir));
    touch(root() / "Report.docx");
    touch(root() / "notes" / "MonthlyReport.txt");
    touch(root() / "notes" / "shopping.txt");
    fs::create_directories(root() / "Reports-2024");
  }
  // The root's own name holds the word that the tests search for, so a search that counted its
  // starting folder would return one match too many.
  fs::path root() const { return dir_->path() / "REPORT-home"; }

  std::optional<testing::TempDir> dir_;
};

TEST_F(FileFindTest, AQueryMatchesNamesInAnyAsciiCaseButNeverTheRootItself) {
  // The query has blanks around it and is in capitals, so it matches these names only if it is
  // trimmed and folded first.
  const json::Value data = find_data(R"({"query":"  REPORT ","root":)" + quoted(root()) + "}");
  // A set, because the order in which a folder lists its entries is not fixed.
  std::set<std::string> found;
  for (const json::Value& match : data.find("matches")->as_array())
    found.insert(match.find("name")->as_string() + "|" + match.find("kind")->as_string() + "|" +
                 match.find("path")->as_string());
  const std::set<std::string> expected = {
      "Report.docx|file|" + (root() / "Report.docx").string(),
      "MonthlyReport.txt|file|" + (root() / "notes" / "MonthlyReport.txt").string(),
      "Reports-2024|directory|" + (root() / "Reports-2024").string()};
  EXPECT_EQ(found, expected) << json::to_compact(data);
  EXPECT_EQ(*data.find("truncated"), json::Value(false));
  // The bound is left out altogether when nothing stopped the search; it is not given as null.
  EXPECT_EQ(data.find("bound"), nullptr);
}

TEST_F(FileFindTest, TheResultSaysWhichBoundStoppedIt) {
  // The tree has three matches, so a limit of 2 leaves one out. The result then names the bound
  // and repeats its value.
  const json::Value limited = find_data(R"({"query":"report","limit":2,"root":)" + quoted(root()) + "}");
  EXPECT_EQ(limited.find("matches")->as_array().size(), 2u);
  EXPECT_EQ(*limited.find("truncated"), json::Value(true));
  EXPECT_EQ(limited.find("bound")->as_string(), "match_limit");
  EXPECT_EQ(*limited.find("bound_value"), json::Value(2));

  const json::Value none = find_data(R"({"query":"report","limit":0,"root":)" + quoted(root()) + "}");
  EXPECT_TRUE(none.find("matches")->as_array().empty());
  EXPECT_EQ(*none.find("truncated"), json::Value(true)) << "a limit of 0 stops at the first match";

  // The limit is cut to 100; a value that is no unsigned integer gives the default 20.
  touch(root() / "many" / "placeholder");
  // With 120 matches there are more than the cap of 100 and the default of 20, so both numbers
  // show in the size of the result. Reports-2024 does not add to them, as it lacks the hyphen
  // right after "report".
  for (int i = 0; i < 120; ++i) touch(root() / "many" / ("report-" + std::to_string(i)));
  EXPECT_EQ(find_data(R"({"query":"report-","limit":1000,"root":)" + quoted(root()) + "}")
                .find("matches")
                ->as_array()
                .size(),
            100u);
  // A negative number, a fraction, a number in quotes and null are not errors; the search runs
  // with the default.
  for (const char* limit : {"-1", "2.5", "\"5\"", "null"})
    EXPECT_EQ(find_data(std::string(R"({"query":"report-","limit":)") + limit + R"(,"root":)" +
                        quoted(root()) + "}")
                  .find("matches")
                  ->as_array()
                  .size(),
              20u)
        << limit;
}

TEST_F(FileFindTest, TruncatedOnlyWhenAMatchWasLeftUnreturned) {
  // Matches in two folders with other entries after them, so that the walk goes on past the last match.
  const fs::path tree = dir_->path() / "counted";
  // Even numbers go to folder a and odd ones to b, so each folder gets two of the four needles,
  // and three of the six other files.
  for (int i = 0; i < 4; ++i) touch(tree / (i % 2 == 0 ? "a" : "b") / ("needle-" + std::to_string(i)));
  for (int i = 0; i < 6; ++i) touch(tree / (i % 2 == 0 ? "a" : "b") / ("other-" + std::to_string(i)));
  // With four matches in the tree, a limit of 4 returns them all and must not claim a cut. So the
  // search may not report truncation on reaching the limit, but only on finding one match more, as
  // with a limit of 3.
  const struct {
    const char* name;
    int limit;
    std::size_t returned;
    bool truncated;
  } cases[] = {
      {"exactly limit matches", 4, 4, false},
      {"one more than the limit", 3, 3, true},
      {"one fewer than the limit", 5, 4, false},
  };
  for (const auto& c : cases) {
    const json::Value data = find_data(R"({"query":"NEEDLE","limit":)" + std::to_string(c.limit) +
                                       R"(,"root":)" + quoted(tree) + "}");
    EXPECT_EQ(data.find("matches")->as_array().size(), c.returned) << c.name;
    EXPECT_EQ(*data.find("truncated"), json::Value(c.truncated)) << c.name << ": " << json::to_compact(data);
    // The bound and its value belong to a truncated result; a complete one must not carry them.
    if (c.truncated) {
      EXPECT_EQ(data.find("bound")->as_string(), "match_limit") << c.name;
      EXPECT_EQ(*data.find("bound_value"), json::Value(c.limit)) << c.name;
    } else {
      EXPECT_EQ(data.find("bound"), nullptr) << c.name;
    }
  }
}

TEST_F(FileFindTest, AWholeTreeUnderTheBoundIsComplete) {
  // No limit is given, so the default of 20 applies, and one match stays well under it.
  const json::Value data = find_data(R"({"query":"shopping","root":)" + quoted(root()) + "}");
  EXPECT_EQ(data.find("matches")->as_array().size(), 1u);
  EXPECT_EQ(*data.find("truncated"), json::Value(false));
}

TEST_F(FileFindTest, RootRulesAndArgumentErrors) {
  testing::ScopedEnv env;
  // Points HOME at the known tree, so that a search that falls back on it has a result to check.
  env.set("HOME", root().string());
  const std::string not_a_folder(kRootNotADirectory);
  // The outcome is compared by its beginning, because a successful result goes on with paths that
  // differ from run to run.
  struct Case {
    std::string arguments, outcome_prefix;
  };
  // A file, a missing folder and a path with a leading blank are all refused as roots. A root that
  // is no string is instead treated as not given: the last row searches HOME and finds
  // shopping.txt. A query of 257 characters is one over the maximum.
  const std::vector<Case> cases = {
      {R"({"query":"x","root":)" + quoted(root() / "Report.docx") + "}", not_a_folder},
      {R"({"query":"x","root":)" + quoted(root() / "missing") + "}", not_a_folder},
      {R"({"query":"x","root":" )" + root().string() + R"("})", not_a_folder},  // used untrimmed
      {R"({"query":"","root":"/"})", "query must be a non-empty string of at most 256 characters"},
      {R"({"query":"   "})", "query must be a non-empty string of at most 256 characters"},
      {R"({"query":")" + std::string(257, 'a') + R"("})",
       "query must be a non-empty string of at most 256 characters"},
      {R"({"query":"shopping","root":5})",
       R"({"data":{"effect":"none","matches":[{"kind":"file","name":"shopping.txt")"},
  };
  for (const Case& c : cases)
    EXPECT_TRUE(find(c.arguments).starts_with(c.outcome_prefix))
        << c.arguments << " -> " << find(c.arguments);

  // An unset HOME and an empty one give the same error, since neither names a folder to start
  // from.
  env.unset("HOME");
  EXPECT_EQ(find(R"({"query":"x"})"), kNoHome);
  env.set("HOME", "");
  EXPECT_EQ(find(R"({"query":"x"})"), kNoHome);
}

TEST(FileFindBoundTest, ATreeOfMoreThanFiftyThousandEntriesStopsAtTheBound) {
  auto dir = testing::TempDir::create("nuvel-file-find-large");
  ASSERT_TRUE(dir) << dir.error().message;
  // Two folders of 25,005 files each: more entries than the bound, a match in each folder.
  for (const char* folder : {"a", "b"}) {
    fs::create_directories(dir->path() / folder);
    // 25,004 files and one needle make 25,005 in each folder. The two folders hold 50,010
    // together, just over the bound of 50,000.
    for (int i = 0; i < 25'004; ++i) {
      std::ofstream created(dir->path() / folder / ("f" + std::to_string(i)));
    }
    std::ofstream(dir->path() / folder / "needle.txt");
  }
  // Calls the search itself with a limit of 100, which two needles cannot reach, so the number of
  // entries examined is what has to stop it.
  auto search = file_find(dir->path(), "needle", 100);
  ASSERT_TRUE(search);
  EXPECT_EQ(search->stopped_at, SearchBound::examined_entries);
  // Entries are listed in the file system's order, so which needle lies among the first 50,000 is not
  // known: at most both, and never a third.
  EXPECT_LE(search->matches.size(), 2u);
  // The limit is passed along as well, but the value reported must be that of the bound which
  // stopped the search: 50000, not 100.
  const json::Value data = search_data(*search, 100);
  EXPECT_EQ(data.find("bound")->as_string(), "examined_entries");
  EXPECT_EQ(*data.find("bound_value"), json::Value(50000));
}

TEST(FileFindLoopTest, LinkedFoldersThatLoopEndAtTheBound) {
  auto dir = testing::TempDir::create("nuvel-file-find-loop");
  ASSERT_TRUE(dir) << dir.error().message;
  fs::create_directories(dir->path() / "loop");
  // The link leads back to the starting folder, so each pass through it finds loop/back again
  // under a longer path, such as loop/back/loop/back.
  fs::create_directory_symlink(dir->path(), dir->path() / "loop" / "back");
  // The system refuses to follow more than 40 links in one path, which ends the loop too; the limit is
  // reached first here.
  auto search = file_find(dir->path(), "back", 20);
  ASSERT_TRUE(search);
  // One new match per pass fills the limit of 20 from a tree that has a single entry named "back".
  EXPECT_EQ(search->matches.size(), 20u);
  EXPECT_EQ(search->stopped_at, SearchBound::match_limit);
  EXPECT_EQ(search->matches[0].directory, true) << "links are followed for the kind";
}

TEST(FileFindNameTest, NamesThatAreNotUtf8AreReportedWithReplacementCharacters) {
  auto dir = testing::TempDir::create("nuvel-file-find-names");
  ASSERT_TRUE(dir) << dir.error().message;
  // The byte E9 followed by a hyphen is not valid UTF-8, though a Linux file name may hold it.
  std::ofstream(dir->path() / "caf\xE9-report");
  auto search = file_find(dir->path(), "report", 10);
  ASSERT_TRUE(search);
  ASSERT_EQ(search->matches.size(), 1u);
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character. It stands in for the one bad
  // byte, and the rest of the name is kept, so the query still matches.
  EXPECT_EQ(search->matches[0].name, "caf\xEF\xBF\xBD-report");
  // Only ASCII letters are folded: a query with a non-ASCII capital matches only that capital.
  std::ofstream(dir->path() / "\xC3\x89t\xC3\xA9.txt");  // "Été.txt"
  // É is C3 89 and é is C3 A9. The ASCII t would match in either case, so these two searches
  // differ just in the accented letter.
  EXPECT_EQ(file_find(dir->path(), "\xC3\x89t", 10)->matches.size(), 1u);
  EXPECT_EQ(file_find(dir->path(), "\xC3\xA9t", 10)->matches.size(), 0u);
}

// The facts are filled in by hand, so the rule is tested without files, links or a network mount.
TEST(OpenRiskTest, WhatCouldRunAProgramOrLivesElsewhereNeedsTheUsersWord) {
  using Facts = platform::shell::OpenTargetFacts;
  // A regular file with no mark of risk. The cases below set one fact each, so a wrong answer
  // points to that fact.
  const auto file = [](std::string resolved) {
    Facts facts;
    facts.regular_file = true;
    facts.resolved = std::move(resolved);
    return facts;
  };
  Facts executable = file("/home/u/tool");
  executable.any_execute_bit = true;
  Facts shebang = file("/home/u/notes");
  shebang.program_header = true;
  // The folder is named like a shell script, to show that an extension counts for files and not
  // for folders.
  Facts folder;
  folder.directory = true;
  folder.resolved = "/home/u/bin.sh";
  Facts remote = file("/mnt/share/report.pdf");
  remote.network_file_system = true;
  // A copy of the harmless folder with one fact changed: being a folder does not exempt it from
  // the network rule.
  Facts remote_folder = folder;
  remote_folder.network_file_system = true;
  struct Case {
    const char* name;
    // path is the name that was asked for, while facts.resolved is where it leads. They differ in
    // the row with the link, where readme.txt leads to run.py and the target's extension decides.
    std::string path;
    Facts facts;
    OpenRisk risk;
  };
  const Case cases[] = {
      {"a document", "/home/u/report.pdf", file("/home/u/report.pdf"), OpenRisk::none},
      {"a folder, whatever its name", "/home/u/bin.sh", folder, OpenRisk::none},
      {"an execute bit", "/home/u/tool", executable, OpenRisk::runs_program},
      {"a #! or ELF header without an extension", "/home/u/notes", shebang, OpenRisk::runs_program},
      {"a shell script", "/home/u/install.sh", file("/home/u/install.sh"), OpenRisk::runs_program},
      {"a desktop entry in capitals", "/home/u/App.DESKTOP", file("/home/u/App.DESKTOP"),
       OpenRisk::runs_program},
      {"a Windows program", "/home/u/setup.exe", file("/home/u/setup.exe"), OpenRisk::runs_program},
      {"a link to a script", "/home/u/readme.txt", file("/home/u/.cache/run.py"), OpenRisk::runs_program},
      {"an AppImage", "/home/u/Tool.AppImage", file("/home/u/Tool.AppImage"), OpenRisk::runs_program},
      {"a network document", "/mnt/share/report.pdf", remote, OpenRisk::network_location},
      {"a network folder", "/mnt/share", remote_folder, OpenRisk::network_location},
      {"a dot file has no extension", "/home/u/.sh", file("/home/u/.sh"), OpenRisk::none},
  };
  for (const Case& c : cases) EXPECT_EQ(open_risk(c.path, c.facts), c.risk) << c.name;
}

using test_support::RecordingOpener;

class FileOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = testing::TempDir::create("nuvel-file-open");
    ASSERT_TRUE(dir) << dir.error().message;
    dir_.emplace(std::move(*dir));
    // Filled in while it can still be changed, then kept as a pointer to const, the form that
    // run_file_open is given.
    auto prompts = std::make_shared<confirmation::Prompts>();
    prompts->prompt = prompt_;
    prompts_ = prompts;
  }

  // Sets the path through the JSON value instead of pasting it into a text, so no character in it
  // needs escaping.
  std::string open(const fs::path& path) {
    json::Value arguments = json::Object{};
    arguments.set("path", path.string());
    return outcome_text(run_coroutine(run_file_open(arguments, prompts_, opener_, {})));
  }

  std::optional<testing::TempDir> dir_;
  // The fixture shares the prompt and the opener with the tool. Tests can therefore set answers or
  // a failure before a call and read what was asked or opened after it.
  std::shared_ptr<FakePrompt> prompt_ = std::make_shared<FakePrompt>();
  std::shared_ptr<const confirmation::Prompts> prompts_;
  std::shared_ptr<RecordingOpener> opener_ = std::make_shared<RecordingOpener>();
};

TEST_F(FileOpenTest, ADocumentIsHandedToTheOpenerAndTheObservationIsDropped) {
  touch(dir_->path() / "Report.docx");
  // An observation is stored first; without it, finding none after the call would prove nothing.
  screenshot::store_latest_observation({"obs", 0, 0, 10, 10});
  // The status is "accepted_unverified": the opener took the file, and the result does not claim
  // that a window appeared.
  EXPECT_EQ(
      open(dir_->path() / "Report.docx"),
      R"({"data":{"effect":"dispatched","path":")" + (dir_->path() / "Report.docx").string() +
          R"(","status":"accepted_unverified"},"ok":true,"summary":"Opened the requested file or folder."})");
  ASSERT_EQ(opener_->opened.size(), 1u);
  EXPECT_TRUE(opener_->opened[0].starts_with("/proc/" + std::to_string(::getpid()) + "/fd/"))
      << "the opener gets a name of the checked file's descriptor, not the path: " << opener_->opened[0];
  // The recorded name is a descriptor's, so it is resolved back to a path before the comparison.
  EXPECT_EQ(reached(opener_->opened), std::vector<std::string>{(dir_->path() / "Report.docx").string()});
  EXPECT_FALSE(screenshot::latest_observation().latest().has_value());
  EXPECT_TRUE(prompt_->asked.empty());
  EXPECT_TRUE(open(dir_->path()).find(R"("ok":true)") != std::string::npos) << "a folder opens too";
}

TEST_F(FileOpenTest, AMissingPathIsAFailureRecordAndNothingIsOpened) {
  // A missing file is a failure record, a result with ok false and a code, and not a tool error.
  // That is why JSON is compared here and not a bare message.
  EXPECT_EQ(
      open(dir_->path() / "missing.txt"),
      R"({"code":"file_not_found","effect":"none","error":"The requested file or folder does not exist.",)"
      R"("ok":false,"retryable":false,"summary":"The requested file or folder does not exist."})");
  EXPECT_TRUE(opener_->opened.empty());
}

TEST_F(FileOpenTest, AScriptOpensOnlyWhenTheUserAllowsIt) {
  // The file gets no execute bit and its content has no #! line, so the extension .sh alone must
  // bring up the prompt.
  touch(dir_->path() / "install.sh", "echo hi\n");
  // The answers are used in order, one for each call below.
  prompt_->answers = {Outcome::no, Outcome::timed_out, Outcome::yes};
  const std::string declined =
      R"({"code":"file_open_declined","effect":"none","error":"The file was not opened: it can run as a program, )"
      R"(and local confirmation was declined.","ok":false,"retryable":false,"summary":"The file was not opened: )"
      R"(it can run as a program, and local confirmation was declined."})";
  EXPECT_EQ(open(dir_->path() / "install.sh"), declined);
  EXPECT_EQ(open(dir_->path() / "install.sh"), declined) << "an unanswered prompt counts as No";
  // Checked before the third call, while both answers so far were refusals.
  EXPECT_TRUE(opener_->opened.empty());
  EXPECT_NE(open(dir_->path() / "install.sh").find(R"("ok":true)"), std::string::npos);
  EXPECT_EQ(opener_->opened.size(), 1u);
  ASSERT_EQ(prompt_->asked.size(), 3u);
  EXPECT_EQ(prompt_->asked[0].title, "Nuvel confirmation");
  EXPECT_EQ(prompt_->asked[0].text, "Nuvel wants to open a file that can run as a program:\n\n" +
                                        (dir_->path() / "install.sh").string() + "\n\nAllow this action?");

  // An executable without an extension, through the real file system's execute bit.
  touch(dir_->path() / "tool", "binary");
  ::chmod((dir_->path() / "tool").c_str(), 0700);
  prompt_->answers = {Outcome::no};
  // The refusal text does not name the file, so the same expected string serves for both.
  EXPECT_EQ(open(dir_->path() / "tool"), declined);
}

// A name switched back and forth between a document and a program while file_open runs many times, with
// every prompt answered No: each call asks (and is declined) or opens the document it checked; what the
// opener reaches through the name it is handed, when it looks, is never the program. Two switchers: the
// name alternates between the document itself and a link to the program, or is a link that alternates
// between the two.
TEST_F(FileOpenTest, ANameSwitchedBetweenADocumentAndAProgramNeverOpensTheProgramUnasked) {
  const fs::path program = dir_->path() / "run.sh";
  touch(program, "#!/bin/sh\necho ran\n");
  ::chmod(program.c_str(), 0700);
  const fs::path document = dir_->path() / "plain.txt";
  touch(document, "just text\n");
  const fs::path name = dir_->path() / "invoice.txt";
  for (const bool document_as_link : {false, true}) {
    SCOPED_TRACE(document_as_link ? "a link that flips" : "a name that flips between a file and a link");
    // The second pass starts from a clean name; the first leaves behind whatever the switcher put
    // there last.
    fs::remove(name);
    // In the first pass the name is a hard link, the document itself under a second name; in the
    // second it is a symbolic link to it.
    ASSERT_EQ(
        document_as_link ? ::symlink(document.c_str(), name.c_str()) : ::link(document.c_str(), name.c_str()),
        0);
    *opener_ = RecordingOpener();
    // The counts below are per pass, so the questions of the pass before must go.
    prompt_->asked.clear();
    // Written by the test and read by the other thread, hence atomic.
    std::atomic<bool> done{false};
    std::thread switcher([&] {
      const fs::path next = dir_->path() / "next";
      // Each new link is made under the name "next" and then renamed over the real one. A rename
      // replaces its target in one step, so file_open finds some file at the name at each moment
      // and a missing file is no valid outcome of this test.
      for (bool to_program = true; !done.load(); to_program = !to_program) {
        ::unlink(next.c_str());
        int made = 0;
        if (to_program)
          made = ::symlink(program.c_str(), next.c_str());
        else
          made = document_as_link ? ::symlink(document.c_str(), next.c_str())
                                  : ::link(document.c_str(), next.c_str());
        // Renames only a link that was made, so a failed attempt leaves the name as it was.
        if (made == 0) ::rename(next.c_str(), name.c_str());
      }
    });
    constexpr int kCalls = 300;
    // One No for each call, enough even if every one of them asks.
    prompt_->answers.assign(kCalls, Outcome::no);
    // Each result must be a refusal by prompt or a successful opening. Anything else is kept word
    // for word, so that a failure can show it.
    int declined = 0, opened = 0;
    std::vector<std::string> others;
    for (int i = 0; i < kCalls; ++i) {
      const std::string result = open(name);
      if (result.find("file_open_declined") != std::string::npos)
        ++declined;
      else if (result.find(R"("ok":true)") != std::string::npos)
        ++opened;
      else
        others.push_back(result);
    }
    // Must come before the join, because the switcher runs until it sees the flag. The thread also
    // uses locals of this scope by reference, so it has to end before they do.
    done = true;
    switcher.join();
    // The message is built only when the check fails, so front() is not called on an empty list.
    EXPECT_TRUE(others.empty()) << others.front();
    // Ties the two counts together: a refusal without a question, or a question whose No was not
    // obeyed, would make them differ.
    EXPECT_EQ(static_cast<std::size_t>(declined), prompt_->asked.size()) << "every prompt was declined";
    EXPECT_EQ(opener_->opened.size(), static_cast<std::size_t>(opened));
    // Two separate records are checked, what was handed to the opener and what it reached through
    // that name, since a switch could fall between them.
    for (std::size_t i = 0; i < opener_->handed_runnable.size(); ++i)
      EXPECT_FALSE(opener_->handed_runnable[i]) << "call " << i << " handed the opener a program unasked";
    for (std::size_t i = 0; i < opener_->opened_runnable.size(); ++i)
      EXPECT_FALSE(opener_->opened_runnable[i]) << "open " << i << " reached a program unasked";
    // Compares device and inode and not the path, because in the first pass the document has two
    // names.
    for (const RecordingOpener::FileId& file : opener_->opened_files)
      EXPECT_TRUE(file == file_id(document)) << "the opener reached another file than the document";
    // The document needs no prompt, so a question can only be about the program, and it has to
    // name the program and not just the link.
    for (const auto& question : prompt_->asked)
      EXPECT_NE(question.text.find(program.string()), std::string::npos)
          << "a prompt names the program: " << question.text;
    EXPECT_EQ(declined + opened, kCalls);
  }
}

// The worst moment for a switch: the name is the document when it is checked and a link to the program
// when the opener looks it up. The opener still reaches the document, the file that was checked.
TEST_F(FileOpenTest, ANameSwitchedToAProgramAfterTheCheckStillOpensTheDocumentChecked) {
  const fs::path program = dir_->path() / "tool";
  touch(program, "#!/bin/sh\necho ran\n");
  ::chmod(program.c_str(), 0700);
  const fs::path document = dir_->path() / "report.txt";
  touch(document, "just text\n");
  const fs::path name = dir_->path() / "invoice.txt";
  // A hard link, so the name is the document itself at the time of the check and no link needs to
  // be followed.
  ASSERT_EQ(::link(document.c_str(), name.c_str()), 0);
  // Runs inside the opener, after file_open has made its check, which puts the switch at a fixed
  // point instead of leaving it to chance as the test above does.
  opener_->before_use = [&] {
    const fs::path next = dir_->path() / "next";
    ASSERT_EQ(::symlink(program.c_str(), next.c_str()), 0);
    ASSERT_EQ(::rename(next.c_str(), name.c_str()), 0);
  };
  EXPECT_NE(open(name).find(R"("ok":true)"), std::string::npos);
  // No question was asked, because what was checked was a plain document.
  EXPECT_TRUE(prompt_->asked.empty());
  ASSERT_EQ(opener_->opened_runnable.size(), 1u);
  EXPECT_FALSE(opener_->opened_runnable[0]) << "the opener reached the program: " << opener_->opened[0];
  EXPECT_TRUE(opener_->opened_files[0] == file_id(document)) << reached(opener_->opened[0]);
  // Confirms that the name now leads to the program. Without this, the test would also pass if the
  // switch had not taken place.
  EXPECT_EQ(fs::read_symlink(name), program) << "the switch happened";
}

// A link named like a document that leads to a program: the confirmation, as the prompt program receives
// it, names the program that would run, and the link.
TEST_F(FileOpenTest, AConfirmationForALinkNamesTheProgramItLeadsTo) {
  const fs::path program = dir_->path() / "tool";
  touch(program, "#!/bin/sh\n");
  ::chmod(program.c_str(), 0700);
  const fs::path link = dir_->path() / "invoice.pdf";
  fs::create_symlink(program, link);
  const fs::path log = dir_->path() / "prompt.log";
  testing::ScopedEnv env;
  // The script takes its settings from the environment, so they must be set before the prompt
  // runs.
  env.set("SCRIPTED_PROMPT_LOG", log.string());
  env.set("SCRIPTED_PROMPT_ANSWER", "no");
  auto prompts = std::make_shared<confirmation::Prompts>();
  // Uses the real zenity prompt with a script in place of the zenity program. That tests the
  // arguments as a process receives them, which the fake prompt does not show.
  prompts->prompt = platform::prompts::make_zenity_prompt(fs::path(testing::build_paths::kSourceDir) /
                                                          "testing/prompts/scripted_prompt.sh");
  json::Value arguments = json::Object{};
  arguments.set("path", link.string());
  const std::string result = outcome_text(run_coroutine(run_file_open(arguments, prompts, opener_, {})));
  EXPECT_NE(result.find("file_open_declined"), std::string::npos) << result;
  EXPECT_TRUE(opener_->opened.empty());

  std::ifstream in(log.string() + ".args");
  const std::string arguments_given((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string text;
  // The arguments are split at NUL bytes. A split at line ends would not do, because the prompt's
  // text has line breaks of its own.
  for (std::size_t start = 0; start < arguments_given.size();) {
    // If no NUL follows the last argument, find returns npos; the minimum brings that back to the
    // end of the data, and the loop then ends.
    const std::size_t end = std::min(arguments_given.find('\0', start), arguments_given.size());
    const std::string argument = arguments_given.substr(start, end - start);
    // "--text=" has seven characters, so what remains is the text itself.
    if (argument.starts_with("--text=")) text = argument.substr(7);
    start = end + 1;
  }
  EXPECT_NE(text.find(program.string() + " (through the link " + link.string() + ")"), std::string::npos)
      << text;

  // And as the tool layer words it, for a link to a script by its extension.
  const fs::path script = dir_->path() / "notes.sh";
  // No execute bit here: the risk comes from the target's extension, while the link's own .txt
  // looks harmless.
  touch(script, "echo hi\n");
  const fs::path document = dir_->path() / "notes.txt";
  fs::create_symlink(script, document);
  prompt_->answers = {Outcome::no};
  EXPECT_NE(open(document).find("file_open_declined"), std::string::npos);
  // The first half used a prompt of its own, so the fixture's prompt has seen this one question.
  ASSERT_EQ(prompt_->asked.size(), 1u);
  EXPECT_EQ(prompt_->asked[0].text, "Nuvel wants to open a file that can run as a program:\n\n" +
                                        script.string() + " (through the link " + document.string() +
                                        ")\n\nAllow this action?");
}

TEST_F(FileOpenTest, TheOpenersRefusalIsTheToolsError) {
  // A harmless document, so the call gets past the risk check without a prompt and reaches the
  // opener, which then fails.
  touch(dir_->path() / "notes.odt");
  using Kind = platform::shell::OpenFailure::Kind;
  struct Case {
    platform::shell::OpenFailure failure;
    std::string error;
  };
  // For a refusal the flag decides how the number is worded: 4 with false becomes "error 4", 9
  // with true becomes "signal 9". A program that did not start is described by its text, and a
  // missing opener by a fixed phrase.
  const Case cases[] = {
      {{Kind::refused, 4, false, {}}, NUVEL_SYSTEM_NAME " could not open the requested path (error 4)"},
      {{Kind::refused, 9, true, {}}, NUVEL_SYSTEM_NAME " could not open the requested path (signal 9)"},
      {{Kind::no_opener, 0, false, {}},
       NUVEL_SYSTEM_NAME " could not open the requested path (no opener program is installed)"},
      {{Kind::not_started, 0, false, "could not start /usr/bin/xdg-open: Permission denied"},
       NUVEL_SYSTEM_NAME
       " could not open the requested path (could not start /usr/bin/xdg-open: Permission denied)"},
  };
  for (const Case& c : cases) {
    opener_->failure = c.failure;
    // The opener's refusal is a tool error, so the whole outcome is this message and not a JSON
    // record.
    EXPECT_EQ(open(dir_->path() / "notes.odt"), c.error);
  }
}

TEST_F(FileOpenTest, ThePathArgumentIsBoundedAndTrimmed) {
  touch(dir_->path() / "a.txt");
  // Blanks alone count as an empty path and are refused with the same message that states the
  // maximum.
  EXPECT_EQ(
      outcome_text(run_coroutine(run_file_open(*json::parse(R"({"path":"  "})"), prompts_, opener_, {}))),
      "path must be a non-empty string of at most 1024 characters");
  // Leading blanks and a trailing line break are removed before the file is looked up, unlike the
  // root of file_find, which is used as given.
  json::Value padded = json::Object{};
  padded.set("path", "  " + (dir_->path() / "a.txt").string() + "\n");
  EXPECT_NE(outcome_text(run_coroutine(run_file_open(padded, prompts_, opener_, {}))).find(R"("ok":true)"),
            std::string::npos);
  EXPECT_EQ(reached(opener_->opened.back()), (dir_->path() / "a.txt").string());
}

}  // namespace
}  // namespace nuvel::runtime::direct_file
