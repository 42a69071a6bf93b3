// nuvel-bench-idle: what the real nuvel-runtime costs while a voice session waits for the user. It starts the
// test backend (a config reply and a voice socket that sends session.ready and then only answers pings),
// stores a sign-in, assembles a speech model folder (the generated recogniser models and the real
// voice-activity model) and starts the runtime as the desktop does, with the real microphone, speaker and
// keyboard: the private PulseAudio of the test services, whose null source gives silence, and their
// Xvfb. Once the session is listening it lets the runtime settle, then measures over a window: the CPU
// time of every thread (schedstat, in nanoseconds, and the process's utime and stime) as a share of one
// core, and the context switches of every thread (voluntary and not) per second, each thread named.
// Prints the figures and writes them as JSON.
//
//   nuvel-bench-idle [--mode push_to_talk|open_mic] [--seconds N] [--settle N] [--json FILE]
//
// Needs PULSE_SERVER (scripts/with-test-services.sh); single-threaded; the children are killed if the
// driver fails half-way.
#include <unistd.h>

#include <chrono>
#include <csignal>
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
#include <vector>

#include "capabilities/token_protection.hpp"
#include "flag_pairs.hpp"
#include "support/base64.hpp"
#include "support/json.hpp"
#include "testing/build_paths.hpp"
#include "testing/child_process.hpp"
#include "testing/recognizer_fixtures.hpp"
#include "testing/temp_dir.hpp"

namespace nuvel::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kStartTimeout = 30s;
constexpr auto kStopTimeout = 20s;
constexpr const char* kToken = "bench-session-token";

struct Options {
  std::string mode = "push_to_talk";
  double seconds = 20;
  double settle = 3;
  std::optional<std::string> json_path;
};

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "nuvel-bench-idle: %s\n", message.c_str());
  std::exit(1);
}

Options parse_options(int argc, char** argv) {
  Options options;
  nuvel::bench::read_flag_pairs(argc, argv, die, [&](std::string_view flag, const std::string& value) {
    if (flag == "--mode") {
      options.mode = value;
      return true;
    } else if (flag == "--seconds") {
      options.seconds = std::stod(value);
      return true;
    } else if (flag == "--settle") {
      options.settle = std::stod(value);
      return true;
    } else if (flag == "--json") {
      options.json_path = value;
      return true;
    }
    return false;
  });
  if (options.mode != "push_to_talk" && options.mode != "open_mic") die("--mode is push_to_talk or open_mic");
  if (!(options.seconds > 0) || options.settle < 0) die("--seconds must be positive, --settle not negative");
  return options;
}

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_whole(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) die("cannot write " + path.string());
}

// The backend: the realtime config, and one voice session that becomes ready and then stays open.
std::string backend_script() {
  return R"({"routes":[{"method":"GET","path":"/api/realtime/config/","replies":[{"status":200,)"
         R"("headers":{"Content-Type":"application/json"},"body":{"api_version":"1",)"
         R"("default_character":"zo_ruda","default_language":"en","max_image_bytes":0,)"
         R"("voice_socket_path":"/ws/voice/","voice_protocol_version":1,)"
         R"("features":{"streamed_text":true,"streamed_pcm":true,"vision_frame":false}}}]}],)"
         R"("voice":[{"path":"/ws/voice/","sessions":[{"steps":[{"receive":"text"},)"
         R"({"send":{"type":"session.ready","protocolVersion":1,)"
         R"("sessionId":"7c0f5a3e-1b2d-4e6f-8a9b-0c1d2e3f4a5b"}}]}]}]})";
}

std::string handoff(const std::string& backend, const Options& options, const fs::path& models) {
  const bool open_mic = options.mode == "open_mic";
  json::Value value;
  value.set("schemaVersion", std::uint64_t{1});
  value.set("backendBaseUrl", backend);
  value.set("character", "zo_ruda");
  value.set("language", "en");
  value.set("visionSource", "screen");
  value.set("micDevice", json::Value());
  value.set("speakerDevice", json::Value());
  value.set("micMode", open_mic ? "open_mic" : "push_to_talk");
  value.set("openMicConsentAccepted", open_mic);
  value.set("speechModelDir", models.string());
  value.set("visionDefaultOn", false);
  value.set("overlayRenderQuality", "low");
  value.set("skipAllPermissions", false);
  return json::to_compact(value);
}

// The generated recogniser models with the real voice-activity model, in the folder layout of an install.
void assemble_models(const fs::path& folder) {
  fs::create_directories(folder);
  if (auto assembled = testing::recognizer::assemble_model_folder(folder); !assembled)
    die(assembled.error().message);
  std::error_code ec;
  fs::copy_file(testing::build_paths::kSileroTestModel, folder / "silero_vad_v4.onnx",
                fs::copy_options::overwrite_existing, ec);
  if (ec) die("copy the voice-activity model: " + ec.message());
}

void store_sign_in(const fs::path& roaming, const std::string& backend) {
  auto sealed = protection::protect(kToken);
  if (!sealed) die(sealed.error().message);
  fs::create_directories(roaming / "Nuvel");
  write_whole(roaming / "Nuvel" / "auth.json", R"({"backend_base_url":")" + backend +
                                                   R"(","email_status":"valid","token_dpapi":")" +
                                                   util::base64_encode(*sealed) + R"("})");
}

// One thread's counters.
struct ThreadSample {
  std::string name;
  std::uint64_t cpu_ns = 0;
  std::uint64_t switches = 0;
};

struct Sample {
  Clock::time_point at;
  std::uint64_t process_ticks = 0;  // utime + stime of the whole process
  std::map<long, ThreadSample> threads;
};

std::uint64_t status_field(const std::string& status, std::string_view field) {
  const auto at = status.find(std::string(field) + ":");
  if (at == std::string::npos) return 0;
  return std::strtoull(status.c_str() + at + field.size() + 1, nullptr, 10);
}

Sample sample(pid_t pid) {
  Sample out;
  out.at = Clock::now();
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  // utime and stime are the 14th and 15th fields, counted after the parenthesised command name.
  const std::string stat = read_whole(proc / "stat");
  const auto after_name = stat.rfind(')');
  if (after_name == std::string::npos) die("cannot read " + (proc / "stat").string());
  std::istringstream fields(stat.substr(after_name + 2));
  std::vector<std::string> rest{std::istream_iterator<std::string>(fields), {}};
  if (rest.size() < 13) die("short " + (proc / "stat").string());
  out.process_ticks = std::stoull(rest[11]) + std::stoull(rest[12]);
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(proc / "task", ec)) {
    ThreadSample thread;
    thread.name = read_whole(task.path() / "comm");
    if (!thread.name.empty() && thread.name.back() == '\n') thread.name.pop_back();
    std::istringstream schedstat(read_whole(task.path() / "schedstat"));
    schedstat >> thread.cpu_ns;
    const std::string status = read_whole(task.path() / "status");
    thread.switches =
        status_field(status, "voluntary_ctxt_switches") + status_field(status, "nonvoluntary_ctxt_switches");
    out.threads[std::stol(task.path().filename().string())] = std::move(thread);
  }
  return out;
}

struct ThreadFigures {
  std::string name;
  double cpu_percent = 0;
  double switches_per_s = 0;
};

struct Figures {
  double seconds = 0;
  double cpu_percent = 0;        // schedstat of the threads alive over the whole window
  double cpu_percent_ticks = 0;  // the process's utime and stime, in clock ticks
  double switches_per_s = 0;
  std::vector<ThreadFigures> threads;
};

Figures compare(const Sample& before, const Sample& after) {
  Figures figures;
  figures.seconds = std::chrono::duration<double>(after.at - before.at).count();
  const double ns = figures.seconds * 1e9;
  figures.cpu_percent_ticks = static_cast<double>(after.process_ticks - before.process_ticks) /
                              static_cast<double>(::sysconf(_SC_CLK_TCK)) / figures.seconds * 100;
  // Threads born in the window count from zero; threads gone in it count only until their last sample.
  for (const auto& [tid, now] : after.threads) {
    const auto earlier = before.threads.find(tid);
    const ThreadSample start = earlier == before.threads.end() ? ThreadSample{} : earlier->second;
    ThreadFigures thread{now.name, static_cast<double>(now.cpu_ns - start.cpu_ns) / ns * 100,
                         static_cast<double>(now.switches - start.switches) / figures.seconds};
    figures.cpu_percent += thread.cpu_percent;
    figures.switches_per_s += thread.switches_per_s;
    figures.threads.push_back(std::move(thread));
  }
  return figures;
}

class Runtime {
 public:
  Runtime(const Options& options, const testing::TempDir& dir) {
    write_whole(dir / "backend.json", backend_script());
    auto backend = testing::ChildProcess::start(
        {fs::path(testing::build_paths::kTestBackendProgram),
         {(dir / "backend.json").string(), "--requests", (dir / "requests.log").string()},
         {},
         false});
    if (!backend) die(backend.error().message);
    backend_.emplace(std::move(*backend));
    const auto port = backend_->read_line(kStartTimeout);
    if (!port || port->empty()) die("the test backend did not announce its port");
    const std::string origin = "http://127.0.0.1:" + *port;

    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    store_sign_in(dir / "roaming", origin);
    assemble_models(dir / "models");
    write_whole(dir / "runtime-config-v1.json", handoff(origin, options, dir / "models"));

    testing::ChildOptions child;
    child.program = testing::build_paths::kRuntimeProgram;
    child.environment["LOCALAPPDATA"] = (dir / "local").string();
    child.environment["APPDATA"] = (dir / "roaming").string();
    child.environment["XDG_CONFIG_HOME"] = (dir / "config").string();
    child.environment["NUVEL_RUNTIME_HANDOFF_PATH"] = (dir / "runtime-config-v1.json").string();
    child.environment["NUVEL_BACKEND_BASE_URL"] = origin;
    child.environment["ORT_DYLIB_PATH"] = testing::build_paths::kOrtTestLibrary;
    child.environment["NUVEL_TEST_AGENT"] = std::nullopt;
    child.environment["NUVEL_SENTRY_DSN"] = std::nullopt;
    // The default log level, as a user runs it.
    child.environment["NUVEL_LOG_LEVEL"] = std::nullopt;
    auto started = testing::ChildProcess::start(child);
    if (!started) die(started.error().message);
    runtime_.emplace(std::move(*started));
    wait_for(R"("type":"ready")");
    send(R"({"type":"start_session"})");
    // Listening: the session is active and the speech pipeline has its models.
    wait_for(R"("transportReady":true)");
  }

  pid_t pid() const { return runtime_->pid(); }

  // Reads (and forgets) what the runtime publishes for `how_long`, so that its output never fills up.
  void drain_for(std::chrono::duration<double> how_long) {
    const auto until = Clock::now() + how_long;
    while (Clock::now() < until) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      if (!runtime_->read_line(left) && runtime_->stdout_stop() != testing::ReadStop::timeout)
        die("the runtime's output ended during the measurement");
    }
  }

  void shut_down() {
    send(R"({"type":"shutdown","reason":"benchmark_done"})");
    runtime_->close_stdin();
    const auto rest = runtime_->read_to_end(kStopTimeout);
    const auto status = runtime_->wait_exit(kStopTimeout);
    if (!rest || rest->find(R"("type":"stopped")") == std::string::npos ||
        status != testing::ExitStatus::exited(0))
      die("the runtime did not stop cleanly");
    backend_->send_signal(SIGTERM);
    (void)backend_->wait_exit(kStopTimeout);
  }

 private:
  void send(const std::string& command) {
    char id[33];
    std::snprintf(id, sizeof id, "%032x", ++sent_);
    const std::string line =
        R"({"schemaVersion":3,"requestId":")" + std::string(id) + R"(","command":)" + command + "}\n";
    if (auto written = runtime_->write_stdin(line); !written) die(written.error().message);
  }

  void wait_for(std::string_view text) {
    const auto until = Clock::now() + kStartTimeout;
    while (Clock::now() < until) {
      const auto line =
          runtime_->read_line(std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()));
      if (!line) break;
      if (line->find(text) != std::string::npos) return;
    }
    die("the runtime never published " + std::string(text));
  }

  std::optional<testing::ChildProcess> backend_;
  std::optional<testing::ChildProcess> runtime_;
  unsigned sent_ = 0;
};

void write_json(const std::string& path, const Options& options, const Figures& figures) {
  json::Writer out(json::Writer::Style::pretty);
  out.begin_object();
  out.key("name");
  out.string("idle/" + options.mode);
  out.key("seconds");
  out.f64(figures.seconds);
  out.key("cpu_percent");
  out.f64(figures.cpu_percent);
  out.key("cpu_percent_ticks");
  out.f64(figures.cpu_percent_ticks);
  out.key("switches_per_s");
  out.f64(figures.switches_per_s);
  out.key("threads");
  out.begin_array();
  for (const auto& thread : figures.threads) {
    out.begin_object();
    out.key("name");
    out.string(thread.name);
    out.key("cpu_percent");
    out.f64(thread.cpu_percent);
    out.key("switches_per_s");
    out.f64(thread.switches_per_s);
    out.end_object();
  }
  out.end_array();
  out.end_object();
  std::ofstream file(path);
  file << out.text() << '\n';
  if (!file) die("could not write " + path);
}

}  // namespace
}  // namespace nuvel::bench

int main(int argc, char** argv) {
  using namespace nuvel::bench;
  const Options options = parse_options(argc, argv);
  const char* pulse = std::getenv("PULSE_SERVER");
  if (!pulse || !*pulse) die("needs the test sound server: run through scripts/with-test-services.sh");
  auto dir = nuvel::testing::TempDir::create("nuvel-bench-idle");
  if (!dir) die(dir.error().message);
  Runtime runtime(options, *dir);

  runtime.drain_for(std::chrono::duration<double>(options.settle));
  const Sample before = sample(runtime.pid());
  runtime.drain_for(std::chrono::duration<double>(options.seconds));
  const Sample after = sample(runtime.pid());
  runtime.shut_down();
  const Figures figures = compare(before, after);

  std::printf("%-24s %.1f s: cpu %.3f %% of one core (%.2f %% by clock ticks), %.1f context switches/s\n",
              ("idle/" + options.mode).c_str(), figures.seconds, figures.cpu_percent,
              figures.cpu_percent_ticks, figures.switches_per_s);
  for (const auto& thread : figures.threads) {
    if (thread.switches_per_s < 0.05 && thread.cpu_percent < 0.0005) continue;
    std::printf("  %-16s cpu %.3f %%, %.1f switches/s\n", thread.name.c_str(), thread.cpu_percent,
                thread.switches_per_s);
  }
  if (options.json_path) write_json(*options.json_path, options, figures);
  return 0;
}
