// The runtime supervisor's status snapshot in its JSON-value form, for the diagnostics export
// (`runtimeSidecar`): the process state, the runtime's last reported phase and character state, the
// computer-task progress and the crash-loop status. The supervisor fills the record; this unit gives its
// keys and value types (the character state's keys are the control protocol's record's; its 32-bit floats
// become the 64-bit floats of the same values, and one that is not finite becomes null). Millisecond times
// are held in 128 bits; the form fails with "number out of range" when one does not fit in 64 bits, and
// nothing is produced then.
//
// Threading: plain values and a stateless conversion; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_records/u128_field.hpp"
#include "runtime_protocol/character_state.hpp"
#include "runtime_protocol/runtime_control.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace nuvel::records {

enum class RuntimeProcessState : std::uint8_t { not_running, starting, running, stopping, crashed };

// The runtime's own words for its phase and vision source, from the control protocol.
using RuntimePhase = runtime_control::RuntimePhase;
using VisionSource = runtime_control::VisionSource;

struct CrashLoopStatus {
  bool detected = false;
  std::uint64_t exit_count = 0;
  std::uint64_t threshold = 0;
  json::u128 window_ms = 0;
  json::u128 backoff_ms = 0;
  std::optional<json::u128> last_exit_at_ms;
  std::optional<json::u128> blocked_until_ms;
  std::optional<std::string> recommendation;
};

struct RuntimeComputerTaskProgress {
  std::string task_id;
  // Left out of the JSON-value form when it holds nothing, rather than written as null.
  std::optional<std::string> phase;
};

struct RuntimeStatusSnapshot {
  RuntimeProcessState state = RuntimeProcessState::not_running;
  json::u128 observed_at_ms = 0;
  std::uint64_t recommended_poll_interval_ms = 0;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> executable_path;
  std::optional<json::u128> started_at_ms;
  std::uint64_t event_sequence = 0;
  std::optional<RuntimePhase> phase;
  // The runtime's last character-state report.
  std::optional<runtime_control::CharacterState> character_state;
  std::uint32_t transcript_revision = 0;
  std::uint64_t completed_turn_revision = 0;
  std::optional<RuntimeComputerTaskProgress> computer_task_progress;
  std::uint64_t computer_task_progress_revision = 0;
  bool voice_ready = false;
  bool session_active = false;
  bool vision_enabled = false;
  VisionSource vision_source = VisionSource::screen;
  std::optional<std::string> last_error;
  CrashLoopStatus crash_loop;

  Result<json::Value> to_json_value() const;
};

// The status as the desktop uses it: the diagnostics record and the three texts it leaves out (the
// transcript, the caption and the last completed voice turn).
struct RuntimeStatus {
  RuntimeStatusSnapshot snapshot;
  std::optional<std::string> transcript;
  std::optional<runtime_control::RuntimeCompletedTurn> completed_turn;
  std::optional<std::string> caption;
  // Where this status stands among the supervisor's reads (1, 2, ...; 0 when no supervisor read it). A
  // command's result and the monitor's wake-up read the status on different threads and reach the desktop
  // in either order, so a read older than one already shown must not replace it. Not part of the record.
  std::uint64_t read_order = 0;
  // On the first status of a runtime started again in place of one that ended unexpectedly: how that one
  // ended (its last error). Not part of the record.
  std::optional<std::string> restarted_after;
};

}  // namespace nuvel::records

namespace nuvel::json {

template <>
struct EnumDef<records::RuntimeProcessState> {
  static constexpr std::array<std::string_view, 5> texts{"not_running", "starting", "running", "stopping",
                                                         "crashed"};
};

template <>
struct RecordDef<records::CrashLoopStatus> {
  using R = records::CrashLoopStatus;
  static constexpr std::string_view name = "CrashLoopStatus";
  static constexpr bool strict = false;
  static constexpr auto fields = std::make_tuple(
      required("detected", &R::detected), required("exitCount", &R::exit_count),
      required("threshold", &R::threshold), required("windowMs", &R::window_ms),
      required("backoffMs", &R::backoff_ms), optional("lastExitAtMs", &R::last_exit_at_ms),
      optional("blockedUntilMs", &R::blocked_until_ms), optional("recommendation", &R::recommendation));
};

template <>
struct RecordDef<records::RuntimeComputerTaskProgress> {
  using R = records::RuntimeComputerTaskProgress;
  static constexpr std::string_view name = "RuntimeComputerTaskProgress";
  static constexpr bool strict = false;
  static constexpr auto fields =
      std::make_tuple(required("taskId", &R::task_id), omittable("phase", &R::phase));
};

template <>
struct RecordDef<records::RuntimeStatusSnapshot> {
  using R = records::RuntimeStatusSnapshot;
  static constexpr std::string_view name = "RuntimeStatusSnapshot";
  static constexpr bool strict = false;
  static constexpr auto fields = std::make_tuple(
      required("state", &R::state), required("observedAtMs", &R::observed_at_ms),
      required("recommendedPollIntervalMs", &R::recommended_poll_interval_ms), optional("pid", &R::pid),
      optional("executablePath", &R::executable_path), optional("startedAtMs", &R::started_at_ms),
      required("eventSequence", &R::event_sequence), optional("phase", &R::phase),
      optional("characterState", &R::character_state),
      required("transcriptRevision", &R::transcript_revision),
      required("completedTurnRevision", &R::completed_turn_revision),
      optional("computerTaskProgress", &R::computer_task_progress),
      required("computerTaskProgressRevision", &R::computer_task_progress_revision),
      required("voiceReady", &R::voice_ready), required("sessionActive", &R::session_active),
      required("visionEnabled", &R::vision_enabled), required("visionSource", &R::vision_source),
      optional("lastError", &R::last_error), required("crashLoop", &R::crash_loop));
};

}  // namespace nuvel::json
