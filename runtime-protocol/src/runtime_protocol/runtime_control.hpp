// The control protocol between the desktop program and the runtime: command lines on the runtime's standard
// input, event lines on its standard output, one compact JSON text per line ended by a line feed, at most
// 65,536 bytes a line with its line feed. Both programs use these records and checks: the desktop encodes
// commands and decodes events, the runtime decodes commands and encodes events, each side with the same
// validation. A failure is one RuntimeEventDecodeError kind and nothing more: the JSON reader's own
// description of a problem is not kept, so no text of a refused line travels further.
//
// Threading: plain values and pure functions without logging; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "runtime_protocol/character_state.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace nuvel::runtime_control {

inline constexpr std::uint32_t kControlSchemaVersion = 3;
// A command or event line with its line feed; a decoder applies it to the bytes it is given.
inline constexpr std::size_t kMaxControlLineBytes = 65536;
inline constexpr std::size_t kRequestIdLength = 32;
inline constexpr std::size_t kMaxCharacterIdBytes = 64;
inline constexpr std::size_t kMaxReasonBytes = 160;
inline constexpr std::size_t kMaxCapabilityBytes = 64;
inline constexpr std::size_t kMaxEventTextBytes = 4000;  // transcript and caption
inline constexpr std::size_t kMaxTurnTextBytes = 8000;   // the two texts of a completed turn
inline constexpr std::size_t kMaxTokenBytes = 128;       // turn, message and task ids
inline constexpr std::size_t kMaxWordBytes = 64;         // status words and error codes

// The error kinds of both directions, in this order.
enum class RuntimeEventDecodeError : std::uint8_t {
  LineTooLarge,              // the line (with its line feed, when encoding) exceeds kMaxControlLineBytes
  InvalidJson,               // not a JSON text of the record's shape, or not writable as JSON
  UnsupportedSchemaVersion,  // "schemaVersion" is not 3
  InvalidRequestId,          // a command's "requestId", or the one of an `ack` event
  InvalidSequence,           // an event's "sequence" is 0
  InvalidEvent,              // a member of the command or event breaks its rule
};

// The kind's name, such as "InvalidJson".
std::string_view to_string(RuntimeEventDecodeError error);

// Reached only when code calls value() on a failed result, which is a programming fault.
[[noreturn]] void throw_exception_from_error(RuntimeEventDecodeError error,
                                             const boost::source_location& location);

template <class T>
using DecodeResult = Result<T, RuntimeEventDecodeError>;

// ---------------------------------------------------------------------------------------------------------
// Commands (desktop to runtime)
// ---------------------------------------------------------------------------------------------------------

enum class VoiceInputMode : std::uint8_t { push_to_talk, open_mic };

namespace commands {

struct Ping {
  friend bool operator==(const Ping&, const Ping&) = default;
};
struct StartSession {
  friend bool operator==(const StartSession&, const StartSession&) = default;
};
struct StopSession {
  friend bool operator==(const StopSession&, const StopSession&) = default;
};
struct SetCharacter {
  std::string character_id;
  friend bool operator==(const SetCharacter&, const SetCharacter&) = default;
};
struct SetVoiceInputMode {
  VoiceInputMode mode = VoiceInputMode::push_to_talk;
  friend bool operator==(const SetVoiceInputMode&, const SetVoiceInputMode&) = default;
};
// The launcher's push-to-talk key went down (true) or up (false); `transcript_to_launcher` asks that the
// transcript of the held utterance be kept for the launcher.
struct SetPushToTalkActive {
  bool active = false;
  bool transcript_to_launcher = false;
  friend bool operator==(const SetPushToTalkActive&, const SetPushToTalkActive&) = default;
};
struct SetVisionEnabled {
  bool enabled = false;
  friend bool operator==(const SetVisionEnabled&, const SetVisionEnabled&) = default;
};
struct Shutdown {
  std::string reason;
  friend bool operator==(const Shutdown&, const Shutdown&) = default;
};

}  // namespace commands

// Tagged by "type" in JSON; the alternative's index is the variant index of the protocol.
using RuntimeCommand =
    std::variant<commands::Ping, commands::StartSession, commands::StopSession, commands::SetCharacter,
                 commands::SetVoiceInputMode, commands::SetPushToTalkActive, commands::SetVisionEnabled,
                 commands::Shutdown>;

struct RuntimeCommandEnvelope {
  std::uint32_t schema_version = kControlSchemaVersion;
  std::string request_id;  // 32 lower-case hexadecimal digits
  RuntimeCommand command;

  friend bool operator==(const RuntimeCommandEnvelope&, const RuntimeCommandEnvelope&) = default;
};

// The "type" text of a command, such as "set_character".
std::string_view command_type(const RuntimeCommand& command);

// 1 to 64 bytes of `a`-`z`, `0`-`9`, `_` and `-`.
bool is_valid_character_id(std::string_view text);

// Success or the first rule broken: schema version, request id, then the command's own members.
DecodeResult<void> validate_command_envelope(const RuntimeCommandEnvelope& envelope);

// Decodes one line given without its line terminator: the length limit, then the JSON shape (members in any
// order, none unknown or repeated, except that the commands without members ignore further ones), then
// validate_command_envelope.
DecodeResult<RuntimeCommandEnvelope> decode_command_line(std::string_view line);

// Validates, then gives the compact JSON text followed by one line feed; the line with its line feed is at
// most kMaxControlLineBytes.
DecodeResult<std::string> encode_command_line(const RuntimeCommandEnvelope& envelope);

// ---------------------------------------------------------------------------------------------------------
// Events (runtime to desktop)
// ---------------------------------------------------------------------------------------------------------

enum class RuntimePhase : std::uint8_t {
  starting,
  connecting,
  reconnecting,
  listening,
  thinking,
  speaking,
  idle,
  failed,
  stopping,
  stopped
};

enum class VisionSource : std::uint8_t { screen, camera };

// One finished conversation turn. Optional members are left out of the JSON when empty.
struct RuntimeCompletedTurn {
  std::string turn_id;
  std::optional<std::string> character_id;
  std::optional<std::string> user_message_id;
  std::optional<std::string> message_id;
  std::string user_text;
  std::string assistant_text;
  std::string completion_status;
  std::optional<std::string> goal_status;

  friend bool operator==(const RuntimeCompletedTurn&, const RuntimeCompletedTurn&) = default;
};

// The progress of one computer task. "phase" is left out of the JSON when empty.
struct RuntimeComputerTaskProgress {
  std::string task_id;
  std::optional<std::string> phase;

  friend bool operator==(const RuntimeComputerTaskProgress&, const RuntimeComputerTaskProgress&) = default;
};

namespace events {

struct Ready {
  std::uint32_t pid = 0;
  std::vector<std::string> capabilities;
  friend bool operator==(const Ready&, const Ready&) = default;
};
struct Status {
  RuntimePhase phase = RuntimePhase::starting;
  bool transport_ready = false;
  bool session_active = false;
  bool vision_enabled = false;
  VisionSource vision_source = VisionSource::screen;
  friend bool operator==(const Status&, const Status&) = default;
};
struct CharacterState {
  runtime_control::CharacterState state;
  friend bool operator==(const CharacterState&, const CharacterState&) = default;
};
struct Transcript {
  std::string text;
  friend bool operator==(const Transcript&, const Transcript&) = default;
};
struct Caption {
  std::string text;
  friend bool operator==(const Caption&, const Caption&) = default;
};
struct TurnCompleted {
  RuntimeCompletedTurn turn;
  friend bool operator==(const TurnCompleted&, const TurnCompleted&) = default;
};
struct ComputerTaskProgress {
  RuntimeComputerTaskProgress progress;
  friend bool operator==(const ComputerTaskProgress&, const ComputerTaskProgress&) = default;
};
struct Ack {
  std::string request_id;
  friend bool operator==(const Ack&, const Ack&) = default;
};
// "requestId" is always written, as null when there is none.
struct Error {
  std::optional<std::string> request_id;
  std::string code;
  bool retryable = false;
  friend bool operator==(const Error&, const Error&) = default;
};
struct Stopped {
  std::string reason;
  friend bool operator==(const Stopped&, const Stopped&) = default;
};

}  // namespace events

// Tagged by "type" in JSON, written first; the alternative's index is the variant index of the protocol.
using RuntimeEvent = std::variant<events::Ready, events::Status, events::CharacterState, events::Transcript,
                                  events::Caption, events::TurnCompleted, events::ComputerTaskProgress,
                                  events::Ack, events::Error, events::Stopped>;

struct RuntimeEventEnvelope {
  std::uint32_t schema_version = kControlSchemaVersion;
  std::uint64_t sequence = 0;  // the writer counts from 1
  RuntimeEvent event;

  friend bool operator==(const RuntimeEventEnvelope&, const RuntimeEventEnvelope&) = default;
};

// The "type" text of an event, such as "character_state".
std::string_view event_type(const RuntimeEvent& event);

// Not blank after trimming, at most 64 bytes, no control character.
bool is_valid_capability(std::string_view name);

// Success or the first rule broken: schema version, sequence, then the event's members in their order
// (InvalidEvent, except InvalidRequestId for the request id of `ack`).
DecodeResult<void> validate_event_envelope(const RuntimeEventEnvelope& envelope);

// Validates, then gives the compact JSON text (members in declared order, "type" first) followed by one line
// feed; a line longer than kMaxControlLineBytes with its line feed gives LineTooLarge.
DecodeResult<std::string> encode_event_line(const RuntimeEventEnvelope& envelope);

// The desktop's reader of one event line given without its line feed: the length limit, then the JSON shape
// (every object strict, no member repeated, enumerations exact; the character state's enumerations also in
// the single-key map form with null or {} as the value), then validate_event_envelope.
DecodeResult<RuntimeEventEnvelope> decode_event_line(std::string_view line);

}  // namespace nuvel::runtime_control

namespace nuvel::json {

template <>
struct EnumDef<runtime_control::VoiceInputMode> {
  static constexpr std::array<std::string_view, 2> texts{"push_to_talk", "open_mic"};
};

template <>
struct EnumDef<runtime_control::RuntimePhase> {
  static constexpr std::array<std::string_view, 10> texts{
      "starting", "connecting", "reconnecting", "listening", "thinking",
      "speaking", "idle",       "failed",       "stopping",  "stopped"};
};

template <>
struct EnumDef<runtime_control::VisionSource> {
  static constexpr std::array<std::string_view, 2> texts{"screen", "camera"};
};

template <>
struct RecordDef<runtime_control::RuntimeCompletedTurn> {
  using R = runtime_control::RuntimeCompletedTurn;
  static constexpr std::string_view name = "RuntimeCompletedTurn";
  static constexpr bool strict = true;
  static constexpr auto fields = std::make_tuple(
      required("turnId", &R::turn_id), omittable("characterId", &R::character_id),
      omittable("userMessageId", &R::user_message_id), omittable("messageId", &R::message_id),
      required("userText", &R::user_text), required("assistantText", &R::assistant_text),
      required("completionStatus", &R::completion_status), omittable("goalStatus", &R::goal_status));
};

template <>
struct RecordDef<runtime_control::RuntimeComputerTaskProgress> {
  using R = runtime_control::RuntimeComputerTaskProgress;
  static constexpr std::string_view name = "RuntimeComputerTaskProgress";
  static constexpr bool strict = true;
  static constexpr auto fields =
      std::make_tuple(required("taskId", &R::task_id), omittable("phase", &R::phase));
};

}  // namespace nuvel::json
