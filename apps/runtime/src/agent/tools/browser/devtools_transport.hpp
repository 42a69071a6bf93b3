// The DevTools connection of the assistant's browser: whole protocol messages sent and received, over
// either of the two transports the browser offers. The pipe (the browser's descriptors 3 and 4, one socket
// of ours; messages end with a NUL byte) is what the runtime uses, since no other local process can reach
// it; the loopback WebSocket (Boost.Beast, no TLS) serves a browser reached through its debugging port.
//
// Bounds: a received message of more than 16,000,000 bytes is an error ("Browser response exceeded its size
// limit."), checked before anything parses it. Error texts: "The controlled browser was closed." for a close
// frame, "The browser connection closed; no action was replayed." for the end of the stream, otherwise the
// connection's own text.
//
// Threading: one transport is used by one coroutine at a time on the agent thread's io_context (the browser
// tool call that holds the browser); nothing reads between calls, so what arrives meanwhile waits queued.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "support/result.hpp"
#include "support/unique_fd.hpp"

namespace nuvel::runtime::browser {

inline constexpr std::size_t kMaxMessageBytes = 16'000'000;
inline constexpr std::string_view kResponseTooLarge = "Browser response exceeded its size limit.";
inline constexpr std::string_view kBrowserClosed = "The controlled browser was closed.";
inline constexpr std::string_view kConnectionEnded = "The browser connection closed; no action was replayed.";

class DevToolsTransport {
 public:
  virtual ~DevToolsTransport() = default;
  // One message, whole.
  virtual boost::asio::awaitable<Result<void>> send(std::string message) = 0;
  // The next text message; binary frames, pings and pongs are passed over.
  virtual boost::asio::awaitable<Result<std::string>> receive() = 0;
};

// The pipe transport over our end of the socket whose other end is the browser's descriptors 3 and 4.
Result<std::unique_ptr<DevToolsTransport>> pipe_transport(const boost::asio::any_io_executor& executor,
                                                          UniqueFd socket);

// The WebSocket transport to "ws://127.0.0.1:<port>/<path>", with TCP no-delay and messages of up to
// 16,000,000 bytes. Error "Browser connection failed: <connection error text>".
boost::asio::awaitable<Result<std::unique_ptr<DevToolsTransport>>> connect_websocket(std::uint16_t port,
                                                                                     std::string path);

}  // namespace nuvel::runtime::browser
