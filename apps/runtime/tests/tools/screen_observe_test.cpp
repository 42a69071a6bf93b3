// The screen_observe tool: its arguments, the settle thumbnail's change and stability tests, the trace
// summary, and whole observations of a scripted desktop through the real screen worker.
#include "agent/vision/screenshot/screen_observe.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/tools/direct/direct_tools/direct_tools.hpp"
#include "agent/tools/direct/direct_tools/input_target.hpp"
#include "agent/vision/screenshot/screenshot.hpp"
#include "doubles/platform/screen/fake_screen_source.hpp"
#include "testing/run_coroutine.hpp"

namespace nuvel::runtime::screenshot {
namespace {

using namespace std::chrono_literals;
using platform::screen::DisplayRect;
using platform::screen::FakeDesktop;
using test_support::run_coroutine;

// Refusals carry one of four fixed messages, so a caller can tell a wrong shape, a wrong target or
// wait, a wrong mode and a wrong time-out apart.
TEST(ScreenObserveTest, ArgumentsAreCheckedAsAWhole) {
  // Each pair holds the argument text and the expected message, where an empty message means
  // accepted. A wait_until that is not a string (null or 5) passes, while a string that names no
  // mode, even "Stable" with a capital, is refused. Both ends of the ranges are tried: a wait_ms
  // of 30000 passes and 30001 fails, a settle_timeout_ms of 500 passes and 499 fails.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", ""},
      {R"({"target":"selected_display","wait_ms":0,"wait_until":"stable","settle_timeout_ms":500})", ""},
      {R"({"wait_until":null})", ""},
      {R"({"wait_until":5})", ""},
      {R"({"settle_timeout_ms":30000})", ""},
      {R"({"wait_ms":30000})", ""},
      {"[]", "screen_observe arguments must be an object"},
      {R"({"target":"all_displays"})", "screen_observe contains invalid target or wait arguments"},
      {R"({"extra":1})", "screen_observe contains invalid target or wait arguments"},
      {R"({"wait_ms":30001})", "screen_observe contains invalid target or wait arguments"},
      {R"({"wait_ms":-1})", "screen_observe contains invalid target or wait arguments"},
      {R"({"wait_ms":"100"})", "screen_observe contains invalid target or wait arguments"},
      {R"({"wait_until":"Stable"})", "screen_observe wait_until is invalid"},
      {R"({"settle_timeout_ms":499})", "screen_observe settle_timeout_ms must be 500 to 30000"},
      {R"({"settle_timeout_ms":30001})", "screen_observe settle_timeout_ms must be 500 to 30000"},
      {R"({"settle_timeout_ms":1000.5})", "screen_observe settle_timeout_ms must be 500 to 30000"},
      {R"({"settle_timeout_ms":"1000"})", "screen_observe settle_timeout_ms must be 500 to 30000"},
  };
  for (const auto& [arguments, error] : cases) {
    // The parse result is dereferenced unchecked, so a text added to the table must be valid JSON,
    // even when its arguments are meant to be refused.
    const Result<void> checked = parse_observe_args(*json::parse(arguments));
    EXPECT_EQ(checked ? "" : checked.error().message, error) << arguments;
  }
  // Just the mode is given here, so the 8000 ms below is the time-out filled in when
  // settle_timeout_ms is absent.
  const Result<WaitUntil> wait = parse_wait_until(*json::parse(R"({"wait_until":"changed_then_stable"})"));
  ASSERT_TRUE(wait);
  EXPECT_EQ(wait->mode, WaitMode::changed_then_stable);
  EXPECT_EQ(wait->settle_timeout, 8000ms);
}

TEST(ScreenObserveTest, ChangeAndStabilityAreMeasuredOnThumbnails) {
  const Thumbnail grey(256, 100);
  Thumbnail slightly(256, 100);
  for (std::size_t i = 0; i < 128; ++i) slightly[i] = 103;  // mean difference 1.5
  Thumbnail more(256, 100);
  for (std::size_t i = 0; i < 128; ++i) more[i] = 108;  // mean difference 4.0
  // Half of the 256 values differ by 3, so the mean is 128 * 3 / 256 = 1.5; with a step of 8 it is
  // 128 * 8 / 256 = 4.0.
  EXPECT_DOUBLE_EQ(difference(grey, slightly), 1.5);
  EXPECT_TRUE(changed_from(grey, std::nullopt)) << "no baseline counts as changed";
  // A mean of 1.5 counts as unchanged and stable, a mean of 4.0 as changed and not stable. The
  // limits lie somewhere between the two; these cases do not pin them.
  EXPECT_FALSE(changed_from(slightly, grey));
  EXPECT_TRUE(changed_from(more, grey));
  EXPECT_TRUE(changed_from(grey, Thumbnail(10, 100))) << "unequal lengths";
  EXPECT_FALSE(stable_since(grey, std::nullopt)) << "the first frame is never stable";
  EXPECT_TRUE(stable_since(slightly, grey));
  EXPECT_FALSE(stable_since(more, grey));
  // Two empty thumbnails are equal, yet they hold no picture to compare, so they must not end a
  // wait as stable.
  EXPECT_FALSE(stable_since(Thumbnail{}, Thumbnail{}));
  const Result<Thumbnail> not_an_image = settle_thumbnail("not a jpeg");
  ASSERT_FALSE(not_an_image);
  // The prefix alone is compared, which leaves the wording after the colon free to vary with the
  // decoder.
  EXPECT_TRUE(not_an_image.error().message.starts_with("could not decode local settle frame: "));
}

TEST(ScreenObserveTest, TheTraceSummaryKeepsNoImage) {
  // The input carries image data, a fingerprint and an observation id. Comparing the whole compact
  // text makes the test fail if one of them, or a new key, slips into the summary: the id shows
  // just as observation_id_present and the image as has_visual.
  const json::Value result = *json::parse(
      R"({"ok":true,"summary":"s","data":{"status":"observed","observation_id":"x","source_width":800,)"
      R"("source_height":600,"encoded_width":800,"encoded_height":600,"foreground_window_id":null,)"
      R"("visual_fingerprint":"f","_nuvel_image":{"base64":"AAAA"}}})");
  EXPECT_EQ(
      json::to_compact(summarize_result_for_trace(result)),
      R"({"code":null,"encoded_height":600,"encoded_width":800,"foreground_window_id":null,"has_visual":true,)"
      R"("observation_id_present":true,"ok":true,"source_height":600,"source_width":800,"status":"observed"})");
  // A result without data still gives the same set of keys, with null for what is absent and false
  // for the two presence flags.
  EXPECT_EQ(json::to_compact(summarize_result_for_trace(*json::parse(R"({"error":"x"})"))),
            R"({"code":null,"encoded_height":null,"encoded_width":null,"foreground_window_id":null,)"
            R"("has_visual":false,"observation_id_present":false,"ok":null,"source_height":null,)"
            R"("source_width":null,"status":null})");
}

// Runs observations through a real worker thread, with the screen source and the foreground window
// replaced. Tests steer it between calls with paint() and foreground_, and read the outcome from
// the JSON that observe() returns.
class ScreenObservationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("NUVEL_TARGET_DISPLAY");
    // One 800 by 600 display fills the whole desktop, so image and screen coordinates agree; the
    // scale of 1.0 and the corner point checked later rest on this size.
    desktop_->set_displays({{"DISPLAY1", {0, 0, 800, 600}, true}}, DisplayRect{0, 0, 800, 600});
    paint(40);
    // The starter and the inner function each hold their own shared pointer, so the desktop lives
    // as long as a worker may still open it, and a later paint() reaches the same desktop.
    sources_.start_worker = [desktop = desktop_] {
      return screen::spawn_screen_thread(
          [desktop]() -> Result<std::unique_ptr<platform::screen::ScreenSource>> {
            return platform::screen::open_fake_screen_source(desktop);
          });
    };
    // The member is read at each call, so a test can change the foreground window between two
    // observations without wiring the sources again.
    sources_.foreground_window = [this] { return foreground_; };
    sources_.sample_pause = 20ms;
  }

  // One fill with equal red, green and blue covers the display, so a new level changes the picture
  // evenly and the thumbnail difference follows the level.
  void paint(std::uint8_t level) { desktop_->set_fills({{{0, 0, 800, 600}, level, level, level}}); }

  json::Value observe(std::string arguments) {
    // Two layers can fail: running the coroutine, and the observation inside it. Both must hold
    // before the value is unwrapped twice; otherwise the expectation fails and a default JSON
    // value is returned.
    auto outcome = run_coroutine(observe_screen(sources_, *json::parse(arguments)));
    EXPECT_TRUE(outcome && *outcome) << (outcome && !*outcome ? outcome->error().message : "");
    return outcome && *outcome ? **outcome : json::Value();
  }

  // The value comes back as compact JSON text, so strings keep their quotes ("immediate" in
  // quotes) and numbers appear bare.
  static std::string settle(const json::Value& result, std::string_view key) {
    return json::to_compact(*result.find("data")->find("settle")->find(key));
  }

  std::shared_ptr<FakeDesktop> desktop_ = std::make_shared<FakeDesktop>();
  ObservationSources sources_;
  // Zero stands for no foreground window, and the observation then reports null.
  direct_tools::WindowHandle foreground_ = 0;
};

TEST_F(ScreenObservationTest, AnObservationBecomesTheLatestAndMapsBackToTheScreen) {
  foreground_ = 0x2a;
  const json::Value first = observe("{}");
  const json::Value& data = *first.find("data");
  // The system's own name, from the one place that holds it: on this system, not "Windows".
  EXPECT_EQ(first.find("summary")->as_string(), "Captured a fresh image of the selected Linux display.");
  // With no wait_until the mode is immediate: one frame is taken and the condition counts as met.
  EXPECT_EQ(settle(first, "mode"), R"("immediate")");
  EXPECT_EQ(settle(first, "outcome"), R"("condition_met")");
  EXPECT_EQ(settle(first, "samples"), "1");
  EXPECT_EQ(*data.find("scale_x"), json::Value(1.0)) << "encoded at the display's own size";
  EXPECT_EQ(*data.find("encoded_width"), json::Value(800));
  // The handle 0x2a is written as text with upper-case hexadecimal digits.
  EXPECT_EQ(data.find("foreground_window_id")->as_string(), "0x2A");
  // Observing also stores the foreground window as the input target. That state lives outside the
  // fixture, so it is still there for the second observation below.
  EXPECT_EQ(direct_tools::input_target().read().window, std::optional<direct_tools::WindowHandle>(0x2a));
  EXPECT_EQ(data.find("visual_fingerprint")->as_string().size(), 64u);
  EXPECT_EQ(data.find("_nuvel_image")->find("mime_type")->as_string(), "image/jpeg");
  const std::string first_id = data.find("observation_id")->as_string();
  // The coordinates are fractions of the image, and 1 is the far edge. It must map to the last
  // pixel, 799 by 599, since 800 by 600 would already lie off the display.
  auto point = map_normalized_point(first_id, 1, 1);
  ASSERT_TRUE(point);
  EXPECT_EQ(*point, (ScreenPoint{799, 599}));

  foreground_ = 0;
  const json::Value second = observe("{}");
  EXPECT_TRUE(second.find("data")->find("foreground_window_id")->is_null());
  EXPECT_EQ(direct_tools::input_target().read().window, std::optional<direct_tools::WindowHandle>(0x2a))
      << "no foreground window leaves the target as it was";
  // The screen was not repainted, yet the second observation gets its own id, and that alone makes
  // the first id stale for mapping points.
  EXPECT_NE(second.find("data")->find("observation_id")->as_string(), first_id);
  EXPECT_EQ(map_normalized_point(first_id, 0, 0).error().message,
            "the referenced screen observation is stale");
}

TEST_F(ScreenObservationTest, TheWaitModesSampleUntilTheirConditionOrTheTimeout) {
  observe("{}");  // the baseline is this screen now
  // The waits that meet their condition end there: their time-outs are the longest allowed, so that a slow
  // capture on a loaded machine cannot end them first.
  const json::Value stable = observe(R"({"wait_until":"stable","settle_timeout_ms":30000})");
  EXPECT_EQ(settle(stable, "outcome"), R"("condition_met")");
  EXPECT_EQ(settle(stable, "samples"), "2") << "stability needs a previous frame";

  // Nothing was painted since the baseline, so the change cannot come and the time-out has to end
  // the wait; the shortest one allowed keeps the test quick.
  const json::Value unchanged = observe(R"({"wait_until":"changed","settle_timeout_ms":500})");
  EXPECT_EQ(settle(unchanged, "outcome"), R"("timeout")");
  EXPECT_EQ(*unchanged.find("ok"), json::Value(true)) << "a timeout still returns the last frame";

  // Painting before the call makes the first frame differ from the baseline at once (level 40 to
  // 200). The second frame equals the first and so is stable, which gives exactly two samples.
  paint(200);
  const json::Value changed = observe(R"({"wait_until":"changed_then_stable","settle_timeout_ms":30000})");
  EXPECT_EQ(settle(changed, "outcome"), R"("condition_met")");
  EXPECT_EQ(settle(changed, "samples"), "2");
}

TEST_F(ScreenObservationTest, ASuccessfulActionIsFollowedByAFreshObservation) {
  const json::Value acted = *json::parse(
      R"({"ok":true,"summary":"s","data":{"status":"accepted_unverified","effect":"dispatched"}})");
  const auto after = [&](std::string name, std::string arguments, const json::Value& result) {
    auto outcome = run_coroutine(
        direct_tools::observe_after(std::move(name), *json::parse(arguments), result, sources_));
    EXPECT_TRUE(outcome && *outcome);
    return outcome && *outcome ? **outcome : json::Value();
  };
  const json::Value clicked = after("pointer_click", R"({"wait_after_ms":0})", acted);
  const json::Value& data = *clicked.find("data");
  // The action's own status survives, and the observation's fields are added beside it in the same
  // data object.
  EXPECT_EQ(data.find("status")->as_string(), "accepted_unverified");
  EXPECT_EQ(data.find("observation_id")->as_string().size(), 36u);
  EXPECT_TRUE(latest_observation().latest());

  // Emptied here so that the check after the next two calls proves that neither of them took an
  // observation.
  clear_latest_observation();
  EXPECT_EQ(after("window_list", R"({"wait_after_ms":0})", acted), acted) << "listing is not observed after";
  const json::Value failed =
      *json::parse(R"({"ok":false,"summary":"f","error":"f","code":"x","effect":"none","retryable":false})");
  EXPECT_EQ(after("window_focus", R"({"wait_after_ms":0})", failed), failed)
      << "a failure is not observed after";
  EXPECT_FALSE(latest_observation().latest());

  // The result is a failure, but launch_performed says a program did start, so the screen may have
  // changed and is observed all the same.
  const json::Value launched = *json::parse(R"({"ok":false,"summary":"f","data":{"launch_performed":true}})");
  const json::Value opened = after("app_control", R"({"action":"open","wait_after_ms":0})", launched);
  EXPECT_NE(opened.find("data")->find("observation_id"), nullptr)
      << "an application that launched is observed";

  // The action has already been carried out when the settle mode turns out wrong, so the result
  // stays ok and the problem is reported apart, in post_observation_error.
  const json::Value unknown_mode = after("keyboard_key", R"({"wait_after_ms":0,"settle":"bogus"})", acted);
  EXPECT_EQ(unknown_mode.find("data")->find("post_observation_error")->as_string(),
            "screen_observe wait_until is invalid");
  EXPECT_EQ(*unknown_mode.find("ok"), json::Value(true));
}

TEST_F(ScreenObservationTest, AWorkerThatCannotStartIsReported) {
  sources_.start_worker = []() -> Result<screen::ScreenWorker> { return fail("no display"); };
  auto outcome = run_coroutine(observe_screen(sources_, json::Object{}));
  // The coroutine itself finishes; the refusal sits in the inner result, with the worker's own
  // message after a fixed prefix.
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().message, "could not start desktop screenshot capture: no display");
}

}  // namespace
}  // namespace nuvel::runtime::screenshot
