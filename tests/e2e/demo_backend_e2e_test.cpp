// nuvel-runtime against the demo backend, over the real voice socket: a spoken "hello" answered with the
// demo's captions, espeak-ng speech and an emotion; "what is on my screen" running the screen observation
// tool, whose result reaches the demo; and "open the browser at ..." asking the local confirmation, where
// No opens nothing. The microphone and recogniser are the speech-script stand-ins of the development build
// (real recognition needs a real speech model, which is not here).
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "demo_backend/demo_accounts.hpp"
#include "demo_backend/demo_backend.hpp"
#include "features/identity/sign_in.hpp"
#include "runtime_e2e_support.hpp"
#include "testing/build_paths.hpp"
#include "testing/run_coroutine.hpp"
#include "testing/temp_dir.hpp"

namespace nuvel::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives the runtime as a child process against a demo backend living inside the test process,
// with both kept apart from the real user's data by a temporary folder. SetUp has to finish first:
// it starts the demo, signs its account in and stores the session that start_runtime then relies
// on. A test appends spoken lines to the script file and watches two channels: events the runtime
// sends, and lines the demo announces. The announced lines are shared with the demo's callback, so
// they are touched only under the mutex.
class DemoBackendEndToEndTest : public ::testing::Test, protected RuntimeDriver {
 protected:
  // Ends the child before this class's members go. Otherwise the demo and the temporary folder
  // would be destroyed first, because members are destroyed before the base classes that hold the
  // child.
  ~DemoBackendEndToEndTest() override { child_.reset(); }

  void SetUp() override {
    dir_.emplace(testing::TempDir::create("nuvel-e2e-demo").value());
    demo::DemoOptions options;
    options.state_folder = *dir_ / "demo";
    // Appending and notifying under one lock means a test waiting in announced() cannot miss a
    // line that arrives between its check and its sleep.
    options.announce = [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      announced_.push_back(line);
      changed_.notify_all();
    };
    auto started = demo::DemoBackend::start(std::move(options));
    ASSERT_TRUE(started) << started.error().message;
    demo_ = std::move(*started);
    ::setenv("XDG_CONFIG_HOME", (*dir_ / "config").c_str(), 1);
    ::setenv("NUVEL_BACKEND_BASE_URL", demo_->base_url().c_str(), 1);
    auto token = runtime::test_support::run_coroutine(
        identity::request_token(demo_->base_url(), std::string(demo::kDemoEmail), demo_->demo_password()));
    // Two layers are checked, the request's outcome and the token inside it, because the double
    // dereference below needs both.
    ASSERT_TRUE(token && *token) << "the demo account signs in";
    auto stored = store_signed_in_session(*dir_ / "roaming", demo_->base_url(), **token);
    ASSERT_TRUE(stored) << stored.error().message;
    // Leaves an empty script in place, so the file exists before the runtime is pointed at it.
    std::ofstream created(script_path());
  }

  void TearDown() override { ::unsetenv("NUVEL_BACKEND_BASE_URL"); }

  fs::path script_path() const { return *dir_ / "speech-script.txt"; }
  // Appending keeps lines spoken earlier. The temporary stream closes at the end of the statement,
  // which flushes the text; the caller supplies the line break that ends each line.
  void user(const std::string& lines) { std::ofstream(script_path(), std::ios::app) << lines; }

  void start_runtime(std::map<std::string, std::optional<std::string>> more = {}) {
    const fs::path handoff_path = *dir_ / "runtime-config-v1.json";
    // The unnamed stream is closed at the end of this statement, so the handoff is written out
    // before the program starts.
    std::ofstream(handoff_path) << handoff(demo_->base_url(), false, "kessa");
    testing::ChildOptions options = runtime_options(dir_->path(), handoff_path, demo_->base_url());
    options.environment["NUVEL_TEST_SPEECH_SCRIPT"] = script_path().string();
    options.environment["NUVEL_TEST_AUDIO_OUTPUT"] = "fake";
    // Applied last, so a test's entry replaces a default of the same name.
    for (auto& [name, value] : more) options.environment[name] = value;
    start_program(options);
    send_command(command_line(1, R"({"type":"start_session"})"));
  }

  // Waits until the demo has announced a line holding `text`.
  bool announced(const std::string& text) {
    std::unique_lock lock(mutex_);
    // The predicate runs before the first sleep and scans from the oldest line, so text announced
    // before this call also counts. Two successive calls therefore prove that both lines came, not
    // their order. False means the time ran out.
    return changed_.wait_for(lock, kTimeout, [&] {
      for (const std::string& line : announced_)
        if (line.find(text) != std::string::npos) return true;
      return false;
    });
  }

  std::optional<json::Value> completed_turn() {
    return event_where([](const json::Value& e) { return type_of(e) == "turn_completed"; }, 60s);
  }

  // Expects an event with a "turn" member, as the result of find is dereferenced unchecked.
  static std::string assistant_text(const json::Value& completed) {
    return text_member(*completed.find("turn"), "assistantText");
  }

  std::string log() const { return read_file(*dir_ / "local" / "Nuvel" / "logs" / "nuvel-overlay.log"); }

  // Declared before the demo so that it is destroyed after it: the demo's state folder lies
  // inside.
  std::optional<testing::TempDir> dir_;
  std::unique_ptr<demo::DemoBackend> demo_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> announced_;
};

TEST_F(DemoBackendEndToEndTest, ASpokenHelloIsAnsweredWithCaptionsSpeechAndJoy) {
  start_runtime();
  user("final hello\n");
  // Marks where this turn's events begin, so the loop below ignores those collected during
  // start-up.
  const std::size_t first = events_.size();
  auto completed = completed_turn();
  ASSERT_TRUE(completed) << log();
  EXPECT_NE(assistant_text(*completed).find("Hello!"), std::string::npos) << json::to_compact(*completed);
  bool captioned = false;
  bool spoke = false;
  bool joyful = false;
  for (std::size_t i = first; i < events_.size(); ++i) {
    const json::Value& event = events_[i];
    if (type_of(event) == "caption" && text_member(event, "text").find("Hello!") != std::string::npos)
      captioned = true;
    if (type_of(event) == "character_state") {
      // The mouth moves through many states, so one opening above 0.3 anywhere in the turn is
      // enough.
      const json::Value& state = *event.find("state");
      // The mouth opens while the demo's speech plays.
      if (state.find("mouth")->find("open")->as_f64() > 0.3) spoke = true;
      if (text_member(state, "emotion") == "joy") joyful = true;
    }
  }
  EXPECT_TRUE(captioned) << "the reply's caption was shown";
  EXPECT_TRUE(spoke) << "the spoken reply moved the mouth";
  // The emotion comes with the completed turn, and reaches the character's state on a later publication.
  if (!joyful) {
    joyful = event_where([](const json::Value& e) {
               return type_of(e) == "character_state" && text_member(*e.find("state"), "emotion") == "joy";
             }).has_value();
  }
  EXPECT_TRUE(joyful) << "the reply's emotion reached the character";
  EXPECT_TRUE(announced("voice turn: \"hello\""));
  shut_down();
}

TEST_F(DemoBackendEndToEndTest, WhatIsOnMyScreenRunsTheScreenToolAndItsResultReachesTheDemo) {
  // The user lets the assistant use the computer when it first asks.
  start_runtime(
      {{"NUVEL_TEST_VISION", "fake"},
       {"NUVEL_TEST_PROMPT",
        (fs::path(testing::build_paths::kSourceDir) / "testing/prompts/scripted_prompt.sh").string()},
       {"SCRIPTED_PROMPT_ANSWER", "yes"}});
  user("final what is on my screen\n");
  ASSERT_TRUE(announced("asking the runtime for screen_observe")) << log();
  ASSERT_TRUE(announced("tool result of screen_observe: ok")) << log();
  auto completed = completed_turn();
  ASSERT_TRUE(completed) << log();
  EXPECT_NE(assistant_text(*completed).find("I had a look at your screen."), std::string::npos)
      << json::to_compact(*completed);
  shut_down();
}

TEST_F(DemoBackendEndToEndTest, OpeningTheBrowserAsksFirstAndNoOpensNothing) {
  // Lies in this test's own folder, so a start noted there can only come from this run.
  const fs::path prompt_log = *dir_ / "prompt.log";
  start_runtime(
      {{"NUVEL_TEST_PROMPT",
        (fs::path(testing::build_paths::kSourceDir) / "testing/prompts/scripted_prompt.sh").string()},
       {"SCRIPTED_PROMPT_ANSWER", "no"},
       {"SCRIPTED_PROMPT_LOG", prompt_log.string()}});
  user("final open the browser at example.com\n");
  ASSERT_TRUE(announced("asking the runtime for open_in_browser")) << log();
  ASSERT_TRUE(announced("tool result of open_in_browser: failed")) << log();
  auto completed = completed_turn();
  ASSERT_TRUE(completed) << log();
  EXPECT_NE(assistant_text(*completed).find("I did not open https://example.com"), std::string::npos)
      << json::to_compact(*completed);
  EXPECT_NE(read_file(prompt_log).find("start "), std::string::npos) << "the user was asked";
  shut_down();
}

}  // namespace
}  // namespace nuvel::e2e
