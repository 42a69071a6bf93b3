// The end-to-end fixture of the music app tool: the voice session fixture with a session bus of the
// test's own, the app's stand-in player (testing/music_player) on it, noting every call it receives, and
// the recording opener in place of xdg-open.
#pragma once

#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/json.hpp"
#include "testing/build_paths.hpp"
#include "voice_session_fixture.hpp"

namespace nuvel::e2e {

inline constexpr std::string_view kMusicDesktopTools = R"(,"desktop_tools":true)";
inline constexpr std::string_view kDbusDaemon = "/usr/bin/dbus-daemon";

class MusicAppFixture : public VoiceSessionFixture {
 protected:
  void SetUp() override {
    VoiceSessionFixture::SetUp();
    if (::access(std::string(kDbusDaemon).c_str(), X_OK) != 0) GTEST_SKIP() << "needs dbus-daemon";
    // A bus of this test alone, so that no other player (and no other test's) is on it.
    auto bus = ChildProcess::start({std::string(kDbusDaemon),
                                    {"--session", "--nofork", "--nopidfile", "--print-address",
                                     "--address=unix:path=" + (*dir_ / "session-bus").string()},
                                    {},
                                    false});
    ASSERT_TRUE(bus) << bus.error().message;
    bus_.emplace(std::move(*bus));
    const std::optional<std::string> address = bus_->read_line(kTimeout);
    ASSERT_TRUE(address) << "the session bus did not start";
    bus_address_ = *address;
    environment_["DBUS_SESSION_BUS_ADDRESS"] = bus_address_;
    environment_["NUVEL_TEST_OPENER"] =
        (fs::path(testing::build_paths::kSourceDir) / "testing/openers/recording_opener.sh").string();
    environment_["RECORDING_OPENER_LOG"] = (*dir_ / "opener.log").string();
  }

  void TearDown() override {
    player_.reset();
    bus_.reset();
  }

  fs::path player_log() const { return *dir_ / "player.log"; }

  // Starts the stand-in player with the options and waits until it is on the bus.
  void start_player(std::vector<std::string> options) {
    options.insert(options.end(), {"--log", player_log().string()});
    ChildOptions child{testing::build_paths::kFakeSpotifyProgram, std::move(options), {}, true};
    child.environment["DBUS_SESSION_BUS_ADDRESS"] = bus_address_;
    auto started = ChildProcess::start(child);
    ASSERT_TRUE(started) << started.error().message;
    player_.emplace(std::move(*started));
    const std::optional<std::string> ready = player_->read_line(kTimeout);
    ASSERT_EQ(ready, std::optional<std::string>("ready")) << player_->read_stderr_to_end(1s).value_or("");
  }

  // The calls the player received, one per line.
  std::vector<std::string> player_calls() const {
    std::vector<std::string> calls;
    std::istringstream lines(read_file(player_log()));
    for (std::string line; std::getline(lines, line);) calls.push_back(line);
    return calls;
  }

  // One spoken turn in which the backend sends the calls one after another; their results by call id.
  std::map<std::string, json::Value> run_turn(const std::vector<std::string>& requests) {
    EXPECT_TRUE(run_calls_one_at_a_time(kMusicDesktopTools, requests, "final do it for me\n"));
    std::map<std::string, json::Value> by_call;
    for (const std::string& text : texts()) {
      const json::Value message = parsed(text);
      if (text_member(message, "type") == "tool.result") by_call[text_member(message, "callId")] = message;
    }
    shut_down();
    return by_call;
  }

  static std::string spotify(std::string_view call_id, std::string_view arguments) {
    return tool_request(call_id, "spotify_control", arguments);
  }

  std::optional<ChildProcess> bus_;
  std::optional<ChildProcess> player_;
  std::string bus_address_;
};

inline const json::Value& data_of(const json::Value& result) {
  static const json::Value none;
  const json::Value* data = result.find("data");
  return data ? *data : none;
}

}  // namespace nuvel::e2e
