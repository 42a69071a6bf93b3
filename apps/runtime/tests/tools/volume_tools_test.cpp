// The system volume tools against the scripted sound system: the argument rule shared by the four tools,
// the read-back that every answer reports, and a change reported as confirmed only when the read-back
// shows it.
#include <gtest/gtest.h>

#include "agent/tools/direct/direct_audio/audio.hpp"
#include "doubles/platform/audio/fake_audio_endpoints.hpp"
#include "support/system_words.hpp"
#include "testing/run_coroutine.hpp"

namespace nuvel::runtime::direct_audio {
namespace {

using platform::audio::FakeAudioEndpoints;
using platform::audio::FakeDevice;
using platform::audio::VolumeState;
using test_support::run_coroutine;

// A scripted sound system with one output device takes the place of the real one, and the tests
// compare what the tools answer on it. This helper builds the script from a level, a mute state
// and a flag that keeps the volume from changing; run_tool then runs one tool and flattens its
// outcome to text. Calls that share an endpoints object also share its state, so a change made by
// one call is what the next one starts from, and the order of calls within a test matters.
FakeAudioEndpoints::Script speaker(VolumeState volume, bool fixed = false) {
  FakeDevice device;
  device.info = {"speaker", "Speaker"};
  device.config = {48000, 2, platform::audio::SampleFormat::i16};
  device.volume = volume;
  device.volume_fixed = fixed;
  FakeAudioEndpoints::Script script;
  script.outputs = {device};
  script.default_output_id = "speaker";
  return script;
}

// The outer result tells whether the coroutine finished, the inner one whether the tool gave an
// answer or an error. An unconfirmed change is still an answer and comes back as JSON with ok
// false, while a refusal comes back as its bare message, so the tests can tell the two apart. The
// arguments must be valid JSON because the parse result is dereferenced directly.
std::string run_tool(std::shared_ptr<FakeAudioEndpoints> endpoints, std::string name, std::string arguments) {
  auto outcome =
      run_coroutine(run_volume_tool(std::move(name), *json::parse(arguments), std::move(endpoints)));
  if (!outcome) return "did not finish";
  return *outcome ? json::to_compact(**outcome) : outcome->error().message;
}

TEST(VolumeToolsTest, TheArgumentIsCheckedForEveryToolAndOtherwiseCountsAsAbsent) {
  struct Case {
    std::string arguments;
    std::optional<int> percent;
    bool refused;
  };
  // Only a non-negative integer counts as a value, and only such a value can be out of range. So
  // 55.5, -3, "40" and null are treated as absent, while 101 is refused. 18446744073709551615 is
  // the largest 64-bit unsigned number; cut down to an int before the range check it would usually
  // turn into -1, so the check has to come first.
  const Case cases[] = {
      {"{}", std::nullopt, false},
      {R"({"volume_percent":0})", 0, false},
      {R"({"volume_percent":100})", 100, false},
      {R"({"volume_percent":101})", std::nullopt, true},
      {R"({"volume_percent":18446744073709551615})", std::nullopt, true},
      {R"({"volume_percent":55.5})", std::nullopt, false},
      {R"({"volume_percent":-3})", std::nullopt, false},
      {R"({"volume_percent":"40"})", std::nullopt, false},
      {R"({"volume_percent":null})", std::nullopt, false},
  };
  for (const Case& c : cases) {
    const auto read = volume_argument(*json::parse(c.arguments));
    ASSERT_EQ(!read, c.refused) << c.arguments;
    if (!read) {
      EXPECT_EQ(read.error().message, "volume_percent must be between 0 and 100");
      // A refused row holds no value, so the checks below must not read it.
      continue;
    }
    EXPECT_EQ(read->has_value(), c.percent.has_value()) << c.arguments;
    if (*read && c.percent) {
      EXPECT_EQ(**read, *c.percent) << c.arguments;
    }
  }
}

TEST(VolumeToolsTest, LevelsReadBackAsWholePercentsWithHalvesRoundedUp) {
  // 0.125 is 12.5 percent and has to give 13, where rounding halves to even would give 12.
  // 26214/65536 is about 39.9994 percent and reads back as 40, so a level stored in steps of
  // 1/65536 still shows the percent that was asked for. 1.5 gives 150: levels above full are
  // reported, not clamped.
  const std::pair<double, std::int64_t> cases[] = {{0.0, 0},    {0.5, 50},  {1.0, 100},
                                                   {0.005, 1},  {0.004, 0}, {26214.0 / 65536.0, 40},
                                                   {0.125, 13}, {1.5, 150}};
  for (const auto& [level, percent] : cases) EXPECT_EQ(percent_of_level(level), percent) << level;
}

TEST(VolumeToolsTest, EachToolAnswersWithTheStateReadBackAfterIt) {
  // The calls below run in sequence on this one object: the level goes from 25 to 40, stays at 40
  // through the mute, drops to 0 while still muted, and is still 0 after the unmute.
  auto endpoints = std::make_shared<FakeAudioEndpoints>(speaker({0.25, false}));
  // The whole text is compared, so the order of the JSON keys counts as well. NUVEL_SYSTEM_NAME
  // must expand to a string literal, since it is joined to its neighbours at compile time. A plain
  // read reports the effect "none" and the status "observed", where a change reports "confirmed"
  // for both.
  EXPECT_EQ(run_tool(endpoints, "system_get_volume", "{}"),
            R"({"data":{"effect":"none","muted":false,"status":"observed","volume_percent":25},"ok":true,)"
            R"("summary":"Read and confirmed )" NUVEL_SYSTEM_NAME R"( master audio state."})");
  EXPECT_EQ(
      run_tool(endpoints, "system_set_volume", R"({"volume_percent":40})"),
      R"({"data":{"effect":"confirmed","muted":false,"status":"confirmed","volume_percent":40},"ok":true,)"
      R"("summary":"Read and confirmed )" NUVEL_SYSTEM_NAME R"( master audio state."})");
  EXPECT_EQ(
      run_tool(endpoints, "system_mute", R"({"volume_percent":50})"),
      R"({"data":{"effect":"confirmed","muted":true,"status":"confirmed","volume_percent":40},"ok":true,)"
      R"("summary":"Read and confirmed )" NUVEL_SYSTEM_NAME R"( master audio state."})")
      << "the value is ignored by mute, and the level is left alone";
  EXPECT_EQ(
      run_tool(endpoints, "system_set_volume", R"({"volume_percent":0})"),
      R"({"data":{"effect":"confirmed","muted":true,"status":"confirmed","volume_percent":0},"ok":true,)"
      R"("summary":"Read and confirmed )" NUVEL_SYSTEM_NAME R"( master audio state."})")
      << "setting the level does not touch the mute state";
  EXPECT_EQ(
      run_tool(endpoints, "system_unmute", "{}"),
      R"({"data":{"effect":"confirmed","muted":false,"status":"confirmed","volume_percent":0},"ok":true,)"
      R"("summary":"Read and confirmed )" NUVEL_SYSTEM_NAME R"( master audio state."})");
}

TEST(VolumeToolsTest, RefusalsComeBeforeAnySoundSystemWork) {
  auto endpoints = std::make_shared<FakeAudioEndpoints>(speaker({0.3, false}));
  // The range rule also holds for the tools that have no use for the value: mute refuses 150 and
  // the plain read refuses 101.
  const std::pair<std::string, std::string> cases[] = {{"system_set_volume", R"({"volume_percent":101})"},
                                                       {"system_mute", R"({"volume_percent":150})"},
                                                       {"system_get_volume", R"({"volume_percent":101})"}};
  for (const auto& [name, arguments] : cases)
    EXPECT_EQ(run_tool(endpoints, name, arguments), "volume_percent must be between 0 and 100") << name;
  // Setting the level is the call that needs the value, so an argument counted as absent, such as
  // 55.5 or "40", ends in the "required" message here and not in the range message.
  for (const char* arguments : {"{}", R"({"volume_percent":55.5})", R"({"volume_percent":"40"})"})
    EXPECT_EQ(run_tool(endpoints, "system_set_volume", arguments), "volume_percent is required") << arguments;
  // The level is still the 30 percent it started with, so none of the refused calls above changed
  // it.
  EXPECT_NE(run_tool(endpoints, "system_get_volume", "{}").find(R"("volume_percent":30)"), std::string::npos);
}

TEST(VolumeToolsTest, AChangeTheReadBackDoesNotShowIsReportedWithWhatWasRead) {
  // The second argument fixes the volume: the set request itself raises no error, but the
  // read-back still shows 38. The answer therefore reports the measured state and an unknown
  // effect instead of claiming success.
  auto endpoints = std::make_shared<FakeAudioEndpoints>(speaker({0.38, false}, true));
  EXPECT_EQ(
      run_tool(endpoints, "system_set_volume", R"({"volume_percent":40})"),
      R"({"code":"volume_not_confirmed","data":{"effect":"unknown","muted":false,"status":"unconfirmed",)"
      R"("volume_percent":38},"effect":"unknown","error":"The master volume read back as 38% (not muted) )"
      R"(instead of the requested 40%.","ok":false,"retryable":false,"summary":"The master volume read back )"
      R"(as 38% (not muted) instead of the requested 40%."})");
  EXPECT_NE(run_tool(endpoints, "system_mute", "{}")
                .find("The master volume still reads as not muted (38%) after the mute request."),
            std::string::npos);
  // The unmute case needs a device that starts out muted. Had it started unmuted, the read-back
  // would already match the request and be confirmed.
  auto muted = std::make_shared<FakeAudioEndpoints>(speaker({0.5, true}, true));
  EXPECT_NE(run_tool(muted, "system_unmute", "{}")
                .find("The master volume still reads as muted (50%) after the unmute request."),
            std::string::npos);
}

TEST(VolumeToolsTest, SoundSystemFailuresNameTheFailingStep) {
  FakeAudioEndpoints::Script none = speaker({1.0, false});
  // The device stays in the list and only the default id is removed, so the failure comes from
  // looking up the default and not from an empty list. That step puts its own words before the
  // cause.
  none.default_output_id.reset();
  EXPECT_EQ(run_tool(std::make_shared<FakeAudioEndpoints>(none), "system_get_volume", "{}"),
            "Could not find the default " NUVEL_SYSTEM_NAME
            " output device: there is no default output device");
  FakeAudioEndpoints::Script broken = speaker({1.0, false});
  // An error from the volume step is passed on word for word, without the prefix that the device
  // lookup adds.
  broken.outputs[0].volume_error = "Connection terminated";
  EXPECT_EQ(run_tool(std::make_shared<FakeAudioEndpoints>(broken), "system_mute", "{}"),
            "Connection terminated");
}

}  // namespace
}  // namespace nuvel::runtime::direct_audio
