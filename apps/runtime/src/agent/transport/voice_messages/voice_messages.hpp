// The wire protocol of the voice WebSocket: every JSON text message in both directions, the binary PCM
// frame the backend sends speech in, the size limits, and the close-code rules. Incoming frames are parsed
// into typed `VoiceSocketEvent` values with the exact error texts the session and the log show; outgoing
// messages are built as JSON objects, whose keys the JSON engine writes in ascending byte order.
//
// Threading: pure functions and plain values; any thread. Parsing has no side effect: one frame gives one
// event or one error text, never a partial event.
#pragma once

#include <boost/uuid/uuid.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/agent_error.hpp"
#include "runtime_protocol/character_state.hpp"
#include "support/json.hpp"
#include "support/program_version.hpp"
#include "support/result.hpp"

namespace nuvel::runtime::voice_messages {

// Text messages in either direction, before parsing and after serialising; exactly this many is allowed.
inline constexpr std::size_t kMaxMessageBytes = 2'621'440;
inline constexpr std::size_t kMaxComputerUseContractBytes = 131'072;
inline constexpr std::uint64_t kProtocolVersion = 1;
inline constexpr std::string_view kClientVersion = support::kProgramVersion;

inline constexpr std::uint64_t kPcmSampleRate = 24'000;
inline constexpr std::uint64_t kPcmChannels = 1;
inline constexpr std::string_view kPcmFormat = "s16le";
inline constexpr unsigned char kPcmFrameKind = 1;
// Frame kind and turn id; the samples follow.
inline constexpr std::size_t kPcmHeaderBytes = 17;

inline constexpr std::size_t kMaxTypeBytes = 64;
inline constexpr std::size_t kMaxTurnIdBytes = 64;
inline constexpr std::size_t kMaxSessionIdBytes = 64;
inline constexpr std::size_t kMaxTextBytes = 65'536;
inline constexpr std::size_t kMaxNameBytes = 128;
inline constexpr std::size_t kMaxStatusBytes = 16;
inline constexpr std::size_t kMaxCompletionStatusBytes = 64;
inline constexpr std::size_t kMaxErrorMessageBytes = 2'048;
inline constexpr std::uint64_t kMaxToolDeadlineMs = 375'000;
inline constexpr std::size_t kMaxToolArgumentsDepth = 32;

using Uuid = boost::uuids::uuid;

// A UUID in any standard text form: hyphenated, 32 hexadecimal digits, in braces, or after "urn:uuid:";
// either letter case.
std::optional<Uuid> parse_uuid(std::string_view text);
// The hyphenated lower-case form.
std::string uuid_text(const Uuid& id);

struct SessionReady {
  std::string session_id;  // exactly as received
  json::Value ready;       // the whole message
  friend bool operator==(const SessionReady&, const SessionReady&) = default;
};
struct TurnAccepted {
  Uuid turn_id;
  friend bool operator==(const TurnAccepted&, const TurnAccepted&) = default;
};
struct AssistantDelta {
  Uuid turn_id;
  std::string text;
  friend bool operator==(const AssistantDelta&, const AssistantDelta&) = default;
};
struct ToolRequest {
  Uuid turn_id;
  std::string call_id;
  std::string name;
  json::Value arguments;  // an object
  std::optional<std::uint64_t> deadline_ms;
  std::optional<std::string> model_round_id;
  std::optional<std::string> tool_batch_id;
  std::optional<std::uint64_t> sequence;
  friend bool operator==(const ToolRequest&, const ToolRequest&) = default;
};
struct ToolCancel {
  Uuid turn_id;
  std::string call_id;
  std::string reason;
  friend bool operator==(const ToolCancel&, const ToolCancel&) = default;
};
struct BackendTrace {
  json::Value object;  // the whole message, for the session trace
  friend bool operator==(const BackendTrace&, const BackendTrace&) = default;
};
struct AudioStart {
  Uuid turn_id;
  friend bool operator==(const AudioStart&, const AudioStart&) = default;
};
struct PcmFrame {
  Uuid turn_id;
  std::vector<std::int16_t> samples;  // mono, 24 kHz
  friend bool operator==(const PcmFrame&, const PcmFrame&) = default;
};
struct AudioEnd {
  Uuid turn_id;
  bool succeeded = false;  // "status" was exactly "success"
  friend bool operator==(const AudioEnd&, const AudioEnd&) = default;
};
struct TurnCompleted {
  Uuid turn_id;
  std::string text;
  std::string completion_status;
  std::optional<std::string> goal_status;
  std::optional<std::string> message_id;
  std::optional<std::string> user_message_id;
  std::optional<runtime_control::Emotion> emotion;
  std::optional<std::int64_t> energy;
  std::optional<std::int64_t> xp;
  friend bool operator==(const TurnCompleted&, const TurnCompleted&) = default;
};
struct TurnCancelled {
  Uuid turn_id;
  friend bool operator==(const TurnCancelled&, const TurnCancelled&) = default;
};
struct TurnError {
  std::optional<Uuid> turn_id;
  std::string code;
  std::string message;
  bool retryable = false;
  friend bool operator==(const TurnError&, const TurnError&) = default;
};
// Made by the socket's reader and writer tasks when the socket stops working, never by parsing.
struct TransportClosed {
  std::string message;
  bool retryable = true;
  friend bool operator==(const TransportClosed&, const TransportClosed&) = default;
};

using VoiceSocketEvent =
    std::variant<SessionReady, TurnAccepted, AssistantDelta, ToolRequest, ToolCancel, BackendTrace,
                 AudioStart, PcmFrame, AudioEnd, TurnCompleted, TurnCancelled, TurnError, TransportClosed>;

// One text frame: any event but PcmFrame and TransportClosed, or the first failing check's error text.
Result<VoiceSocketEvent> parse_server_message(std::string_view frame);
// One binary frame: kind 1, a 16-byte turn UUID, whole little-endian 16-bit samples. Otherwise the error
// "voice socket returned an invalid PCM frame".
Result<PcmFrame> parse_pcm_frame(std::string_view frame);

// The depth of a JSON value: 1 for a scalar and for an empty array or object, else 1 plus the deepest
// element or member.
std::size_t json_depth(const json::Value& value);

// The backend's close frame as an event: 4401 and 4403 are "account_access_recheck_required"; any other
// code "voice socket closed (<code>): <reason>". Not retryable for 4401, 4403, 4406, 4408 and 4409.
TransportClosed transport_closed_from_close(std::uint16_t code, std::string_view reason);
// A close frame that carries no code: "server closed the voice socket", retryable.
TransportClosed transport_closed_without_code();

// Outgoing messages.
enum class TurnCancelReason { user_interrupted, playback_failed };
std::string_view turn_cancel_reason_text(TurnCancelReason reason);

// "micMode" is "ptt" or "open_mic"; "sttProvider" and "sttModel" follow from whether the language is
// exactly "ja".
json::Value session_start_message(std::string_view character_id, std::string_view language,
                                  std::string_view mic_mode);
// "visionImage" is the JPEG data URL, or null without a frame.
json::Value turn_start_message(const Uuid& turn_id, std::string_view transcript,
                               std::string_view message_date_local,
                               const std::optional<std::string>& vision_image);
json::Value turn_cancel_message(const Uuid& turn_id, TurnCancelReason reason);
json::Value playback_completed_message(const Uuid& turn_id);
// "type", "turnId" and "callId" over the outcome's members ("ok", "summary", "data", ...).
json::Value tool_result_message(const Uuid& turn_id, std::string_view call_id, json::Object outcome);
// The contract with "type" set to "computer_use.configure", serialised; "LCU initialization contract is
// too large." past 131,072 bytes.
Result<std::string> computer_use_configure_text(json::Object contract);

// The compact text of an outgoing message; "voice socket message exceeds the configured limit" past
// kMaxMessageBytes.
Result<std::string> serialize_outgoing(const json::Value& message);

}  // namespace nuvel::runtime::voice_messages
