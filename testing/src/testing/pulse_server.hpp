// The test sound server (scripts/services/pulseaudio.sh) from a test: pactl against it, a program's playback
// stream on a sink found and turned up or down as a volume control does, and a module loaded for one test
// and unloaded after it. Header-only; any thread.
#pragma once

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/result.hpp"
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

// The index of the (one) playback stream on `sink`, as pactl lists it; nothing while there is none.
inline std::optional<std::string> stream_on_sink(const std::string& sink) {
  const auto sinks = pactl({"list", "short", "sinks"});
  const auto inputs = pactl({"list", "short", "sink-inputs"});
  if (!sinks || !inputs) return std::nullopt;
  std::string sink_index;
  std::istringstream sink_lines(*sinks);
  for (std::string line; std::getline(sink_lines, line);) {
    std::istringstream fields(line);
    std::string index, name;
    if (fields >> index >> name && name == sink) sink_index = index;
  }
  if (sink_index.empty()) return std::nullopt;
  std::istringstream input_lines(*inputs);
  for (std::string line; std::getline(input_lines, line);) {
    std::istringstream fields(line);
    std::string index, on;
    if (fields >> index >> on && on == sink_index) return index;
  }
  return std::nullopt;
}

// Sets a playback stream's volume as a volume control does ("90%", on the sound server's cubic scale).
inline Result<void> set_stream_volume(const std::string& stream, const std::string& volume) {
  if (!pactl({"set-sink-input-volume", stream, volume})) return fail("pactl could not set stream " + stream);
  return {};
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
