// The file tools: `file_find`, a bounded search by file name under a root folder (the home folder when no
// root is given), and `file_open`, which opens an existing file or folder with its default application.
//
// The search walks folders depth first from a stack, skips what it cannot read, and stops at 50,000
// examined entries or at the first match past the match limit; its result says when it stopped at a bound
// ("truncated" with the bound: entries were left unexamined or a match unreturned), so a partial list is
// never passed off as complete and a complete one never as partial. Opening refuses what could run a program
// (executables, scripts, desktop entries) or lives on a network file system unless the user allows it in
// a local confirmation (default No), so that the assistant cannot start a downloaded program by
// "opening" it. What is checked is what is opened: the path is opened once, the facts are read through
// that descriptor, and the opener is handed a name of the same descriptor (platform/shell/file_opener.hpp);
// a confirmation names what would run, the target of a link rather than the link.
//
// Threading: the tool bodies run on the agent thread's io_context; the search runs on the pool for
// blocking work (an abandoned search runs to its end and its result is dropped). file_find and the pure
// functions touch no shared state.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools/confirmation/confirmation.hpp"
#include "agent/tools/tool_layer.hpp"
#include "platform/shell/file_opener.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace nuvel::runtime::direct_file {

inline constexpr std::size_t kMaxExaminedEntries = 50'000;
inline constexpr std::size_t kDefaultMatchLimit = 20;
inline constexpr std::size_t kMaxMatchLimit = 100;
inline constexpr std::size_t kMaxQueryChars = 256;
inline constexpr std::size_t kMaxPathChars = 1024;

inline constexpr std::string_view kRootNotADirectory = "file_find root must be an existing directory";
inline constexpr std::string_view kNoHome = "file_find requires root when HOME is unavailable";
inline constexpr std::string_view kSearchSummary = "Completed a bounded file search.";
inline constexpr std::string_view kNotFoundCode = "file_not_found";
inline constexpr std::string_view kNotFound = "The requested file or folder does not exist.";
inline constexpr std::string_view kOpenedSummary = "Opened the requested file or folder.";
inline constexpr std::string_view kDeclinedCode = "file_open_declined";

struct FileMatch {
  std::string path;  // the root joined with the entry's relative path, as text
  std::string name;  // the entry's own name, in its own letter case, as text
  bool directory = false;
};

// Where a search stopped early, if it did.
enum class SearchBound { none, examined_entries, match_limit };

struct FileSearch {
  std::vector<FileMatch> matches;
  SearchBound stopped_at = SearchBound::none;
};

// The entries under `root` whose ASCII-lower-cased name contains `lowered_query`, in the order found.
// Error "file_find root must be an existing directory" (links followed).
Result<FileSearch> file_find(const std::filesystem::path& root, std::string_view lowered_query,
                             std::size_t limit);

// {"matches": [{"kind", "name", "path"}...], "truncated": bool}, and when truncated "bound"
// ("examined_entries" or "match_limit") with "bound_value" (50000, or the limit).
json::Value search_data(const FileSearch& search, std::size_t limit);

// Why a path that exists must not be opened without the user's word.
enum class OpenRisk { none, runs_program, network_location };
// Files that can run as a program (an execute bit, a "#!" or ELF header, or the extension of a program,
// script, installer or desktop entry, in the name given or in the name a link leads to) and anything on
// a network file system.
OpenRisk open_risk(const std::filesystem::path& path, const platform::shell::OpenTargetFacts& facts);
// The extension (without its dot, any letter case) of a file that can run as a program.
bool is_program_extension(std::string_view extension);
// What a confirmation names: the given path, or, when a link leads elsewhere, what would be opened (the
// link's target, which is what runs) followed by the link.
std::string prompt_detail(std::string_view path, const platform::shell::CheckedOpenTarget& checked);

// The tool bodies. file_open asks the user through `prompts` (nothing shown counts as No).
boost::asio::awaitable<tools::ToolOutcome> run_file_find(json::Value arguments);
boost::asio::awaitable<tools::ToolOutcome> run_file_open(json::Value arguments,
                                                         std::shared_ptr<const confirmation::Prompts> prompts,
                                                         std::shared_ptr<platform::shell::FileOpener> opener,
                                                         std::stop_token stop);

}  // namespace nuvel::runtime::direct_file
