// Shared pieces of the audio tests: a log capture installed for one test, a push of speech that may wait, the
// check that the test sound server (scripts/services/pulseaudio.sh) is there, and the null sinks the playback
// tests load on it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/audio/audio_out/output.hpp"
#include "support/log.hpp"
#include "support/result.hpp"
#include "testing/child_process.hpp"
#include "testing/log_capture.hpp"
#include "testing/pulse_server.hpp"

namespace nuvel::runtime::test_support {

// Every record at trace level and above while it lives, as "LEVEL target - message" lines.
class LogCapture : public nuvel::testing::InstalledLogCapture {
 public:
  std::vector<std::string> lines() const { return sink().full_lines(); }
  bool contains(std::string_view text) const {
    for (const auto& line : lines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
};

// A push that may wait: it runs on an io_context thread of its own while the test goes on.
inline std::future<Result<void>> push_in_background(audio_out::AudioOutput& output, std::string turn,
                                                    std::vector<std::int16_t> samples) {
  return std::async(std::launch::async,
                    [&output, turn = std::move(turn), samples = std::move(samples)]() mutable {
                      boost::asio::io_context io(1);
                      auto done = boost::asio::co_spawn(
                          io, output.push_pcm(std::move(turn), std::move(samples)), boost::asio::use_future);
                      io.run();
                      return done.get();
                    });
}

// The test sound server's address; the tests that need it skip without it.
inline bool pulse_server_available() {
  const char* server = std::getenv("PULSE_SERVER");
  return server && *server;
}

#define NUVEL_REQUIRE_PULSE()                                                                   \
  if (!::nuvel::runtime::test_support::pulse_server_available())                                \
  GTEST_SKIP() << "PULSE_SERVER is not set: run through scripts/with-test-services.sh for the " \
                  "private PulseAudio daemon"

using nuvel::testing::pactl;

inline std::string unique_name(std::string_view kind) {
  static std::atomic<int> counter{0};
  return "nuvel_" + std::string(kind) + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
}

using nuvel::testing::PulseModule;

// A null sink with a description of its own; its monitor records what it plays.
struct TestSink {
  std::string name = unique_name("sink");
  std::string description = unique_name("Speaker");
  std::optional<PulseModule> module;

  bool load(std::uint32_t rate, std::uint16_t channels) {
    module = PulseModule::load({"module-null-sink", "sink_name=" + name, "rate=" + std::to_string(rate),
                                "channels=" + std::to_string(channels),
                                "sink_properties=device.description=" + description});
    return module.has_value();
  }
};

}  // namespace nuvel::runtime::test_support
