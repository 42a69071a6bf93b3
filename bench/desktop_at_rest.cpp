// nuvel-bench-desktop: what the real nuvel-desktop costs at rest, beside a reference run of the same program
// whose character is a still picture of itself (NUVEL_TEST_STILL_CHARACTER, a development build's switch):
// a user signed in (a stored session whose backend is out of reach, as the desktop's character test has it)
// with the character chosen, on the display of the test services with Mesa's software OpenGL
// (LIBGL_ALWAYS_SOFTWARE=1). Each run goes through the states in turn, as a user would with xdotool: the
// home page with the character, the window minimised, shown again, the settings page (no character), the
// overlay, and the overlay speaking (the development build's NUVEL_TEST_SPEAKING_FILE moves the mouth as a
// playing reply does, so the character is drawn at its speaking rate);
// in each, after a settling time, it measures the program's processor time as a share of one core (utime
// and stime of every thread), its resident memory, the frames the window presented a second (the
// development build's frame counter, NUVEL_TEST_FRAME_COUNT_FILE) and the wake-ups a second (the context
// switches of every thread). The machine's load average is printed with each run.
//
//   nuvel-bench-desktop [--seconds N] [--settle N] [--character ID] [--only character|still]
//                       [--quality battery_saver|balanced|high]
//
// The character's quality is the user's setting the program starts with ("balanced", its default, unless
// --quality says otherwise).
// With NUVEL_BENCH_SHOT_DIR set, the window's picture in each state is saved there (<run>-<state>.png), to be
// looked at; with NUVEL_BENCH_PERF_DIR, perf records the home page and the overlay there
// (<run>-<state>.data); with NUVEL_BENCH_SMAPS_DIR, the process's mappings at the end of each state are
// copied there (<run>-<state>.smaps, /proc/<pid>/smaps), to see what the resident memory is. Needs the test
// services' display and window manager (scripts/with-test-services.sh) and xdotool.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "capabilities/token_protection.hpp"
#include "support/base64.hpp"
#include "testing/build_paths.hpp"
#include "testing/child_process.hpp"
#include "testing/temp_dir.hpp"

namespace nuvel::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A closed loopback port: the stored session's backend and the content and update feeds.
constexpr const char* kUnreachableBackend = "http://127.0.0.1:9";
constexpr const char* kUnreachableFeed = "https://127.0.0.1:9/feed.json";
// Points of the 1280 × 820 launcher window: the lobby's "Open overlay" (as the run command's end-to-end
// test clicks it), the lobby's settings button at the top right.
constexpr int kOpenOverlayX = 485;
constexpr int kOpenOverlayY = 368;
constexpr int kSettingsX = 1226;
constexpr int kSettingsY = 44;
// The settings page's back button, at its top left.
constexpr int kBackX = 46;
constexpr int kBackY = 45;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "nuvel-bench-desktop: %s\n", message.c_str());
  std::exit(1);
}

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_whole(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::uint64_t status_field(const std::string& status, std::string_view field) {
  const auto at = status.find(std::string(field) + ":");
  if (at == std::string::npos) return 0;
  return std::strtoull(status.c_str() + at + field.size() + 1, nullptr, 10);
}

struct Sample {
  Clock::time_point at;
  std::uint64_t ticks = 0;                 // utime + stime of the whole process
  std::map<long, std::uint64_t> switches;  // context switches of each thread alive now
  std::uint64_t frames = 0;
  std::uint64_t rss_kib = 0;
};

Sample sample(pid_t pid, const fs::path& frame_file) {
  Sample out;
  out.at = Clock::now();
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  const std::string stat = read_whole(proc / "stat");
  const auto after_name = stat.rfind(')');
  if (after_name == std::string::npos) die("the program is gone");
  std::istringstream fields(stat.substr(after_name + 2));
  const std::vector<std::string> rest{std::istream_iterator<std::string>(fields), {}};
  if (rest.size() < 13) die("short " + (proc / "stat").string());
  out.ticks = std::stoull(rest[11]) + std::stoull(rest[12]);
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(proc / "task", ec)) {
    const std::string status = read_whole(task.path() / "status");
    out.switches[std::stol(task.path().filename().string())] =
        status_field(status, "voluntary_ctxt_switches") + status_field(status, "nonvoluntary_ctxt_switches");
  }
  out.rss_kib = status_field(read_whole(proc / "status"), "VmRSS");
  out.frames = std::strtoull(read_whole(frame_file).c_str(), nullptr, 10);
  return out;
}

struct Figures {
  double cpu_percent = 0;
  double frames_per_s = 0;
  double wakeups_per_s = 0;
  double rss_mib = 0;
};

// Threads born in the window count from zero; threads gone in it are not counted.
std::uint64_t switches_between(const Sample& before, const Sample& after) {
  std::uint64_t total = 0;
  for (const auto& [tid, now] : after.switches) {
    const auto earlier = before.switches.find(tid);
    total += now - (earlier == before.switches.end() ? 0 : earlier->second);
  }
  return total;
}

int run(const std::string& command) { return std::system(command.c_str()); }

// With `perf_file` set, the window is recorded by perf (call graphs), which costs the program a little.
Figures measure(pid_t pid, const fs::path& frame_file, std::chrono::seconds settle,
                std::chrono::seconds seconds, const std::string& perf_file = {}) {
  std::this_thread::sleep_for(settle);
  const Sample before = sample(pid, frame_file);
  if (perf_file.empty()) {
    std::this_thread::sleep_for(seconds);
  } else {
    run("perf record -q -F 499 -g -p " + std::to_string(pid) + " -o '" + perf_file + "' -- sleep " +
        std::to_string(seconds.count()) + " >/dev/null 2>&1");
  }
  const Sample after = sample(pid, frame_file);
  const double span = std::chrono::duration<double>(after.at - before.at).count();
  return {static_cast<double>(after.ticks - before.ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK)) /
              span * 100,
          static_cast<double>(after.frames - before.frames) / span,
          static_cast<double>(switches_between(before, after)) / span,
          static_cast<double>(after.rss_kib) / 1024};
}

std::string load_average() {
  std::string text = read_whole("/proc/loadavg");
  return text.substr(0, text.find(' ', text.find(' ', text.find(' ') + 1) + 1));
}

std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

bool logged(const fs::path& log, const std::string& text) {
  return read_whole(log).find(text) != std::string::npos;
}

void click(const std::string& window, int x, int y) {
  run("xdotool mousemove --window " + window + " " + std::to_string(x) + " " + std::to_string(y) +
      " click 1");
}

struct Options {
  std::chrono::seconds seconds{10};
  std::chrono::seconds settle{5};
  std::string character = "corvel";
  std::string only;  // "character" or "still": that run alone
  std::string quality = "balanced";
};

// One run of the program through the states; prints a line per state.
void run_program(const Options& options, bool still) {
  const testing::TempDir home = testing::TempDir::create("nuvel-bench-desktop").value();
  const fs::path roaming = home.path() / "roaming";
  const fs::path local = home.path() / "local";
  const fs::path config = home.path() / "config";
  const fs::path frame_file = home.path() / "frames";
  const fs::path speaking_file = home.path() / "speaking";
  fs::create_directories(home.path() / "runtime");
  fs::permissions(home.path() / "runtime", fs::perms::owner_all);
  fs::create_directories(home.path() / "tmp");

  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);  // the token's protection key
  auto sealed = protection::protect("tok-bench");
  if (!sealed) die(sealed.error().message);
  write_whole(roaming / "Nuvel/auth.json", std::string(R"({"backend_base_url":")") + kUnreachableBackend +
                                               R"(","email_status":"valid","token_dpapi":")" +
                                               util::base64_encode(*sealed) + R"("})");
  write_whole(roaming / "Nuvel/launcher-settings.json",
              R"({"schemaVersion":1,"settings":{"language":"en","micMode":"push_to_talk","micDevice":"",)"
              R"("speakerDevice":"","visionMode":"off","startOverlayOnOpen":false,"physicsQuality":")" +
                  options.quality + R"(","onboardingLayoutComplete":true}})");
  write_whole(
      roaming / "Nuvel/characters/active-character.json",
      R"({"schemaVersion":1,"characterId":")" + options.character + R"(","updatedAtMs":1767225600000})");

  testing::ChildOptions child;
  child.program = testing::build_paths::kDesktopProgram;
  child.environment = {{"QT_QPA_PLATFORM", "xcb"},
                       {"APPDATA", roaming.string()},
                       {"LOCALAPPDATA", local.string()},
                       {"XDG_CONFIG_HOME", config.string()},
                       {"XDG_RUNTIME_DIR", (home.path() / "runtime").string()},
                       {"TMPDIR", (home.path() / "tmp").string()},
                       {"NUVEL_INSTANCE_NAMESPACE", std::nullopt},
                       {"NUVEL_QT_LOG_FILE", std::nullopt},
                       {"NUVEL_BACKEND_BASE_URL", kUnreachableBackend},
                       {"NUVEL_CONTENT_CATALOG_URL", kUnreachableFeed},
                       {"NUVEL_APP_UPDATE_FEED_URL", kUnreachableFeed},
                       {"LIBGL_ALWAYS_SOFTWARE", "1"},
                       {"NUVEL_TEST_FRAME_COUNT_FILE", frame_file.string()},
                       {"NUVEL_TEST_STILL_CHARACTER", still ? "1" : "0"},
                       {"NUVEL_TEST_SPEAKING_FILE", speaking_file.string()}};
  auto desktop = testing::ChildProcess::start(child);
  if (!desktop) die(desktop.error().message);
  const pid_t pid = desktop->pid();
  const fs::path log = local / "Nuvel/logs/nuvel-desktop.log";
  const std::string ready = "native_live2d_model_ready character=" + options.character + " ";
  const auto deadline = Clock::now() + 120s;
  while (!logged(log, ready)) {
    if (desktop->wait_exit(200ms)) die("the program ended before its character was drawn");
    if (Clock::now() > deadline) die("the character was not drawn: see " + log.string());
  }
  {
    // The framebuffer the character is drawn into, as the program logs it.
    const std::string text = read_whole(log);
    const auto at = text.find("renderSize=", text.find(ready));
    if (at != std::string::npos)
      std::printf("%s: %s\n", still ? "still picture" : "character",
                  text.substr(at, text.find_first_of(" \"", at) - at).c_str());
  }
  std::string window = output_of("xdotool search --onlyvisible --pid " + std::to_string(pid) + " | head -1");
  while (!window.empty() && window.back() == '\n') window.pop_back();
  if (window.empty()) die("no window of the program");

  const char* name = still ? "still picture" : "character";
  const char* shots = std::getenv("NUVEL_BENCH_SHOT_DIR");
  const char* perf_dir = std::getenv("NUVEL_BENCH_PERF_DIR");
  const char* smaps_dir = std::getenv("NUVEL_BENCH_SMAPS_DIR");
  auto perf_file = [&](const char* state) {
    return perf_dir == nullptr
               ? std::string()
               : (fs::path(perf_dir) / (std::string(still ? "still-" : "character-") + state + ".data"))
                     .string();
  };
  auto state_file = [&](const char* state, const char* extension) {
    std::string file = std::string(still ? "still-" : "character-") + state + extension;
    std::replace(file.begin(), file.end(), ' ', '-');
    std::erase(file, ',');
    return file;
  };
  auto report = [&](const char* state, const Figures& figures) {
    if (smaps_dir != nullptr)
      write_whole(fs::path(smaps_dir) / state_file(state, ".smaps"),
                  read_whole(fs::path("/proc") / std::to_string(pid) / "smaps"));
    if (shots != nullptr)
      run("import -window " + window + " '" + (fs::path(shots) / state_file(state, ".png")).string() + "'");
    std::printf("%-14s %-22s %7.1f %% %7.1f fps %8.1f wake-ups/s %7.1f MiB   load %s\n", name, state,
                figures.cpu_percent, figures.frames_per_s, figures.wakeups_per_s, figures.rss_mib,
                load_average().c_str());
    std::fflush(stdout);
  };
  report("home", measure(pid, frame_file, options.settle, options.seconds, perf_file("home")));
  run("xdotool windowminimize --sync " + window);
  report("minimised", measure(pid, frame_file, options.settle, options.seconds));
  run("xdotool windowactivate --sync " + window + " >/dev/null 2>&1");
  report("home, shown again", measure(pid, frame_file, options.settle, options.seconds));
  click(window, kSettingsX, kSettingsY);
  report("settings page", measure(pid, frame_file, options.settle, options.seconds));
  click(window, kBackX, kBackY);
  std::this_thread::sleep_for(2s);
  click(window, kOpenOverlayX, kOpenOverlayY);
  report("overlay", measure(pid, frame_file, options.settle, options.seconds, perf_file("overlay")));
  // A reply spoken in the overlay: the development build moves the mouth while this file exists.
  write_whole(speaking_file, "");
  report("overlay, speaking", measure(pid, frame_file, options.settle, options.seconds));
  fs::remove(speaking_file);
  desktop->kill();
}

}  // namespace
}  // namespace nuvel::bench

int main(int argc, char** argv) {
  nuvel::bench::Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--seconds") {
      options.seconds = std::chrono::seconds(std::stoi(value));
    } else if (flag == "--settle") {
      options.settle = std::chrono::seconds(std::stoi(value));
    } else if (flag == "--character") {
      options.character = value;
    } else if (flag == "--only" && (value == "character" || value == "still")) {
      options.only = value;
    } else if (flag == "--quality" && (value == "battery_saver" || value == "balanced" || value == "high")) {
      options.quality = value;
    } else {
      std::fprintf(stderr,
                   "usage: nuvel-bench-desktop [--seconds N] [--settle N] [--character ID] "
                   "[--only character|still] [--quality battery_saver|balanced|high]\n");
      return 2;
    }
  }
  std::printf("%-14s %-22s %9s %11s %19s %11s\n", "run", "state", "CPU", "frames", "wake-ups", "resident");
  if (options.only != "still") nuvel::bench::run_program(options, false);
  if (options.only != "character") nuvel::bench::run_program(options, true);
  return 0;
}
