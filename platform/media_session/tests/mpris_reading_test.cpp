/*
 * Runs read_player_properties on hand-built property maps, so the decoding is tested without a bus
 * or a player. A single table pairs each map with the reading it must give, and check compares
 * whole readings rather than chosen fields. Expected readings begin as a default one and state
 * just the fields that the map changes, so a case whose value has the wrong type expects the
 * default again. A second test puts a very long title through the same call.
 */
#include "platform/media_session/mpris_reading.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace nuvel::platform::media_session {
namespace {

// Each table case passes this name in and expects it back unchanged as the reading's bus_name.
constexpr const char* kBusName = "org.mpris.MediaPlayer2.spotify";

// The type written in a map's braces chooses the variant alternative and so plays the part of the
// D-Bus type: std::int32_t{1} stands for "i", std::int64_t for "x" and std::uint64_t{42} for "t".
struct Case {
  const char* name;
  PropertyMap properties;
  PlayerReading expected;  // bus_name is filled in by the check
};

// The baseline of the table: the first case expects exactly this from an empty map.
PlayerReading reading() { return PlayerReading{}; }

// Takes the base by value, edits that copy and returns it, so an expected reading can be written
// as one expression inside the table. The change must take its argument by reference, or its edits
// would be lost.
PlayerReading with(PlayerReading base, auto change) {
  change(base);
  return base;
}

// The trace puts the case's name into a failure message, since all cases share this one
// comparison. A mismatch is an EXPECT, so the cases after it still run.
void check(const Case& c) {
  SCOPED_TRACE(c.name);
  PlayerReading expected = c.expected;
  expected.bus_name = kBusName;
  EXPECT_EQ(read_player_properties(kBusName, c.properties), expected);
}

TEST(MprisReading, PlayerProperties) {
  const Case cases[] = {
      {"no properties read as a stopped player without controls", {}, reading()},
      {"playback status is kept as the player says it",
       {{"PlaybackStatus", std::string("Playing")}},
       with(reading(), [](auto& r) { r.playback_status = "Playing"; })},
      {"a status that is not a string reads as empty", {{"PlaybackStatus", std::int32_t{1}}}, reading()},
      {"each control flag is read on its own",
       {{"CanPlay", true},
        {"CanPause", false},
        {"CanGoNext", true},
        {"CanGoPrevious", true},
        {"CanSeek", true},
        {"CanControl", true}},
       with(reading(),
            [](auto& r) {
              // CanPause is sent as false and stays out of this chain, so a reading that took
              // can_pause from one of the other keys would not match.
              r.can_play = r.can_go_next = r.can_go_previous = r.can_seek = r.can_control = true;
            })},
      {"a flag sent as an integer is false",
       {{"CanPlay", std::int32_t{1}}, {"CanControl", std::string("true")}},
       reading()},
      {"position as x",
       {{"Position", std::int64_t{1'500'000}}},
       with(reading(), [](auto& r) { r.position_us = 1'500'000; })},
      {"a negative position is kept",
       {{"Position", std::int64_t{-20}}},
       with(reading(), [](auto& r) { r.position_us = -20; })},
      {"position as t",
       {{"Position", std::uint64_t{42}}},
       with(reading(), [](auto& r) { r.position_us = 42; })},
      {"position as t above the largest x reads as the largest x",
       {{"Position", std::numeric_limits<std::uint64_t>::max()}},
       with(reading(), [](auto& r) { r.position_us = std::numeric_limits<std::int64_t>::max(); })},
      {"position as i",
       {{"Position", std::int32_t{-7}}},
       with(reading(), [](auto& r) { r.position_us = -7; })},
      {"position as a double is missing", {{"Position", 1.5}}, reading()},
      {"volume and rate are not part of the reading", {{"Volume", 0.5}, {"Rate", 1.0}}, reading()},
      {"a type the reading does not use counts as missing",
       {{"PlaybackStatus", std::monostate{}}, {"Position", std::monostate{}}},
       reading()},
      {"metadata of a track",
       {{"Metadata", MetadataMap{{"xesam:title", std::string("Song")},
                                 {"xesam:artist", std::vector<std::string>{"A", "B"}},
                                 {"xesam:album", std::string("Album")},
                                 {"mpris:trackid", ObjectPath{"/org/mpris/track/1"}},
                                 {"mpris:length", std::int64_t{180'000'000}}}}},
       with(reading(),
            [](auto& r) {
              // The length passes through unscaled: 180'000'000 microseconds, or three minutes,
              // stay 180'000'000. The order of the artists is kept too.
              r.title = "Song";
              r.artists = {"A", "B"};
              r.album = "Album";
              r.track_id = "/org/mpris/track/1";
              r.length_us = 180'000'000;
            })},
      {"a single artist string is one artist",
       {{"Metadata", MetadataMap{{"xesam:artist", std::string("Solo")}}}},
       with(reading(), [](auto& r) { r.artists = {"Solo"}; })},
      {"an empty artist list is no artist",
       {{"Metadata", MetadataMap{{"xesam:artist", std::vector<std::string>{}}}}},
       reading()},
      {"a track id may be a string, titles may be object paths",
       {{"Metadata", MetadataMap{{"mpris:trackid", std::string("spotify:track:1")},
                                 {"xesam:title", ObjectPath{"/title"}}}}},
       with(reading(),
            [](auto& r) {
              // Strings and object paths are interchangeable as text: the string goes into
              // track_id as it is, and the object path gives its path text to title.
              r.track_id = "spotify:track:1";
              r.title = "/title";
            })},
      {"a negative length is kept",
       {{"Metadata", MetadataMap{{"mpris:length", std::int64_t{-1}}}}},
       with(reading(), [](auto& r) { r.length_us = -1; })},
      {"length as t and as i",
       {{"Metadata", MetadataMap{{"mpris:length", std::uint64_t{9}}}}, {"Position", std::int32_t{3}}},
       with(reading(),
            [](auto& r) {
              // The two times come from different levels, the length from the nested dictionary
              // and the position from the top one, and each is converted from its own type.
              r.length_us = 9;
              r.position_us = 3;
            })},
      {"metadata entries of other types are missing",
       {{"Metadata", MetadataMap{{"xesam:title", std::int32_t{5}},
                                 {"xesam:artist", std::int64_t{1}},
                                 {"xesam:album", true},
                                 {"mpris:trackid", std::monostate{}},
                                 {"mpris:length", 2.0}}}},
       reading()},
      {"metadata that is not a dictionary is ignored",
       {{"Metadata", std::string("xesam:title=Song")}, {"PlaybackStatus", std::string("Paused")}},
       with(reading(), [](auto& r) { r.playback_status = "Paused"; })},
      {"metadata keys at the top level are not metadata",
       {{"xesam:title", std::string("Song")}, {"mpris:length", std::int64_t{1}}},
       reading()},
  };
  for (const Case& c : cases) check(c);
}

TEST(MprisReading, LongTextsAreKeptWhole) {
  // 1 << 20 is 1'048'576 characters; a limit on text length below that would make the comparison
  // fail.
  const std::string title(1 << 20, 't');
  const PropertyMap properties{{"Metadata", MetadataMap{{"xesam:title", title}}}};
  const PlayerReading reading = read_player_properties(kBusName, properties);
  // An ASSERT, because the next line dereferences the optional title, which must not be done when
  // it is empty.
  ASSERT_TRUE(reading.title);
  EXPECT_EQ(*reading.title, title);
}

}  // namespace
}  // namespace nuvel::platform::media_session
