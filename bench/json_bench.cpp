// The JSON engine against nlohmann::json on the same documents, reading and writing.
//
// Two levels are measured. "tree": the whole text to a value tree and the tree back to compact text, the
// work both engines do the same way (both keep object members in std::map order). "record": what the
// control channel does with an event line, ours through the protocol's own decoder and encoder (which also
// check every member's rule), nlohmann's through its idiomatic parse-then-extract and build-then-dump.
// Names read json/<level>_<read|write>/<ours|nlohmann>/<input>; scripts/bench.sh pairs them into ratios.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "json_inputs.hpp"
#include "runtime_protocol/runtime_control.hpp"
#include "support/json.hpp"

namespace nuvel::runtime_control {

// These tables let get<>() turn a protocol string into the enum and let assignment to a JSON value
// turn the enum into its string; nlohmann_read_event and nlohmann_write_event rely on both
// directions. The macros have to stand in the enums' own namespace, because nlohmann finds the
// generated to_json and from_json by argument-dependent lookup. The first pair of each table is
// also its fallback: a string that matches no pair reads as that entry instead of throwing, so an
// unlisted phase becomes RuntimePhase::starting. Keep that in mind when reordering or extending a
// table.
NLOHMANN_JSON_SERIALIZE_ENUM(RuntimePhase, {{RuntimePhase::starting, "starting"},
                                            {RuntimePhase::connecting, "connecting"},
                                            {RuntimePhase::reconnecting, "reconnecting"},
                                            {RuntimePhase::listening, "listening"},
                                            {RuntimePhase::thinking, "thinking"},
                                            {RuntimePhase::speaking, "speaking"},
                                            {RuntimePhase::idle, "idle"},
                                            {RuntimePhase::failed, "failed"},
                                            {RuntimePhase::stopping, "stopping"},
                                            {RuntimePhase::stopped, "stopped"}})
NLOHMANN_JSON_SERIALIZE_ENUM(VisionSource,
                             {{VisionSource::screen, "screen"}, {VisionSource::camera, "camera"}})
NLOHMANN_JSON_SERIALIZE_ENUM(Emotion, {{Emotion::neutral, "neutral"},
                                       {Emotion::anger, "anger"},
                                       {Emotion::disgust, "disgust"},
                                       {Emotion::sadness, "sadness"},
                                       {Emotion::joy, "joy"},
                                       {Emotion::fear, "fear"},
                                       {Emotion::surprise, "surprise"}})
NLOHMANN_JSON_SERIALIZE_ENUM(CharacterPhysicsQuality,
                             {{CharacterPhysicsQuality::battery_saver, "battery_saver"},
                              {CharacterPhysicsQuality::balanced, "balanced"},
                              {CharacterPhysicsQuality::high, "high"}})
NLOHMANN_JSON_SERIALIZE_ENUM(InteractionMode, {{InteractionMode::interactive, "interactive"},
                                               {InteractionMode::click_through, "click_through"},
                                               {InteractionMode::hidden, "hidden"}})

}  // namespace nuvel::runtime_control

namespace nuvel::bench {
namespace {

namespace rc = runtime_control;
using nlohmann::json;
using nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------------------------
// The yardstick's record code for the two event lines, written the way nlohmann's users write it: every
// member taken with at() and get<>(), so a missing member or a wrong type fails as it does in ours.
// ---------------------------------------------------------------------------------------------------------

template <class T>
std::optional<T> optional_member(const json& object, const char* key) {
  // A missing key and an explicit null both give nullopt. Any other value goes through get<T>(),
  // so a number where a string is expected throws rather than counting as absent.
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return it->get<T>();
}

// Takes an already parsed line and fills the envelope member by member; the "type" string picks
// which event record is built. Failures leave as exceptions: at() throws for a missing key and
// get<>() for a value of the wrong JSON type. The caller must keep `line` alive only for the
// duration of the call, since the envelope returned owns its strings.
rc::RuntimeEventEnvelope nlohmann_read_event(const json& line) {
  rc::RuntimeEventEnvelope envelope;
  envelope.schema_version = line.at("schemaVersion").get<std::uint32_t>();
  envelope.sequence = line.at("sequence").get<std::uint64_t>();
  const json& event = line.at("event");
  // get_ref borrows the string held inside `line`, so the dispatch costs no string copy, and it
  // throws if "type" is not a string.
  const auto& type = event.at("type").get_ref<const std::string&>();
  if (type == "status") {
    rc::events::Status status;
    status.phase = event.at("phase").get<rc::RuntimePhase>();
    status.transport_ready = event.at("transportReady").get<bool>();
    status.session_active = event.at("sessionActive").get<bool>();
    status.vision_enabled = event.at("visionEnabled").get<bool>();
    status.vision_source = event.at("visionSource").get<rc::VisionSource>();
    envelope.event = status;
  } else if (type == "character_state") {
    const json& s = event.at("state");
    rc::CharacterState state;
    state.schema_version = s.at("schemaVersion").get<std::uint32_t>();
    state.sequence = s.at("sequence").get<std::uint64_t>();
    state.observed_at_ms = s.at("observedAtMs").get<std::uint64_t>();
    state.character_id = s.at("characterId").get<std::string>();
    state.asset_revision = s.at("assetRevision").get<std::string>();
    state.emotion = s.at("emotion").get<rc::Emotion>();
    state.expression = optional_member<std::string>(s, "expression");
    const json& mouth = s.at("mouth");
    // The braces fill the members by position, so open, form and updatedAtMs must stay in the
    // order in which the record declares them. The position further down is filled the same way, x
    // before y.
    state.mouth = {mouth.at("open").get<float>(), mouth.at("form").get<float>(),
                   mouth.at("updatedAtMs").get<std::uint64_t>()};
    // The gaze may be absent or null, as with optional_member, but it is an object taken apart by
    // hand here because get<>() has no conversion for GazeTarget. Once it is present, all three of
    // its members are required.
    if (const auto gaze = s.find("gaze"); gaze != s.end() && !gaze->is_null()) {
      state.gaze = rc::GazeTarget{gaze->at("x").get<float>(), gaze->at("y").get<float>(),
                                  gaze->at("updatedAtMs").get<std::uint64_t>()};
    }
    state.physics_quality = s.at("physicsQuality").get<rc::CharacterPhysicsQuality>();
    state.motion = optional_member<std::string>(s, "motion");
    state.visible = s.at("visible").get<bool>();
    state.scale = s.at("scale").get<float>();
    const json& position = s.at("position");
    state.position = {position.at("x").get<float>(), position.at("y").get<float>()};
    state.interaction_mode = s.at("interactionMode").get<rc::InteractionMode>();
    envelope.event = rc::events::CharacterState{state};
  } else {
    // Only the two event types that the benchmarks feed in are handled. A further event added to
    // the inputs needs its own branch here and in nlohmann_write_event.
    throw std::invalid_argument("unexpected event type");
  }
  return envelope;
}

// An empty optional becomes a JSON null, so the key is still written; optional_member turns that
// null back into nullopt.
ordered_json nullable(const std::optional<std::string>& text) { return text ? ordered_json(*text) : nullptr; }

// Members in the protocol's order, so that the text is the one our encoder writes (floats aside: nlohmann
// writes a 32-bit float with the digits of its 64-bit value).
std::string nlohmann_write_event(const rc::RuntimeEventEnvelope& envelope) {
  // ordered_json keeps keys in the order of insertion, so the order of the assignments below is
  // the order of the members in the text. Moving a statement changes the line that is written.
  ordered_json line;
  line["schemaVersion"] = envelope.schema_version;
  line["sequence"] = envelope.sequence;
  ordered_json event;
  if (const auto* status = std::get_if<rc::events::Status>(&envelope.event)) {
    event["type"] = "status";
    event["phase"] = status->phase;
    event["transportReady"] = status->transport_ready;
    event["sessionActive"] = status->session_active;
    event["visionEnabled"] = status->vision_enabled;
    event["visionSource"] = status->vision_source;
  } else {
    // std::get throws std::bad_variant_access if the envelope holds neither a status nor a
    // character state.
    const rc::CharacterState& s = std::get<rc::events::CharacterState>(envelope.event).state;
    ordered_json state;
    state["schemaVersion"] = s.schema_version;
    state["sequence"] = s.sequence;
    state["observedAtMs"] = s.observed_at_ms;
    state["characterId"] = s.character_id;
    state["assetRevision"] = s.asset_revision;
    state["emotion"] = s.emotion;
    state["expression"] = nullable(s.expression);
    // A braced list whose elements are all pairs starting with a string becomes an object, not an
    // array. The floats are widened to double on the way in, so an `open` of 0.1f is written as
    // 0.10000000149011612.
    state["mouth"] = {{"open", s.mouth.open}, {"form", s.mouth.form}, {"updatedAtMs", s.mouth.updated_at_ms}};
    if (s.gaze) {
      state["gaze"] = {{"x", s.gaze->x}, {"y", s.gaze->y}, {"updatedAtMs", s.gaze->updated_at_ms}};
    } else {
      state["gaze"] = nullptr;
    }
    state["physicsQuality"] = s.physics_quality;
    state["motion"] = nullable(s.motion);
    state["visible"] = s.visible;
    state["scale"] = s.scale;
    state["position"] = {{"x", s.position.x}, {"y", s.position.y}};
    state["interactionMode"] = s.interaction_mode;
    // The state is built in its own object first, and "type" is inserted into `event` before it,
    // so "type" still comes first in the text. The moves here and for `line` hand the subtrees
    // over without a deep copy, which would otherwise be part of the timed work.
    event["type"] = "character_state";
    event["state"] = std::move(state);
  }
  line["event"] = std::move(event);
  std::string text = line.dump();
  // An event line ends with a line feed, which dump() does not add.
  text.push_back('\n');
  return text;
}

// ---------------------------------------------------------------------------------------------------------
// Benchmarks
// ---------------------------------------------------------------------------------------------------------

void count_bytes(benchmark::State& state, std::size_t bytes) {
  // To be called after the timing loop, when iterations() is the number of passes made: 1,000
  // passes over a 400-byte text report 400,000 bytes, which the library divides by the measured
  // time.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}

// Before anything is timed: both engines must read every input and write the same text back, or the
// two columns would not measure the same work.
void check_engines_agree() {
  // The comparison is byte for byte. It can hold because `json` here is the sorted-key type, not
  // ordered_json, so both engines emit object members in the same order whatever order the input
  // had.
  for (const JsonInput& input : json_inputs()) {
    auto ours = nuvel::json::parse(input.text);
    if (!ours) {
      std::fprintf(stderr, "our reader refused %s: %s\n", input.name.c_str(), ours.error().message.c_str());
      std::exit(1);
    }
    // A parse error on this side is thrown, not returned; nothing here catches it, so it ends the
    // program as well.
    const std::string theirs = json::parse(input.text).dump();
    if (nuvel::json::to_compact(*ours) != theirs) {
      std::fprintf(stderr, "the engines write %s differently\n", input.name.c_str());
      std::exit(1);
    }
  }
  // Each record is encoded by our encoder and then read by both decoders. Ours gets the line
  // without its final line feed and has to succeed; nlohmann's gets the whole line, whose trailing
  // whitespace its parser skips, and must rebuild a record equal to the one that was encoded.
  for (const auto& envelope : {status_event(), character_state_event()}) {
    const std::string line = rc::encode_event_line(envelope).value();
    if (!rc::decode_event_line(std::string_view(line).substr(0, line.size() - 1)) ||
        !(nlohmann_read_event(json::parse(line)) == envelope)) {
      std::fprintf(stderr, "an event line does not read back to its record\n");
      std::exit(1);
    }
  }
}

// Registers four benchmarks for each input: read and write, ours and nlohmann's. The lambdas run
// long after this function has returned and hold only a reference to the input's text, so the list
// behind json_inputs() has to stay in place until the benchmarks have finished.
void register_tree_benchmarks() {
  for (const JsonInput& input : json_inputs()) {
    const std::string& text = input.text;
    benchmark::RegisterBenchmark(("json/tree_read/ours/" + input.name).c_str(),
                                 [&text](benchmark::State& state) {
                                   // The value is destroyed at the end of each pass, so freeing
                                   // the tree is timed along with building it, for both engines
                                   // alike.
                                   for (auto _ : state) {
                                     auto value = nuvel::json::parse(text);
                                     benchmark::DoNotOptimize(value);
                                   }
                                   count_bytes(state, text.size());
                                 });
    benchmark::RegisterBenchmark(("json/tree_read/nlohmann/" + input.name).c_str(),
                                 [&text](benchmark::State& state) {
                                   for (auto _ : state) {
                                     auto value = json::parse(text);
                                     benchmark::DoNotOptimize(value);
                                   }
                                   count_bytes(state, text.size());
                                 });
    benchmark::RegisterBenchmark(("json/tree_write/ours/" + input.name).c_str(),
                                 [&text](benchmark::State& state) {
                                   // Parsing happens before the loop, so only the writing is
                                   // timed. value() can be taken directly because
                                   // check_engines_agree has already parsed this same text.
                                   const nuvel::json::Value tree = nuvel::json::parse(text).value();
                                   for (auto _ : state) {
                                     std::string written = nuvel::json::to_compact(tree);
                                     benchmark::DoNotOptimize(written);
                                   }
                                   // The input's size is counted, not that of the text written, so
                                   // both engines are credited with the same bytes per pass and
                                   // the ratio of their throughputs is the ratio of their times.
                                   count_bytes(state, text.size());
                                 });
    benchmark::RegisterBenchmark(("json/tree_write/nlohmann/" + input.name).c_str(),
                                 [&text](benchmark::State& state) {
                                   const json tree = json::parse(text);
                                   for (auto _ : state) {
                                     std::string written = tree.dump();
                                     benchmark::DoNotOptimize(written);
                                   }
                                   count_bytes(state, text.size());
                                 });
  }
}

void register_record_benchmarks() {
  // Static because the lambdas below keep references to these envelopes and run after the function
  // has returned. The first member is the last part of the benchmark's name, so the status event
  // appears as json/record_read/ours/event_line.
  static const std::pair<const char*, rc::RuntimeEventEnvelope> kEvents[] = {
      {"event_line", status_event()},
      {"character_state", character_state_event()},
  };
  // Static for the same reason, and an array of fixed size so that its strings never move; a
  // vector growing inside the loop would leave the references captured in earlier rounds dangling.
  static std::array<std::string, std::size(kEvents)> lines;
  for (std::size_t i = 0; i < std::size(kEvents); ++i) {
    const rc::RuntimeEventEnvelope& envelope = kEvents[i].second;
    // The assignment yields lines[i] itself, so `line` refers to the stored string and not to a
    // temporary.
    const std::string& line = lines[i] = rc::encode_event_line(envelope).value();
    const std::string label(kEvents[i].first);
    benchmark::RegisterBenchmark(("json/record_read/ours/" + label).c_str(),
                                 [&line](benchmark::State& state) {
                                   // The channel hands the decoder the line without its line feed.
                                   const std::string_view text(line.data(), line.size() - 1);
                                   for (auto _ : state) {
                                     auto decoded = rc::decode_event_line(text);
                                     benchmark::DoNotOptimize(decoded);
                                   }
                                   count_bytes(state, line.size());
                                 });
    benchmark::RegisterBenchmark(("json/record_read/nlohmann/" + label).c_str(),
                                 [&line](benchmark::State& state) {
                                   // Cut exactly as for our decoder, so both read the same bytes.
                                   const std::string_view text(line.data(), line.size() - 1);
                                   for (auto _ : state) {
                                     // The intermediate tree is a temporary, so building it,
                                     // extracting from it and freeing it all fall within the timed
                                     // pass.
                                     auto decoded = nlohmann_read_event(json::parse(text));
                                     benchmark::DoNotOptimize(decoded);
                                   }
                                   count_bytes(state, line.size());
                                 });
    benchmark::RegisterBenchmark(("json/record_write/ours/" + label).c_str(),
                                 [&envelope, &line](benchmark::State& state) {
                                   for (auto _ : state) {
                                     auto encoded = rc::encode_event_line(envelope);
                                     benchmark::DoNotOptimize(encoded);
                                   }
                                   count_bytes(state, line.size());
                                 });
    benchmark::RegisterBenchmark(("json/record_write/nlohmann/" + label).c_str(),
                                 [&envelope, &line](benchmark::State& state) {
                                   for (auto _ : state) {
                                     auto encoded = nlohmann_write_event(envelope);
                                     // The text may be longer than ours because of the float
                                     // digits, yet the bytes counted below are those of our line,
                                     // which keeps the two columns comparable.
                                     benchmark::DoNotOptimize(encoded);
                                   }
                                   count_bytes(state, line.size());
                                 });
  }
}

// The initialiser runs as part of this file's static initialisation, so the benchmarks are
// registered before the library is asked to run them. The check comes first: if the engines
// disagree it exits with status 1 and nothing is registered or timed. It also runs when a filter
// selects only some of the benchmarks.
const bool kRegistered = [] {
  check_engines_agree();
  register_tree_benchmarks();
  register_record_benchmarks();
  return true;
}();

}  // namespace
}  // namespace nuvel::bench
