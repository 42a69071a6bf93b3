// nuvel-bench-control: times the control channel end to end through the real nuvel-runtime over its pipes.
// It starts the runtime as the desktop does (private application folders, a handoff file, the scripted
// test agent of development builds), then writes one command line every 1/rate seconds and measures the
// time from the write of each line to the arrival of its `ack` line, skipping the other events the runtime
// publishes meanwhile. Prints the distribution and writes it as JSON.
//
//   nuvel-bench-control [--mode session|contract|pipes] [--command ping|push_to_talk] [--lines N] [--rate R]
//                       [--warmup N] [--json FILE]
//
// session (default): normal mode with NUVEL_TEST_AGENT=idle and a started session, so the controller runs
// its publication cycle between commands. contract: the control channel alone (--control-contract-test).
// pipes: /bin/cat in the runtime's place, echoing each line, which gives what the pipes and the machine's
// scheduling cost without any runtime work. push_to_talk alternates set_push_to_talk_active true and
// false, the command a held key sends.
//
// Single-threaded; the child is killed if the driver fails half-way.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "flag_pairs.hpp"
#include "support/json.hpp"
#include "testing/child_process.hpp"
#include "testing/temp_dir.hpp"

namespace nuvel::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kStartTimeout = 20s;
// Far above any figure worth reporting; a line that takes longer is a failure of the run.
constexpr auto kAckTimeout = 5s;
// Events the runtime may publish before the ack of one command (status, caption, character state...).
constexpr int kMaxLinesBeforeAck = 64;
constexpr const char* kBackend = "http://127.0.0.1:9";
constexpr const char* kEchoProgram = "/bin/cat";

struct Options {
  std::string mode = "session";
  std::string command = "ping";
  std::size_t lines = 2000;
  double rate = 200;
  std::size_t warmup = 200;
  std::optional<std::string> json_path;
};

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "nuvel-bench-control: %s\n", message.c_str());
  std::exit(1);
}

Options parse_options(int argc, char** argv) {
  Options options;
  nuvel::bench::read_flag_pairs(argc, argv, die, [&](std::string_view flag, const std::string& value) {
    if (flag == "--mode") {
      options.mode = value;
      return true;
    } else if (flag == "--command") {
      options.command = value;
      return true;
    } else if (flag == "--lines") {
      options.lines = std::stoul(value);
      return true;
    } else if (flag == "--rate") {
      options.rate = std::stod(value);
      return true;
    } else if (flag == "--warmup") {
      options.warmup = std::stoul(value);
      return true;
    } else if (flag == "--json") {
      options.json_path = value;
      return true;
    }
    return false;
  });
  if (options.mode != "session" && options.mode != "contract" && options.mode != "pipes")
    die("--mode is session, contract or pipes");
  if (options.command != "ping" && options.command != "push_to_talk")
    die("--command is ping or push_to_talk");
  if (options.mode != "session" && options.command != "ping") die("only the session mode takes push_to_talk");
  if (options.lines == 0 || !(options.rate > 0)) die("--lines and --rate must be positive");
  return options;
}

std::string request_id(std::size_t n) {
  char id[33];
  std::snprintf(id, sizeof id, "%032zx", n);
  return id;
}

std::string command_line(const std::string& id, const std::string& command) {
  return R"({"schemaVersion":3,"requestId":")" + id + R"(","command":)" + command + "}\n";
}

std::string command_for(const Options& options, std::size_t n) {
  if (options.command == "ping") return R"({"type":"ping"})";
  return std::string(R"({"type":"set_push_to_talk_active","active":)") + (n % 2 == 0 ? "true" : "false") +
         R"(,"transcriptToLauncher":false})";
}

const char* kHandoff = R"({
  "schemaVersion": 1,
  "backendBaseUrl": "http://127.0.0.1:9",
  "character": "zo_ruda",
  "language": "en",
  "visionSource": "screen",
  "micDevice": null,
  "speakerDevice": null,
  "micMode": "push_to_talk",
  "openMicConsentAccepted": false,
  "speechModelDir": null,
  "visionDefaultOn": false,
  "overlayRenderQuality": "low",
  "skipAllPermissions": false
})";

class Runtime {
 public:
  Runtime(const Options& options, const testing::TempDir& dir) : echo_(options.mode == "pipes") {
    testing::ChildOptions child;
    child.program = fs::path(NUVEL_BIN_DIR) / "nuvel-runtime";
    if (echo_) {
      child.program = kEchoProgram;
      auto started = testing::ChildProcess::start(child);
      if (!started) die(started.error().message);
      child_.emplace(std::move(*started));
      return;
    }
    child.environment["LOCALAPPDATA"] = (dir / "local").string();
    child.environment["APPDATA"] = (dir / "roaming").string();
    // The default log level, as a user runs it.
    child.environment["NUVEL_LOG_LEVEL"] = std::nullopt;
    child.environment["NUVEL_RUNTIME_HANDOFF_PATH"] = std::nullopt;
    if (options.mode == "contract") {
      child.arguments = {"--control-contract-test"};
    } else {
      const fs::path handoff = dir / "runtime-config-v1.json";
      std::ofstream(handoff) << kHandoff;
      child.environment["NUVEL_RUNTIME_HANDOFF_PATH"] = handoff.string();
      child.environment["NUVEL_BACKEND_BASE_URL"] = kBackend;
      child.environment["NUVEL_TEST_AGENT"] = "idle";
    }
    auto started = testing::ChildProcess::start(child);
    if (!started) die(started.error().message);
    child_.emplace(std::move(*started));
    const auto ready = child_->read_line(kStartTimeout);
    if (!ready || ready->find(R"("type":"ready")") == std::string::npos)
      die("the runtime did not announce ready: " + ready.value_or("<no line>"));
  }

  // Writes one command line and waits for its ack; the time from the write to the ack.
  Clock::duration round_trip(const std::string& id, const std::string& command) {
    const std::string line = command_line(id, command);
    const std::string wanted = R"("requestId":")" + id + '"';
    const auto sent = Clock::now();
    if (auto written = child_->write_stdin(line); !written) die(written.error().message);
    for (int seen = 0; seen < kMaxLinesBeforeAck; ++seen) {
      const auto event =
          child_->read_line(std::chrono::duration_cast<std::chrono::milliseconds>(kAckTimeout));
      const auto arrived = Clock::now();
      if (!event) die("no ack for " + id);
      if (event->find(wanted) == std::string::npos) continue;
      if (!echo_ && event->find(R"("type":"ack")") == std::string::npos)
        die("the runtime refused the command: " + *event);
      return arrived - sent;
    }
    die("too many events before the ack of " + id);
  }

  void shut_down() {
    if (echo_) {
      child_->close_stdin();
      if (child_->wait_exit(std::chrono::duration_cast<std::chrono::milliseconds>(kStartTimeout)) !=
          testing::ExitStatus::exited(0))
        die("cat did not end cleanly");
      return;
    }
    const std::string id = request_id(0xffffffff);
    round_trip(id, R"({"type":"shutdown","reason":"benchmark_done"})");
    child_->close_stdin();
    const auto rest =
        child_->read_to_end(std::chrono::duration_cast<std::chrono::milliseconds>(kStartTimeout));
    const auto status =
        child_->wait_exit(std::chrono::duration_cast<std::chrono::milliseconds>(kStartTimeout));
    if (!rest || rest->find(R"("type":"stopped")") == std::string::npos ||
        status != testing::ExitStatus::exited(0))
      die("the runtime did not stop cleanly");
  }

 private:
  bool echo_;
  std::optional<testing::ChildProcess> child_;
};

double percentile(const std::vector<double>& sorted, double p) {
  // Nearest rank: the smallest value with at least p of the samples at or below it.
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

}  // namespace
}  // namespace nuvel::bench

int main(int argc, char** argv) {
  using namespace nuvel::bench;
  const Options options = parse_options(argc, argv);
  auto dir = nuvel::testing::TempDir::create("nuvel-bench-control");
  if (!dir) die(dir.error().message);
  Runtime runtime(options, *dir);

  std::size_t next_id = 1;
  if (options.mode == "session") runtime.round_trip(request_id(next_id++), R"({"type":"start_session"})");
  for (std::size_t i = 0; i < options.warmup; ++i) {
    runtime.round_trip(request_id(next_id++), command_for(options, i));
    std::this_thread::sleep_for(1ms);
  }

  const auto period =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / options.rate));
  std::vector<double> latencies_us;
  latencies_us.reserve(options.lines);
  std::size_t late_sends = 0;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < options.lines; ++i) {
    const auto due = start + period * static_cast<long>(i);
    // Lines leave on a fixed schedule; one that cannot because the previous ack came late is counted.
    if (Clock::now() > due + period) ++late_sends;
    std::this_thread::sleep_until(due);
    const auto took = runtime.round_trip(request_id(next_id++), command_for(options, i));
    latencies_us.push_back(std::chrono::duration<double, std::micro>(took).count());
  }
  const double elapsed_s = std::chrono::duration<double>(Clock::now() - start).count();
  runtime.shut_down();

  std::vector<double> sorted = latencies_us;
  std::sort(sorted.begin(), sorted.end());
  double sum = 0;
  for (double v : sorted) sum += v;
  const std::string name = "control/round_trip/" + options.mode + "/" + options.command;
  const double median = percentile(sorted, 0.50);
  const double p90 = percentile(sorted, 0.90);
  const double p99 = percentile(sorted, 0.99);
  const double p999 = percentile(sorted, 0.999);
  std::printf(
      "%-40s lines %zu at %.0f/s (achieved %.1f/s): min %.0f us, median %.0f us, p90 %.0f us, "
      "p99 %.0f us, p99.9 %.0f us, max %.0f us, late sends %zu\n",
      name.c_str(), sorted.size(), options.rate, static_cast<double>(sorted.size()) / elapsed_s,
      sorted.front(), median, p90, p99, p999, sorted.back(), late_sends);

  if (options.json_path) {
    nuvel::json::Writer out(nuvel::json::Writer::Style::pretty);
    out.begin_object();
    out.key("name");
    out.string(name);
    out.key("lines");
    out.u64(sorted.size());
    out.key("rate_per_s");
    out.f64(options.rate);
    out.key("achieved_rate_per_s");
    out.f64(static_cast<double>(sorted.size()) / elapsed_s);
    out.key("late_sends");
    out.u64(late_sends);
    out.key("min_us");
    out.f64(sorted.front());
    out.key("mean_us");
    out.f64(sum / static_cast<double>(sorted.size()));
    out.key("median_us");
    out.f64(median);
    out.key("p90_us");
    out.f64(p90);
    out.key("p99_us");
    out.f64(p99);
    out.key("p999_us");
    out.f64(p999);
    out.key("max_us");
    out.f64(sorted.back());
    out.end_object();
    std::ofstream file(*options.json_path);
    file << out.text() << '\n';
    if (!file) die("could not write " + *options.json_path);
  }
  return 0;
}
