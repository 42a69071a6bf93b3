/*
 * Checks the command half of the control protocol: which JSON lines decode to which command, which
 * error kind a bad line gives, and what text the encoder writes. The decode tests feed rows of
 * name, line and expected outcome to one shared check, while the first encode test also decodes
 * its own output and compares the envelopes. The rows fix an order of checks as well as results:
 * length before parsing, schema version before request id, and request id before the command's
 * content. The last tests cover the character id rule and the error kinds directly.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "runtime_protocol/runtime_control.hpp"
#include "sample_records.hpp"

namespace nuvel::runtime_control {
namespace {

using testing::command_envelope;
using testing::kRequestId;
using D = RuntimeEventDecodeError;

// A command line around one command object, with the other two members as the desktop writes them.
std::string line_with(const std::string& command) {
  // The command text is pasted in unescaped and unchecked, so a test can pass something that is
  // not an object. The result starts with a brace followed directly by schemaVersion, which the
  // invalid-shape rows rely on: inserting at index 1 gives {"trace":1,"schemaVersion":3 and so on.
  return R"({"schemaVersion":3,"requestId":")" + kRequestId + R"(","command":)" + command + "}";
}

// std::string's count constructor repeats a single char, so a letter of several bytes needs this
// loop. Two bytes taken 80 times give a reason of 160 bytes; a count of zero or less gives an
// empty string.
std::string repeated(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// A row can give a bare commands::Ping{} or D::InvalidJson as its last member, and the alternative
// the variant then holds picks the branch in expect_decodes.
struct DecodeCase {
  const char* name;
  std::string line;
  // The decoded command, or the error kind.
  std::variant<RuntimeCommand, RuntimeEventDecodeError> expected;
};

// The ASSERT macros return from this function, not from the test that calls it, so one failing row
// does not keep the later rows of a table from running. They also guard the reads: the error is
// read only after the decode is known to have failed, the command only after it succeeded.
void expect_decodes(const DecodeCase& c) {
  const auto decoded = decode_command_line(c.line);
  if (const auto* kind = std::get_if<RuntimeEventDecodeError>(&c.expected)) {
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error(), *kind) << c.name << ": got " << to_string(decoded.error());
  } else {
    ASSERT_TRUE(decoded) << c.name << ": got " << to_string(decoded.error());
    // These two constants hold because each row that expects a command is built with schema 3 and
    // kRequestId; a new success row with another id would fail here.
    EXPECT_EQ(decoded->schema_version, 3u) << c.name;
    EXPECT_EQ(decoded->request_id, kRequestId) << c.name;
    EXPECT_EQ(decoded->command, std::get<RuntimeCommand>(c.expected)) << c.name;
  }
}

TEST(DecodeCommandLine, ReadsEveryCommandWithItsMembersInAnyOrder) {
  // Ping and stop_session tolerate unknown members, and for ping even 200 nested arrays or 1e400
  // must be passed over without a depth or number limit applying. The two set_push_to_talk_active
  // rows use true, false and then false, true, so swapped booleans would show. The reason of 160
  // bytes and the characterId of 64 are at the upper bound; one byte more is refused in the test
  // of check order below.
  const DecodeCase cases[] = {
      {"ping", line_with(R"({"type":"ping"})"), commands::Ping{}},
      {"start_session", line_with(R"({"type":"start_session"})"), commands::StartSession{}},
      {"stop_session", line_with(R"({"type":"stop_session"})"), commands::StopSession{}},
      {"set_character", line_with(R"({"type":"set_character","characterId":"hiyori_2-b"})"),
       commands::SetCharacter{"hiyori_2-b"}},
      {"set_voice_input_mode open_mic", line_with(R"({"type":"set_voice_input_mode","mode":"open_mic"})"),
       commands::SetVoiceInputMode{VoiceInputMode::open_mic}},
      {"set_voice_input_mode push_to_talk",
       line_with(R"({"type":"set_voice_input_mode","mode":"push_to_talk"})"),
       commands::SetVoiceInputMode{VoiceInputMode::push_to_talk}},
      {"set_push_to_talk_active",
       line_with(R"({"type":"set_push_to_talk_active","active":true,"transcriptToLauncher":false})"),
       commands::SetPushToTalkActive{true, false}},
      {"set_vision_enabled", line_with(R"({"type":"set_vision_enabled","enabled":true})"),
       commands::SetVisionEnabled{true}},
      {"shutdown", line_with(R"({"type":"shutdown","reason":"user_quit"})"), commands::Shutdown{"user_quit"}},
      {"type after the members",
       line_with(R"({"transcriptToLauncher":true,"active":false,"type":"set_push_to_talk_active"})"),
       commands::SetPushToTalkActive{false, true}},
      {"envelope members in another order",
       R"({"command":{"type":"ping"},"requestId":")" + kRequestId + R"(","schemaVersion":3})",
       commands::Ping{}},
      {"white space between every token",
       " \t{ \"schemaVersion\" : 3 ,\r\n\"requestId\" : \"" + kRequestId +
           "\" , \"command\" : { \"type\" : \"set_vision_enabled\" , \"enabled\" : false } } \t",
       commands::SetVisionEnabled{false}},
      {"ping with a further member deeper than the nesting limit",
       line_with(R"({"type":"ping","extra":)" + std::string(200, '[') + std::string(200, ']') + "}"),
       commands::Ping{}},
      {"ping with a further number too large for a float", line_with(R"({"type":"ping","extra":1e400})"),
       commands::Ping{}},
      {"ping with a further member is a ping", line_with(R"({"type":"ping","extra":[1,{"a":null}]})"),
       commands::Ping{}},
      {"stop_session with a further member", line_with(R"({"extra":1,"type":"stop_session"})"),
       commands::StopSession{}},
      {"reason of non-ASCII letters within 160 bytes",
       line_with(R"({"type":"shutdown","reason":")" + repeated("\xC3\xA9", 80) + "\"}"),
       commands::Shutdown{repeated("\xC3\xA9", 80)}},
      {"reason of 160 bytes", line_with(R"({"type":"shutdown","reason":")" + std::string(160, 'r') + "\"}"),
       commands::Shutdown{std::string(160, 'r')}},
      {"characterId of 64 bytes",
       line_with(R"({"type":"set_character","characterId":")" + std::string(64, 'a') + "\"}"),
       commands::SetCharacter{std::string(64, 'a')}},
  };
  for (const auto& c : cases) expect_decodes(c);
}

TEST(DecodeCommandLine, RefusesLinesOfAnotherShapeAsInvalidJson) {
  // InvalidJson covers more than broken syntax: well-formed JSON with a missing, repeated or
  // wrongly typed member gets it too, and so does an unknown type or mode. Repeating type is
  // refused even for ping, which otherwise skips members it does not know, and even though both
  // values agree. The last row holds a real tab byte, because its literal is not a raw one; JSON
  // allows a tab inside a string only as an escape.
  const DecodeCase cases[] = {
      {"empty line", "", D::InvalidJson},
      {"white space only", " \t", D::InvalidJson},
      {"not JSON", "ping", D::InvalidJson},
      {"byte-order mark before the value", "\xEF\xBB\xBF" + line_with(R"({"type":"ping"})"), D::InvalidJson},
      {"another character after the value", line_with(R"({"type":"ping"})") + " x", D::InvalidJson},
      {"two values on one line", line_with(R"({"type":"ping"})") + line_with(R"({"type":"ping"})"),
       D::InvalidJson},
      {"schemaVersion 3.0",
       R"({"schemaVersion":3.0,"requestId":")" + kRequestId + R"(","command":{"type":"ping"}})",
       D::InvalidJson},
      {"schemaVersion as a string",
       R"({"schemaVersion":"3","requestId":")" + kRequestId + R"(","command":{"type":"ping"}})",
       D::InvalidJson},
      {"schemaVersion negative",
       R"({"schemaVersion":-3,"requestId":")" + kRequestId + R"(","command":{"type":"ping"}})",
       D::InvalidJson},
      {"schemaVersion missing", R"({"requestId":")" + kRequestId + R"(","command":{"type":"ping"}})",
       D::InvalidJson},
      {"requestId null", R"({"schemaVersion":3,"requestId":null,"command":{"type":"ping"}})", D::InvalidJson},
      {"unknown envelope member", line_with(R"({"type":"ping"})").insert(1, R"("trace":1,)"), D::InvalidJson},
      {"envelope member given twice", line_with(R"({"type":"ping"})").insert(1, R"("schemaVersion":3,)"),
       D::InvalidJson},
      {"command not an object", line_with(R"("ping")"), D::InvalidJson},
      {"command without type", line_with(R"({"enabled":true})"), D::InvalidJson},
      {"unknown type", line_with(R"({"type":"restart"})"), D::InvalidJson},
      {"type in another letter case", line_with(R"({"type":"Ping"})"), D::InvalidJson},
      {"type not a string", line_with(R"({"type":7})"), D::InvalidJson},
      {"type given twice", line_with(R"({"type":"ping","type":"ping"})"), D::InvalidJson},
      {"set_vision_enabled with a further member",
       line_with(R"({"type":"set_vision_enabled","enabled":true,"x":1})"), D::InvalidJson},
      {"set_vision_enabled member given twice",
       line_with(R"({"type":"set_vision_enabled","enabled":true,"enabled":true})"), D::InvalidJson},
      {"set_push_to_talk_active without transcriptToLauncher",
       line_with(R"({"type":"set_push_to_talk_active","active":true})"), D::InvalidJson},
      {"active as the number 1",
       line_with(R"({"type":"set_push_to_talk_active","active":1,"transcriptToLauncher":false})"),
       D::InvalidJson},
      {"enabled null", line_with(R"({"type":"set_vision_enabled","enabled":null})"), D::InvalidJson},
      {"characterId null", line_with(R"({"type":"set_character","characterId":null})"), D::InvalidJson},
      {"mode with an upper-case letter", line_with(R"({"type":"set_voice_input_mode","mode":"Open_mic"})"),
       D::InvalidJson},
      {"mode in camel case", line_with(R"({"type":"set_voice_input_mode","mode":"openMic"})"),
       D::InvalidJson},
      {"mode with blanks", line_with(R"({"type":"set_voice_input_mode","mode":" open_mic"})"),
       D::InvalidJson},
      {"raw control character in a string", line_with("{\"type\":\"shutdown\",\"reason\":\"a\tb\"}"),
       D::InvalidJson},
  };
  for (const auto& c : cases) expect_decodes(c);
}

// Rows with two mistakes fix the precedence: schema 2 with the request id NOPE reports the schema,
// and the id x with characterId X reports the request id. A string with bad content is
// InvalidEvent here, whereas an unknown mode is InvalidJson in the table above.
TEST(DecodeCommandLine, ChecksSchemaThenRequestIdThenTheCommand) {
  // The ids of 31 and 33 digits come from kRequestId by dropping its first digit and by appending
  // a 0. In the raw literals, \t and \n reach the decoder as JSON escapes, so the lines parse and
  // the control characters are refused in the decoded text. U+0085 is the two bytes C2 85 in
  // UTF-8, so looking just for bytes below 0x20 would miss it.
  const DecodeCase cases[] = {
      {"schemaVersion 2 with a malformed requestId",
       R"({"schemaVersion":2,"requestId":"NOPE","command":{"type":"ping"}})", D::UnsupportedSchemaVersion},
      {"schemaVersion 4",
       R"({"schemaVersion":4,"requestId":")" + kRequestId + R"(","command":{"type":"ping"}})",
       D::UnsupportedSchemaVersion},
      {"requestId of upper-case digits",
       R"({"schemaVersion":3,"requestId":"0123456789ABCDEF0123456789ABCDEF","command":{"type":"ping"}})",
       D::InvalidRequestId},
      {"requestId of 31 digits",
       R"({"schemaVersion":3,"requestId":")" + kRequestId.substr(1) + R"(","command":{"type":"ping"}})",
       D::InvalidRequestId},
      {"requestId of 33 digits",
       R"({"schemaVersion":3,"requestId":")" + kRequestId + R"(0","command":{"type":"ping"}})",
       D::InvalidRequestId},
      {"requestId with hyphens",
       R"({"schemaVersion":3,"requestId":"01234567-89ab-cdef-0123-456789abcdef","command":{"type":"ping"}})",
       D::InvalidRequestId},
      {"malformed requestId wins over a malformed characterId",
       R"({"schemaVersion":3,"requestId":"x","command":{"type":"set_character","characterId":"X"}})",
       D::InvalidRequestId},
      {"characterId with an upper-case letter",
       line_with(R"({"type":"set_character","characterId":"Hiyori"})"), D::InvalidEvent},
      {"characterId with a dot", line_with(R"({"type":"set_character","characterId":"hiyori.v2"})"),
       D::InvalidEvent},
      {"characterId with a blank", line_with(R"({"type":"set_character","characterId":"hi yori"})"),
       D::InvalidEvent},
      {"characterId empty", line_with(R"({"type":"set_character","characterId":""})"), D::InvalidEvent},
      {"characterId of 65 bytes",
       line_with(R"({"type":"set_character","characterId":")" + std::string(65, 'a') + "\"}"),
       D::InvalidEvent},
      {"reason of 161 bytes", line_with(R"({"type":"shutdown","reason":")" + std::string(161, 'r') + "\"}"),
       D::InvalidEvent},
      {"reason of blanks", line_with(R"({"type":"shutdown","reason":"   "})"), D::InvalidEvent},
      {"reason empty", line_with(R"({"type":"shutdown","reason":""})"), D::InvalidEvent},
      {"reason with an escaped tab", line_with(R"({"type":"shutdown","reason":"user\tquit"})"),
       D::InvalidEvent},
      {"reason with an escaped line feed", line_with(R"({"type":"shutdown","reason":"user\nquit"})"),
       D::InvalidEvent},
      {"reason with U+0085", line_with(R"({"type":"shutdown","reason":"user\u0085quit"})"), D::InvalidEvent},
  };
  for (const auto& c : cases) expect_decodes(c);
}

TEST(DecodeCommandLine, LimitsTheLineTo65536Bytes) {
  const std::string ping = line_with(R"({"type":"ping"})");
  // Trailing white space pads a valid line to the exact length.
  const std::string at_limit = ping + std::string(kMaxControlLineBytes - ping.size(), ' ');
  // The literal ties the test to 65536 even if kMaxControlLineBytes is changed; the padding alone
  // would follow the constant.
  ASSERT_EQ(at_limit.size(), 65536u);
  expect_decodes({"65,536 bytes are decoded", at_limit, commands::Ping{}});
  expect_decodes({"65,537 bytes of valid JSON are too large", at_limit + " ", D::LineTooLarge});
  // This input is not JSON, so LineTooLarge rather than InvalidJson shows that the length is
  // checked before parsing.
  expect_decodes({"65,537 bytes of anything are too large", std::string(65537, 'x'), D::LineTooLarge});
}

TEST(EncodeCommandLine, WritesCompactTextWithTypeFirstAndOneLineFeed) {
  // The expected reason is split into several literals because a raw literal would keep \xC3 as
  // four characters. Quotes and the backslash must come out escaped, while the two UTF-8 bytes of
  // the letter are written as they are.
  const struct {
    const char* name;
    RuntimeCommand command;
    std::string expected_command;
  } cases[] = {
      {"ping", commands::Ping{}, R"({"type":"ping"})"},
      {"start_session", commands::StartSession{}, R"({"type":"start_session"})"},
      {"stop_session", commands::StopSession{}, R"({"type":"stop_session"})"},
      {"set_character", commands::SetCharacter{"hiyori"},
       R"({"type":"set_character","characterId":"hiyori"})"},
      {"set_voice_input_mode", commands::SetVoiceInputMode{VoiceInputMode::open_mic},
       R"({"type":"set_voice_input_mode","mode":"open_mic"})"},
      {"set_push_to_talk_active", commands::SetPushToTalkActive{true, false},
       R"({"type":"set_push_to_talk_active","active":true,"transcriptToLauncher":false})"},
      {"set_vision_enabled", commands::SetVisionEnabled{false},
       R"({"type":"set_vision_enabled","enabled":false})"},
      {"shutdown with escapes", commands::Shutdown{"say \"bye\" \\ \xC3\xA9"},
       R"({"type":"shutdown","reason":"say \"bye\" \\ )"
       "\xC3\xA9"
       R"("})"},
  };
  for (const auto& c : cases) {
    const auto line = encode_command_line(command_envelope(c.command));
    ASSERT_TRUE(line) << c.name << ": " << to_string(line.error());
    EXPECT_EQ(*line, line_with(c.expected_command) + "\n") << c.name;
    // The prefix {"type":" is 9 characters long, so the name runs from index 9 to the next quote.
    // For ping that quote is at 13, which gives a length of 4.
    EXPECT_EQ(command_type(c.command), c.expected_command.substr(9, c.expected_command.find('"', 9) - 9))
        << c.name;

    const auto back = decode_command_line(line->substr(0, line->size() - 1));
    ASSERT_TRUE(back) << c.name << ": " << to_string(back.error());
    EXPECT_EQ(*back, command_envelope(c.command)) << c.name;
  }
}

TEST(EncodeCommandLine, ValidatesBeforeWriting) {
  // The error kinds match those the decoder gives for the same mistakes in schema, request id and
  // content. Text that is not UTF-8 differs from other bad content: 0xFF occurs in no UTF-8
  // sequence, so the reason cannot be written as JSON text and gives InvalidJson, not
  // InvalidEvent.
  const struct {
    const char* name;
    RuntimeCommandEnvelope envelope;
    RuntimeEventDecodeError expected;
  } cases[] = {
      {"schema 2", RuntimeCommandEnvelope{2, kRequestId, commands::Ping{}}, D::UnsupportedSchemaVersion},
      {"upper-case request id", command_envelope(commands::Ping{}, "0123456789ABCDEF0123456789ABCDEF"),
       D::InvalidRequestId},
      {"character id with upper case", command_envelope(commands::SetCharacter{"Hiyori"}), D::InvalidEvent},
      {"reason with a line feed", command_envelope(commands::Shutdown{"a\nb"}), D::InvalidEvent},
      {"reason that is not UTF-8", command_envelope(commands::Shutdown{"bad \xFF byte"}), D::InvalidJson},
  };
  for (const auto& c : cases) {
    const auto line = encode_command_line(c.envelope);
    ASSERT_FALSE(line) << c.name;
    EXPECT_EQ(line.error(), c.expected) << c.name << ": got " << to_string(line.error());
  }
}

TEST(CharacterIdRule, AcceptsOnlyShortLowerCaseIds) {
  // The length is counted in bytes, from 1 to 64. The rows with a two-byte letter and with a line
  // feed at the very end are refused, so neither a locale's idea of a letter nor a check that
  // stops at the end of the first line will do.
  const struct {
    std::string id;
    bool valid;
  } cases[] = {
      {"hiyori", true},    {"a", true},
      {"mao_pro-2", true}, {std::string(64, 'z'), true},
      {"", false},         {std::string(65, 'z'), false},
      {"Hiyori", false},   {"hi.yori", false},
      {"hi yori", false},  {"hiyori\n", false},
      {"\xC3\xA9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_character_id(c.id), c.valid) << "\"" << c.id << "\"";
}

TEST(ErrorKinds, KeepTheirOrderAndNames) {
  // Inserting a kind anywhere before InvalidEvent would move it from 5, and these two lines would
  // catch it. InvalidSequence is among the six names although no command row expects it, since a
  // command envelope carries no sequence.
  EXPECT_EQ(static_cast<int>(D::LineTooLarge), 0);
  EXPECT_EQ(static_cast<int>(D::InvalidEvent), 5);
  EXPECT_EQ(to_string(D::LineTooLarge), "LineTooLarge");
  EXPECT_EQ(to_string(D::InvalidJson), "InvalidJson");
  EXPECT_EQ(to_string(D::UnsupportedSchemaVersion), "UnsupportedSchemaVersion");
  EXPECT_EQ(to_string(D::InvalidRequestId), "InvalidRequestId");
  EXPECT_EQ(to_string(D::InvalidSequence), "InvalidSequence");
  EXPECT_EQ(to_string(D::InvalidEvent), "InvalidEvent");
}

}  // namespace
}  // namespace nuvel::runtime_control
