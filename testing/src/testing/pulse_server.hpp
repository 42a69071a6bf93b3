// The test sound server (scripts/services/pulseaudio.sh) from a test: pactl against it, and a module
// loaded for one test and unloaded after it. Header-only; any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/child_process.hpp"

namespace nuvel::testing {

// pactl against the test sound server; its trimmed output, nothing when it failed.
inline std::optional<std::string> pactl(std::vector<std::string> arguments) {
  auto child = ChildProcess::start({"/usr/bin/pactl", std::move(arguments), {}, false});
  if (!child) return std::nullopt;
  auto out = child->read_to_end(std::chrono::seconds(10));
  auto status = child->wait_exit(std::chrono::seconds(10));
  if (!out || !status || *status != ExitStatus::exited(0)) return std::nullopt;
  while (!out->empty() && (out->back() == '\n' || out->back() == ' ')) out->pop_back();
  return out;
}

// A module loaded for one test and unloaded after it.
class PulseModule {
 public:
  static std::optional<PulseModule> load(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "load-module");
    auto id = pactl(std::move(arguments));
    if (!id) return std::nullopt;
    return PulseModule(*id);
  }
  PulseModule(PulseModule&& other) noexcept : id_(std::exchange(other.id_, {})) {}
  PulseModule& operator=(PulseModule&& other) noexcept {
    std::swap(id_, other.id_);
    return *this;
  }
  ~PulseModule() {
    if (!id_.empty()) pactl({"unload-module", id_});
  }

 private:
  explicit PulseModule(std::string id) : id_(std::move(id)) {}
  std::string id_;
};

}  // namespace nuvel::testing
