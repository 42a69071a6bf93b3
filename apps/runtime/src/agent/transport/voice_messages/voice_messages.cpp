/*
 * Translates between the voice socket's frames and typed values, keeping no state between calls.
 * An incoming text frame is checked for size, parsed, and dispatched on its "type" to a parser
 * that validates the members and returns one event or the first error found. Binary frames take a
 * separate path that yields a turn ID and PCM samples. Outgoing messages are built as JSON values
 * and become text in serialize_outgoing, which applies the size limit; the computer-use contract
 * has its own serializer and limit. Close codes are mapped to an error text and a retry flag.
 */
#include "agent/transport/voice_messages/voice_messages.hpp"

#include <algorithm>
#include <boost/uuid/uuid_io.hpp>
#include <limits>

#include "agent/voice_control.hpp"
#include "support/unicode_case.hpp"

namespace nuvel::runtime::voice_messages {
namespace {

using Kind = json::Value::Kind;

constexpr std::string_view kInvalidPcmFrame = "voice socket returned an invalid PCM frame";
constexpr std::string_view kUnsupportedPcmFormat = "voice socket returned an unsupported PCM format";
// Must stay in lower case, because the comparison folds only the text, not the prefix.
constexpr std::string_view kUrnPrefix = "urn:uuid:";
constexpr std::string_view kJapanese = "ja";

Error field_invalid(std::string_view name) {
  return fail("voice socket field " + std::string(name) + " is invalid");
}

// Gives -1 for anything that is not a hexadecimal digit; callers must test for it before combining
// digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), text.begin(),
                    [](char p, char t) { return p == util::to_lower_ascii(t); });
}

// A present string member of at most `limit` bytes (empty allowed).
Result<std::string> required_string(const json::Value& message, std::string_view name, std::size_t limit) {
  const json::Value* member = message.find(name);
  // The limit counts the bytes of the decoded string, not its characters, so non-ASCII text
  // reaches it sooner.
  if (member == nullptr || !member->is_string() || member->as_string().size() > limit)
    return field_invalid(name);
  return member->as_string();
}

// Absent gives nothing; present (null included) must be a string of at most `limit` bytes.
Result<std::optional<std::string>> optional_string(const json::Value& message, std::string_view name,
                                                   std::size_t limit) {
  const json::Value* member = message.find(name);
  if (member == nullptr) return std::optional<std::string>();
  if (!member->is_string() || member->as_string().size() > limit) return field_invalid(name);
  return std::optional<std::string>(member->as_string());
}

Result<Uuid> turn_id(const json::Value& message) {
  // The length is checked before the syntax, so an overlong value is reported as an invalid field
  // and a short malformed one as not being a UUID.
  NUVEL_TRY(text, required_string(message, "turnId", kMaxTurnIdBytes));
  auto id = parse_uuid(text);
  if (!id) return fail("voice socket field turnId is not a UUID");
  return *id;
}

// Absent gives nothing; an integer becomes its decimal text; a string of 1 to 128 bytes is kept.
Result<std::optional<std::string>> optional_identifier(const json::Value& message, std::string_view name) {
  const json::Value* member = message.find(name);
  if (member == nullptr) return std::optional<std::string>();
  // The backend may send 42 or "42" and both become the text "42". Null, booleans, fractions, the
  // empty string and overlong strings are refused.
  switch (member->kind()) {
    case Kind::unsigned_int:
      return std::optional<std::string>(std::to_string(member->as_u64()));
    case Kind::signed_int:
      return std::optional<std::string>(std::to_string(member->as_i64()));
    case Kind::string:
      if (!member->as_string().empty() && member->as_string().size() <= kMaxNameBytes)
        return std::optional<std::string>(member->as_string());
      return field_invalid(name);
    default:
      return field_invalid(name);
  }
}

// An integer that fits a signed 64-bit value; anything else is nothing, without error.
std::optional<std::int64_t> optional_integer(const json::Value& message, std::string_view name) {
  const json::Value* member = message.find(name);
  if (member == nullptr) return std::nullopt;
  if (member->kind() == Kind::signed_int) return member->as_i64();
  // Values above the signed maximum are dropped, because the cast would turn 9223372036854775808
  // into a negative number.
  if (member->kind() == Kind::unsigned_int &&
      member->as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(member->as_u64());
  }
  return std::nullopt;
}

// Takes the result of find directly: an absent member, another kind of value or another number all
// compare as false.
bool is_unsigned(const json::Value* member, std::uint64_t expected) {
  return member != nullptr && member->kind() == Kind::unsigned_int && member->as_u64() == expected;
}

Result<VoiceSocketEvent> parse_session_ready(const json::Value& message) {
  // Checked first, so that a peer speaking another protocol version is reported as such and not as
  // a malformed session.
  if (!is_unsigned(message.find("protocolVersion"), kProtocolVersion))
    return fail("voice socket session protocol mismatch");
  NUVEL_TRY(session_id, required_string(message, "sessionId", kMaxSessionIdBytes));
  if (!parse_uuid(session_id)) return fail("voice socket returned an invalid session ID");
  // The session ID keeps the spelling it arrived in, since parsing only validates it. The whole
  // message is stored beside it for members not read here.
  return VoiceSocketEvent(SessionReady{std::move(session_id), message});
}

Result<VoiceSocketEvent> parse_tool_request(const json::Value& message) {
  const json::Value* arguments = message.find("arguments");
  if (arguments == nullptr) return fail("tool request omitted arguments");
  // Depth counts the object itself and the scalars inside it: {} has depth 1 and {"a":[1]} has
  // depth 3.
  if (!arguments->is_object() || json_depth(*arguments) > kMaxToolArgumentsDepth)
    return fail("tool request arguments are invalid");
  ToolRequest request;
  NUVEL_TRY(turn, turn_id(message));
  request.turn_id = turn;
  NUVEL_TRY(call_id, required_string(message, "callId", kMaxNameBytes));
  request.call_id = std::move(call_id);
  NUVEL_TRY(name, required_string(message, "name", kMaxNameBytes));
  request.name = std::move(name);
  if (const json::Value* deadline = message.find("deadlineMs")) {
    // Zero is refused along with values over the maximum. Without the member, the field keeps its
    // initial value.
    if (deadline->kind() != Kind::unsigned_int || deadline->as_u64() < 1 ||
        deadline->as_u64() > kMaxToolDeadlineMs)
      return field_invalid("deadlineMs");
    request.deadline_ms = deadline->as_u64();
  }
  // Both grouping names may be absent, but a null is an error.
  NUVEL_TRY(model_round_id, optional_string(message, "modelRoundId", kMaxNameBytes));
  request.model_round_id = std::move(model_round_id);
  NUVEL_TRY(tool_batch_id, optional_string(message, "toolBatchId", kMaxNameBytes));
  request.tool_batch_id = std::move(tool_batch_id);
  // Unlike the deadline, a sequence of the wrong kind is ignored and does not fail the request.
  if (const json::Value* sequence = message.find("sequence");
      sequence && sequence->kind() == Kind::unsigned_int) {
    request.sequence = sequence->as_u64();
  }
  request.arguments = *arguments;
  return VoiceSocketEvent(std::move(request));
}

Result<VoiceSocketEvent> parse_tool_cancel(const json::Value& message) {
  NUVEL_TRY(turn, turn_id(message));
  NUVEL_TRY(call_id, required_string(message, "callId", kMaxNameBytes));
  NUVEL_TRY(reason, required_string(message, "reason", kMaxNameBytes));
  return VoiceSocketEvent(ToolCancel{turn, std::move(call_id), std::move(reason)});
}

Result<VoiceSocketEvent> parse_audio_start(const json::Value& message) {
  const json::Value* format = message.find("format");
  // The samples are later decoded with no conversion, so rate, channel count and format must all
  // match exactly. The format is tested for null before it is read.
  if (!is_unsigned(message.find("sampleRate"), kPcmSampleRate) ||
      !is_unsigned(message.find("channels"), kPcmChannels) || format == nullptr || !format->is_string() ||
      format->as_string() != kPcmFormat) {
    return fail(std::string(kUnsupportedPcmFormat));
  }
  NUVEL_TRY(turn, turn_id(message));
  return VoiceSocketEvent(AudioStart{turn});
}

Result<VoiceSocketEvent> parse_turn_completed(const json::Value& message) {
  TurnCompleted completed;
  NUVEL_TRY(turn, turn_id(message));
  completed.turn_id = turn;
  NUVEL_TRY(text, required_string(message, "text", kMaxTextBytes));
  completed.text = std::move(text);
  NUVEL_TRY(status, optional_string(message, "completionStatus", kMaxCompletionStatusBytes));
  // A backend that leaves the status out is taken to mean an ordinary completion.
  completed.completion_status = status.value_or("completed");
  NUVEL_TRY(goal, optional_string(message, "goalStatus", kMaxCompletionStatusBytes));
  completed.goal_status = std::move(goal);
  NUVEL_TRY(message_id, optional_identifier(message, "messageId"));
  completed.message_id = std::move(message_id);
  NUVEL_TRY(user_message_id, optional_identifier(message, "userMessageId"));
  completed.user_message_id = std::move(user_message_id);
  // Emotion, energy and xp are extras: a value of the wrong kind is left out, and the finished
  // turn is still delivered.
  if (const json::Value* emotion = message.find("emotion"); emotion && emotion->is_string()) {
    completed.emotion = agent::parse_emotion(emotion->as_string());
  }
  completed.energy = optional_integer(message, "energy");
  completed.xp = optional_integer(message, "xp");
  return VoiceSocketEvent(std::move(completed));
}

Result<VoiceSocketEvent> parse_turn_error(const json::Value& message) {
  TurnError error;
  // An error need not belong to a turn, so a missing, null or other non-string ID leaves it unset.
  // A string that is present must be a valid UUID, or the error could be tied to the wrong turn.
  if (const json::Value* id = message.find("turnId"); id && id->is_string()) {
    error.turn_id = parse_uuid(id->as_string());
    if (!error.turn_id) return fail("voice error returned an invalid turn ID");
  }
  NUVEL_TRY(code, required_string(message, "code", kMaxNameBytes));
  error.code = std::move(code);
  NUVEL_TRY(text, required_string(message, "message", kMaxErrorMessageBytes));
  error.message = std::move(text);
  const json::Value* retryable = message.find("retryable");
  // Anything but a literal true counts as not retryable, so a missing or mistyped flag does not
  // cause another attempt.
  error.retryable = retryable != nullptr && retryable->is_bool() && retryable->as_bool();
  return VoiceSocketEvent(std::move(error));
}

}  // namespace

std::optional<Uuid> parse_uuid(std::string_view text) {
  // Accepts four spellings: hyphenated, 32 bare digits, and the hyphenated form with a "urn:uuid:"
  // prefix or in braces. The two wrapped forms set this flag, which rules out bare digits inside
  // them.
  bool must_be_hyphenated = false;
  if (starts_with_ignoring_ascii_case(text, kUrnPrefix)) {
    text.remove_prefix(kUrnPrefix.size());
    must_be_hyphenated = true;
  } else if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, text.size() - 2);
    must_be_hyphenated = true;
  }
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
      // Fails both ways: a hyphen out of place and another character where a hyphen belongs. Four
      // hyphens among 36 characters leave exactly 32 digits.
      if (hyphen_place != (text[i] == '-')) return std::nullopt;
      if (!hyphen_place) digits.push_back(text[i]);
    }
  } else if (text.size() == 32 && !must_be_hyphenated) {
    digits = text;
  } else {
    return std::nullopt;
  }
  Uuid id{};
  // Both branches above leave 32 characters, so the highest index, 2 * 15 + 1 = 31, is in range.
  // The pair "af" gives 10 * 16 + 15 = 175.
  for (std::size_t i = 0; i < 16; ++i) {
    const int high = hex_value(digits[2 * i]);
    const int low = hex_value(digits[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    id.data[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return id;
}

// Gives the lower-case hyphenated form, so an ID received in another spelling goes back out in
// this one.
std::string uuid_text(const Uuid& id) { return boost::uuids::to_string(id); }

// A scalar or an empty container has depth 1, and each enclosing level adds one.
std::size_t json_depth(const json::Value& value) {
  std::size_t deepest = 0;
  if (value.is_array()) {
    for (const json::Value& element : value.as_array()) deepest = std::max(deepest, json_depth(element));
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.as_object()) deepest = std::max(deepest, json_depth(member));
  }
  return 1 + deepest;
}

Result<VoiceSocketEvent> parse_server_message(std::string_view frame) {
  // Tested before parsing, so an oversized frame costs no parsing work.
  if (frame.size() > kMaxMessageBytes) return fail("voice socket JSON message exceeded the configured limit");
  auto parsed = json::parse(frame);
  if (!parsed) return fail("voice socket returned invalid JSON");
  const json::Value& message = *parsed;
  if (!message.is_object()) return fail("voice socket JSON message must be an object");
  const json::Value* type_member = message.find("type");
  if (type_member == nullptr || !type_member->is_string() || type_member->as_string().size() > kMaxTypeBytes)
    return field_invalid("type");
  const std::string& type = type_member->as_string();

  // Type names are compared exactly, including case. A name that matches none of the branches is
  // an error and is not skipped.
  if (type == "session.ready") return parse_session_ready(message);
  if (type == "turn.accepted") {
    NUVEL_TRY(turn, turn_id(message));
    return VoiceSocketEvent(TurnAccepted{turn});
  }
  if (type == "assistant.delta") {
    NUVEL_TRY(turn, turn_id(message));
    NUVEL_TRY(text, required_string(message, "text", kMaxTextBytes));
    return VoiceSocketEvent(AssistantDelta{turn, std::move(text)});
  }
  if (type == "tool.request") return parse_tool_request(message);
  if (type == "tool.cancel") return parse_tool_cancel(message);
  if (type == "diagnostic.trace") {
    // The event name is read only to validate it; the trace carries the complete message.
    NUVEL_TRY(event, required_string(message, "event", kMaxNameBytes));
    if (event.empty()) return fail("diagnostic trace event is blank");
    return VoiceSocketEvent(BackendTrace{message});
  }
  if (type == "audio.start") return parse_audio_start(message);
  if (type == "audio.end") {
    NUVEL_TRY(turn, turn_id(message));
    NUVEL_TRY(status, required_string(message, "status", kMaxStatusBytes));
    // Any other status within the length limit is no parse error; it simply marks the audio as
    // unsuccessful.
    return VoiceSocketEvent(AudioEnd{turn, status == "success"});
  }
  if (type == "turn.completed") return parse_turn_completed(message);
  if (type == "turn.cancelled") {
    NUVEL_TRY(turn, turn_id(message));
    return VoiceSocketEvent(TurnCancelled{turn});
  }
  if (type == "turn.error") return parse_turn_error(message);
  return fail("voice socket returned an unknown message type");
}

Result<PcmFrame> parse_pcm_frame(std::string_view frame) {
  // The size test comes first, so the kind byte is read only from a frame that has one. Samples
  // take two bytes each and the accepted total is odd, so an even length would mean a sample cut
  // in half.
  if (frame.size() < kPcmHeaderBytes || frame.size() % 2 == 0 ||
      static_cast<unsigned char>(frame[0]) != kPcmFrameKind)
    return fail(std::string(kInvalidPcmFrame));
  PcmFrame pcm;
  // The turn ID travels as raw bytes right after the kind byte, not as text.
  std::copy(frame.begin() + 1, frame.begin() + kPcmHeaderBytes, pcm.turn_id.data);
  pcm.samples.reserve((frame.size() - kPcmHeaderBytes) / 2);
  for (std::size_t at = kPcmHeaderBytes; at + 1 < frame.size(); at += 2) {
    // Going through unsigned char prevents sign extension, which would otherwise let a low byte of
    // 0x80 or more overwrite the high byte.
    const auto low = static_cast<std::uint16_t>(static_cast<unsigned char>(frame[at]));
    const auto high = static_cast<std::uint16_t>(static_cast<unsigned char>(frame[at + 1]));
    // Samples are little-endian: the bytes 34 12 give 0x1234, which is 4660, and FF FF gives -1.
    pcm.samples.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8))));
  }
  return pcm;
}

TransportClosed transport_closed_from_close(std::uint16_t code, std::string_view reason) {
  // Yields the same text as an HTTP 401 or 403, so callers can treat both account refusals alike.
  if (code == 4401 || code == 4403) return {std::string(agent::kAccountRecheckRequired), false};
  // These three codes keep the ordinary text but forbid a retry. Any other code allows one, so
  // 1006 with an empty reason gives "voice socket closed (1006): " and true.
  const bool final_code = code == 4406 || code == 4408 || code == 4409;
  return {"voice socket closed (" + std::to_string(code) + "): " + std::string(reason), !final_code};
}

TransportClosed transport_closed_without_code() { return {"server closed the voice socket", true}; }

std::string_view turn_cancel_reason_text(TurnCancelReason reason) {
  return reason == TurnCancelReason::user_interrupted ? "user_interrupted" : "playback_failed";
}

json::Value session_start_message(std::string_view character_id, std::string_view language,
                                  std::string_view mic_mode) {
  // Only the exact text "ja" selects the cloud transcription; a longer tag such as "ja-JP" is
  // announced as local. The provider and model below must change together.
  const bool japanese = language == kJapanese;
  json::Value message;
  message.set("type", "session.start");
  message.set("protocolVersion", kProtocolVersion);
  message.set("clientVersion", kClientVersion);
  message.set("character", character_id);
  message.set("language", language);
  message.set("micMode", mic_mode);
  message.set("sttProvider", japanese ? "cloud" : "local");
  message.set("sttModel", japanese ? "backend-japanese" : "parakeet-tdt-0.6b-v3-int8");
  return message;
}

json::Value turn_start_message(const Uuid& turn_id, std::string_view transcript,
                               std::string_view message_date_local,
                               const std::optional<std::string>& vision_image) {
  json::Value message;
  message.set("type", "turn.start");
  message.set("turnId", uuid_text(turn_id));
  message.set("transcript", transcript);
  message.set("messageDateLocal", message_date_local);
  // The member is set even when there is no image, so the message has the same keys in both cases.
  message.set("visionImage", vision_image ? json::Value(*vision_image) : json::Value());
  return message;
}

json::Value turn_cancel_message(const Uuid& turn_id, TurnCancelReason reason) {
  json::Value message;
  message.set("type", "turn.cancel");
  message.set("turnId", uuid_text(turn_id));
  message.set("reason", turn_cancel_reason_text(reason));
  return message;
}

json::Value playback_completed_message(const Uuid& turn_id) {
  json::Value message;
  message.set("type", "playback.completed");
  message.set("turnId", uuid_text(turn_id));
  return message;
}

json::Value tool_result_message(const Uuid& turn_id, std::string_view call_id, json::Object outcome) {
  // Takes over the outcome's members as the base of the message, then adds the members that tie it
  // to its turn and call.
  json::Value message(std::move(outcome));
  message.set("type", "tool.result");
  message.set("turnId", uuid_text(turn_id));
  message.set("callId", call_id);
  return message;
}

Result<std::string> computer_use_configure_text(json::Object contract) {
  // Replaces any "type" the contract already has, so the message is sent under this name whatever
  // the caller passed.
  contract.insert_or_assign("type", json::Value("computer_use.configure"));
  std::string text = json::to_compact(json::Value(std::move(contract)));
  // The limit applies to the final text, including the added type. The contract is refused whole,
  // not shortened.
  if (text.size() > kMaxComputerUseContractBytes) return fail("LCU initialization contract is too large.");
  return text;
}

Result<std::string> serialize_outgoing(const json::Value& message) {
  std::string text = json::to_compact(message);
  // Uses the same limit as incoming frames, measured in bytes after serialization, when escapes
  // and non-ASCII characters have their final length.
  if (text.size() > kMaxMessageBytes) return fail("voice socket message exceeds the configured limit");
  return text;
}

}  // namespace nuvel::runtime::voice_messages
