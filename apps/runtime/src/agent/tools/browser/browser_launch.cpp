/*
 * Starts a Chromium on a fresh profile folder and opens a DevTools connection to it, over an
 * inherited socket pair or a loopback websocket. launch_browser picks the program, creates the
 * folder, spawns the child and hands both to a BrowserProcess, which from then on ends the one and
 * removes the other; until that point each failure path removes the folder itself. On the
 * websocket path the port comes from a file in the profile, and /proc is searched to prove that
 * the listening socket belongs to the spawned process or a descendant before anything connects.
 */
#include "agent/tools/browser/browser_launch.hpp"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <system_error>
#include <utility>

#include "agent/tools/browser/profile_cleanup.hpp"
#include "asio/coroutine_frames.hpp"
#include "support/file_read.hpp"
#include "support/posix_io.hpp"
#include "support/utf8.hpp"

extern char** environ;

namespace nuvel::runtime::browser {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::string_view kEndpointPrefix = "/devtools/browser/";
// One more than the 18 characters of the prefix, so the id after it cannot be empty.
constexpr std::size_t kMinEndpointChars = 19;
constexpr std::size_t kMaxProcTextBytes = 1 << 20;

// Letters, digits and "-" only, which keeps slashes, blanks and query characters out of the socket
// URL.
bool endpoint_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// The process's own error text after the spawner's "could not start <program>: ".
std::string spawn_reason(const std::string& message, const fs::path& program) {
  // Without the cut, the caller's "Could not start browser: " would be followed by a second
  // introduction. A message that lacks the prefix is returned whole.
  const std::string prefix = "could not start " + program.string() + ": ";
  return message.starts_with(prefix) ? message.substr(prefix.size()) : message;
}

// A failed read gives an empty text, which the /proc readers take as "no entry": a process may end
// between the listing of its folder and this read.
std::string read_small_file(const fs::path& path) {
  Result<std::string> text = util::read_file_capped(path, kMaxProcTextBytes);
  return text ? *text : std::string();
}

// The inodes of the sockets listening on 127.0.0.1:port.
std::set<std::string> listening_inodes(std::uint16_t port) {
  std::set<std::string> inodes;
  std::istringstream table(read_small_file("/proc/net/tcp"));
  std::string line;
  std::getline(table, line);  // the heading
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", static_cast<unsigned>(port));
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // The inode is the tenth blank-separated field; the queue pair and the timer pair each count
    // as one, being joined by a colon.
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    // State 0A is LISTEN. The inode stays text because endpoint_belongs_to compares it with the
    // text of a descriptor link.
    if (local == wanted && state == "0A" && !inode.empty()) inodes.insert(inode);
  }
  return inodes;
}

// The names in a folder of /proc, whose entries come and go while it is read.
std::vector<std::string> entry_names(const fs::path& folder) {
  std::vector<std::string> names;
  DIR* listing = ::opendir(folder.c_str());
  // A process that has gone, or whose folder may not be read, simply has no entries.
  if (!listing) return names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(listing);
  return names;
}

// The process and its descendants, from the parent ids in /proc.
std::vector<pid_t> process_tree(pid_t root) {
  // Keyed by parent, so that one pass over /proc is enough to follow every branch down from the
  // root.
  std::multimap<pid_t, pid_t> children;
  for (const std::string& name : entry_names("/proc")) {
    // Only the all-digit names in /proc are processes; this also keeps std::stol below from
    // throwing on a word.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_small_file(fs::path("/proc") / name / "stat");
    // The command name stands in parentheses and may itself hold blanks and ")", so fields are
    // counted from the last one: "42 (a) b) S 7" leaves " S 7", state S and parent 7.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long parent = 0;
    rest >> state >> parent;
    children.emplace(static_cast<pid_t>(parent), static_cast<pid_t>(std::stol(name)));
  }
  std::vector<pid_t> tree{root};
  // The vector grows while it is walked, breadth first, so it is indexed afresh each round:
  // push_back may move its storage and would invalidate iterators into it.
  for (std::size_t i = 0; i < tree.size(); ++i) {
    auto [first, last] = children.equal_range(tree[i]);
    for (auto it = first; it != last; ++it) tree.push_back(it->second);
  }
  return tree;
}

}  // namespace

// The first candidate that is a regular file wins, so the order of the list is the order of
// preference.
Result<fs::path> find_chromium(const std::vector<fs::path>& candidates) {
  for (const fs::path& candidate : candidates) {
    std::error_code error;
    // The error_code overload does not throw on a missing or unreadable path; the search moves on
    // to the next candidate.
    if (fs::is_regular_file(candidate, error)) return candidate;
  }
  return fail(std::string(kNoBrowser));
}

std::string DevToolsEndpoint::url() const { return "ws://127.0.0.1:" + std::to_string(port) + path; }

// Expects the port on the first line and the path on the second, and ignores further lines. The
// port is judged first, so a text with both wrong reports the port.
Result<DevToolsEndpoint> parse_devtools_endpoint(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    std::string_view line =
        text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // Only a line ended by a newline loses its "\r"; on an unterminated last line it stays and
    // fails the character checks below.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  std::string_view port_text = lines.empty() ? std::string_view() : lines[0];
  // A single plus sign is accepted, as in "+9222"; a second one fails the digit check.
  if (port_text.starts_with('+')) port_text.remove_prefix(1);
  if (port_text.empty() || port_text.find_first_not_of("0123456789") != std::string_view::npos)
    return fail(std::string(kInvalidPort));
  unsigned long port = 0;
  for (char digit : port_text) {
    port = port * 10 + static_cast<unsigned long>(digit - '0');
    // Tested after every digit, so the number cannot overflow however long the line is: "65536"
    // fails on its last digit.
    if (port > 65535) return fail(std::string(kInvalidPort));
  }
  // "0" and "000" pass the digit check but name no port one can connect to.
  if (port == 0) return fail(std::string(kInvalidPort));
  if (lines.size() < 2) return fail(std::string(kMissingEndpoint));
  const std::string_view path = lines[1];
  if (path.size() < kMinEndpointChars || !path.starts_with(kEndpointPrefix))
    return fail(std::string(kInvalidEndpoint));
  for (char c : path.substr(kEndpointPrefix.size()))
    if (!endpoint_id_char(c)) return fail(std::string(kInvalidEndpoint));
  return DevToolsEndpoint{static_cast<std::uint16_t>(port), std::string(path)};
}

Result<std::string> devtools_socket_url(std::string_view text) {
  NUVEL_TRY(endpoint, parse_devtools_endpoint(text));
  return endpoint.url();
}

std::vector<std::string> browser_arguments(const fs::path& profile, const LaunchConfig& config) {
  std::vector<std::string> arguments{"--user-data-dir=" + profile.string(),
                                     "--crash-dumps-dir=" + (profile / kProfileCrashFolder).string()};
  if (config.transport == Transport::pipe) {
    arguments.push_back("--remote-debugging-pipe");
  } else {
    // Port 0 lets the browser choose a free port itself; wait_for_endpoint then learns which one
    // from the file in the profile.
    arguments.push_back("--remote-debugging-port=0");
    arguments.push_back("--remote-debugging-address=127.0.0.1");
  }
  for (const char* fixed : {"--no-first-run", "--no-default-browser-check", "--disable-background-mode"})
    arguments.push_back(fixed);
  // The configured switches go after the fixed ones and before the page to open.
  arguments.insert(arguments.end(), config.extra_arguments.begin(), config.extra_arguments.end());
  arguments.push_back("about:blank");
  return arguments;
}

std::vector<std::string> browser_environment(const fs::path& profile,
                                             const std::vector<std::string>& inherited) {
  // The crash reporter's database follows the dump location variable (the switch alone does not move it),
  // and the configuration folder variable is where chromium looks for anything of its default profile.
  const std::pair<std::string_view, fs::path> placed[] = {
      {"BREAKPAD_DUMP_LOCATION", profile / kProfileCrashFolder},
      {"CHROME_CONFIG_HOME", profile},
      {"XDG_CACHE_HOME", profile / kProfileCacheFolder},
  };
  std::vector<std::string> environment;
  for (const std::string& entry : inherited) {
    // An entry without "=" counts as a name in full, since substr with npos takes the whole text.
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    const bool replaced = std::any_of(std::begin(placed), std::end(placed),
                                      [&](const auto& place) { return place.first == name; });
    // The inherited value is left out and not merely followed by ours: with a name listed twice,
    // the one that takes effect would depend on who reads the environment.
    if (!replaced) environment.push_back(entry);
  }
  for (const auto& [name, folder] : placed) environment.push_back(std::string(name) + "=" + folder.string());
  return environment;
}

BrowserProcess::BrowserProcess(platform::process::ChildProcess child, fs::path profile)
    : child_(std::move(child)), profile_(std::move(profile)) {}

// The single-instance folder is read before the browser is killed: one killed while it was ending has
// removed the profile's link to it already, and the folder would stay behind.
BrowserProcess::~BrowserProcess() {
  // After close_now the child is empty, so the browser and its folder are not released a second
  // time.
  if (child_) release_browser_process(std::move(*child_), profile_, singleton_folder());
}

// Ends the browser at once and may be called repeatedly; the second call finds no child and
// returns.
void BrowserProcess::close_now() {
  if (!child_) return;
  // Executor and single-instance folder must both be taken before the reset: the first is reached
  // through the child, and the second may be untraceable once the browser has ended.
  const asio::any_io_executor executor = child_->executor();
  fs::path singleton = singleton_folder();
  child_.reset();  // kills the browser's group and reaps it
  // The folder is tried only after the kill, when the browser can no longer write into it. If the
  // removal fails, it is left to a scheduled one on the same executor.
  if (!remove_profile_folder(profile_, singleton))
    schedule_profile_removal(executor, profile_, std::move(singleton));
}

void BrowserProcess::note_singleton_folder() {
  // The first folder found is kept, so a later call cannot overwrite it with an empty path after
  // the link has gone.
  if (singleton_.empty()) singleton_ = singleton_folder_of(profile_);
}

fs::path BrowserProcess::singleton_folder() const {
  // Falls back to reading the profile now, which covers a launch that failed before
  // note_singleton_folder was reached.
  return singleton_.empty() ? singleton_folder_of(profile_) : singleton_;
}

Result<fs::path> create_profile_folder() {
  std::error_code error;
  const fs::path temporary = fs::temp_directory_path(error);
  if (error) return fail(error.message());
  const fs::path profile =
      temporary / (std::string(kProfilePrefix) + boost::uuids::to_string(boost::uuids::random_generator()()));
  // mkdir fails when the name exists, so a folder or link that is already there is never taken
  // over; mode 0700 shuts out other users.
  if (::mkdir(profile.c_str(), 0700) != 0) return fail(util::system_error_text(errno));
  return profile;
}

// Matches the inodes listening on the port against the open descriptors of the process and its
// descendants. Whatever cannot be read counts as no match, so the answer is true only on positive
// proof.
bool endpoint_belongs_to(pid_t pid, std::uint16_t port) {
  const std::set<std::string> inodes = listening_inodes(port);
  if (inodes.empty()) return false;
  for (pid_t member : process_tree(pid)) {
    const fs::path fds = fs::path("/proc") / std::to_string(member) / "fd";
    for (const std::string& fd : entry_names(fds)) {
      std::error_code link_error;
      const std::string target = fs::read_symlink(fds / fd, link_error).string();
      // A socket descriptor links to a text such as "socket:[12345]". Dropping the 8 characters in
      // front and the final bracket, 9 in all, leaves the inode "12345". A descriptor closed
      // meanwhile gives a link error and is skipped.
      if (link_error || !target.starts_with("socket:[") || !target.ends_with(']')) continue;
      if (inodes.contains(target.substr(8, target.size() - 9))) return true;
    }
  }
  return false;
}

namespace {

// The endpoint the browser reports, once its file is readable; failures as the header says.
asio::awaitable<Result<DevToolsEndpoint>> wait_for_endpoint(BrowserProcess& process) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  const fs::path file = process.profile() / kEndpointFileName;
  for (;;) {
    // Checked first in each round, so a browser that died without writing its file is reported as
    // such and not waited for.
    if (process.child().try_wait()) co_return fail(std::string(kExitedEarly));
    Result<std::string> text = util::read_file_capped(file, kMaxEndpointFileBytes);
    // A file that is missing or not valid UTF-8 leads to another round; one that reads well is
    // parsed, and the result, good or bad, ends the wait.
    if (text && util::is_valid_utf8(*text)) co_return parse_devtools_endpoint(*text);
    pause.expires_after(kEndpointPollInterval);
    auto [error] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)error;
  }
}

asio::awaitable<Result<std::unique_ptr<DevToolsTransport>>> connect(BrowserProcess& process,
                                                                    const LaunchConfig& config,
                                                                    UniqueFd pipe_end) {
  // The socket pair reaches the browser by inheritance, so this path has neither a port to wait
  // for nor an owner to check.
  if (config.transport == Transport::pipe)
    co_return pipe_transport(co_await asio::this_coro::executor, std::move(pipe_end));
  NUVEL_CO_TRY(endpoint, co_await wait_for_endpoint(process));
  // The port is the browser's word only: whoever listens there must be the browser we started.
  if (!endpoint_belongs_to(process.child().pid(), endpoint.port))
    co_return fail(std::string(kForeignEndpoint));
  co_return co_await connect_websocket(endpoint.port, endpoint.path);
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<RunningBrowser>>> launch_browser(const LaunchConfig& config) {
  NUVEL_CO_TRY(program, find_chromium(config.candidates));
  NUVEL_CO_TRY(profile, create_profile_folder());

  platform::process::SpawnOptions options;
  options.program = program;
  options.arguments = browser_arguments(profile, config);
  std::vector<std::string> inherited;
  // environ is an array of pointers closed by a null one.
  for (char** entry = environ; *entry != nullptr; ++entry) inherited.emplace_back(*entry);
  options.environment = browser_environment(profile, inherited);
  options.own_session = true;
  UniqueFd ours;
  UniqueFd theirs;
  if (config.transport == Transport::pipe) {
    int ends[2];
    // One socket carries both directions, which a plain pipe cannot. SOCK_CLOEXEC keeps both ends
    // out of unrelated programs started meanwhile; the browser gets its end through
    // inherited_descriptors.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
      const int error = errno;
      // No BrowserProcess owns the folder yet, so it has to be removed by hand here and after a
      // failed spawn.
      remove_profile_folder(profile);
      co_return fail("Could not start browser: " + util::system_error_text(error));
    }
    ours.reset(ends[0]);
    theirs.reset(ends[1]);
    // The browser reads commands from descriptor 3 and writes replies to 4: both are our one socket.
    options.inherited_descriptors = {theirs.get(), theirs.get()};
  }
  Result<platform::process::ChildProcess> child =
      platform::process::ChildProcess::spawn(co_await asio::this_coro::executor, options);
  // Our copy of the browser's end has to go once the child has its own: while it stayed open, our
  // end would not see the stream close when the browser exits.
  theirs.reset();
  if (!child) {
    remove_profile_folder(profile);
    co_return fail("Could not start browser: " + spawn_reason(child.error().message, program));
  }
  // From here on the object owns child and folder, so leaving this coroutine in any way ends the
  // browser.
  auto process = std::make_unique<BrowserProcess>(std::move(*child), profile);
  Result<std::unique_ptr<DevToolsTransport>> connection = co_await connect(*process, config, std::move(ours));
  if (!connection) {
    // Ends the browser before the failure is returned, and does not leave that to the destructor's
    // release.
    process->close_now();
    co_return connection.error();
  }
  // Noted while the browser is running, since one that is ending removes the link by which the
  // folder is found.
  process->note_singleton_folder();
  co_return std::make_unique<RunningBrowser>(std::move(process), std::move(*connection));
}

}  // namespace nuvel::runtime::browser
