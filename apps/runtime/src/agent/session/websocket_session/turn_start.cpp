/*
 * Submits a user turn, with a camera or screen frame if one can be had. The message is first
 * measured without its image, the room left becomes the byte limit for the frame, and the frame is
 * captured and fitted to it. Every reason for having no frame comes back as an error that is only
 * logged, and the turn goes out without an image. Only a failed send is returned to the caller.
 * The trace entry is written before the send, and the ActiveTurn is built after it.
 */
#include "agent/session/websocket_session/turn_start.hpp"

#include <algorithm>
#include <boost/uuid/random_generator.hpp>
#include <ctime>
#include <utility>

#include "agent/state/trace_redaction/trace_redaction.hpp"
#include "agent/transport/backend/backend.hpp"
#include "asio/coroutine_frames.hpp"
#include "support/base64.hpp"
#include "support/log.hpp"
#include "support/time_format.hpp"

namespace nuvel::runtime::websocket_session {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSharingDisabled = "screen/camera sharing is disabled in local settings";
constexpr std::string_view kSharingIdle = "screen/camera sharing auto-disabled after idle timeout";

// Rounds down, so 0.8 ms gives 0. The cast to unsigned relies on `elapsed` being taken from an
// earlier to a later point of the steady clock.
std::uint64_t whole_ms(Clock::duration elapsed) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// The size of the turn's message with an empty image text: what the frame's data URL must fit beside.
std::size_t message_bytes_without_frame(std::string_view transcript, std::string_view date) {
  // The nil id can be used for measuring because the text of a UUID has the same length whatever
  // its value.
  const voice_messages::Uuid any_id{};
  const std::optional<std::string> empty_image = std::string();
  return json::to_compact(voice_messages::turn_start_message(any_id, transcript, date, empty_image)).size();
}

// The frame step: one fitted frame of the shared source, or why there is none.
asio::awaitable<Result<VisionFrame>> take_frame(SessionLoop& session, bool activity_was_idle,
                                                std::uint64_t limit_bytes) {
  if (!session.vision.snapshot().enabled) co_return fail(std::string(kSharingDisabled));
  if (activity_was_idle) {
    // This outlasts the turn: later turns find sharing disabled and skip the frame step until it
    // is enabled again.
    session.vision.set_enabled(false);
    co_return fail(std::string(kSharingIdle));
  }
  // Kept in a local because the coroutine suspends below; the source that is made ready is then
  // also the one captured and logged, even if the selection changes meanwhile.
  const vision_control::VisionSource source = session.vision.snapshot().source;
  auto ready = co_await session.vision_workers.ensure_source(source);
  if (!ready) co_return ready.error();

  const auto capture_started = Clock::now();
  auto frame = co_await session.vision_workers.capture(source);
  const std::uint64_t capture_ms = whole_ms(Clock::now() - capture_started);
  if (!frame) co_return frame.error();
  // The limit is 0 when the transcript and the other members already fill the message.
  if (limit_bytes == 0) co_return fail("the voice message has no room for a frame");

  const auto fit_started = Clock::now();
  // Not awaited, so the agent thread is busy until the fitting returns; that is why it is timed
  // apart from the capture.
  auto fitted = session.services.fit_frame_to_backend_limit(std::move(*frame), limit_bytes);
  const std::uint64_t fit_ms = whole_ms(Clock::now() - fit_started);
  if (!fitted) co_return fitted.error();
  // The fitting is another service's; a frame over the limit would make the whole turn fail to send.
  if (fitted->jpeg.size() > limit_bytes) {
    co_return fail("fitted frame of " + std::to_string(fitted->jpeg.size()) + " bytes exceeds the limit of " +
                   std::to_string(limit_bytes) + " bytes");
  }
  const std::string name(source_name(source));
  const std::string bytes = std::to_string(fitted->jpeg.size());
  if (fit_ms >= 1) {
    logging::log_debug(kVisionLogTarget, "vision_capture_limit source=" + name + " bytes=" + bytes +
                                             " fit_ms=" + std::to_string(fit_ms));
  }
  logging::log_debug(kVisionLogTarget, "vision_capture_perf source=" + name + " bytes=" + bytes +
                                           " capture_ms=" + std::to_string(capture_ms) +
                                           " fit_ms=" + std::to_string(fit_ms));
  co_return std::move(*fitted);
}

}  // namespace

std::uint64_t max_frame_bytes_for_message(std::size_t message_bytes) {
  const std::size_t used = message_bytes + kJpegDataUrlPrefix.size();
  // Also keeps the unsigned subtraction below from wrapping around.
  if (used >= voice_messages::kMaxMessageBytes) return 0;
  const std::size_t base64_chars = voice_messages::kMaxMessageBytes - used;
  // Base64 writes 4 characters for each started group of 3 bytes, so only whole groups of 4 count:
  // 1,003 characters left give 250 groups and 750 bytes. Dividing first is what drops the 3 spare
  // characters.
  return static_cast<std::uint64_t>(base64_chars / 4) * 3;
}

std::string local_date_text() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // Fills the caller's struct, unlike `localtime`, whose result may be shared between threads.
  localtime_r(&now, &local);
  char text[16];
  // The date takes 10 characters plus the terminator. `strftime` returns 0 if the text does not
  // fit, which would give an empty string.
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return std::string(text, length);
}

// Does not touch `session.active_turn`; the caller stores the returned turn. The strings are taken
// by value so that they live through the suspensions, while `session` must outlive the coroutine.
// If the send fails, the thinking state and the cleared observation and input target are not
// rolled back.
asio::awaitable<Result<ActiveTurn>> send_turn_start(SessionLoop& session, std::string character_id,
                                                    std::string transcript, bool replaced_turn) {
  session.speech.assistant_audio(kStageTurnSubmitted, false);
  session.state.set_thinking();
  // Must be read before `touch_activity`, which marks this turn as new activity and would hide
  // that the session had been idle.
  const bool activity_was_idle = session.vision_workers.activity_idle_expired();
  session.vision_workers.touch_activity();
  // Tools of the new turn must observe the screen again before pointing or typing.
  session.tools.clear_latest_observation();
  session.tools.clear_input_target();

  // Taken once, so the message that is measured and the one that is sent carry the same date even
  // across midnight.
  const std::string date = local_date_text();
  std::optional<VisionFrame> frame;
  if (session.vision_frames_allowed && session.vision.snapshot().enabled) {
    // A backend limit of 0 means that none was given, not that images are forbidden. With
    // 3,000,000 here and a message room of 1,500,000, the frame gets 1,500,000.
    const std::uint64_t image_limit =
        session.max_image_bytes == 0 ? backend::kDefaultMaxImageBytes : session.max_image_bytes;
    const std::uint64_t message_room =
        max_frame_bytes_for_message(message_bytes_without_frame(transcript, date));
    auto taken = co_await take_frame(session, activity_was_idle, std::min(image_limit, message_room));
    if (taken) {
      frame = std::move(*taken);
    } else {
      logging::log_warn(kVisionLogTarget, "Turn vision capture failed: " + taken.error().message);
    }
  }

  boost::uuids::random_generator generate;
  const voice_messages::Uuid turn_id = generate();
  const std::string turn_text = voice_messages::uuid_text(turn_id);
  std::optional<std::string> image;
  if (frame) image = std::string(kJpegDataUrlPrefix) + util::base64_encode(frame->jpeg);

  // Recorded before the send, so the trace also holds the input of a turn that never went out.
  if (session.socket.trace()) {
    json::Value fields;
    fields.set("session_id", session.socket.session_id());
    fields.set("turn_id", turn_text);
    fields.set("transcript", transcript);
    fields.set("input_timestamp", util::format_local_timestamp(std::chrono::system_clock::now()));
    fields.set("replaced_or_interrupted_turn", replaced_turn);
    fields.set("vision_frame",
               frame ? trace_redaction::media_digest(frame->jpeg, "image/jpeg",
                                                     trace_redaction::image_dimensions(frame->jpeg))
                     : json::Value());
    session.socket.trace()->record_desktop("user.input.final", std::move(fields));
  }

  const json::Value message = voice_messages::turn_start_message(turn_id, transcript, date, image);
  auto sent = co_await voice_socket::send_json(session.socket, message);
  if (!sent) co_return sent.error();

  logging::log_info(kLogTarget, "zo_ruda_trace event=turn_started session_id=" + session.socket.session_id() +
                                    " turn_id=" + turn_text +
                                    " transcript_chars=" + std::to_string(char_count(transcript)) +
                                    " vision_frame=" + (frame ? "true" : "false"));
  ActiveTurn turn;
  // The transcript may be moved only here, since the trace, the message and the log line above
  // still read it.
  turn.user_text = std::move(transcript);
  turn.character_id = std::move(character_id);
  // Set after the send has finished, so latencies measured from it leave out the capture, the
  // fitting and the sending.
  turn.started_at = Clock::now();
  turn.turn_id = turn_id;
  co_return turn;
}

}  // namespace nuvel::runtime::websocket_session
