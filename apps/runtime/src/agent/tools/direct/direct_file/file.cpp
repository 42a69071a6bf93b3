/*
 * Finds files by name under a folder, and opens one existing path with its default application,
 * each as a coroutine that returns a tool outcome. A search goes from checked arguments through
 * file_find on a blocking worker to search_data, which turns the matches and the bound that
 * stopped them into JSON. An open goes from one check of the path through open_risk, then a
 * confirmation if a risk was found, to the opener, which receives that same checked target. A
 * successful open also drops the latest screenshot observation.
 */
#include "agent/tools/direct/direct_file/file.hpp"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <utility>

#include "agent/tools/direct/direct_tools/direct_tools.hpp"
#include "agent/tools/protocol.hpp"
#include "agent/vision/screenshot/screenshot.hpp"
#include "asio/coroutine_frames.hpp"
#include "capabilities/blocking_work.hpp"
#include "support/system_words.hpp"
#include "support/unicode_case.hpp"
#include "support/utf8.hpp"

namespace nuvel::runtime::direct_file {
namespace {

namespace fs = std::filesystem;

// Programs, scripts, installers, shortcuts and desktop entries: what a default handler may run rather
// than show.
constexpr std::string_view kProgramExtensions[] = {
    "appimage", "application", "bash",    "bat", "bin",  "cmd",     "com",        "command", "cpl",
    "csh",      "deb",         "desktop", "exe", "fish", "flatpak", "flatpakref", "hta",     "jar",
    "js",       "jse",         "ksh",     "lnk", "lua",  "msi",     "msp",        "php",     "pif",
    "pl",       "ps1",         "psm1",    "py",  "pyw",  "rb",      "reg",        "rpm",     "run",
    "scr",      "sh",          "snap",    "vbe", "vbs",  "wsf",     "wsh",        "zsh"};

// The strings go in as they are, because file_find has already replaced invalid UTF-8 in them.
json::Value match_json(const FileMatch& match) {
  json::Value entry = json::Object{};
  entry.set("kind", match.directory ? "directory" : "file");
  entry.set("name", match.name);
  entry.set("path", match.path);
  return entry;
}

// Reads everything but examined_entries as the match limit, `none` included, so search_data rules
// `none` out before it asks.
std::string_view bound_name(SearchBound bound) {
  return bound == SearchBound::examined_entries ? "examined_entries" : "match_limit";
}

// Drops the dot, since the program table holds bare extensions: "setup.tar.sh" gives "sh". A name
// without an extension, or a dotfile such as ".bashrc", gives an empty string, which matches
// nothing in the table.
std::string extension_of(const fs::path& path) {
  const std::string extension = path.extension().native();
  return extension.empty() ? std::string() : extension.substr(1);
}

}  // namespace

// With a link notes.txt that leads to /opt/run.sh the text is "/opt/run.sh (through the link
// notes.txt)".
std::string prompt_detail(std::string_view path, const platform::shell::CheckedOpenTarget& checked) {
  if (!checked.through_link) return std::string(path);
  return checked.facts.resolved.string() + " (through the link " + std::string(path) + ")";
}

// Folders come off the back of the stack, so the subfolder pushed last is walked next, and matches
// keep the unsorted order of the file system. The query must arrive in lower case, as only the
// names are lowered here.
Result<FileSearch> file_find(const fs::path& root, std::string_view lowered_query, std::size_t limit) {
  std::error_code error;
  // With an error code passed in, a failed lookup returns false instead of throwing, so a missing
  // root ends in the same error as a plain file.
  if (!fs::is_directory(root, error)) return fail(std::string(kRootNotADirectory));
  FileSearch search;
  std::vector<fs::path> stack{root};
  std::size_t examined = 0;
  while (!stack.empty()) {
    const fs::path folder = std::move(stack.back());
    stack.pop_back();
    fs::directory_iterator entries(folder, error);
    // A folder that cannot be read, or has gone since it was pushed, costs only its own entries;
    // the walk goes on with the rest of the stack.
    if (error) continue;
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
      if (error) break;
      // Counts entries across all folders, matching or not. Entry 50,001 stops the walk before it
      // is looked at, so a tree of exactly 50,000 still ends as complete.
      if (++examined > kMaxExaminedEntries) {
        search.stopped_at = SearchBound::examined_entries;
        return search;
      }
      const fs::directory_entry& entry = *entries;
      std::error_code kind_error;
      // Follows links, so a link to a folder is reported and walked as a folder; a loop of links
      // ends at the entry bound at the latest. An entry whose kind cannot be read counts as a
      // file.
      const bool directory = entry.is_directory(kind_error);
      const fs::path filename = entry.path().filename();
      const std::string& name = filename.native();
      if (util::to_lower_ascii(name).find(lowered_query) != std::string::npos) {
        // The walk goes on past the limit (within the entry bound) until a further match is seen, so that
        // a list of exactly `limit` matches is reported complete and a cut list is never passed off as one.
        if (search.matches.size() >= limit) {
          search.stopped_at = SearchBound::match_limit;
          return search;
        }
        // Matching used the raw bytes of the name; only these stored copies have invalid UTF-8
        // replaced, as they are bound for JSON.
        search.matches.push_back(FileMatch{util::replace_invalid_utf8(entry.path().native()),
                                           util::replace_invalid_utf8(name), directory});
      }
      // Pushed whether or not its own name matched, and walked only once the current folder is
      // done.
      if (directory) stack.push_back(entry.path());
    }
  }
  return search;
}

// `limit` must be the one the search ran with, since it is reported as the bound's value and not
// worked out from the matches.
json::Value search_data(const FileSearch& search, std::size_t limit) {
  json::Array matches;
  for (const FileMatch& match : search.matches) matches.push_back(match_json(match));
  json::Value data = json::Object{};
  data.set("matches", std::move(matches));
  data.set("truncated", search.stopped_at != SearchBound::none);
  if (search.stopped_at != SearchBound::none) {
    data.set("bound", bound_name(search.stopped_at));
    data.set("bound_value", search.stopped_at == SearchBound::examined_entries ? kMaxExaminedEntries : limit);
  }
  return data;
}

// Only the argument is lowered, so the table has to stay in lower case and without dots: "EXE" is
// found, ".exe" is not.
bool is_program_extension(std::string_view extension) {
  const std::string lowered = util::to_lower_ascii(extension);
  return std::find(std::begin(kProgramExtensions), std::end(kProgramExtensions), lowered) !=
         std::end(kProgramExtensions);
}

// The order decides what the user is told: a script on a network share counts as a network
// location, not as a program. Local folders carry no risk here.
OpenRisk open_risk(const fs::path& path, const platform::shell::OpenTargetFacts& facts) {
  if (facts.network_file_system) return OpenRisk::network_location;
  if (!facts.regular_file) return OpenRisk::none;
  if (facts.any_execute_bit || facts.program_header) return OpenRisk::runs_program;
  // Either name is enough: a link "photo" to "run.sh" and a link "run.sh" to "photo" both count,
  // even when no execute bit is set.
  if (is_program_extension(extension_of(path)) || is_program_extension(extension_of(facts.resolved)))
    return OpenRisk::runs_program;
  return OpenRisk::none;
}

// Query, root and limit are settled before the worker starts, so a bad query or an absent HOME is
// reported without any search.
boost::asio::awaitable<tools::ToolOutcome> run_file_find(json::Value arguments) {
  NUVEL_CO_TRY(query, direct_tools::require_bounded_string(arguments, "query", kMaxQueryChars));
  const std::string lowered = util::to_lower_ascii(query);
  fs::path root;
  const json::Value* given = arguments.find("root");
  // A root that is missing or not a string falls back to the home folder instead of failing.
  if (given != nullptr && given->is_string()) {
    root = given->as_string();
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') co_return fail(std::string(kNoHome));
    root = home;
  }
  // A missing limit gives 20 and 500 is cut to 100; the smaller value is taken in 64 bits, before
  // the cast.
  const std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(
      direct_tools::unsigned_argument(arguments, "limit").value_or(kDefaultMatchLimit), kMaxMatchLimit));
  // A named task: g++ 12 frees the captures of a lambda made inside a co_await expression wrongly.
  auto search = [root, lowered, limit] { return file_find(root, lowered, limit); };
  // The outer result says whether the worker ran, the inner one what file_find returned, so both
  // are tested before the value is read. The task holds copies, as an abandoned search may outlive
  // this coroutine.
  Result<Result<FileSearch>> searched = co_await blocking::run(std::move(search));
  if (!searched) co_return fail("file search worker failed: " + searched.error().message);
  if (!*searched) co_return searched->error();
  co_return direct_tools::success_result(kSearchSummary, "observed", "none", search_data(**searched, limit));
}

boost::asio::awaitable<tools::ToolOutcome> run_file_open(json::Value arguments,
                                                         std::shared_ptr<const confirmation::Prompts> prompts,
                                                         std::shared_ptr<platform::shell::FileOpener> opener,
                                                         std::stop_token stop) {
  NUVEL_CO_TRY(path, direct_tools::require_bounded_string(arguments, "path", kMaxPathChars));
  // Opened once and checked through that descriptor: the opener is handed the same file (see
  // file_opener.hpp), never the given name again, which may lead elsewhere by the time the user has
  // answered or the opener looks.
  Result<platform::shell::CheckedOpenTarget> checked = platform::shell::check_open_target(path);
  // A check that fails for any cause gets this one answer, without its detail.
  if (!checked) co_return direct_tools::error_result(kNotFoundCode, kNotFound, false);

  const OpenRisk risk = open_risk(path, checked->facts);
  if (risk != OpenRisk::none) {
    const bool program = risk == OpenRisk::runs_program;
    std::string action =
        program ? "open a file that can run as a program" : "open a file on a network location";
    // Starts as a refusal, so with no prompts to show the risky file stays closed.
    bool allowed = false;
    if (prompts != nullptr && prompts->prompt != nullptr)
      allowed = co_await confirmation::confirm_action(*prompts, std::move(action),
                                                      prompt_detail(path, *checked), std::move(stop));
    if (!allowed)
      co_return direct_tools::error_result(
          kDeclinedCode,
          program
              ? "The file was not opened: it can run as a program, and local confirmation was declined."
              : "The file was not opened: it is on a network location, and local confirmation was declined.",
          false);
  }

  // Tested after the confirmation, so a declined file reports the refusal even where no opener
  // exists.
  if (!opener) co_return tools::not_available("file_open");
  const Result<void, platform::shell::OpenFailure> opened = co_await opener->open_checked(*checked);
  if (!opened) {
    const platform::shell::OpenFailure& failure = opened.error();
    using Kind = platform::shell::OpenFailure::Kind;
    // The kind decides which field is read: `detail` only for an opener that did not start,
    // otherwise `code`, so a signalled failure with code 9 reads "signal 9".
    std::string reason = failure.kind == Kind::no_opener     ? "no opener program is installed"
                         : failure.kind == Kind::not_started ? failure.detail
                         : failure.signalled                 ? "signal " + std::to_string(failure.code)
                                                             : "error " + std::to_string(failure.code);
    co_return fail(NUVEL_SYSTEM_NAME " could not open the requested path (" + reason + ")");
  }
  // What has opened may cover what the latest screenshot showed, so that observation is dropped;
  // the failure paths above keep it.
  screenshot::clear_latest_observation();
  json::Value data = json::Object{};
  data.set("path", path);
  co_return direct_tools::success_result(kOpenedSummary, "accepted_unverified", "dispatched",
                                         std::move(data));
}

}  // namespace nuvel::runtime::direct_file
