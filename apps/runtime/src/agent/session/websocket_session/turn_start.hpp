// The submission of one user turn: `send_turn_start` moves the character to thinking, attaches one JPEG
// frame of the shared screen or camera when the backend wants frames and the user shares, records
// "user.input.final" in the session trace (the image only as its digest), sends `turn.start` and returns
// the new ActiveTurn.
//
// The frame is fitted to the smaller of the backend's image limit and what the voice message can carry once
// the JPEG is Base64-encoded inside `turn.start`; a frame that would still not fit is left out and the
// turn goes without it, so that a large screen can never make the send fail and end the session.
//
// Threading: a coroutine of the session loop on the agent thread; the capture waits on the vision
// worker's thread, the fitting runs here.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/session/websocket_session/session_loop.hpp"
#include "support/result.hpp"

namespace nuvel::runtime::websocket_session {

inline constexpr std::string_view kJpegDataUrlPrefix = "data:image/jpeg;base64,";

// The largest JPEG whose data URL fits in a `turn.start` message that measures `message_bytes` with an
// empty "visionImage" text; 0 when none does.
std::uint64_t max_frame_bytes_for_message(std::size_t message_bytes);

// The local date as "%Y-%m-%d".
std::string local_date_text();

boost::asio::awaitable<Result<ActiveTurn>> send_turn_start(SessionLoop& session, std::string character_id,
                                                           std::string transcript, bool replaced_turn);

}  // namespace nuvel::runtime::websocket_session
