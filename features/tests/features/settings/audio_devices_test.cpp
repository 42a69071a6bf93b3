/*
 * Checks how the system's sound devices become the list that the settings show. Most tests script
 * a fake system with capture devices, playback devices, a default for each and an error text, pass
 * it to list_audio_endpoints and compare the order, names and default marks that come back. A
 * failed enumeration ends the listing, while a default that cannot be read merely leaves the marks
 * off. The last test asks a real PulseAudio server instead and is skipped when the environment
 * names none.
 */
#include "features/settings/audio_devices.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "doubles/platform/audio/fake_audio_endpoints.hpp"
#include "support/system_words.hpp"
#include "testing/pulse_server.hpp"

namespace nuvel::settings {
namespace {

using platform::audio::DeviceInfo;
using platform::audio::FakeAudioEndpoints;
using platform::audio::FakeDevice;

// Sets the identifier and the name and leaves the other members empty. A missing name is different
// from an empty one, and the table below has both.
FakeDevice device(std::string id, std::optional<std::string> name) {
  return FakeDevice{DeviceInfo{std::move(id), std::move(name)}, {}, {}, {}, {}};
}

std::vector<std::string> ids(const std::vector<records::AudioEndpoint>& endpoints) {
  std::vector<std::string> out;
  for (const auto& endpoint : endpoints) out.push_back(endpoint.id);
  return out;
}

TEST(AudioDevices, OrderingTable) {
  struct Case {
    const char* name;
    std::vector<FakeDevice> devices;
    std::optional<std::string> default_id;
    std::vector<std::string> expected_ids;
  };
  // The letter-case rows fail under a plain byte comparison: GAMMA would come before beta, since
  // capitals have lower codes. The Unicode row goes further: lower-cased, "éa" comes before
  // "écouteurs" because a precedes c, whereas by bytes the capital É would put "Écouteurs" first.
  // "Basse" leads because b is below any accented letter. When the lower-cased names are equal the
  // identifier decides, so the order does not depend on how the system lists them.
  const Case cases[] = {
      {"the default first even when its name sorts last",
       {device("a", "Alpha"), device("z", "Zulu"), device("m", "Mike")},
       "z",
       {"z", "a", "m"}},
      {"names compared lower-cased",
       {device("1", "beta"), device("2", "Alpha"), device("3", "GAMMA")},
       std::nullopt,
       {"2", "1", "3"}},
      {"names equal but for letter case go by identifier",
       {device("id-b", "Speaker"), device("id-a", "SPEAKER"), device("id-c", "speaker")},
       std::nullopt,
       {"id-a", "id-b", "id-c"}},
      {"a prefix first",
       {device("long", "Mic Array"), device("short", "Mic")},
       std::nullopt,
       {"short", "long"}},
      {"Unicode letters lower-cased before comparing",
       {device("e", "Écouteurs"), device("d", "éa"), device("b", "Basse")},
       std::nullopt,
       {"b", "d", "e"}},
      {"blank and nameless endpoints are left out",
       {device("blank", " \t "), device("none", std::nullopt), device("ok", "Ok"), device("empty", "")},
       std::nullopt,
       {"ok"}},
      {"a default that is not listed marks none", {device("a", "A"), device("b", "B")}, "gone", {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The script takes capture devices, playback devices, the default of each and an error text,
    // in that order. An empty error text lets the enumeration succeed.
    FakeAudioEndpoints system(FakeAudioEndpoints::Script{{}, c.devices, std::nullopt, c.default_id, ""});
    auto listed = list_audio_endpoints(system);
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_EQ(listed->schema_version, 1);
    EXPECT_TRUE(listed->inputs.empty()) << "no capture endpoint is no error";
    EXPECT_EQ(ids(listed->outputs), c.expected_ids);
    // An optional without a value equals no string, so the rows without a default expect no mark
    // at all, and neither does the row whose default "gone" is not in the list.
    for (const auto& endpoint : listed->outputs) EXPECT_EQ(endpoint.is_default, c.default_id == endpoint.id);
  }
}

TEST(AudioDevices, NamesKeepTheirBlanksAndDefaultsAreMarkedPerDirection) {
  // The name has blanks at both ends and has to come back unchanged: blanks count when deciding
  // whether a name is empty, but they are not cut off.
  FakeAudioEndpoints system(
      FakeAudioEndpoints::Script{{device("mic-2", " Headset Mic "), device("mic-1", "Built-in Mic")},
                                 {device("spk", "Speakers")},
                                 "mic-2",
                                 std::nullopt,
                                 ""});
  auto listed = list_audio_endpoints(system);
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->inputs.size(), 2U);
  EXPECT_EQ(listed->inputs[0].id, "mic-2");
  EXPECT_EQ(listed->inputs[0].name, " Headset Mic ");
  EXPECT_TRUE(listed->inputs[0].is_default);
  EXPECT_FALSE(listed->inputs[1].is_default);
  ASSERT_EQ(listed->outputs.size(), 1U);
  EXPECT_FALSE(listed->outputs[0].is_default) << "no default output: none is marked";
}

TEST(AudioDevices, FailuresEndTheListingAndAnUnreadableDefaultDoesNot) {
  // The script holds a usable microphone and a valid default, and still the error text makes the
  // whole listing fail instead of giving a partial list.
  FakeAudioEndpoints failing(FakeAudioEndpoints::Script{{device("m", "Mic")}, {}, "m", {}, "no server"});
  auto listed = list_audio_endpoints(failing);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message,
            "Could not enumerate active " NUVEL_SYSTEM_NAME " audio endpoints: no server");

  FakeAudioEndpoints::Script script{{device("m", "Mic")}, {device("s", "Spk")}, "m", "s", ""};
  // Both default identifiers match a listed device, so the missing marks below can come only from
  // this error.
  script.default_error = "server information failed";
  FakeAudioEndpoints no_default(script);
  auto without = list_audio_endpoints(no_default);
  ASSERT_TRUE(without) << without.error().message;
  EXPECT_FALSE(without->inputs[0].is_default);
  EXPECT_FALSE(without->outputs[0].is_default);
}

// Against the private sound server of scripts/services/pulseaudio.sh.
TEST(AudioDevicesOnPulseAudio, ANullSinkIsListedAndMonitorsAreNoMicrophones) {
  const char* server = std::getenv("PULSE_SERVER");
  // A variable that is set but empty counts as not set.
  if (!server || !*server)
    GTEST_SKIP() << "PULSE_SERVER is not set: run through scripts/with-test-services.sh";
  // Has to be loaded before the endpoints are listed, and gets a description that differs from its
  // name so the two can be told apart below.
  auto sink = testing::PulseModule::load({"module-null-sink", "sink_name=nuvel_settings_sink",
                                          "sink_properties=device.description=SettingsSink"});
  ASSERT_TRUE(sink);
  auto system = platform::audio::system_audio_endpoints();
  auto listed = list_audio_endpoints(*system);
  ASSERT_TRUE(listed) << listed.error().message;
  auto has = [](const std::vector<records::AudioEndpoint>& list, std::string_view id) {
    return std::any_of(list.begin(), list.end(), [&](const auto& e) { return e.id == id; });
  };
  EXPECT_TRUE(has(listed->outputs, "nuvel_settings_sink"));
  // PulseAudio gives each sink a source called after it with .monitor at the end, which records
  // what the sink plays. It would otherwise turn up among the microphones.
  EXPECT_FALSE(has(listed->inputs, "nuvel_settings_sink.monitor"));
  const auto named = std::find_if(listed->outputs.begin(), listed->outputs.end(),
                                  [](const auto& e) { return e.id == "nuvel_settings_sink"; });
  ASSERT_NE(named, listed->outputs.end());
  // The shown name is the sink's description, while its identifier is the sink name.
  EXPECT_EQ(named->name, "SettingsSink");
  // front() on an empty vector is undefined, so the test stops here first.
  ASSERT_FALSE(listed->outputs.empty());
  EXPECT_TRUE(listed->outputs.front().is_default) << "the test server's default speaker comes first";
}

}  // namespace
}  // namespace nuvel::settings
