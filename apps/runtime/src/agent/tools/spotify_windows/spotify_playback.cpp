/*
 * Turns media-session readings into JSON and decides from pairs of readings whether a command or a
 * search had its effect. A search decision runs through one chain: query and track metadata are
 * both cut into tokens by the same function, the tokens are compared, and the reading must then
 * also prove to be newer than the earlier one. The functions keep no state between calls, so the
 * caller holds the earlier reading and passes it in.
 */
#include "agent/tools/spotify_windows/spotify_playback.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "support/unicode_case.hpp"
#include "support/utf8.hpp"

namespace nuvel::runtime::spotify_windows {
namespace {

// Dropped from the query and from the metadata alike, so a title that contains one of these words
// still matches. A query made up of nothing else, such as "play song", has no tokens left and
// matches nothing.
constexpr std::array<std::string_view, 5> kStopWords = {"by", "play", "song", "track", "spotify"};
constexpr std::uint64_t kRestartMarginMs = 2'000;

// An absent value becomes JSON null, so the key stays in the object whatever the reading holds.
json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

json::Value optional_ms(const std::optional<std::uint64_t>& ms) {
  return ms ? json::Value(*ms) : json::Value();
}

bool contains(const std::vector<std::string>& tokens, const std::string& token) {
  return std::find(tokens.begin(), tokens.end(), token) != tokens.end();
}

}  // namespace

json::Value playback_state_json(const PlaybackState& state) {
  json::Value capabilities = json::Object{};
  capabilities.set("can_play", state.can_play);
  capabilities.set("can_pause", state.can_pause);
  capabilities.set("can_toggle", state.can_toggle);
  capabilities.set("can_skip_next", state.can_skip_next);
  capabilities.set("can_skip_previous", state.can_skip_previous);
  capabilities.set("can_seek", state.can_seek);
  // The reading carries one artist text, so this array has one entry or is empty; several names
  // inside that text are not split.
  json::Array artists;
  if (state.artist) artists.emplace_back(*state.artist);
  json::Value out = json::Object{};
  out.set("title", optional_text(state.title));
  out.set("artists", std::move(artists));
  out.set("album", optional_text(state.album));
  out.set("playback_status", state.playback_status);
  out.set("position_ms", optional_ms(state.position_ms));
  out.set("duration_ms", optional_ms(state.duration_ms));
  out.set("source_application", state.source_application);
  out.set("capabilities", std::move(capabilities));
  return out;
}

bool same_track(const PlaybackState& a, const PlaybackState& b) {
  return a.title == b.title && a.artist == b.artist && a.album == b.album;
}

// Play and pause count as a change into the wanted status, so a track that was already playing
// does not confirm a play; without an earlier reading the status alone is enough. Toggle, next and
// previous need the earlier reading, since they are judged by difference. Next and previous
// compare titles alone.
bool command_took_effect(MediaCommand command, std::int64_t target_ms,
                         const std::optional<PlaybackState>& before, const PlaybackState& after) {
  switch (command) {
    case MediaCommand::play:
      return after.playback_status == kPlaying && (!before || before->playback_status != kPlaying);
    case MediaCommand::pause:
      return after.playback_status == kPaused && (!before || before->playback_status != kPaused);
    case MediaCommand::toggle:
      return before && after.playback_status != before->playback_status &&
             (after.playback_status == kPlaying || after.playback_status == kPaused);
    case MediaCommand::next:
    case MediaCommand::previous:
      return before && after.title && (!before->title || *before->title != *after.title);
    case MediaCommand::seek: {
      if (!after.position_ms) return false;
      // Both sides become floating point before the subtraction, because an unsigned position
      // minus a signed target would wrap below zero. With target 60,000, positions 58,500 to
      // 61,500 pass.
      const auto position = static_cast<long double>(*after.position_ms);
      return std::abs(position - static_cast<long double>(target_ms)) <= kSeekConfirmToleranceMs;
    }
  }
  return false;
}

// Lower-casing comes first so that the stop words and later comparisons need no case handling.
// "Play Rock'n Roll" gives "rock", "n" and "roll": the apostrophe splits, and "play" is dropped.
// Order and duplicates are kept.
std::vector<std::string> match_tokens(std::string_view text) {
  const std::string lower = util::to_lower_unicode(text);
  std::vector<std::string> tokens;
  std::string current;
  const auto finish = [&] {
    // Two separators in a row close an empty token, which must not be stored.
    if (!current.empty() && std::find(kStopWords.begin(), kStopWords.end(), current) == kStopWords.end())
      tokens.push_back(current);
    current.clear();
  };
  for (std::size_t pos = 0; pos < lower.size();) {
    const util::Utf8Decoded decoded = util::decode_utf8_at(lower, pos);
    // Bytes that decode to no code point act as separators.
    if (decoded.code_point && util::is_alphanumeric(*decoded.code_point))
      current.append(lower, pos, decoded.length);
    else
      finish();
    pos += decoded.length;
  }
  // The last token has no separator behind it and would be lost without this call.
  finish();
  return tokens;
}

bool query_matches_text(std::string_view query, std::string_view text) {
  const std::vector<std::string> wanted = match_tokens(query);
  const std::vector<std::string> offered = match_tokens(text);
  // all_of is true for an empty range, so without this check a query without tokens would match
  // any track.
  if (wanted.empty() || offered.empty()) return false;
  return std::all_of(wanted.begin(), wanted.end(),
                     [&](const std::string& t) { return contains(offered, t); });
}

bool search_playback_matches(std::string_view query, const std::optional<PlaybackState>& before,
                             const PlaybackState& after) {
  if (after.playback_status != kPlaying) return false;
  const std::string metadata =
      after.title.value_or("") + " " + after.artist.value_or("") + " " + after.album.value_or("");
  if (!query_matches_text(query, metadata)) return false;
  // A matching track counts as new if it was not already playing before the search. If it was,
  // only a jump backwards shows a fresh start: from 60,000 ms, a later position of 57,999 counts
  // and 58,000 does not.
  if (!before || !same_track(*before, after) || before->playback_status != kPlaying) return true;
  return before->position_ms && after.position_ms &&
         *after.position_ms + kRestartMarginMs < *before->position_ms;
}

std::string search_uri(std::string_view query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "spotify:search:";
  for (const char c : query) {
    // A plain char may be negative, which would break the range checks and the index into kHex.
    // Byte 0xC3 gives 12 and 3, hence "%C3".
    const auto byte = static_cast<unsigned char>(c);
    const bool kept = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                      (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                      byte == '~';
    if (kept) {
      uri.push_back(c);
    } else {
      uri.push_back('%');
      uri.push_back(kHex[byte >> 4]);
      uri.push_back(kHex[byte & 0x0F]);
    }
  }
  return uri;
}

// The space after the word keeps names such as "Playlist" out.
bool is_play_control_name(std::string_view name) { return name == "Play" || name.starts_with("Play "); }

}  // namespace nuvel::runtime::spotify_windows
