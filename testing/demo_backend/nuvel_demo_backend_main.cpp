// nuvel-demo-backend: the demo backend as a program, which scripts/run.sh starts when no backend is
// configured, so that the whole program can be run and shown on one machine.
//
//   nuvel-demo-backend --state DIR [--packages DIR] [--speech-model DIR] [--port N] [--download-port N]
//                      [--env-file FILE]
//
// Listens on 127.0.0.1 only. Once both servers listen it writes FILE (owner-only, replaced whole): one
// "export NAME='value'" line for each variable the programs need to use it, for a shell to source; then it
// prints where it listens and how to sign in. Every event worth seeing (verification codes, turns, tool
// results) is printed as a line on standard output and appended to DIR/demo-backend.log. Runs until SIGINT
// or SIGTERM. Exit codes: 0 after a signal, 2 for a bad command line, 1 when it cannot start.
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>

#include "demo_backend/demo_accounts.hpp"
#include "demo_backend/demo_backend.hpp"
#include "support/private_file.hpp"
#include "support/result.hpp"

namespace {

namespace fs = std::filesystem;
using nuvel::Result;

constexpr int kExitBadInput = 2;
constexpr int kExitCannotStart = 1;

struct Options {
  nuvel::demo::DemoOptions demo;
  fs::path env_file;
};

Result<std::uint16_t> port_of(std::string_view text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > 65535)
    return nuvel::fail("not a port: " + std::string(text));
  return static_cast<std::uint16_t>(value);
}

Result<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (i + 1 >= argc) return nuvel::fail("a value is missing after " + std::string(argument));
    const std::string value = argv[++i];
    if (argument == "--state") {
      options.demo.state_folder = value;
    } else if (argument == "--packages") {
      options.demo.packages_folder = value;
    } else if (argument == "--speech-model") {
      options.demo.speech_model_folder = value;
    } else if (argument == "--env-file") {
      options.env_file = value;
    } else if (argument == "--port" || argument == "--download-port") {
      auto port = port_of(value);
      if (!port) return port.error();
      (argument == "--port" ? options.demo.port : options.demo.download_port) = *port;
    } else {
      return nuvel::fail("unexpected argument " + std::string(argument));
    }
  }
  if (options.demo.state_folder.empty()) return nuvel::fail("a state folder (--state DIR) is required");
  return options;
}

// The value quoted for a POSIX shell.
std::string shell_quoted(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

std::string local_time_now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  return std::string(text, std::strftime(text, sizeof text, "%H:%M:%S", &local));
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) {
    std::cerr << "nuvel-demo-backend: " << options.error().message
              << "\nusage: nuvel-demo-backend --state DIR [--packages DIR] [--speech-model DIR] [--port N] "
                 "[--download-port N] [--env-file FILE]\n";
    return kExitBadInput;
  }

  std::mutex output_mutex;
  nuvel::UniqueFd log_file;
  if (auto made = nuvel::private_file::create_private_dir(options->demo.state_folder); !made) {
    std::cerr << "nuvel-demo-backend: " << made.error().message << "\n";
    return kExitCannotStart;
  }
  if (auto opened = nuvel::private_file::open_for_append(options->demo.state_folder / "demo-backend.log")) {
    log_file = std::move(*opened);
  }
  options->demo.announce = [&](const std::string& line) {
    const std::string stamped = local_time_now() + " demo backend: " + line + "\n";
    std::lock_guard lock(output_mutex);
    std::cout << stamped << std::flush;
    if (log_file) (void)!::write(log_file.get(), stamped.data(), stamped.size());
  };

  // Blocked before the server threads start, so that they inherit the mask and the signals reach sigwait.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto backend = nuvel::demo::DemoBackend::start(options->demo);
  if (!backend) {
    std::cerr << "nuvel-demo-backend: " << backend.error().message << "\n";
    return kExitCannotStart;
  }
  if (!options->env_file.empty()) {
    std::string text;
    for (const auto& [name, value] : (*backend)->client_environment())
      text += "export " + name + "=" + shell_quoted(value) + "\n";
    if (auto written = nuvel::private_file::write_atomic(options->env_file, text, "demo environment");
        !written) {
      std::cerr << "nuvel-demo-backend: " << written.error().message << "\n";
      return kExitCannotStart;
    }
  }
  {
    std::lock_guard lock(output_mutex);
    std::cout << "The demo backend listens at " << (*backend)->base_url()
              << " (the download host at 127.0.0.1:" << (*backend)->download_port() << ").\n"
              << "Sign in with " << nuvel::demo::kDemoEmail << " and the password "
              << (*backend)->demo_password()
              << ", or create an account: its verification code is printed here.\n"
              << std::flush;
  }

  int received = 0;
  sigwait(&stop_signals, &received);
  options->demo.announce("stopping");
  return 0;
}
