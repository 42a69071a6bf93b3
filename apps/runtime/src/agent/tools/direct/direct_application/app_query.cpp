/*
 * Answers what is known of one application name by comparing it with desktop entries, running
 * processes and window titles. make_app_query turns the text into terms; gather then collects the
 * matching entries, derives identity names from them, and uses those names together with the terms
 * to pick processes. app_status, app_focus_window, app_close and resolve_app each begin with a
 * fresh gather and shape it into JSON, and select_app_window chooses the one window that stands
 * for the application. Nothing is kept between calls, so an answer describes only the moment it
 * was taken. resolve_app starts nothing: it returns a plan with its candidates.
 */
#include "agent/tools/direct/direct_application/app_query.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <set>
#include <system_error>
#include <thread>

#include "agent/tools/direct/direct_application/record.hpp"
#include "agent/tools/direct/direct_tools/input_target.hpp"
#include "agent/tools/direct/direct_window/app_windows.hpp"
#include "agent/tools/direct/direct_window/window.hpp"
#include "platform/windows/desktop_windows.hpp"
#include "support/file_read.hpp"
#include "support/unicode_case.hpp"
#include "support/utf8.hpp"

namespace nuvel::runtime::direct_application {
namespace {

namespace fs = std::filesystem;

// The time between the close requests and the second count; a program that takes longer to end is
// still counted as remaining.
constexpr std::chrono::milliseconds kCloseSettle{500};
// Counted in characters, not bytes. Without the whole-word rule for short terms, "vi" would match
// a process called "services".
constexpr std::size_t kShortTermChars = 3;

// The cast matters because std::isalnum is undefined for negative char values. Bytes from 0x80 up
// are no word characters, so a non-ASCII letter next to a term bounds it as a blank does.
bool is_word_char(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x80 && std::isalnum(byte);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return util::to_lower_unicode(a) == util::to_lower_unicode(b);
}

// The empty check is needed because find locates an empty string at 0, which would make a missing
// alias or stem match every value.
bool holds(std::string_view value, std::string_view term) {
  return !term.empty() &&
         util::to_lower_unicode(value).find(util::to_lower_unicode(term)) != std::string::npos;
}

// Tries each occurrence, not just the first: for "vi" in "Vivid vi", the one at 0 is followed by
// "v", the one at 2 is preceded by "i", and the one at 6 stands between a blank and the end, so
// the result is true.
bool holds_as_word(std::string_view value, std::string_view term) {
  const std::string lowered = util::to_lower_unicode(value);
  const std::string wanted = util::to_lower_unicode(term);
  // Going on from at + 1 rather than from the end of the hit also finds occurrences that overlap.
  for (std::size_t at = lowered.find(wanted); at != std::string::npos; at = lowered.find(wanted, at + 1)) {
    const bool starts = at == 0 || !is_word_char(lowered[at - 1]);
    const std::size_t end = at + wanted.size();
    const bool ends = end == lowered.size() || !is_word_char(lowered[end]);
    if (starts && ends) return true;
  }
  return false;
}

std::string quoted_query(const AppQuery& query) { return "'" + query.q + "'"; }

// The words of an Exec line: blanks separate them, double quotes group them, a backslash escapes within
// quotes.
std::vector<std::string> exec_words(std::string_view line) {
  // in_word is kept apart from word being empty, so that a quoted empty argument still yields a
  // word. For the line env A=1 "my tool" %U the words are env, A=1, my tool and %U.
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '\\' && i + 1 < line.size()) {
        word.push_back(line[++i]);
      } else if (c == '"') {
        quoted = false;
      } else {
        word.push_back(c);
      }
    } else if (c == '"') {
      quoted = in_word = true;
    } else if (c == ' ' || c == '\t') {
      // The word is moved out only when one was begun, so a run of blanks yields no empty words;
      // clear then puts the moved-from string back into a known state.
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      word.push_back(c);
      in_word = true;
    }
  }
  // The last word has no blank after it and is added here; with an unclosed quote it holds the
  // rest of the line.
  if (in_word) words.push_back(std::move(word));
  return words;
}

// The program an Exec line starts: its first word after an "env" and its assignments.
std::string exec_program(std::string_view line) {
  // An absolute program is returned as written, without a check that it exists. A bare name is
  // looked up on PATH, and a relative name with a "/" gives an empty result because find_on_path
  // refuses it.
  const std::vector<std::string> words = exec_words(line);
  std::size_t first = 0;
  if (first < words.size() && (words[first] == "env" || words[first] == "/usr/bin/env")) {
    ++first;
    while (first < words.size() && words[first].find('=') != std::string::npos) ++first;
  }
  if (first >= words.size()) return {};
  const std::string& program = words[first];
  if (program.starts_with("/")) return program;
  if (std::optional<fs::path> found = find_on_path(program)) return found->string();
  return {};
}

// Folders usually carry the execute bit too, so access alone would accept them; the regular-file
// check rules them out. A file system error gives false rather than an exception.
bool is_executable_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

// The absolute folders of a colon-separated list variable (its fallback when unset or empty). A relative
// entry would make the answer depend on the runtime's working folder, so it is left out.
std::vector<fs::path> absolute_folders(const char* variable, std::string_view fallback) {
  const char* value = std::getenv(variable);
  const std::string list = value != nullptr && *value != '\0' ? value : std::string(fallback);
  std::vector<fs::path> folders;
  std::size_t start = 0;
  while (start <= list.size()) {
    // find returns npos after the last colon, and min turns that into the list's size. For
    // "/a:b:/c" the pieces are "/a", "b" and "/c"; "b" is dropped as relative, and start then
    // becomes 8, past the size of 7, which ends the loop.
    const std::size_t end = std::min(list.find(':', start), list.size());
    const std::string dir = list.substr(start, end - start);
    if (dir.starts_with("/")) folders.emplace_back(dir);
    start = end + 1;
  }
  return folders;
}

std::string stem_of(const std::string& path) { return fs::path(path).stem().string(); }

// Walks the folders in the order of application_folders, so the user's own entries come before the
// system's. A folder that can't be opened is skipped and the others still count.
std::vector<DesktopEntry> all_desktop_entries() {
  std::vector<DesktopEntry> entries;
  std::set<std::string> seen_ids;
  for (const fs::path& folder : application_folders()) {
    std::error_code error;
    fs::recursive_directory_iterator walk(folder, fs::directory_options::skip_permission_denied, error);
    if (error) continue;
    for (; walk != fs::recursive_directory_iterator(); walk.increment(error)) {
      // The limit counts parsed entries over all folders together. The break leaves only the
      // current folder, but once the limit is reached each later folder stops at its first file as
      // well.
      if (error || entries.size() >= kMaxDesktopEntries) break;
      const fs::path& file = walk->path();
      if (file.extension() != ".desktop") continue;
      // The desktop file id: the path below the folder with "/" as "-"; the first folder's entry wins.
      std::string id = file.lexically_relative(folder).string();
      // An entry at kde/editor.desktop below its folder gets the id kde-editor.desktop, the same
      // id as a file of that name directly in another folder.
      std::replace(id.begin(), id.end(), '/', '-');
      // The id is taken before the file is read or parsed. An entry marked Hidden in the user's
      // folder therefore yields nothing itself and still masks the system entry with the same id.
      if (!seen_ids.insert(id).second) continue;
      Result<std::string> text = util::read_file_capped(file, kMaxDesktopEntryBytes);
      if (!text) continue;
      if (std::optional<DesktopEntry> entry = parse_desktop_entry(file, *text))
        entries.push_back(std::move(*entry));
    }
  }
  return entries;
}

// A process that matched the query; those without a listed window are kept too, since they make
// the difference between running in the background and not running.
struct AppProcess {
  pid_t pid = 0;
  std::string name;                                     // the executable's file name
  std::string image;                                    // its path, empty when not readable
  std::optional<platform::windows::WindowInfo> window;  // the first listed window of the process
};

// Everything the query's scripts look at, gathered once.
struct Gathered {
  std::vector<DesktopEntry> entries;  // matching, best ranked first
  // A copy of the first entry, set only when its name equals the query or the alias; resolve_app
  // marks its launch method with "_exact" then.
  std::optional<DesktopEntry> exact;
  // Program file names and lower-cased window classes of the matching entries, without duplicates;
  // app_close uses them again for its second count.
  std::vector<std::string> identity_names;
  std::vector<AppProcess> processes;  // matching
};

// Joins the process list with the window list by process id. A process is kept when its name or
// window title matches the query, or when its name equals an identity name. Failing to get either
// list fails the whole call, so an error isn't mistaken for "not running".
Result<std::vector<AppProcess>> matching_processes(const AppQuery& query,
                                                   const std::vector<std::string>& identity) {
  Result<std::vector<direct_window::ProcessEntry>> snapshot = direct_window::process_snapshot();
  if (!snapshot) return snapshot.error();
  Result<std::vector<platform::windows::WindowInfo>> windows = direct_window::list_windows();
  if (!windows) return windows.error();
  // emplace leaves an existing key alone, so each process keeps the window that was listed first;
  // windows without a positive process id can't be joined and are dropped.
  std::map<pid_t, platform::windows::WindowInfo> first_window;
  for (const platform::windows::WindowInfo& window : *windows)
    if (window.pid > 0) first_window.emplace(window.pid, window);
  const pid_t self = ::getpid();
  std::vector<AppProcess> matched;
  for (const direct_window::ProcessEntry& entry : *snapshot) {
    // The companion's own programs and the approval hosts are never an application of the assistant's.
    if (entry.pid == self || direct_window::is_refused_image_stem(stem_of(entry.executable))) continue;
    AppProcess process{entry.pid, entry.executable, {}, std::nullopt};
    if (auto found = first_window.find(entry.pid); found != first_window.end())
      process.window = found->second;
    bool matches = matches_process_query(query, process.name) ||
                   (process.window && matches_process_query(query, process.window->title));
    // Identity names are compared for equality, not searched for: an entry "Photo Editor" whose
    // program is "ped" finds the process "ped", but not "speedd".
    for (const std::string& name : identity) matches |= equals_ignoring_case(name, process.name);
    if (!matches) continue;
    // Read only for processes that matched, which spares a lookup for each of the others.
    process.image = process_image_path(entry.pid);
    matched.push_back(std::move(process));
  }
  return matched;
}

// The order is fixed: entries are matched and ranked first, the identity names come from them, and
// the processes are matched last because they need those names. This finds a process whose name
// has nothing in common with the query.
Result<Gathered> gather(const AppQuery& query) {
  Gathered gathered;
  for (DesktopEntry& entry : all_desktop_entries())
    if (matches_app_query(query, entry.name) || matches_app_query(query, entry.file.stem().string()))
      gathered.entries.push_back(std::move(entry));
  // 0 for a name equal to the query or alias, 1 for a name that begins with the query, 2 for the
  // rest, including entries matched by file name alone. For "code", the order is "Code", "Code
  // Tools", "My Code".
  const auto rank = [&](const DesktopEntry& entry) {
    if (equals_ignoring_case(entry.name, query.q) ||
        (!query.alias.empty() && equals_ignoring_case(entry.name, query.alias)))
      return 0;
    return util::to_lower_unicode(entry.name).starts_with(util::to_lower_unicode(query.q)) ? 1 : 2;
  };
  // Within a rank the shorter name comes first; the stable sort keeps entries of equal length in
  // folder order, so the user's folder goes before the system's.
  std::stable_sort(gathered.entries.begin(), gathered.entries.end(),
                   [&](const DesktopEntry& a, const DesktopEntry& b) {
                     const int ra = rank(a), rb = rank(b);
                     return ra != rb ? ra < rb : util::count_chars(a.name) < util::count_chars(b.name);
                   });
  if (!gathered.entries.empty() && rank(gathered.entries.front()) == 0)
    gathered.exact = gathered.entries.front();
  std::set<std::string> seen;
  const auto add_identity = [&](std::string name) {
    // Entries arrive best ranked first, so when the limit is reached it is the names of the
    // weakest matches that are left out.
    if (name.empty() || gathered.identity_names.size() >= kMaxIdentityNames) return;
    if (seen.insert(util::to_lower_unicode(name)).second) gathered.identity_names.push_back(std::move(name));
  };
  for (const DesktopEntry& entry : gathered.entries) {
    // A link entry, or an application whose program wasn't found, has no program and may still add
    // its window class.
    if (!entry.program.empty()) add_identity(fs::path(entry.program).filename().string());
    add_identity(util::to_lower_ascii(entry.window_class));
  }
  Result<std::vector<AppProcess>> processes = matching_processes(query, gathered.identity_names);
  if (!processes) return processes.error();
  gathered.processes = std::move(*processes);
  return gathered;
}

// The process whose window is the application's: the window titled like the query first, then the process
// named like it, then any; the shorter title among equals.
const AppProcess* select_app_window(const AppQuery& query, const std::vector<AppProcess>& processes) {
  // The result points into processes and is valid only while that vector lives unchanged; it is
  // null when no process has a window.
  const AppProcess* best = nullptr;
  // One above the worst rank, so the first process with a window is always taken and best is not
  // null when titles are compared below.
  int best_rank = 3;
  for (const AppProcess& process : processes) {
    if (!process.window) continue;
    const std::string& title = process.window->title;
    int rank = 2;
    if (equals_ignoring_case(title, query.q) ||
        (!query.alias.empty() && equals_ignoring_case(title, query.alias)))
      rank = 0;
    else if (equals_ignoring_case(process.name, query.q) ||
             (!query.alias.empty() && equals_ignoring_case(process.name, query.alias)) ||
             (!query.stem.empty() && equals_ignoring_case(process.name, query.stem)))
      rank = 1;
    if (rank < best_rank ||
        (rank == best_rank && util::count_chars(title) < util::count_chars(best->window->title))) {
      best = &process;
      best_rank = rank;
    }
  }
  return best;
}

json::Value or_null(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

}  // namespace

bool begins_with_uri_scheme(std::string_view text) {
  // For text without "://", or with nothing before it, the check ends before text[0] is read, so
  // empty text is fine.
  const std::size_t marker = text.find("://");
  if (marker == std::string_view::npos || marker == 0 || !std::isalpha(static_cast<unsigned char>(text[0])))
    return false;
  // The loop starts at the first character again, which also rejects a non-ASCII one that
  // std::isalpha might accept in some locale.
  for (const char c : text.substr(0, marker)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80 || !(std::isalnum(byte) || c == '+' || c == '.' || c == '-')) return false;
  }
  return true;
}

// Alias and stem exclude each other: "tools/Editor.exe" gives the stem "Editor" and returns at
// once, while "Editor app" gives the alias "Editor". The original text stays in q in both cases,
// so it is still compared as a whole.
AppQuery make_app_query(std::string_view target) {
  AppQuery query;
  query.q = std::string(target);
  const fs::path leaf = fs::path(query.q).filename();
  if (util::to_lower_ascii(leaf.extension().string()) == ".exe") {
    query.stem = leaf.stem().string();
    return query;
  }
  const std::string lowered = util::to_lower_ascii(query.q);
  // The size check protects the index size - 4. The character there must be a blank, so "Snapp
  // app" gets the alias "Snapp" while "Snapp" alone gets none. ASCII lower-casing keeps the
  // length, so positions in lowered also hold for q.
  if (lowered.size() > 3 && lowered.ends_with("app") &&
      util::is_unicode_whitespace(static_cast<unsigned char>(lowered[lowered.size() - 4])))
    query.alias =
        std::string(util::trim_unicode_whitespace(std::string_view(query.q).substr(0, query.q.size() - 3)));
  return query;
}

bool matches_app_query(const AppQuery& query, std::string_view value) {
  if (holds(value, query.q)) return true;
  // With neither stem nor alias the fallback is empty, and holds answers false for it.
  const std::string& fallback = query.stem.empty() ? query.alias : query.stem;
  return holds(value, fallback);
}

bool matches_process_query(const AppQuery& query, std::string_view value) {
  // Processes without a window title or with a blank one must not match by it.
  if (util::is_blank(value)) return false;
  std::set<std::string> terms;
  for (const std::string* term : {&query.q, &query.alias, &query.stem})
    if (!term->empty()) terms.insert(*term);
  for (const std::string& term : terms) {
    // The limit is applied to each term by itself: for "vi app" the query is searched for
    // anywhere, while its alias "vi" has to stand as a whole word.
    if (util::count_chars(term) <= kShortTermChars) {
      if (equals_ignoring_case(value, term) || holds_as_word(value, term)) return true;
    } else if (holds(value, term)) {
      return true;
    }
  }
  return false;
}

// Reads line by line and decides only at the end, since Type may come after the keys it governs. A
// key given twice keeps its last value, and a translated key such as Name[de] is ignored because
// it doesn't equal "Name".
std::optional<DesktopEntry> parse_desktop_entry(const fs::path& file, std::string_view text) {
  DesktopEntry entry;
  entry.file = file;
  bool in_group = false;
  bool application = false;
  bool link = false;
  bool hidden = false;
  std::string exec;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    std::string_view line = util::trim_unicode_whitespace(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line.starts_with("#")) continue;
    if (line.starts_with("[")) {
      // Any other group header switches reading off, so the Name and Exec of an entry's extra
      // actions don't replace the main ones.
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_group) continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = util::trim_unicode_whitespace(line.substr(0, equals));
    const std::string value(util::trim_unicode_whitespace(line.substr(equals + 1)));
    if (key == "Type") {
      application = value == "Application";
      link = value == "Link";
    } else if (key == "Name")
      entry.name = value;
    else if (key == "Exec")
      exec = value;
    else if (key == "StartupWMClass")
      entry.window_class = value;
    else if (key == "URL")
      entry.url = value;
    else if (key == "Hidden")
      hidden = value == "true";
  }
  if (hidden || entry.name.empty()) return std::nullopt;
  if (link) {
    if (entry.url.empty()) return std::nullopt;
    return entry;
  }
  if (!application) return std::nullopt;
  // An empty url is how resolve_app tells an application from a link, so a URL key in an
  // application entry must not survive.
  entry.url.clear();
  entry.program = exec_program(exec);
  return entry;
}

std::vector<fs::path> application_folders() {
  std::vector<fs::path> folders;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  // A relative or empty XDG_DATA_HOME counts as unset and HOME is used; when that isn't absolute
  // either, only the system folders remain.
  if (data_home != nullptr && *data_home == '/')
    folders.push_back(fs::path(data_home) / "applications");
  else if (home != nullptr && *home == '/')
    folders.push_back(fs::path(home) / ".local/share/applications");
  for (const fs::path& dir : absolute_folders("XDG_DATA_DIRS", "/usr/local/share:/usr/share"))
    folders.push_back(dir / "applications");
  return folders;
}

std::optional<fs::path> find_on_path(std::string_view command) {
  // A NUL inside the name would make access test a shorter path than the one returned, as C
  // strings end there.
  if (command.empty() || command == "." || command == ".." || command.find('/') != std::string_view::npos ||
      command.find('\0') != std::string_view::npos)
    return std::nullopt;
  for (const fs::path& dir : absolute_folders("PATH", "/usr/local/bin:/usr/bin:/bin")) {
    const fs::path candidate = dir / std::string(command);
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

Result<json::Value> app_status(const AppQuery& query) {
  Result<Gathered> gathered = gather(query);
  if (!gathered) return gathered.error();
  // window points into gathered->processes, so a window implies a running process, and gathered
  // must outlive its use below.
  const AppProcess* window = select_app_window(query, gathered->processes);
  const bool installed = !gathered->entries.empty();
  const bool running = !gathered->processes.empty();
  json::Value data = json::Object{};
  data.set("target", query.q);
  // An installed application that isn't running gives found true with state "absent" and readiness
  // "not_running".
  data.set("found", installed || running);
  data.set("installed", installed);
  data.set("running", running);
  data.set("background_only", running && window == nullptr);
  data.set("state", window ? "interactive_visible" : running ? "background_only" : "absent");
  data.set("process_count", gathered->processes.size());
  data.set("readiness", window ? "interactive_window" : running ? "process" : "not_running");
  data.set("pid", window ? json::Value(static_cast<std::uint64_t>(window->pid)) : json::Value());
  data.set("window_id",
           window ? json::Value(direct_tools::window_id_text(window->window->window)) : json::Value());
  data.set("window_title", window ? json::Value(window->window->title) : json::Value());
  return data;
}

// Only names the window and changes nothing on the desktop; a process without a listed window
// isn't enough here.
Result<json::Value> app_focus_window(const AppQuery& query) {
  Result<Gathered> gathered = gather(query);
  if (!gathered) return gathered.error();
  const AppProcess* window = select_app_window(query, gathered->processes);
  if (window == nullptr) return fail("No visible window was found for " + quoted_query(query) + ".");
  json::Value data = json::Object{};
  data.set("query", query.q);
  data.set("pid", static_cast<std::uint64_t>(window->pid));
  data.set("window_id", direct_tools::window_id_text(window->window->window));
  data.set("window_title", window->window->title);
  return data;
}

Result<json::Value> app_close(const AppQuery& query) {
  Result<Gathered> gathered = gather(query);
  if (!gathered) return gathered.error();
  if (gathered->processes.empty()) return fail("Application " + quoted_query(query) + " is not running.");
  std::size_t requested = 0;
  for (const AppProcess& process : gathered->processes) {
    // Each process contributes at most its first listed window, and one that fails the
    // controllable check isn't asked to close.
    if (!process.window || !direct_window::ensure_controllable_window(process.window->window)) continue;
    if (platform::windows::close_window(process.window->window)) ++requested;
  }
  if (requested == 0) return fail("No closable window was found for " + quoted_query(query) + ".");
  // Blocks the calling thread, which is why this must not run on the io_context thread.
  std::this_thread::sleep_for(kCloseSettle);
  // Uses the same query and identity names as the first count, so both follow one rule without
  // reading the desktop entries again.
  Result<std::vector<AppProcess>> remaining = matching_processes(query, gathered->identity_names);
  if (!remaining) return remaining.error();
  json::Value data = json::Object{};
  data.set("query", query.q);
  data.set("close_requested", requested);
  data.set("remaining_processes", remaining->size());
  // True only when no matching process is left. An application that closes its window but goes on
  // in the background gives closed false with its processes counted.
  data.set("closed", remaining->empty());
  return data;
}

Result<json::Value> resolve_app(const AppQuery& query) {
  Result<Gathered> gathered = gather(query);
  if (!gathered) return gathered.error();
  const AppProcess* window = select_app_window(query, gathered->processes);
  std::optional<std::string> method;
  std::optional<std::string> launch_target;
  std::string working_directory;
  std::optional<std::string> target_executable;
  std::string registered_target;
  std::error_code error;
  // The cases go from the surest to the loosest: a visible window, an address, an existing path, a
  // desktop entry, a command on PATH. When none applies, method stays empty and the plan says
  // resolved false.
  if (!gathered->processes.empty() && window != nullptr) {
    method = "already_running";
  } else if (begins_with_uri_scheme(query.q)) {
    method = "uri";
    launch_target = query.q;
  } else if (fs::exists(fs::path(query.q), error)) {
    method = "path";
    // A relative path is made absolute here, so the plan no longer depends on the working folder
    // when it is used later.
    const fs::path full = fs::absolute(fs::path(query.q), error).lexically_normal();
    launch_target = full.string();
    // A document or folder has no executable name to watch for, so both fields stay unset for it.
    if (is_executable_file(full)) {
      working_directory = full.parent_path().string();
      target_executable = full.filename().string();
    }
  } else if (!gathered->entries.empty()) {
    const DesktopEntry& entry = gathered->exact ? *gathered->exact : gathered->entries.front();
    // A link entry is the internet shortcut of this desktop: the address it names is what it starts.
    const std::string kind = entry.url.empty() ? "shortcut" : "internet_shortcut";
    method = gathered->exact ? kind + "_exact" : kind;
    registered_target = entry.url;
    launch_target = entry.file.string();
    if (!entry.program.empty()) target_executable = fs::path(entry.program).filename().string();
  } else if (std::optional<fs::path> command = find_on_path(query.q)) {
    method = "command";
    launch_target = command->string();
    working_directory = command->parent_path().string();
    target_executable = command->filename().string();
  }

  json::Array candidates;
  std::set<std::string> seen;
  // The first kind given for a target wins and later repeats are dropped. An application entry
  // yields its .desktop file first, then its program when the match is exact, then the images of
  // running instances.
  const auto add_candidate = [&](std::string_view kind, std::string_view target, std::string_view folder) {
    const std::string trimmed(util::trim_unicode_whitespace(target));
    if (trimmed.empty() || !seen.insert(util::to_lower_ascii(trimmed)).second) return;
    json::Value candidate = json::Object{};
    candidate.set("kind", kind);
    candidate.set("target", trimmed);
    candidate.set("working_directory", folder);
    candidates.push_back(std::move(candidate));
  };
  // An already running application has no launch target, so its list begins with the fallbacks
  // below.
  if (method && launch_target) add_candidate(*method, *launch_target, working_directory);
  add_candidate("registered_protocol", registered_target, "");
  if (gathered->exact && !gathered->exact->program.empty())
    add_candidate("registered_executable", gathered->exact->program,
                  fs::path(gathered->exact->program).parent_path().string());
  json::Array pids;
  for (const AppProcess& process : gathered->processes) {
    pids.emplace_back(static_cast<std::uint64_t>(process.pid));
    // The image on disk may have been removed or replaced since the process started, so it is
    // checked again before it is offered.
    if (!process.image.empty() && is_executable_file(process.image))
      add_candidate("existing_instance_executable", process.image,
                    fs::path(process.image).parent_path().string());
  }
  json::Array identity;
  for (const std::string& name : gathered->identity_names) identity.emplace_back(name);

  json::Value resolution = json::Object{};
  resolution.set("resolved", method.has_value());
  resolution.set("launch_method", or_null(method));
  resolution.set("already_running", method == std::optional<std::string>("already_running"));
  resolution.set("launch_target", or_null(launch_target));
  resolution.set("working_directory", working_directory);
  resolution.set("target_executable", or_null(target_executable));
  resolution.set("existing_count", gathered->processes.size());
  resolution.set("existing_pids", std::move(pids));
  resolution.set("identity_process_names", std::move(identity));
  resolution.set("background_only_before", !gathered->processes.empty() && window == nullptr);
  resolution.set("registered_target", registered_target);
  resolution.set("activation_candidates", std::move(candidates));
  return resolution;
}

// Compares whole names only. The break keeps a process from being listed twice when two names
// differ just in letter case.
Result<std::vector<pid_t>> processes_named(const std::vector<std::string>& names) {
  Result<std::vector<direct_window::ProcessEntry>> snapshot = direct_window::process_snapshot();
  if (!snapshot) return snapshot.error();
  std::vector<pid_t> pids;
  for (const direct_window::ProcessEntry& entry : *snapshot)
    for (const std::string& name : names)
      if (!name.empty() && equals_ignoring_case(name, entry.executable)) {
        pids.push_back(entry.pid);
        break;
      }
  return pids;
}

}  // namespace nuvel::runtime::direct_application
