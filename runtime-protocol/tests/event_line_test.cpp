/*
 * Checks the event half of the control protocol in both directions. One list of valid events with
 * their exact lines feeds two tests, which compare the encoder's text and then decode it back into
 * an equal envelope. A table of valid and faulty envelopes checks the validator, and each row also
 * goes through the encoder, which must agree with it. A further table gives the decoder
 * hand-written lines, many of them made by editing a small valid caption, turn or character state.
 * Sample values come from the shared header, so the JSON text kept here must change together with
 * them.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "runtime_protocol/runtime_control.hpp"
#include "sample_records.hpp"

namespace nuvel::runtime_control {
namespace {

using testing::event_envelope;
using testing::kRequestId;
using testing::sample_state;
using testing::sample_turn;
using D = RuntimeEventDecodeError;

// This text must match what the encoder writes for sample_state() byte for byte, including member
// order and forms such as 1.0 and 0.0, because the character_state row compares whole lines. The
// decoding test also edits it by searching for member names and for "expression":null with its
// comma, so changing a null sample value to a real one affects that test too.
const std::string kSampleStateJson =
    R"({"schemaVersion":1,"sequence":1,"observedAtMs":1767225600000,"characterId":"hiyori",)"
    R"("assetRevision":"legacy_runtime_v1","emotion":"joy","expression":null,)"
    R"("mouth":{"open":0.52,"form":-0.25,"updatedAtMs":1767225600000},"gaze":null,"physicsQuality":"high",)"
    R"("motion":null,"visible":true,"scale":1.0,"position":{"x":0.0,"y":0.0},"interactionMode":"interactive"})";

struct EncodeCase {
  const char* name;
  RuntimeEventEnvelope envelope;
  std::string expected_line;
};

// Both the writing test and the read-back test run over this list, so a row added here is checked
// in both directions. Each row must be valid, since the encoder refuses an event that fails
// validation.
std::vector<EncodeCase> every_variant() {
  // sample_turn() leaves these four members unset, as the shorter turn row shows, so the two rows
  // cover both forms. The colon in msg:41 and the dot in msg.42 also show that those characters
  // are allowed in message ids.
  RuntimeCompletedTurn full_turn = sample_turn();
  full_turn.character_id = "hiyori";
  full_turn.user_message_id = "msg:41";
  full_turn.message_id = "msg.42";
  full_turn.goal_status = "goal_met";
  return {
      {"ready", event_envelope(events::Ready{4242, {"lifecycle", "contract_test"}}),
       R"({"schemaVersion":3,"sequence":1,"event":{"type":"ready","pid":4242,)"
       R"("capabilities":["lifecycle","contract_test"]}})"
       "\n"},
      {"status as in the protocol's example",
       event_envelope(events::Status{RuntimePhase::listening, true, true, false, VisionSource::screen}, 2),
       R"({"schemaVersion":3,"sequence":2,"event":{"type":"status","phase":"listening","transportReady":true,)"
       R"("sessionActive":true,"visionEnabled":false,"visionSource":"screen"}})"
       "\n"},
      {"status stopping with the camera",
       event_envelope(events::Status{RuntimePhase::stopping, false, false, true, VisionSource::camera}, 7),
       R"({"schemaVersion":3,"sequence":7,"event":{"type":"status","phase":"stopping","transportReady":false,)"
       R"("sessionActive":false,"visionEnabled":true,"visionSource":"camera"}})"
       "\n"},
      {"character_state", event_envelope(events::CharacterState{sample_state()}, 3),
       R"({"schemaVersion":3,"sequence":3,"event":{"type":"character_state","state":)" + kSampleStateJson +
           "}}\n"},
      {"transcript with escapes", event_envelope(events::Transcript{"say \"hi\"\n\x1b \xC3\xA9/"}),
       R"({"schemaVersion":3,"sequence":1,"event":{"type":"transcript","text":"say \"hi\"\n\u001b )"
       "\xC3\xA9"
       R"(/"}})"
       "\n"},
      {"empty caption", event_envelope(events::Caption{""}),
       R"({"schemaVersion":3,"sequence":1,"event":{"type":"caption","text":""}})"
       "\n"},
      {"completed turn without its optional members", event_envelope(events::TurnCompleted{sample_turn()}),
       R"({"schemaVersion":3,"sequence":1,"event":{"type":"turn_completed","turn":{)"
       R"("turnId":"1b4e28ba-2fa1-11d2-883f-0016d3cca427","userText":"What time is it?",)"
       R"("assistantText":"It is nine.","completionStatus":"completed"}}})"
       "\n"},
      {"completed turn with every member", event_envelope(events::TurnCompleted{full_turn}),
       R"({"schemaVersion":3,"sequence":1,"event":{"type":"turn_completed","turn":{)"
       R"("turnId":"1b4e28ba-2fa1-11d2-883f-0016d3cca427","characterId":"hiyori","userMessageId":"msg:41",)"
       R"("messageId":"msg.42","userText":"What time is it?","assistantText":"It is nine.",)"
       R"("completionStatus":"completed","goalStatus":"goal_met"}}})"
       "\n"},
      {"progress with a phase", event_envelope(events::ComputerTaskProgress{{"task-1", "clicking"}}),
       R"({"schemaVersion":3,"sequence":1,"event":{"type":"computer_task_progress",)"
       R"("progress":{"taskId":"task-1","phase":"clicking"}}})"
       "\n"},
      {"progress without a phase", event_envelope(events::ComputerTaskProgress{{"task-1", std::nullopt}}),
       R"({"schemaVersion":3,"sequence":1,"event":{"type":"computer_task_progress","progress":{"taskId":"task-1"}}})"
       "\n"},
      {"ack", event_envelope(events::Ack{kRequestId}),
       R"({"schemaVersion":3,"sequence":1,"event":{"type":"ack","requestId":")" + kRequestId + "\"}}\n"},
      {"error without a request id",
       event_envelope(events::Error{std::nullopt, "invalid_control_message", false}),
       R"({"schemaVersion":3,"sequence":1,"event":{"type":"error","requestId":null,)"
       R"("code":"invalid_control_message","retryable":false}})"
       "\n"},
      {"error with a request id", event_envelope(events::Error{kRequestId, "session_start_failed", true}),
       R"({"schemaVersion":3,"sequence":1,"event":{"type":"error","requestId":")" + kRequestId +
           R"(","code":"session_start_failed","retryable":true}})"
           "\n"},
      {"stopped at the largest sequence",
       event_envelope(events::Stopped{"ui_host_disconnected"}, 18446744073709551615ULL),
       R"({"schemaVersion":3,"sequence":18446744073709551615,"event":{"type":"stopped",)"
       R"("reason":"ui_host_disconnected"}})"
       "\n"},
  };
}

TEST(EncodeEventLine, WritesEachVariantAsOneCompactLineInDeclaredOrder) {
  for (const auto& c : every_variant()) {
    const auto line = encode_event_line(c.envelope);
    ASSERT_TRUE(line) << c.name << ": " << to_string(line.error());
    // Comparing text rather than parsed JSON is what fixes the member order and the absence of
    // blanks.
    EXPECT_EQ(*line, c.expected_line) << c.name;
  }
}

TEST(DecodeEventLine, ReadsBackEveryVariantItsEncoderWrote) {
  for (const auto& c : every_variant()) {
    const auto line = encode_event_line(c.envelope);
    ASSERT_TRUE(line) << c.name;
    const std::string without_line_feed = line->substr(0, line->size() - 1);
    const auto back = decode_event_line(without_line_feed);
    ASSERT_TRUE(back) << c.name << ": " << to_string(back.error());
    // The whole envelope is compared, so an unset phase or request id must come back unset, and
    // numbers such as 0.52 must survive the trip through text unchanged.
    EXPECT_EQ(*back, c.envelope) << c.name;
    EXPECT_EQ(event_type(back->event), event_type(c.envelope.event)) << c.name;
  }
}

// An empty expected means that the envelope is valid and must also encode.
struct EventValidationCase {
  const char* name;
  RuntimeEventEnvelope envelope;
  std::optional<RuntimeEventDecodeError> expected;
};

// Starts from a fresh valid turn and lets the row change one member, so an error can be put down
// to that member. The lambdas must take the turn by reference, as auto& does; plain auto would
// change a copy and leave the turn valid.
RuntimeEventEnvelope with_turn(const std::function<void(RuntimeCompletedTurn&)>& change) {
  RuntimeCompletedTurn turn = sample_turn();
  change(turn);
  return event_envelope(events::TurnCompleted{turn});
}

TEST(ValidateEventEnvelope, ChecksSchemaSequenceThenTheVariantsMembers) {
  // The sample state itself is valid, as its row in every_variant() shows, so an open of 2 is the
  // one cause of the refusal.
  CharacterState bad_state = sample_state();
  bad_state.mouth.open = 2;
  // Several limits come in pairs, a length that passes and one byte more that fails, such as 64
  // and 65 for a capability or 4,000 and 4,001 for a transcript. Blank includes Unicode spaces: C2
  // A0 is the no-break space and E3 80 80 the ideographic space. A bad request id is
  // InvalidRequestId in an ack but InvalidEvent in an error event. The literal "life\x7F" stops
  // before "cycle" because the hex escape would otherwise take the c as a further digit.
  const EventValidationCase cases[] = {
      {"sequence 0", event_envelope(events::Caption{"x"}, 0), D::InvalidSequence},
      {"schema 2 wins over sequence 0", RuntimeEventEnvelope{2, 0, events::Caption{"x"}},
       D::UnsupportedSchemaVersion},
      {"ready with pid 0", event_envelope(events::Ready{0, {"lifecycle"}}), D::InvalidEvent},
      {"ready without capabilities", event_envelope(events::Ready{1, {}}), D::InvalidEvent},
      {"capability of 64 bytes", event_envelope(events::Ready{1, {std::string(64, 'c')}}), std::nullopt},
      {"capability of 65 bytes", event_envelope(events::Ready{1, {"lifecycle", std::string(65, 'c')}}),
       D::InvalidEvent},
      {"capability of blanks", event_envelope(events::Ready{1, {" \xC2\xA0"}}), D::InvalidEvent},
      {"capability with a control character",
       event_envelope(events::Ready{1,
                                    {"life\x7F"
                                     "cycle"}}),
       D::InvalidEvent},
      {"character state that fails its validation", event_envelope(events::CharacterState{bad_state}),
       D::InvalidEvent},
      {"transcript of 4,000 bytes", event_envelope(events::Transcript{std::string(4000, 't')}), std::nullopt},
      {"transcript of 4,001 bytes", event_envelope(events::Transcript{std::string(4001, 't')}),
       D::InvalidEvent},
      {"caption of 4,001 bytes", event_envelope(events::Caption{std::string(4001, 'c')}), D::InvalidEvent},
      {"empty transcript", event_envelope(events::Transcript{""}), std::nullopt},
      {"ack with an upper-case request id", event_envelope(events::Ack{"0123456789ABCDEF0123456789ABCDEF"}),
       D::InvalidRequestId},
      {"error with an upper-case request id",
       event_envelope(events::Error{"0123456789ABCDEF0123456789ABCDEF", "agent_restarting", true}),
       D::InvalidEvent},
      {"error with a null request id",
       event_envelope(events::Error{std::nullopt, "invalid_control_message", false}), std::nullopt},
      {"error with an empty code", event_envelope(events::Error{std::nullopt, "", false}), D::InvalidEvent},
      {"error with a code of 64 bytes",
       event_envelope(events::Error{std::nullopt, std::string(64, 'e'), false}), std::nullopt},
      {"error with a code of 65 bytes",
       event_envelope(events::Error{std::nullopt, std::string(65, 'e'), false}), D::InvalidEvent},
      {"error with an upper-case code", event_envelope(events::Error{std::nullopt, "Invalid", false}),
       D::InvalidEvent},
      {"turn with userText of blanks", with_turn([](auto& t) { t.user_text = "  \t"; }), D::InvalidEvent},
      {"turn with empty assistantText", with_turn([](auto& t) { t.assistant_text = ""; }), std::nullopt},
      {"turn with 8,000 bytes of assistantText",
       with_turn([](auto& t) { t.assistant_text = std::string(8000, 'a'); }), std::nullopt},
      {"turn with 8,001 bytes of assistantText",
       with_turn([](auto& t) { t.assistant_text = std::string(8001, 'a'); }), D::InvalidEvent},
      {"turn with 8,001 bytes of userText", with_turn([](auto& t) { t.user_text = std::string(8001, 'u'); }),
       D::InvalidEvent},
      {"turnId with a slash", with_turn([](auto& t) { t.turn_id = "turn/1"; }), D::InvalidEvent},
      {"turnId with a blank", with_turn([](auto& t) { t.turn_id = "turn 1"; }), D::InvalidEvent},
      {"turnId of 128 bytes", with_turn([](auto& t) { t.turn_id = std::string(128, 'T'); }), std::nullopt},
      {"turnId of 129 bytes", with_turn([](auto& t) { t.turn_id = std::string(129, 'T'); }), D::InvalidEvent},
      {"turn with an upper-case characterId", with_turn([](auto& t) { t.character_id = "Hiyori"; }),
       D::InvalidEvent},
      {"turn with an empty messageId", with_turn([](auto& t) { t.message_id = ""; }), D::InvalidEvent},
      {"completionStatus with a hyphen", with_turn([](auto& t) { t.completion_status = "not-done"; }),
       D::InvalidEvent},
      {"goalStatus with an upper-case letter", with_turn([](auto& t) { t.goal_status = "Met"; }),
       D::InvalidEvent},
      {"progress with an empty taskId", event_envelope(events::ComputerTaskProgress{{"", std::nullopt}}),
       D::InvalidEvent},
      {"progress with a phase of 65 bytes",
       event_envelope(events::ComputerTaskProgress{{"t", std::string(65, 'p')}}), D::InvalidEvent},
      {"stopped with a reason of 160 bytes", event_envelope(events::Stopped{std::string(160, 'r')}),
       std::nullopt},
      {"stopped with a reason of 161 bytes", event_envelope(events::Stopped{std::string(161, 'r')}),
       D::InvalidEvent},
      {"stopped with a reason holding a line feed", event_envelope(events::Stopped{"end\nnow"}),
       D::InvalidEvent},
      {"stopped with a blank reason", event_envelope(events::Stopped{"\xE3\x80\x80"}), D::InvalidEvent},
  };
  for (const auto& c : cases) {
    const auto valid = validate_event_envelope(c.envelope);
    if (c.expected) {
      ASSERT_FALSE(valid) << c.name;
      EXPECT_EQ(valid.error(), *c.expected) << c.name << ": got " << to_string(valid.error());
      // The encoder must report the same kind as the validator, so a caller that goes straight to
      // encoding still learns the cause.
      const auto line = encode_event_line(c.envelope);
      ASSERT_FALSE(line) << c.name << ": an invalid event is never encoded";
      EXPECT_EQ(line.error(), *c.expected) << c.name;
    } else {
      EXPECT_TRUE(valid) << c.name << ": got " << to_string(valid.error());
      EXPECT_TRUE(encode_event_line(c.envelope)) << c.name;
    }
  }
}

// A `ready` event whose line, with its line feed, is exactly `line_bytes` long: capabilities of up to 64
// bytes each share the room.
RuntimeEventEnvelope ready_of_line_length(std::size_t line_bytes) {
  // The frame is the line with an empty list, 84 bytes with its line feed, and must stay in step
  // with how the encoder writes these members. line_bytes must be at least 87 to fit one
  // capability of one byte; with 85, the room would be 2 and taking 3 from it below would wrap
  // round.
  const std::size_t frame = std::string(R"({"schemaVersion":3,"sequence":1,"event":{"type":"ready","pid":1,)"
                                        R"("capabilities":[]}})"
                                        "\n")
                                .size();
  // Each capability costs its bytes, two quotes and one comma (none before the first).
  const std::size_t room = line_bytes - frame + 1;
  // Rounds up, with 67 as the 64 bytes of the longest capability plus its 3 of punctuation, so the
  // average length cannot exceed 64. For 65,536 bytes the room is 65,453, which gives 977
  // capabilities and 62,522 bytes of text.
  const std::size_t count = (room + 66) / 67;
  std::size_t text_bytes = room - 3 * count;
  std::vector<std::string> capabilities;
  for (std::size_t i = 0; i < count; ++i) {
    // Dividing what is left by the capabilities still to fill spreads the remainder, and the last
    // one takes whatever remains, so the total is exact. With 62,522 bytes for 977 capabilities,
    // the first six get 63 bytes and the other 971 get 64.
    const std::size_t share = text_bytes / (count - i);
    capabilities.emplace_back(share, 'c');
    text_bytes -= share;
  }
  return event_envelope(events::Ready{1, capabilities});
}

TEST(EncodeEventLine, LimitsTheLineWithItsLineFeedTo65536Bytes) {
  // The line feed counts towards the limit, so the JSON text itself can be at most 65,535 bytes
  // long.
  const auto at_limit = encode_event_line(ready_of_line_length(65536));
  ASSERT_TRUE(at_limit) << to_string(at_limit.error());
  EXPECT_EQ(at_limit->size(), 65536u);
  EXPECT_EQ(at_limit->back(), '\n');

  // The longer event still has 977 capabilities of at most 64 bytes and so is valid; its length
  // alone makes the encoder refuse it.
  const auto over_limit = encode_event_line(ready_of_line_length(65537));
  ASSERT_FALSE(over_limit);
  EXPECT_EQ(over_limit.error(), D::LineTooLarge);
}

TEST(EncodeEventLine, RefusesTextThatIsNotUtf8AsUnwritable) {
  // E2 82 is the start of a three-byte character with its last byte cut off. The caption is far
  // below its length limit, so the refusal comes from the bytes themselves.
  const auto line = encode_event_line(event_envelope(events::Caption{"cut \xE2\x82"}));
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error(), D::InvalidJson);
}

std::string without_empty_members(std::string state) {
  // Each text includes the comma after the member, so erasing it leaves valid JSON. It must be
  // present exactly as written: otherwise find returns npos and erase throws std::out_of_range.
  for (const std::string member : {R"("expression":null,)", R"("gaze":null,)", R"("motion":null,)"})
    state.erase(state.find(member), member.size());
  return state;
}

TEST(DecodeEventLine, AppliesTheReadingRulesOfTheDesktop) {
  // Rows cut or extend this text: dropping the last brace makes room for another member, and
  // blanks after it pad the line to 65,536 or 65,537 bytes while the JSON stays valid.
  const std::string caption = R"({"schemaVersion":3,"sequence":5,"event":{"type":"caption","text":"hi"}})";
  // The text ends with turn, event and envelope still open, so each row that uses it appends its
  // further members and then three closing braces.
  const std::string turn_head =
      R"({"schemaVersion":3,"sequence":5,"event":{"type":"turn_completed","turn":{)"
      R"("turnId":"t1","userText":"u","assistantText":"a","completionStatus":"done")";
  // Swaps the value of a state member by cutting from its name to the next comma or closing brace,
  // so it suits plain values but not objects or strings that hold those characters. For scale,
  // "scale":1.0 becomes "scale":5.0. The new value goes in as raw text, so passing
  // true,"visible":true for visible gives that member twice.
  auto with_state_member = [](const std::string& name, const std::string& value) {
    std::string state = kSampleStateJson;
    const auto at = state.find("\"" + name + "\":");
    const auto end = state.find_first_of(",}", state.find(':', at));
    state.replace(at, end - at, "\"" + name + "\":" + value);
    return R"({"schemaVersion":3,"sequence":5,"event":{"type":"character_state","state":)" + state + "}}";
  };
  // Unknown and repeated members are refused, also inside the turn, but optional ones may be null
  // or left out, even an error's request id, which the encoder does write. The emotion may come as
  // a map such as {"joy":{}} and the interaction mode as {"hidden":null}, while a map holding 1 is
  // refused. Sequence -5 is InvalidJson, whereas 0 parses and is InvalidSequence, unless the
  // schema is wrong too, which is reported first.
  const struct {
    const char* name;
    std::string line;
    std::optional<RuntimeEventDecodeError> expected;
  } cases[] = {
      {"a caption", caption, std::nullopt},
      {"with its line feed", caption + "\n", std::nullopt},
      {"type after the members", R"({"event":{"text":"hi","type":"caption"},"sequence":5,"schemaVersion":3})",
       std::nullopt},
      {"unknown envelope member", caption.substr(0, caption.size() - 1) + R"(,"extra":1})", D::InvalidJson},
      {"unknown event member",
       R"({"schemaVersion":3,"sequence":5,"event":{"type":"caption","text":"hi","x":1}})", D::InvalidJson},
      {"event member given twice",
       R"({"schemaVersion":3,"sequence":5,"event":{"type":"caption","text":"hi","text":"hi"}})",
       D::InvalidJson},
      {"envelope member given twice", R"({"sequence":5,)" + caption.substr(1), D::InvalidJson},
      {"event without type", R"({"schemaVersion":3,"sequence":5,"event":{"text":"hi"}})", D::InvalidJson},
      {"unknown type", R"({"schemaVersion":3,"sequence":5,"event":{"type":"hello","text":"hi"}})",
       D::InvalidJson},
      {"required member missing", R"({"schemaVersion":3,"sequence":5,"event":{"type":"caption"}})",
       D::InvalidJson},
      {"text null", R"({"schemaVersion":3,"sequence":5,"event":{"type":"caption","text":null}})",
       D::InvalidJson},
      {"sequence negative", R"({"schemaVersion":3,"sequence":-5,"event":{"type":"caption","text":"hi"}})",
       D::InvalidJson},
      {"sequence 0", R"({"schemaVersion":3,"sequence":0,"event":{"type":"caption","text":"hi"}})",
       D::InvalidSequence},
      {"schema 2", R"({"schemaVersion":2,"sequence":0,"event":{"type":"caption","text":"hi"}})",
       D::UnsupportedSchemaVersion},
      {"ack with a malformed request id",
       R"({"schemaVersion":3,"sequence":5,"event":{"type":"ack","requestId":"x"}})", D::InvalidRequestId},
      {"error without its request id member",
       R"({"schemaVersion":3,"sequence":5,"event":{"type":"error","code":"e","retryable":false}})",
       std::nullopt},
      {"status phase in another letter case",
       R"({"schemaVersion":3,"sequence":5,"event":{"type":"status","phase":"Idle","transportReady":false,)"
       R"("sessionActive":false,"visionEnabled":false,"visionSource":"screen"}})",
       D::InvalidJson},
      {"turn with null optional members", turn_head + R"(,"characterId":null,"goalStatus":null}}})",
       std::nullopt},
      {"turn with an unknown member", turn_head + R"(,"mood":"ok"}}})", D::InvalidJson},
      {"turn member given twice", turn_head + R"(,"userText":"again"}}})", D::InvalidJson},
      {"state emotion as a map with {}", with_state_member("emotion", R"({"joy":{}})"), std::nullopt},
      {"state interaction mode as a map with null",
       with_state_member("interactionMode", R"({"hidden":null})"), std::nullopt},
      {"state physics quality in another case", with_state_member("physicsQuality", R"("High")"),
       D::InvalidJson},
      {"state emotion map with a value", with_state_member("emotion", R"({"joy":1})"), D::InvalidJson},
      {"state member given twice", with_state_member("visible", R"(true,"visible":true)"), D::InvalidJson},
      {"mouth member given twice", with_state_member("open", R"(0.5,"open":0.5)"), D::InvalidJson},
      {"state without expression, gaze and motion",
       R"({"schemaVersion":3,"sequence":5,"event":{"type":"character_state","state":)" +
           without_empty_members(kSampleStateJson) + "}}",
       std::nullopt},
      {"state that fails its validation", with_state_member("scale", "5.0"), D::InvalidEvent},
      {"65,537 bytes", caption + std::string(65537 - caption.size(), ' '), D::LineTooLarge},
      {"65,536 bytes", caption + std::string(65536 - caption.size(), ' '), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_event_line(c.line);
    if (c.expected) {
      ASSERT_FALSE(decoded) << c.name;
      EXPECT_EQ(decoded.error(), *c.expected) << c.name << ": got " << to_string(decoded.error());
    } else {
      EXPECT_TRUE(decoded) << c.name << ": got " << to_string(decoded.error());
    }
  }
}

TEST(CapabilityRule, AcceptsShortPrintableNames) {
  EXPECT_TRUE(is_valid_capability("launcher_push_to_talk"));
  EXPECT_TRUE(is_valid_capability(std::string(64, 'x')));
  EXPECT_FALSE(is_valid_capability(std::string(65, 'x')));
  EXPECT_FALSE(is_valid_capability(""));
  // White space alone counts as blank and is refused like an empty name.
  EXPECT_FALSE(is_valid_capability("\t "));
  // One control character is enough to refuse a name, even after a printable one.
  EXPECT_FALSE(is_valid_capability("a\x1F"));
}

}  // namespace
}  // namespace nuvel::runtime_control
