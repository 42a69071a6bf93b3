// An echo canceller for tests of the thread that drives it: it passes the microphone through unchanged,
// records every call in a log the test keeps, and fails the calls its failures name.
//
// Threading: called on the voice thread; the log is read by the test under its lock.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/audio/echo_canceller.hpp"

namespace nuvel::runtime::audio {

// What the scripted canceller was asked, in order: "silence" for an all-zero render frame, "render <v>"
// for a render frame whose samples are all v (in 16-bit units), "render mixed" otherwise, and "capture".
struct ScriptedCancellerLog {
  std::mutex mutex;
  std::vector<std::string> calls;
  int created = 0;
  void add(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }
  // Waits until the thread has made `count` calls, so that the test knows what it has handled.
  void wait_for(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mutex);
        if (calls.size() >= count) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "the canceller was not called " << count << " times";
  }
};

struct ScriptedCancellerFailures {
  bool render = false;
  bool silence = false;
  bool capture = false;
  int fail_creation_from = 0;  // the first creation that fails, counting from 1; 0 for none
};

// Passes the microphone through unchanged and records every call.
class ScriptedEchoCanceller final : public EchoCanceller {
 public:
  ScriptedEchoCanceller(std::shared_ptr<ScriptedCancellerLog> log, ScriptedCancellerFailures failures)
      : log_(std::move(log)), failures_(failures) {}

  Result<void> handle_render_frame(std::span<const float, kEchoFrameSamples> far_end) override {
    const bool all_zero = std::all_of(far_end.begin(), far_end.end(), [](float x) { return x == 0.0f; });
    if (all_zero) {
      log_->add("silence");
      if (failures_.silence) return fail("scripted silence failure");
      return {};
    }
    const bool uniform =
        std::all_of(far_end.begin(), far_end.end(), [&](float x) { return x == far_end[0]; });
    log_->add(uniform ? "render " + std::to_string(static_cast<int>(far_end[0] * 32768.0f)) : "render mixed");
    if (failures_.render) return fail("scripted render failure");
    return {};
  }

  Result<void> process_capture_frame(std::span<const float, kEchoFrameSamples> near_end, bool level_changed,
                                     std::span<float, kEchoFrameSamples> cleaned) override {
    log_->add(level_changed ? "capture level-changed" : "capture");
    if (failures_.capture) return fail("scripted capture failure");
    std::copy(near_end.begin(), near_end.end(), cleaned.begin());
    return {};
  }

 private:
  std::shared_ptr<ScriptedCancellerLog> log_;
  ScriptedCancellerFailures failures_;
};

}  // namespace nuvel::runtime::audio
