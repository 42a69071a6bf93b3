/*
 * Holds the checks behind the desktop record fuzz targets, one function for each kind of record,
 * each taking the raw input text. Text that a reader refuses ends that reader's check, while an
 * accepted record has to come back equal after being written and read again. Records with a file
 * writer, a hand-built value form or a second way of writing get further checks on top, through
 * the two helpers or inline. The functions share no state, so each input is judged on its own.
 */
#include "record_readers.hpp"

#include <string>

#include "desktop_records/account_records.hpp"
#include "desktop_records/app_release.hpp"
#include "desktop_records/character_records.hpp"
#include "desktop_records/chat_records.hpp"
#include "desktop_records/event_variants.hpp"
#include "desktop_records/launcher_settings.hpp"
#include "desktop_records/local_state.hpp"
#include "desktop_records/reward_records.hpp"
#include "desktop_records/shop_catalog.hpp"
#include "desktop_records/shop_purchase.hpp"
#include "fuzz_support.hpp"
#include "runtime_protocol/runtime_control.hpp"
#include "support/utf8.hpp"

namespace nuvel::fuzz::record_readers {
namespace {

// A file writer that checks before it writes must succeed for a record it can carry back, and its text must
// read back to the same record.
template <class T, class Reader, class Writer>
void expect_file_round_trip(const T& record, Reader reader, Writer writer) {
  auto text = writer(record);
  // The writer and check_writable have to agree both ways: a record the check refuses must give no
  // text, and one it passes must give some. A refused record stops here, since there is nothing to
  // read back.
  if (!records::check_writable(record)) {
    NUVEL_FUZZ_EXPECT(!text);
    return;
  }
  NUVEL_FUZZ_EXPECT(text);
  auto again = reader(*text);
  NUVEL_FUZZ_EXPECT(again);
  NUVEL_FUZZ_EXPECT(SameRecord{}(*again, record));
}

// The value forms built by hand for the models: each must be an object that the JSON writer can write.
void expect_model_value(const json::Value& value) {
  NUVEL_FUZZ_EXPECT(value.is_object());
  // Only the parse is checked, not that the reread value equals the first one.
  auto reread = json::parse(json::to_compact(value));
  NUVEL_FUZZ_EXPECT(reread);
}

}  // namespace

void stored_auth(std::string_view text) {
  auto auth = records::read_stored_auth(text);
  if (!auth) return;
  // The plain token is read but never written back, by design.
  auto same_but_token = [](records::StoredAuth a, records::StoredAuth b) {
    a.token.clear();
    b.token.clear();
    return a == b;
  };
  expect_round_trip(text, *auth, same_but_token);
  auto again = records::read_stored_auth(records::write_stored_auth(*auth));
  NUVEL_FUZZ_EXPECT(again);
  // The comparison clears the token on both sides and would hide one that had been written out, so
  // its absence from the text is checked separately.
  NUVEL_FUZZ_EXPECT(again->token.empty());
  NUVEL_FUZZ_EXPECT(same_but_token(*again, *auth));
}

void overlay_placement(std::string_view text) {
  auto placement = records::read_overlay_placement(text);
  if (!placement) return;
  expect_round_trip(text, *placement);
  expect_file_round_trip(*placement, records::read_overlay_placement, records::write_overlay_placement);
  expect_model_value(placement->to_json_value());
}

void runtime_config_snapshot(std::string_view text) {
  read_and_round_trip(text, records::read_runtime_config_snapshot);
}

void token_response(std::string_view text) { read_and_round_trip(text, records::read_token_response); }

void user_response(std::string_view text) { read_and_round_trip(text, records::read_user_response); }

void token_state_response(std::string_view text) {
  auto state = records::read_token_state_response(text);
  if (!state) return;
  expect_round_trip(text, *state);
  expect_model_value(state->to_json_value());
}

// The verification replies reach the records as values already parsed from the reply body.
void email_verification(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return;
  // The two shapes are tried independently on the same value, so an input may pass as both, one or
  // neither. Each is compared after a trip through its own value form, with no text in between.
  if (auto challenge = records::EmailVerificationChallenge::from_value(*value)) {
    auto again = records::EmailVerificationChallenge::from_value(challenge->to_json_value());
    NUVEL_FUZZ_EXPECT(again && *again == *challenge);
  }
  if (auto failure = records::EmailVerificationFailure::from_value(*value)) {
    auto again = records::EmailVerificationFailure::from_value(failure->to_json_value());
    NUVEL_FUZZ_EXPECT(again && *again == *failure);
  }
}

void launcher_settings(std::string_view text) {
  auto stored = records::read_stored_launcher_settings(text);
  // A refusal here does not end the function, because the same text is still tried below as the
  // settings page's value.
  if (stored) {
    expect_round_trip(text, *stored);
    expect_file_round_trip(*stored, records::read_stored_launcher_settings,
                           records::write_stored_launcher_settings);
  }
  // The settings page hands its properties over as a value.
  if (auto value = json::parse(text)) {
    if (auto settings = records::LauncherSettings::from_value(*value)) {
      // The result of to_value is unwrapped without a test of its own, so records that cannot be
      // written have to be filtered out first.
      if (records::check_writable(*settings)) {
        auto again = records::LauncherSettings::from_value(json::to_value(*settings).value());
        NUVEL_FUZZ_EXPECT(again && *again == *settings);
      }
    }
  }
}

void turn_response(std::string_view text) {
  auto reply = records::read_turn_response(text);
  if (!reply) return;
  expect_round_trip(text, *reply);
  expect_model_value(reply->to_json_value());
}

void history_cache(std::string_view text) {
  auto cache = records::read_history_cache(text);
  if (!cache) return;
  expect_round_trip(text, *cache);
  expect_file_round_trip(*cache, records::read_history_cache, records::write_history_cache);
}

void first_week_state(std::string_view text) {
  auto state = records::read_first_week_state(text);
  if (!state) return;
  expect_round_trip(text, *state);
  expect_model_value(state->to_json_value());
}

void wish_state(std::string_view text) {
  auto state = records::read_wish_state(text);
  if (!state) return;
  expect_round_trip(text, *state);
  expect_model_value(state->to_json_value());
}

void wish_spin_response(std::string_view text) {
  auto reply = records::read_wish_spin_response(text);
  if (!reply) return;
  expect_round_trip(text, *reply);
  // The value form checked is that of the state inside the reply, not of the whole reply.
  expect_model_value(reply->state.to_json_value());
}

void shop_manifest(std::string_view text) { read_and_round_trip(text, records::read_shop_manifest); }

void purchase_response(std::string_view text) { read_and_round_trip(text, records::read_purchase_response); }

void owned_items(std::string_view text) { read_and_round_trip(text, records::read_owned_items); }

void character_manifest(std::string_view text) {
  read_and_round_trip(text, records::read_character_manifest);
}

void character_names_payload(std::string_view text) {
  read_and_round_trip(text, records::read_character_names_payload);
}

void character_directory(std::string_view text) {
  auto directory = records::read_directory(text);
  if (!directory) return;
  expect_round_trip(text, *directory);
  // The record's own compact writer must match the general one byte for byte, so a difference in
  // member order or spacing fails even if both texts read to the same record.
  NUVEL_FUZZ_EXPECT(directory->write_compact() == json::write_compact(*directory));
}

void app_release(std::string_view text) { read_and_round_trip(text, records::read_app_release); }

// The matchers of the runtime event enumerations take raw bytes; the error must name them as valid UTF-8.
void event_variant(std::string_view text) {
  const std::string lossy = records::utf8_lossy(text);
  NUVEL_FUZZ_EXPECT(util::is_valid_utf8(lossy));
  // Replacement may touch only malformed input: a lone 0xFF byte has to change to pass the check
  // above, while plain "abc" must come back as it was. The next check asks that a second pass
  // changes nothing.
  if (util::is_valid_utf8(text)) NUVEL_FUZZ_EXPECT(lossy == text);
  NUVEL_FUZZ_EXPECT(records::utf8_lossy(lossy) == lossy);

  auto emotion = records::visit_variant_bytes<runtime_control::Emotion>(text);
  if (emotion) {
    // Comparing with the raw input keeps the matcher exact. If it also took a name with a trailing
    // space, the enumeration's text would lack that space and differ from the input.
    NUVEL_FUZZ_EXPECT(json::enum_text(*emotion) == text);
  } else {
    NUVEL_FUZZ_EXPECT(util::is_valid_utf8(emotion.error().message));
  }
  // This matcher is held to the same exact spelling, but its error message is not examined.
  auto mode = records::visit_variant_str<runtime_control::InteractionMode>(text);
  NUVEL_FUZZ_EXPECT(!mode || json::enum_text(*mode) == text);
}

}  // namespace nuvel::fuzz::record_readers
