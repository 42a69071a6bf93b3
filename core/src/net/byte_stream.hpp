// A TCP connection with or without TLS as one stream type. The protocol code above a connection (Beast's
// HTTP and WebSocket operations, awaited in coroutines) is among the heaviest template code of the tree, and
// written over the two transports' own types it is compiled twice in every unit that uses it. Over this type
// it is compiled once; the two transports' reads, writes and closing handshakes are compiled once for the
// whole tree (byte_stream.cpp), behind a virtual call per read or write.
//
// Requirements kept: Asio's AsyncReadStream and AsyncWriteStream, and Beast's WebSocket teardown, so that
// `boost::beast::websocket::stream<ByteStream>`, `http::async_read` and `asio::async_write` take it. A read
// fills the first non-empty buffer it is given and a write sends at most `kMaxWriteBuffers` of them, which
// read-some and write-some semantics allow: the composed operations loop until they are done. Completion
// handlers keep their allocator and cancellation slot across the virtual call, so per-operation cancellation
// (the awaitable operators, parallel groups) reaches the transport's operation; they complete on the
// stream's executor, which must be the one the operations above it run on (as it is when the connection
// was made on the executor of the coroutines that use it).
#pragma once

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cstddef>
#include <memory>

namespace nuvel::net {

using boost::system::error_code;

// Buffers handed to one write: a fixed list, so that the transports' write operations are one type each.
class WriteBuffers {
 public:
  static constexpr std::size_t kMax = 8;

  template <class ConstBufferSequence>
  explicit WriteBuffers(const ConstBufferSequence& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const boost::asio::const_buffer buffer(*it);
      if (buffer.size() == 0) continue;
      if (count_ == kMax) break;
      items_[count_++] = buffer;
    }
  }

  const boost::asio::const_buffer* begin() const { return items_.data(); }
  const boost::asio::const_buffer* end() const { return items_.data() + count_; }

 private:
  std::array<boost::asio::const_buffer, kMax> items_{};
  std::size_t count_ = 0;
};

// The first non-empty buffer of a sequence, or an empty one when there is none (a read of nothing then
// completes at once, as the transports' own reads do).
template <class MutableBufferSequence>
boost::asio::mutable_buffer first_buffer(const MutableBufferSequence& buffers) {
  for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
       ++it) {
    const boost::asio::mutable_buffer buffer(*it);
    if (buffer.size() != 0) return buffer;
  }
  return {};
}

class ByteStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using TransferHandler = boost::asio::any_completion_handler<void(error_code, std::size_t)>;
  using TeardownHandler = boost::asio::any_completion_handler<void(error_code)>;
  using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

  explicit ByteStream(boost::beast::tcp_stream plain);
  // A TLS stream whose handshake is done.
  explicit ByteStream(TlsStream tls);
  ByteStream(ByteStream&&) noexcept;
  ByteStream& operator=(ByteStream&&) noexcept;
  ~ByteStream();

  executor_type get_executor() noexcept;
  // The TCP connection, under TLS where there is TLS: for its socket, its options and its time-outs.
  boost::beast::tcp_stream& tcp();

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [](auto handler, ByteStream* self, boost::asio::mutable_buffer buffer) {
          self->read_some(buffer, TransferHandler(std::move(handler)));
        },
        token, this, first_buffer(buffers));
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [](auto handler, ByteStream* self, const WriteBuffers& list) {
          self->write_some(list, TransferHandler(std::move(handler)));
        },
        token, this, WriteBuffers(buffers));
  }

  // The WebSocket closing of the transport: TLS's own closing handshake, then the TCP one (found by
  // Beast through argument-dependent lookup).
  friend void teardown(boost::beast::role_type role, ByteStream& stream, error_code& error);
  template <class Token>
  friend void async_teardown(boost::beast::role_type role, ByteStream& stream, Token&& handler) {
    stream.start_teardown(role, TeardownHandler(std::forward<Token>(handler)));
  }

  // Closes the TCP connection at once, as Beast does on a WebSocket failure.
  friend void beast_close_socket(ByteStream& stream);

  class Transport;

 private:
  void read_some(boost::asio::mutable_buffer buffer, TransferHandler handler);
  void write_some(const WriteBuffers& buffers, TransferHandler handler);
  void start_teardown(boost::beast::role_type role, TeardownHandler handler);

  std::unique_ptr<Transport> transport_;
};

}  // namespace nuvel::net
