/*
 * Checks the JSON and binary frames of the voice socket in both directions. parse_server_message
 * turns a text frame into one typed event or an error with a fixed text, parse_pcm_frame does the
 * same for audio, and a close code becomes a TransportClosed. The outgoing builders return JSON
 * values, compared here as compact text with sorted keys, and size limits guard what is sent. The
 * same turn id runs through the tests, so helpers splice it into frames and whole events can be
 * compared with it.
 */
#include "agent/transport/voice_messages/voice_messages.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nuvel::runtime::voice_messages {
namespace {

// Written with hyphens and small letters because that is the form uuid_text gives back, so it can
// be compared directly with outgoing messages.
constexpr std::string_view kTurn = "8c3e1f2a-4b5d-4c6e-9f70-123456789abc";

// The rest is spliced in straight after the closing quote of the turn id, so it has to start with
// its own comma.
std::string with_turn(const std::string& type, const std::string& rest = "") {
  return R"({"type":")" + type + R"(","turnId":")" + std::string(kTurn) + "\"" + rest + "}";
}

// An object nested `depth` levels deep counting the innermost scalar: {"a":{"a":...1}}.
std::string nested(int depth) {
  std::string text;
  // Both loops run depth - 1 times because the scalar is itself a level: depth 3 gives
  // {"a":{"a":1}}, and depth 1 gives the bare 1.
  for (int i = 1; i < depth; ++i) text += R"({"a":)";
  text += "1";
  for (int i = 1; i < depth; ++i) text += "}";
  return text;
}

// Call id and name are valid here, so a refusal can be put down to the members a case adds.
std::string tool_request(const std::string& members) {
  return with_turn("tool.request", R"(,"callId":"c1","name":"screen_observe")" + members);
}

// The result is dereferenced unchecked, which holds as long as kTurn is a valid UUID.
Uuid turn() { return *parse_uuid(kTurn); }

TEST(VoiceMessages, EveryRefusedTextFrameGivesItsError) {
  // Frames with two faults pin the order of the checks: tool arguments and the PCM format are both
  // judged before the turn id. Length is judged before the UUID form, so a turn id of 70 bytes is
  // invalid while the short word is not a UUID. A protocol version of 1.0 is refused, so the
  // number must be written as an integer.
  const struct {
    const char* name;
    std::string frame;
    const char* error;
  } cases[] = {
      {"one byte over the limit", std::string(kMaxMessageBytes + 1, ' '),
       "voice socket JSON message exceeded the configured limit"},
      {"not JSON", "hello", "voice socket returned invalid JSON"},
      {"an array", "[1]", "voice socket JSON message must be an object"},
      {"no type", "{}", "voice socket field type is invalid"},
      {"a numeric type", R"({"type":5})", "voice socket field type is invalid"},
      {"a type of 65 bytes", R"({"type":")" + std::string(65, 't') + "\"}",
       "voice socket field type is invalid"},
      {"a type in other letter case", R"({"type":"Session.Ready"})",
       "voice socket returned an unknown message type"},
      {"session protocol 2",
       R"({"type":"session.ready","protocolVersion":2,"sessionId":")" + std::string(kTurn) + "\"}",
       "voice socket session protocol mismatch"},
      {"session protocol 1.0",
       R"({"type":"session.ready","protocolVersion":1.0,"sessionId":")" + std::string(kTurn) + "\"}",
       "voice socket session protocol mismatch"},
      {"no session protocol", R"({"type":"session.ready","sessionId":")" + std::string(kTurn) + "\"}",
       "voice socket session protocol mismatch"},
      {"a session id of 65 bytes",
       R"({"type":"session.ready","protocolVersion":1,"sessionId":")" + std::string(65, 'a') + "\"}",
       "voice socket field sessionId is invalid"},
      {"a session id that is no UUID", R"({"type":"session.ready","protocolVersion":1,"sessionId":"abc"})",
       "voice socket returned an invalid session ID"},
      {"a turn id of 70 bytes", R"({"type":"turn.accepted","turnId":")" + std::string(70, 'a') + "\"}",
       "voice socket field turnId is invalid"},
      {"a turn id that is no UUID", R"({"type":"turn.accepted","turnId":"word"})",
       "voice socket field turnId is not a UUID"},
      {"a numeric turn id", R"({"type":"turn.cancelled","turnId":5})",
       "voice socket field turnId is invalid"},
      {"a delta without text", with_turn("assistant.delta"), "voice socket field text is invalid"},
      {"a delta text of 65,537 bytes",
       with_turn("assistant.delta", R"(,"text":")" + std::string(65'537, 'x') + "\""),
       "voice socket field text is invalid"},
      {"a turn error id that is no UUID", R"({"type":"turn.error","turnId":"nope","code":"c","message":"m"})",
       "voice error returned an invalid turn ID"},
      {"a turn error without code", R"({"type":"turn.error","message":"m"})",
       "voice socket field code is invalid"},
      {"a turn error message of 2,049 bytes",
       R"({"type":"turn.error","code":"c","message":")" + std::string(2049, 'm') + "\"}",
       "voice socket field message is invalid"},
      {"a tool request without arguments", with_turn("tool.request", R"(,"callId":"c1","name":"n")"),
       "tool request omitted arguments"},
      {"arguments null", tool_request(R"(,"arguments":null)"), "tool request arguments are invalid"},
      {"arguments an array", tool_request(R"(,"arguments":[])"), "tool request arguments are invalid"},
      {"arguments 33 levels deep", tool_request(R"(,"arguments":)" + nested(33)),
       "tool request arguments are invalid"},
      {"arguments checked before the turn id", R"({"type":"tool.request","turnId":"bad","arguments":[]})",
       "tool request arguments are invalid"},
      {"a call id of 129 bytes",
       with_turn("tool.request", R"(,"arguments":{},"callId":")" + std::string(129, 'c') + "\""),
       "voice socket field callId is invalid"},
      {"deadline 0", tool_request(R"(,"arguments":{},"deadlineMs":0)"),
       "voice socket field deadlineMs is invalid"},
      {"deadline 375,001", tool_request(R"(,"arguments":{},"deadlineMs":375001)"),
       "voice socket field deadlineMs is invalid"},
      {"deadline -5", tool_request(R"(,"arguments":{},"deadlineMs":-5)"),
       "voice socket field deadlineMs is invalid"},
      {"deadline 1.5", tool_request(R"(,"arguments":{},"deadlineMs":1.5)"),
       "voice socket field deadlineMs is invalid"},
      {"deadline a string", tool_request(R"(,"arguments":{},"deadlineMs":"9")"),
       "voice socket field deadlineMs is invalid"},
      {"a model round id that is null", tool_request(R"(,"arguments":{},"modelRoundId":null)"),
       "voice socket field modelRoundId is invalid"},
      {"a cancel without reason", with_turn("tool.cancel", R"(,"callId":"c1")"),
       "voice socket field reason is invalid"},
      {"an empty diagnostic event", R"({"type":"diagnostic.trace","event":""})",
       "diagnostic trace event is blank"},
      {"a numeric diagnostic event", R"({"type":"diagnostic.trace","event":1})",
       "voice socket field event is invalid"},
      {"audio at 48 kHz, even with a bad turn id",
       R"({"type":"audio.start","turnId":"bad","sampleRate":48000,"channels":1,"format":"s16le"})",
       "voice socket returned an unsupported PCM format"},
      {"stereo audio", with_turn("audio.start", R"(,"sampleRate":24000,"channels":2,"format":"s16le")"),
       "voice socket returned an unsupported PCM format"},
      {"the format in capitals",
       with_turn("audio.start", R"(,"sampleRate":24000,"channels":1,"format":"S16LE")"),
       "voice socket returned an unsupported PCM format"},
      {"audio without a format", with_turn("audio.start", R"(,"sampleRate":24000,"channels":1)"),
       "voice socket returned an unsupported PCM format"},
      {"an audio end status of 17 bytes",
       with_turn("audio.end", R"(,"status":")" + std::string(17, 's') + "\""),
       "voice socket field status is invalid"},
      {"an empty message id", with_turn("turn.completed", R"(,"text":"t","messageId":"")"),
       "voice socket field messageId is invalid"},
      {"a boolean user message id", with_turn("turn.completed", R"(,"text":"t","userMessageId":true)"),
       "voice socket field userMessageId is invalid"},
      {"a goal status of 65 bytes",
       with_turn("turn.completed", R"(,"text":"t","goalStatus":")" + std::string(65, 'g') + "\""),
       "voice socket field goalStatus is invalid"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_server_message(c.frame);
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error().message, c.error) << c.name;
  }
}

TEST(VoiceMessages, AcceptedTextFramesBecomeTypedEvents) {
  // Exactly the limit is parsed: an object padded with blanks.
  std::string at_limit = with_turn("turn.accepted");
  // The limit applies to the whole frame, blanks included. Blanks after the object are valid JSON,
  // so the frame reaches exactly kMaxMessageBytes without changing the message.
  at_limit += std::string(kMaxMessageBytes - at_limit.size(), ' ');
  auto limit = parse_server_message(at_limit);
  ASSERT_TRUE(limit) << limit.error().message;
  EXPECT_EQ(std::get<TurnAccepted>(*limit), TurnAccepted{turn()});

  const std::string ready_text =
      R"({"type":"session.ready","protocolVersion":1,"sessionId":"{8C3E1F2A-4B5D-4C6E-9F70-123456789ABC}","extra":[1]})";
  auto ready = parse_server_message(ready_text);
  ASSERT_TRUE(ready) << ready.error().message;
  // The id is checked as a UUID but kept as the server wrote it, with braces and capitals, while
  // turn ids become Uuid values. The whole object is kept too, its extra field included.
  EXPECT_EQ(std::get<SessionReady>(*ready).session_id, "{8C3E1F2A-4B5D-4C6E-9F70-123456789ABC}");
  EXPECT_EQ(
      json::to_compact(std::get<SessionReady>(*ready).ready),
      R"({"extra":[1],"protocolVersion":1,"sessionId":"{8C3E1F2A-4B5D-4C6E-9F70-123456789ABC}","type":"session.ready"})");

  // Swapping the opening brace for {"b":0, adds a scalar beside the deep branch, so the depth is
  // that of the deepest branch and stays 32. One level more is refused in the table above, and
  // 375000 is likewise the largest deadline, as 375001 fails there.
  auto request =
      parse_server_message(tool_request(R"(,"arguments":)" + nested(32).replace(0, 1, "{\"b\":0,") +
                                        R"(,"deadlineMs":375000,"modelRoundId":"r1","sequence":-1)"));
  ASSERT_TRUE(request) << request.error().message;
  const auto& tool = std::get<ToolRequest>(*request);
  EXPECT_EQ(tool.call_id, "c1");
  EXPECT_EQ(tool.name, "screen_observe");
  EXPECT_EQ(tool.deadline_ms, 375'000u);
  EXPECT_EQ(tool.model_round_id, "r1");
  EXPECT_EQ(tool.tool_batch_id, std::nullopt);
  EXPECT_EQ(tool.sequence, std::nullopt) << "a negative sequence is taken as none";
  EXPECT_EQ(json_depth(tool.arguments), 32u);

  auto sequenced = parse_server_message(tool_request(R"(,"arguments":{},"sequence":12,"toolBatchId":"b")"));
  ASSERT_TRUE(sequenced);
  EXPECT_EQ(std::get<ToolRequest>(*sequenced).sequence, 12u);
  EXPECT_EQ(std::get<ToolRequest>(*sequenced).tool_batch_id, "b");

  // Scores of the wrong kind are dropped, not refused: 1.5 is no integer and "7" is a string, so
  // both end as none. A numeric message id is accepted and becomes the text 42, and a missing
  // completion status falls back to completed.
  auto completed = parse_server_message(
      with_turn("turn.completed", R"(,"text":"Done.","messageId":42,"userMessageId":"u-1","emotion":" JOY ",)"
                                  R"("energy":1.5,"xp":"7")"));
  ASSERT_TRUE(completed) << completed.error().message;
  const auto& done = std::get<TurnCompleted>(*completed);
  EXPECT_EQ(done.text, "Done.");
  EXPECT_EQ(done.completion_status, "completed");
  EXPECT_EQ(done.goal_status, std::nullopt);
  EXPECT_EQ(done.message_id, "42");
  EXPECT_EQ(done.user_message_id, "u-1");
  EXPECT_EQ(done.emotion, runtime_control::Emotion::joy);
  EXPECT_EQ(done.energy, std::nullopt);
  EXPECT_EQ(done.xp, std::nullopt);
  // 9223372036854775808 is 2 to the power 63, one above the largest signed 64-bit value, so xp is
  // dropped while energy -3 stays. The numeric emotion is dropped in the same way.
  auto scored = parse_server_message(with_turn(
      "turn.completed",
      R"(,"text":"","completionStatus":"goal_met","energy":-3,"xp":9223372036854775808,"emotion":5)"));
  ASSERT_TRUE(scored);
  EXPECT_EQ(std::get<TurnCompleted>(*scored).completion_status, "goal_met");
  EXPECT_EQ(std::get<TurnCompleted>(*scored).energy, -3);
  EXPECT_EQ(std::get<TurnCompleted>(*scored).xp, std::nullopt) << "above the signed 64-bit range";
  EXPECT_EQ(std::get<TurnCompleted>(*scored).emotion, std::nullopt);

  // A turn error may come without a usable turn id: the number 7 gives none, though a string that
  // is no UUID refuses the frame. The text "true" is not the boolean, so retryable stays false.
  auto error = parse_server_message(
      R"({"type":"turn.error","turnId":7,"code":"busy","message":"later","retryable":"true"})");
  ASSERT_TRUE(error);
  EXPECT_EQ(std::get<TurnError>(*error), (TurnError{std::nullopt, "busy", "later", false}));
  auto retry = parse_server_message(R"({"type":"turn.error","turnId":")" + std::string(kTurn) +
                                    R"(","code":"c","message":"m","retryable":true})");
  ASSERT_TRUE(retry);
  EXPECT_EQ(std::get<TurnError>(*retry), (TurnError{turn(), "c", "m", true}));

  // The status is compared with its exact letter case; Success in capitals is no parse error but
  // means the audio did not succeed.
  auto ended = parse_server_message(with_turn("audio.end", R"(,"status":"Success")"));
  ASSERT_TRUE(ended);
  EXPECT_FALSE(std::get<AudioEnd>(*ended).succeeded);
  EXPECT_TRUE(
      std::get<AudioEnd>(*parse_server_message(with_turn("audio.end", R"(,"status":"success")"))).succeeded);
  auto start =
      parse_server_message(with_turn("audio.start", R"(,"sampleRate":24000,"channels":1,"format":"s16le")"));
  ASSERT_TRUE(start);
  EXPECT_EQ(std::get<AudioStart>(*start), AudioStart{turn()});
  // Empty text is a valid delta, while a delta without the field is refused in the table above.
  auto delta = parse_server_message(with_turn("assistant.delta", R"(,"text":"")"));
  ASSERT_TRUE(delta);
  EXPECT_EQ(std::get<AssistantDelta>(*delta), (AssistantDelta{turn(), ""}));
  auto cancel = parse_server_message(with_turn("tool.cancel", R"(,"callId":"c","reason":"user")"));
  ASSERT_TRUE(cancel);
  EXPECT_EQ(std::get<ToolCancel>(*cancel), (ToolCancel{turn(), "c", "user"}));
  // A diagnostic needs no turn id and keeps its object, so fields such as chunkId can be read from
  // it later.
  auto trace = parse_server_message(R"({"type":"diagnostic.trace","event":"llm.request","chunkId":"c"})");
  ASSERT_TRUE(trace);
  EXPECT_EQ(std::get<BackendTrace>(*trace).object.find("chunkId")->as_string(), "c");
}

TEST(VoiceMessages, UuidsInEveryStandardForm) {
  const Uuid expected = turn();
  for (const char* text : {"8c3e1f2a-4b5d-4c6e-9f70-123456789abc", "8C3E1F2A-4B5D-4C6E-9F70-123456789ABC",
                           "8c3e1f2a4b5d4c6e9f70123456789abc", "{8c3e1f2a-4b5d-4c6e-9f70-123456789abc}",
                           "urn:uuid:8c3e1f2a-4b5d-4c6e-9f70-123456789abc"}) {
    EXPECT_EQ(parse_uuid(text), expected) << text;
  }
  // The third text has 36 characters like the usual form, but its hyphens sit in the wrong places,
  // so checking the length alone would not do. Braces are accepted around the hyphenated form but
  // not around 32 bare digits.
  for (const char* text : {"", "8c3e1f2a-4b5d-4c6e-9f70-123456789ab", "8c3e1f2a-4b5d-4c6e-9f70_123456789abc",
                           "8c3e1f2a4b5d-4c6e-9f70-123456789abcd", "g c3e1f2a-4b5d-4c6e-9f70-123456789abc",
                           "{8c3e1f2a4b5d4c6e9f70123456789abc}"}) {
    EXPECT_EQ(parse_uuid(text), std::nullopt) << text;
  }
  EXPECT_EQ(uuid_text(expected), kTurn);
}

TEST(VoiceMessages, PcmFrames) {
  // The frame starts with a byte 1 and the 16 bytes of the turn id in order, 17 in all; samples
  // follow directly, and a frame without samples is valid.
  std::string header(1, '\x01');
  for (std::size_t i = 0; i < 16; ++i) header.push_back(static_cast<char>(turn().data[i]));
  auto empty = parse_pcm_frame(header);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (PcmFrame{turn(), {}}));
  // Samples are little-endian and signed: ff 7f is 0x7fff or 32767, and 00 80 is 0x8000 or -32768.
  // The length 8 is given because the text holds zero bytes.
  auto samples = parse_pcm_frame(header + std::string("\x01\x00\xff\x7f\x00\x80\xff\xff", 8));
  ASSERT_TRUE(samples);
  EXPECT_EQ(samples->samples, (std::vector<std::int16_t>{1, 32767, -32768, -1}));
  // In turn: one byte left over that makes no whole sample, a header one byte short at 16, and a
  // first byte of 2 in place of 1.
  for (const std::string& bad : {header + "x", header.substr(0, 16), "\x02" + header.substr(1)}) {
    auto refused = parse_pcm_frame(bad);
    ASSERT_FALSE(refused) << bad.size();
    EXPECT_EQ(refused.error().message, "voice socket returned an invalid PCM frame");
  }
}

TEST(VoiceMessages, CloseCodes) {
  // The second member of the expected value splits the codes: 4401, 4403, 4406, 4408 and 4409 give
  // false, the other codes here true, the ordinary close 1000 included. 4401 and 4403 also drop
  // the server's reason for one fixed word, while the rest put code and reason into the message,
  // even when the reason is empty.
  const struct {
    std::uint16_t code;
    const char* reason;
    TransportClosed expected;
  } cases[] = {
      {4401, "expired", {"account_access_recheck_required", false}},
      {4403, "", {"account_access_recheck_required", false}},
      {4406, "client too old", {"voice socket closed (4406): client too old", false}},
      {4408, "x", {"voice socket closed (4408): x", false}},
      {4409, "x", {"voice socket closed (4409): x", false}},
      {4402, "busy", {"voice socket closed (4402): busy", true}},
      {4404, "", {"voice socket closed (4404): ", true}},
      {4405, "", {"voice socket closed (4405): ", true}},
      {4407, "", {"voice socket closed (4407): ", true}},
      {1000, "bye", {"voice socket closed (1000): bye", true}},
      {1011, "", {"voice socket closed (1011): ", true}},
  };
  for (const auto& c : cases) EXPECT_EQ(transport_closed_from_close(c.code, c.reason), c.expected) << c.code;
  // A connection that ends without a close code is treated like the ordinary closes: the flag is
  // true.
  EXPECT_EQ(transport_closed_without_code(), (TransportClosed{"server closed the voice socket", true}));
}

TEST(VoiceMessages, OutgoingMessagesHaveSortedKeys) {
  EXPECT_EQ(
      json::to_compact(session_start_message("zo_ruda", "en", "ptt")),
      R"({"character":"zo_ruda","clientVersion":"2.0.0","language":"en","micMode":"ptt","protocolVersion":1,)"
      R"("sttModel":"parakeet-tdt-0.6b-v3-int8","sttProvider":"local","type":"session.start"})");
  EXPECT_EQ(
      json::to_compact(session_start_message("mika", "ja", "open_mic")),
      R"({"character":"mika","clientVersion":"2.0.0","language":"ja","micMode":"open_mic","protocolVersion":1,)"
      R"("sttModel":"backend-japanese","sttProvider":"cloud","type":"session.start"})");
  // The match on the language is exact: ja above picks the cloud, but JA and ja-JP fall back to
  // local, so a caller has to pass the short code in small letters to get the Japanese model.
  for (const char* language : {"JA", "ja-JP"}) {
    EXPECT_EQ(session_start_message("c", language, "ptt").find("sttProvider")->as_string(), "local")
        << language;
  }
  // Without an image the field is sent as null, not left out.
  EXPECT_EQ(json::to_compact(turn_start_message(turn(), "hello", "2026-12-15", std::nullopt)),
            R"({"messageDateLocal":"2026-12-15","transcript":"hello","turnId":")" + std::string(kTurn) +
                R"(","type":"turn.start","visionImage":null})");
  EXPECT_EQ(turn_start_message(turn(), "", "d", std::string("data:image/jpeg;base64,AA=="))
                .find("visionImage")
                ->as_string(),
            "data:image/jpeg;base64,AA==");
  EXPECT_EQ(json::to_compact(turn_cancel_message(turn(), TurnCancelReason::playback_failed)),
            R"({"reason":"playback_failed","turnId":")" + std::string(kTurn) + R"(","type":"turn.cancel"})");
  EXPECT_EQ(json::to_compact(playback_completed_message(turn())),
            R"({"turnId":")" + std::string(kTurn) + R"(","type":"playback.completed"})");
  // The outcome's members are laid out at the top level beside callId, turnId and type, not nested
  // under a key of their own.
  json::Object outcome{{"ok", json::Value(true)}, {"summary", json::Value("moved")}};
  EXPECT_EQ(json::to_compact(tool_result_message(turn(), "c1", outcome)),
            R"({"callId":"c1","ok":true,"summary":"moved","turnId":")" + std::string(kTurn) +
                R"(","type":"tool.result"})");

  // The text with an empty pad gives the fixed cost, and each p adds one byte, so contract(131072)
  // serializes to exactly 131,072 bytes. Asking for less than the overhead would wrap the unsigned
  // subtraction.
  const std::size_t overhead = computer_use_configure_text(json::Object{{"pad", json::Value("")}})->size();
  const auto contract = [&](std::size_t bytes) {
    return json::Object{{"pad", json::Value(std::string(bytes - overhead, 'p'))}};
  };
  auto fits = computer_use_configure_text(contract(131'072));
  ASSERT_TRUE(fits) << fits.error().message;
  EXPECT_EQ(fits->size(), 131'072u);
  // The message type wins over a type the caller brings, while the caller's version stays.
  auto replaced =
      computer_use_configure_text(json::Object{{"type", json::Value("other")}, {"version", json::Value(2)}});
  ASSERT_TRUE(replaced);
  EXPECT_EQ(*replaced, R"({"type":"computer_use.configure","version":2})");
  auto too_large = computer_use_configure_text(contract(131'073));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message, "LCU initialization contract is too large.");

  // {"t":"..."} is 8 bytes besides the text.
  json::Value at_limit;
  // With the 8 bytes around it this text makes exactly kMaxMessageBytes, which passes; the one set
  // below is a byte longer and is refused.
  at_limit.set("t", std::string(kMaxMessageBytes - 8, 'x'));
  EXPECT_TRUE(serialize_outgoing(at_limit));
  at_limit.set("t", std::string(kMaxMessageBytes - 7, 'x'));
  ASSERT_FALSE(serialize_outgoing(at_limit));
  EXPECT_EQ(serialize_outgoing(at_limit).error().message,
            "voice socket message exceeds the configured limit");
}

}  // namespace
}  // namespace nuvel::runtime::voice_messages
