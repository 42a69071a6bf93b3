/*
 * Carries DevTools messages as whole strings over one of two channels behind the same send and
 * receive. The pipe variant ends each message with a NUL and keeps leftover bytes between
 * receives, while the WebSocket variant leaves framing to Beast. pipe_transport wraps a descriptor
 * it is handed; connect_websocket dials loopback and finishes the handshake before a transport
 * exists. Failures come back as texts in a Result, and kMaxMessageBytes bounds what receive
 * accepts.
 */
#include "agent/tools/browser/devtools_transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <utility>

#include "asio/coroutine_frames.hpp"

namespace nuvel::runtime::browser {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// Makes an awaited operation return its error code as the first tuple element instead of throwing
// it.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunkBytes = 64 * 1024;

std::string connection_text(const boost::system::error_code& error) {
  if (error == asio::error::eof || error == beast::http::error::end_of_stream)
    return std::string(kConnectionEnded);
  return error.message();
}

// On the pipe, a browser that has gone shows as a broken pipe or a reset as often as an end of stream,
// depending on whether we were writing or reading when it went.
std::string pipe_text(const boost::system::error_code& error) {
  if (error == asio::error::broken_pipe || error == asio::error::connection_reset)
    return std::string(kConnectionEnded);
  return connection_text(error);
}

class PipeTransport final : public DevToolsTransport {
 public:
  explicit PipeTransport(asio::local::stream_protocol::socket socket) : socket_(std::move(socket)) {}
  ~PipeTransport() override {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  asio::awaitable<Result<void>> send(std::string message) override {
    // The NUL is the delimiter; it cannot clash with the content, because JSON text must escape
    // control characters. The message is a by-value parameter, so its bytes stay in the coroutine
    // frame until the write ends.
    message.push_back('\0');
    auto [error, written] = co_await asio::async_write(socket_, asio::buffer(message), kAwait);
    (void)written;
    if (error) co_return fail(pipe_text(error));
    co_return Result<void>();
  }

  asio::awaitable<Result<std::string>> receive() override {
    for (;;) {
      // If a read brings {"id":1}, a NUL and {"i, the NUL is found at 8: the 8-byte message is
      // returned, 9 bytes are erased and {"i waits for the next call.
      const std::size_t end = pending_.find('\0', scanned_);
      if (end != std::string::npos) {
        std::string message = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        // The remaining bytes may already hold another whole message, so the search must start
        // over.
        scanned_ = 0;
        // Needed besides the check below: a buffer still within the limit can grow by one more
        // chunk that brings the NUL, completing a message that is too long.
        if (message.size() > kMaxMessageBytes) co_return fail(std::string(kResponseTooLarge));
        co_return message;
      }
      // No NUL so far, so the next search starts at the new bytes and a long message is not
      // rescanned for each chunk.
      scanned_ = pending_.size();
      if (pending_.size() > kMaxMessageBytes) co_return fail(std::string(kResponseTooLarge));
      const std::size_t before = pending_.size();
      pending_.resize(before + kReadChunkBytes);
      auto [error, read] =
          co_await socket_.async_read_some(asio::buffer(pending_.data() + before, kReadChunkBytes), kAwait);
      // Cuts off the part of the chunk that was not filled. The resize above filled it with NULs,
      // which the search would take for message ends.
      pending_.resize(before + read);
      if (error) co_return fail(pipe_text(error));
    }
  }

 private:
  asio::local::stream_protocol::socket socket_;
  // Bytes received past the last whole message, and how far of them is known to hold no NUL.
  std::string pending_;
  std::size_t scanned_ = 0;
};

class WebSocketTransport final : public DevToolsTransport {
 public:
  explicit WebSocketTransport(websocket::stream<beast::tcp_stream> stream) : stream_(std::move(stream)) {}
  ~WebSocketTransport() override {
    boost::system::error_code ignored;
    // Closes the TCP socket directly, without a WebSocket closing handshake, as a destructor
    // cannot await one.
    beast::get_lowest_layer(stream_).socket().close(ignored);
  }

  asio::awaitable<Result<void>> send(std::string message) override {
    stream_.text(true);
    auto [error, written] = co_await stream_.async_write(asio::buffer(message), kAwait);
    (void)written;
    if (error) co_return fail(connection_text(error));
    co_return Result<void>();
  }

  asio::awaitable<Result<std::string>> receive() override {
    for (;;) {
      // A fresh buffer for each message, so a skipped binary one leaves nothing in front of the
      // next.
      beast::flat_buffer buffer;
      auto [error, read] = co_await stream_.async_read(buffer, kAwait);
      (void)read;
      if (error == websocket::error::closed) co_return fail(std::string(kBrowserClosed));
      if (error == websocket::error::message_too_big || error == websocket::error::buffer_overflow)
        co_return fail(std::string(kResponseTooLarge));
      if (error) co_return fail(connection_text(error));
      if (!stream_.got_text()) continue;
      co_return beast::buffers_to_string(buffer.data());
    }
  }

 private:
  websocket::stream<beast::tcp_stream> stream_;
};

}  // namespace

Result<std::unique_ptr<DevToolsTransport>> pipe_transport(const asio::any_io_executor& executor,
                                                          UniqueFd socket) {
  asio::local::stream_protocol::socket stream(executor);
  boost::system::error_code error;
  stream.assign(asio::local::stream_protocol(), socket.get(), error);
  if (error) return fail("Browser connection failed: " + error.message());
  // Given up after assign has succeeded, so the descriptor has one owner at a time: on failure it
  // is still held by the UniqueFd.
  socket.release();
  return std::unique_ptr<DevToolsTransport>(std::make_unique<PipeTransport>(std::move(stream)));
}

asio::awaitable<Result<std::unique_ptr<DevToolsTransport>>> connect_websocket(std::uint16_t port,
                                                                              std::string path) {
  websocket::stream<beast::tcp_stream> stream(co_await asio::this_coro::executor);
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  auto [connect_error] = co_await beast::get_lowest_layer(stream).socket().async_connect(endpoint, kAwait);
  if (connect_error) co_return fail("Browser connection failed: " + connect_error.message());
  boost::system::error_code option_error;
  // Sends small commands without waiting to merge them. A failure here is ignored, since the
  // connection works without the option.
  beast::get_lowest_layer(stream).socket().set_option(asio::ip::tcp::no_delay(true), option_error);
  // Beast fails a read beyond this limit with message_too_big, which receive turns into
  // kResponseTooLarge.
  stream.read_message_max(kMaxMessageBytes);
  auto [handshake_error] = co_await stream.async_handshake("127.0.0.1:" + std::to_string(port), path, kAwait);
  if (handshake_error) co_return fail("Browser connection failed: " + handshake_error.message());
  co_return std::unique_ptr<DevToolsTransport>(std::make_unique<WebSocketTransport>(std::move(stream)));
}

}  // namespace nuvel::runtime::browser
