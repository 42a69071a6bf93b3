// nuvel-test-backend: the test backend as a program, for end-to-end tests and by-hand runs.
//
//   nuvel-test-backend SCRIPT.json [--requests FILE] [--certificate FILE] [--voice-records FILE]
//
// Serves the script's routes and voice sessions on 127.0.0.1 (TLS when the script says "tls": true),
// prints the port it listens on as one line on standard output, then writes one JSON line per request it
// receives (WebSocket upgrades included) to FILE (or to standard output), and runs until SIGINT or
// SIGTERM. --certificate writes the server's certificate (PEM) to FILE before the port is printed.
// --voice-records writes one JSON line per message, ping, pong or close frame a voice connection receives
// to FILE. Exit codes: 0 after a signal, 2 for a bad command line, script or file, 1 when the server
// cannot start.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"
#include "testing/test_backend.hpp"

namespace {

using nuvel::Result;

constexpr int kExitBadInput = 2;
constexpr int kExitCannotStart = 1;

struct Options {
  std::string script_path;
  std::string requests_path;
  std::string certificate_path;
  std::string voice_records_path;
};

Result<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--requests" && i + 1 < argc) {
      options.requests_path = argv[++i];
    } else if (argument == "--certificate" && i + 1 < argc) {
      options.certificate_path = argv[++i];
    } else if (argument == "--voice-records" && i + 1 < argc) {
      options.voice_records_path = argv[++i];
    } else if (!argument.starts_with("--") && options.script_path.empty()) {
      options.script_path = argument;
    } else {
      return nuvel::fail("unexpected argument " + std::string(argument));
    }
  }
  if (options.script_path.empty()) return nuvel::fail("a script file is required");
  return options;
}

Result<std::string> read_capped(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nuvel::fail("cannot open " + path);
  std::string text(nuvel::testing::kMaxScriptBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > nuvel::testing::kMaxScriptBytes)
    return nuvel::fail(path + " is larger than the script cap");
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) {
    std::cerr << "nuvel-test-backend: " << options.error().message
              << "\nusage: nuvel-test-backend SCRIPT.json [--requests FILE] [--certificate FILE] "
                 "[--voice-records FILE]\n";
    return kExitBadInput;
  }
  auto text = read_capped(options->script_path);
  if (!text) {
    std::cerr << "nuvel-test-backend: " << text.error().message << "\n";
    return kExitBadInput;
  }
  auto script = nuvel::testing::parse_backend_script(*text);
  if (!script) {
    std::cerr << "nuvel-test-backend: " << script.error().message << "\n";
    return kExitBadInput;
  }

  std::ofstream requests_file;
  if (!options->requests_path.empty()) {
    requests_file.open(options->requests_path, std::ios::binary | std::ios::trunc);
    if (!requests_file) {
      std::cerr << "nuvel-test-backend: cannot write " << options->requests_path << "\n";
      return kExitBadInput;
    }
  }
  std::ostream& records = options->requests_path.empty() ? std::cout : requests_file;
  std::ofstream voice_file;
  if (!options->voice_records_path.empty()) {
    voice_file.open(options->voice_records_path, std::ios::binary | std::ios::trunc);
    if (!voice_file) {
      std::cerr << "nuvel-test-backend: cannot write " << options->voice_records_path << "\n";
      return kExitBadInput;
    }
  }

  // Blocked before the server thread starts, so that it inherits the mask and the signals reach sigwait.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto backend = nuvel::testing::TestBackend::start({.tls = script->tls});
  if (!backend) {
    std::cerr << "nuvel-test-backend: " << backend.error().message << "\n";
    return kExitCannotStart;
  }
  (*backend)->add_script(*script);
  std::mutex records_mutex;
  (*backend)->set_request_observer([&](const nuvel::testing::RecordedRequest& request) {
    std::lock_guard lock(records_mutex);
    records << nuvel::testing::recorded_request_json(request) << '\n' << std::flush;
  });
  if (voice_file.is_open()) {
    (*backend)->set_voice_observer([&](const nuvel::testing::VoiceRecord& record) {
      std::lock_guard lock(records_mutex);
      voice_file << nuvel::testing::voice_record_json(record) << '\n' << std::flush;
    });
  }
  if (!options->certificate_path.empty()) {
    std::ofstream certificate(options->certificate_path, std::ios::binary | std::ios::trunc);
    certificate << (*backend)->certificate_pem();
    if (!certificate.flush()) {
      std::cerr << "nuvel-test-backend: cannot write " << options->certificate_path << "\n";
      return kExitBadInput;
    }
  }
  {
    std::lock_guard lock(records_mutex);
    std::cout << (*backend)->port() << '\n' << std::flush;
  }

  int received = 0;
  sigwait(&stop_signals, &received);
  return 0;
}
