/*
 * Checks, through decode_event_line alone, how one line of runtime output becomes a typed event or
 * a single RuntimeEventDecodeError. The builders nest: state_with and state_array make a character
 * state from two parallel tables, character_line wraps it in an event body, and line_of puts any
 * body in the envelope. Two table-driven tests compare the index of the decoded variant or the
 * kind of error, and the other two read field values. Text whose shape or types do not fit gives
 * InvalidJson, while text that parses but breaks a rule on version, sequence, request id or values
 * gives a more specific kind.
 */
#include "bridge/features/runtime_supervision/sidecar/event_decoding.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <variant>

namespace nuvel::desktop::sidecar {
namespace {

using D = RuntimeEventDecodeError;
namespace events = runtime_control::events;

// The head is replaced as a whole, without braces or a trailing comma, so a case can change the
// version or sequence and keep the event. With the default, the body {} gives
// {"schemaVersion":3,"sequence":7,"event":{}}.
std::string line_of(const std::string& event, const std::string& head = R"("schemaVersion":3,"sequence":7)") {
  return "{" + head + R"(,"event":)" + event + "}";
}

const std::string kStatus =
    R"({"type":"status","phase":"listening","transportReady":true,"sessionActive":true,)"
    R"("visionEnabled":false,"visionSource":"screen"})";
// Left open on purpose after completionStatus. A caller appends further members, each starting
// with a comma, and then }} to close the turn and the event; line_of adds the last brace of the
// envelope.
const std::string kTurnHead =
    R"({"type":"turn_completed","turn":{"turnId":"t-1","userText":"hello","assistantText":"hi",)"
    R"("completionStatus":"completed")";

// The character state as the runtime writes it: every key, in order, null for the absent ones.
const char* const kStateKeys[] = {"schemaVersion", "sequence",       "observedAtMs",   "characterId",
                                  "assetRevision", "emotion",        "expression",     "mouth",
                                  "gaze",          "physicsQuality", "motion",         "visible",
                                  "scale",         "position",       "interactionMode"};
// Each entry is raw JSON text for the key at the same position above, so strings carry their own
// quotes. A new field needs an entry at the same place in both tables and a change to the literal
// 15 in state_with, state_array and the reversed loop of the last test. The mouth's updatedAtMs
// equals observedAtMs, which is the earliest observation time the decoder accepts for it.
const char* const kStateValues[] = {"1",
                                    "9",
                                    "1767225600000",
                                    R"("hiyori")",
                                    R"("r1")",
                                    R"("joy")",
                                    "null",
                                    R"({"open":0.5,"form":-0.25,"updatedAtMs":1767225600000})",
                                    "null",
                                    R"("high")",
                                    "null",
                                    "true",
                                    "1.0",
                                    R"({"x":0.0,"y":0.0})",
                                    R"("interactive")"};

// The state object with one member's text replaced (or dropped when `value` is empty).
std::string state_with(const std::string& key = "", const std::string& value = "x") {
  // With the default empty key no name matches, so the state comes out unchanged and the default
  // value is not used.
  std::string out = "{";
  for (std::size_t i = 0; i < 15; ++i) {
    const bool replaced = key == kStateKeys[i];
    if (replaced && value.empty()) continue;
    // The length of the output decides on the comma, not the index, so dropping the very first
    // member would not leave a comma after the brace.
    if (out.size() > 1) out += ",";
    // The value goes in as raw text, so a case can smuggle in more members: the value
    // true,"extra":1 for visible gives "visible":true,"extra":1 and the remaining keys follow as
    // usual.
    out += std::string("\"") + kStateKeys[i] + "\":" + (replaced ? value : kStateValues[i]);
  }
  return out + "}";
}

// Gives the state as an array, with the values in table order and no keys. Fewer than 15 elements
// cuts off the end, so 14 loses interactionMode; beyond 15 it pads with null, so 16 is a full
// state plus one surplus element.
std::string state_array(std::size_t elements) {
  std::string out = "[";
  for (std::size_t i = 0; i < elements; ++i) {
    if (i > 0) out += ",";
    out += i < 15 ? kStateValues[i] : "null";
  }
  return out + "]";
}

std::string character_line(const std::string& state) {
  return line_of(R"({"type":"character_state","state":)" + state + "}");
}

// The variant index of a decoded line, or the refusal.
struct Case {
  const char* name;
  std::string line;
  // A number is the position of the event type in the decoder's variant, such as 4 for a caption,
  // so reordering that variant changes the numbers in the table. A D is the exact kind of refusal.
  std::variant<std::size_t, D> expected;
};

TEST(SidecarEventDecoding, EachLineGivesOneEventOrOneKind) {
  // A valid line that several rows build on. Padding it with spaces to 65,536 bytes still decodes,
  // while one more space gives LineTooLarge. Both are valid JSON, so the length of the raw line,
  // white space included, is what decides.
  const std::string caption = line_of(R"({"type":"caption","text":"hi"})");
  // Some rows pin an order or a boundary. Schema 2 with sequence 0 breaks two rules and must
  // report the version, so the version is judged before the sequence. 18446744073709551616 is 2^64
  // and 4294967296 is 2^32, each one more than its field can hold, so they count as InvalidJson
  // and not as a bad value. A malformed request id is InvalidRequestId in an ack but InvalidEvent
  // in an error, where the id is optional.
  const Case cases[] = {
      {"ready",
       line_of(R"({"type":"ready","pid":4242,"capabilities":["lifecycle"]})",
               R"("schemaVersion":3,"sequence":1)"),
       std::size_t{0}},
      {"status", line_of(kStatus), std::size_t{1}},
      {"status stopping",
       line_of(
           R"({"type":"status","phase":"stopping","transportReady":false,"sessionActive":false,"visionEnabled":false,"visionSource":"camera"})"),
       std::size_t{1}},
      {"type after the fields", line_of(R"({"text":"hi","type":"transcript"})"), std::size_t{3}},
      {"envelope keys in another order",
       R"({"event":{"type":"caption","text":""},"sequence":2,"schemaVersion":3})", std::size_t{4}},
      {"white space around", " \t" + caption + " \r\n", std::size_t{4}},
      {"turn without goal status", line_of(kTurnHead + "}}"), std::size_t{5}},
      {"turn with an empty assistant text",
       line_of(
           R"({"type":"turn_completed","turn":{"turnId":"t","userText":"u","assistantText":"","completionStatus":"done"}})"),
       std::size_t{5}},
      {"progress",
       line_of(R"({"type":"computer_task_progress","progress":{"taskId":"task:1","phase":null}})"),
       std::size_t{6}},
      {"ack", line_of(R"({"type":"ack","requestId":"0123456789abcdef0123456789abcdef"})"), std::size_t{7}},
      {"error with a null request id",
       line_of(R"({"type":"error","requestId":null,"code":"session_start_failed","retryable":true})"),
       std::size_t{8}},
      {"error without a request id", line_of(R"({"type":"error","code":"x","retryable":false})"),
       std::size_t{8}},
      {"stopped", line_of(R"({"type":"stopped","reason":"shutdown requested"})"), std::size_t{9}},
      {"transcript of 4,000 bytes",
       line_of(R"({"type":"transcript","text":")" + std::string(4000, 'a') + "\"}"), std::size_t{3}},
      {"65,536 bytes", caption + std::string(65536 - caption.size(), ' '), std::size_t{4}},
      {"65,537 bytes of valid JSON", caption + std::string(65537 - caption.size(), ' '), D::LineTooLarge},
      {"empty line", "", D::InvalidJson},
      {"two objects", caption + caption, D::InvalidJson},
      {"a string", R"("ready")", D::InvalidJson},
      {"a number", "3", D::InvalidJson},
      {"true", "true", D::InvalidJson},
      {"null", "null", D::InvalidJson},
      {"unknown envelope key",
       R"({"schemaVersion":3,"sequence":7,"x":1,"event":{"type":"caption","text":"hi"}})", D::InvalidJson},
      {"envelope key twice",
       R"({"schemaVersion":3,"schemaVersion":3,"sequence":7,"event":{"type":"caption","text":"hi"}})",
       D::InvalidJson},
      {"missing type", line_of(R"({"text":"hi"})"), D::InvalidJson},
      {"type in another case", line_of(R"({"type":"Caption","text":"hi"})"), D::InvalidJson},
      {"type naming no variant", line_of(R"({"type":"hello","text":"hi"})"), D::InvalidJson},
      {"error with a message",
       line_of(R"({"type":"error","requestId":null,"code":"x","retryable":false,"message":"m"})"),
       D::InvalidJson},
      {"status without vision source",
       line_of(
           R"({"type":"status","phase":"idle","transportReady":true,"sessionActive":true,"visionEnabled":false})"),
       D::InvalidJson},
      {"status with a null vision source",
       line_of(
           R"({"type":"status","phase":"idle","transportReady":true,"sessionActive":true,"visionEnabled":false,"visionSource":null})"),
       D::InvalidJson},
      {"unknown key in turn", line_of(kTurnHead + R"(,"mood":"x"}})"), D::InvalidJson},
      {"unknown key in progress",
       line_of(R"({"type":"computer_task_progress","progress":{"taskId":"t","step":1}})"), D::InvalidJson},
      {"schema version 3.0",
       line_of(R"({"type":"caption","text":"hi"})", R"("schemaVersion":3.0,"sequence":7)"), D::InvalidJson},
      {"sequence above 64 bits",
       line_of(R"({"type":"caption","text":"hi"})", R"("schemaVersion":3,"sequence":18446744073709551616)"),
       D::InvalidJson},
      {"pid above 32 bits", line_of(R"({"type":"ready","pid":4294967296,"capabilities":["a"]})"),
       D::InvalidJson},
      {"schema 2 with sequence 0",
       line_of(R"({"type":"caption","text":"hi"})", R"("schemaVersion":2,"sequence":0)"),
       D::UnsupportedSchemaVersion},
      {"schema 3 with sequence 0",
       line_of(R"({"type":"caption","text":"hi"})", R"("schemaVersion":3,"sequence":0)"), D::InvalidSequence},
      {"ack in upper case", line_of(R"({"type":"ack","requestId":"0123456789ABCDEF0123456789ABCDEF"})"),
       D::InvalidRequestId},
      {"error with a 31-character request id",
       line_of(
           R"({"type":"error","requestId":"0123456789abcdef0123456789abcde","code":"x","retryable":false})"),
       D::InvalidEvent},
      {"turn with a blank user text",
       line_of(
           R"({"type":"turn_completed","turn":{"turnId":"t","userText":"   ","assistantText":"a","completionStatus":"done"}})"),
       D::InvalidEvent},
      {"transcript of 4,001 bytes",
       line_of(R"({"type":"transcript","text":")" + std::string(4001, 'a') + "\"}"), D::InvalidEvent},
      {"ready without capabilities", line_of(R"({"type":"ready","pid":1,"capabilities":[]})"),
       D::InvalidEvent},
      {"ready with pid 0", line_of(R"({"type":"ready","pid":0,"capabilities":["a"]})"), D::InvalidEvent},
      {"stopped reason of 161 bytes",
       line_of(R"({"type":"stopped","reason":")" + std::string(161, 'r') + "\"}"), D::InvalidEvent},
      {"stopped reason with a tab", line_of(R"({"type":"stopped","reason":"a\tb"})"), D::InvalidEvent},
  };
  for (const Case& c : cases) {
    const auto decoded = decode_event_line(c.line);
    // The alternative held by expected picks the branch: an index asks for an event, a D for a
    // refusal.
    if (const auto* index = std::get_if<std::size_t>(&c.expected)) {
      // A wrong verdict ends the whole test here, because the event or error read next would not
      // exist; the rows after it are then not run. A wrong index or kind is only noted and the
      // loop goes on.
      ASSERT_TRUE(decoded) << c.name << ": " << runtime_control::to_string(decoded.error());
      EXPECT_EQ(decoded->event.index(), *index) << c.name;
    } else {
      ASSERT_FALSE(decoded) << c.name;
      // The kinds are compared through their names, so a failure prints readable text.
      EXPECT_EQ(runtime_control::to_string(decoded.error()),
                runtime_control::to_string(std::get<D>(c.expected)))
          << c.name;
    }
  }
}

TEST(SidecarEventDecoding, OptionalFieldsAreAbsentWhenMissingOrNull) {
  // Covers both ways of being absent in one line: characterId is present as null and goalStatus is
  // left out, and both must read as nullopt. messageId shows that a given value is kept.
  const auto turn = decode_event_line(line_of(kTurnHead + R"(,"characterId":null,"messageId":"m.1"}})"));
  ASSERT_TRUE(turn);
  // This refers into turn, so the decoded result has to stay a named variable for as long as
  // completed is used.
  const auto& completed = std::get<events::TurnCompleted>(turn->event).turn;
  EXPECT_EQ(completed.character_id, std::nullopt);
  EXPECT_EQ(completed.message_id, std::optional<std::string>("m.1"));
  EXPECT_EQ(completed.goal_status, std::nullopt);
  EXPECT_EQ(completed.user_text, "hello");

  // Here requestId is left out altogether; the table above has the row that gives it as null.
  const auto error = decode_event_line(line_of(R"({"type":"error","code":"x","retryable":true})"));
  ASSERT_TRUE(error);
  EXPECT_EQ(std::get<events::Error>(error->event).request_id, std::nullopt);
  EXPECT_TRUE(std::get<events::Error>(error->event).retryable);
}

// The character state's forms, each decoded through a whole event line: "decodes" means the line is an
// event, a decoding failure is InvalidJson, and a form that decodes but breaks a value rule is InvalidEvent.
TEST(SidecarCharacterStateDecoding, FormsOfTheStateValue) {
  // The rows separate what a field's type can hold from what its rule allows. Schema version 2
  // fits the type and is refused later as InvalidEvent, while 4294967296, -1 and 1.0 already fail
  // as InvalidJson. Scale 1e39 is beyond the largest float, about 3.4e38, so it turns infinite and
  // the value rule refuses it. An observedAtMs of 1767225599999 is one millisecond before the
  // mouth's time and is refused, though the equal time in the unchanged state passes.
  const struct {
    const char* name;
    std::string state;
    // Empty means that the line must decode as a character state.
    std::optional<D> expected;
  } cases[] = {
      {"as the runtime writes it", state_with(), std::nullopt},
      {"without expression, gaze and motion",
       [] {
         std::string s = state_with();
         // Each text includes its trailing comma, which works because none of the three is the
         // last member. If the tables changed and a text were no longer found, erase would throw
         // for the bad position, so the case could not pass unnoticed.
         for (const std::string member : {R"("expression":null,)", R"("gaze":null,)", R"("motion":null,)"})
           s.erase(s.find(member), member.size());
         return s;
       }(),
       std::nullopt},
      {"an empty expression decodes and is refused later", state_with("expression", R"("")"),
       D::InvalidEvent},
      {"array of 15 in table order", state_array(15), std::nullopt},
      {"array of 14", state_array(14), D::InvalidJson},
      {"array of 16", state_array(16), D::InvalidJson},
      {"position as an array", state_with("position", "[3,-2]"), std::nullopt},
      {"mouth as an array", state_with("mouth", "[0.5,0,1767225600000]"), std::nullopt},
      {"extra key", state_with("visible", R"(true,"extra":1)"), D::InvalidJson},
      {"key differing in case", state_with("emotion", R"("joy","Emotion":"joy")"), D::InvalidJson},
      {"key twice with equal values", state_with("visible", R"(true,"visible":true)"), D::InvalidJson},
      {"extra key in mouth", state_with("mouth", R"({"open":0,"form":0,"updatedAtMs":1,"x":1})"),
       D::InvalidJson},
      {"extra key in gaze", state_with("gaze", R"({"x":0,"y":0,"updatedAtMs":1,"z":0})"), D::InvalidJson},
      {"extra key in position", state_with("position", R"({"x":0,"y":0,"z":0})"), D::InvalidJson},
      {"schema version 2 decodes and is refused later", state_with("schemaVersion", "2"), D::InvalidEvent},
      {"schema version 1.0", state_with("schemaVersion", "1.0"), D::InvalidJson},
      {"schema version -1", state_with("schemaVersion", "-1"), D::InvalidJson},
      {"schema version 2^32", state_with("schemaVersion", "4294967296"), D::InvalidJson},
      {"sequence at the 64-bit limit", state_with("sequence", "18446744073709551615"), std::nullopt},
      {"sequence -1", state_with("sequence", "-1"), D::InvalidJson},
      {"sequence 1e3", state_with("sequence", "1e3"), D::InvalidJson},
      {"scale as an integer", state_with("scale", "1"), std::nullopt},
      {"scale as a string", state_with("scale", R"("1")"), D::InvalidJson},
      {"scale 1e39 becomes infinite and is refused", state_with("scale", "1e39"), D::InvalidEvent},
      {"scale 4.5", state_with("scale", "4.5"), D::InvalidEvent},
      {"visible 1", state_with("visible", "1"), D::InvalidJson},
      {"visible \"true\"", state_with("visible", R"("true")"), D::InvalidJson},
      {"visible false", state_with("visible", "false"), std::nullopt},
      {"emotion as a map with null", state_with("emotion", R"({"joy":null})"), std::nullopt},
      {"emotion as a map with {}", state_with("emotion", R"({"joy":{}})"), std::nullopt},
      {"emotion \"Joy\"", state_with("emotion", R"("Joy")"), D::InvalidJson},
      {"emotion as an index", state_with("emotion", "4"), D::InvalidJson},
      {"emotion null", state_with("emotion", "null"), D::InvalidJson},
      {"emotion {}", state_with("emotion", "{}"), D::InvalidJson},
      {"emotion map with a value", state_with("emotion", R"({"joy":1})"), D::InvalidJson},
      {"emotion map of two", state_with("emotion", R"({"joy":null,"fear":null})"), D::InvalidJson},
      {"mouth without its time", state_with("mouth", R"({"open":0,"form":0})"), D::InvalidJson},
      {"mouth null", state_with("mouth", "null"), D::InvalidJson},
      {"gaze without y", state_with("gaze", R"({"x":0,"updatedAtMs":1})"), D::InvalidJson},
      {"observed before the mouth", state_with("observedAtMs", "1767225599999"), D::InvalidEvent},
      {"state as a string", R"("state")", D::InvalidJson},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_event_line(character_line(c.state));
    // This tests whether a refusal is expected at all, not which one; the kind is compared inside
    // the branch.
    if (c.expected) {
      ASSERT_FALSE(decoded) << c.name;
      EXPECT_EQ(runtime_control::to_string(decoded.error()), runtime_control::to_string(*c.expected))
          << c.name;
    } else {
      ASSERT_TRUE(decoded) << c.name << ": " << runtime_control::to_string(decoded.error());
      // Index 2 is the character state, so a state that decoded as some other event would fail
      // here.
      EXPECT_EQ(decoded->event.index(), 2U) << c.name;
    }
  }
}

TEST(SidecarCharacterStateDecoding, KeyOrderAndFormsGiveTheSameRecord) {
  // Uses EXPECT because gtest's ASSERT macros return without a value and cannot stand in a lambda
  // that returns one. After a failed decoding the caller gets a default state and goes on; two
  // such failures would compare equal, but the test has already failed by then.
  auto state_of = [](const std::string& state) {
    auto decoded = decode_event_line(character_line(state));
    EXPECT_TRUE(decoded) << state;
    return decoded ? std::get<events::CharacterState>(decoded->event).state
                   : runtime_control::CharacterState{};
  };
  const auto in_order = state_of(state_with());
  std::string reversed = "{";
  // The index is unsigned, so it is tested before it is decremented: the body sees 14 down to 0
  // and the loop ends without wrapping. Element 14 is written first and is therefore the one
  // without a comma in front.
  for (std::size_t i = 15; i-- > 0;)
    reversed += std::string(i == 14 ? "" : ",") + "\"" + kStateKeys[i] + "\":" + kStateValues[i];
  reversed += "}";
  EXPECT_EQ(state_of(reversed), in_order);
  // The array form has no keys, so equality here also proves that the decoder assigns its elements
  // in the order of kStateKeys.
  EXPECT_EQ(state_of(state_array(15)), in_order);
  EXPECT_EQ(in_order.emotion, runtime_control::Emotion::joy);
  EXPECT_EQ(in_order.physics_quality, runtime_control::CharacterPhysicsQuality::high);
  EXPECT_FALSE(in_order.expression.has_value());
  // -0.25 has an exact binary form, so comparing for equality is sound here, as it is for the
  // whole numbers below.
  EXPECT_EQ(in_order.mouth.form, -0.25F);

  const auto battery = state_of(state_with("physicsQuality", R"("battery_saver")"));
  // Pins the numeric value of the enumerator as well as its name: battery_saver has to be 0.
  EXPECT_EQ(static_cast<int>(battery.physics_quality), 0);
  // Different values with different signs show that the first element is x and the second y, and
  // that whole numbers are taken for float fields.
  const auto moved = state_of(state_with("position", "[3,-2]"));
  EXPECT_EQ(moved.position.x, 3.0F);
  EXPECT_EQ(moved.position.y, -2.0F);
  EXPECT_EQ(state_of(state_with("scale", "1")).scale, 1.0F);
  EXPECT_EQ(state_of(state_with("expression", "null")).expression, std::nullopt);
}

}  // namespace
}  // namespace nuvel::desktop::sidecar
