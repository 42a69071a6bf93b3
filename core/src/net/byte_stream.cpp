/*
 * Puts a plain TCP stream and a TLS stream behind one virtual interface, so that ByteStream can
 * forward reads, writes and teardown without knowing which it holds. The constructor picks the
 * transport, and the later calls go through transport_. A moved-from ByteStream has no transport,
 * so it may only be assigned to or destroyed.
 */
#include "net/byte_stream.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <utility>

namespace nuvel::net {

namespace beast = boost::beast;

// Virtual functions cannot be templates, so handlers and write buffers arrive here already
// converted to fixed types.
class ByteStream::Transport {
 public:
  virtual ~Transport() = default;
  virtual beast::tcp_stream& tcp() = 0;
  virtual void read_some(boost::asio::mutable_buffer buffer, TransferHandler handler) = 0;
  virtual void write_some(const WriteBuffers& buffers, TransferHandler handler) = 0;
  virtual void teardown(beast::role_type role, error_code& error) = 0;
  virtual void async_teardown(beast::role_type role, TeardownHandler handler) = 0;
};

namespace {

// Beast's own teardown of each transport, found as Beast finds it.
template <class Stream>
void teardown_of(beast::role_type role, Stream& stream, error_code& error) {
  using beast::websocket::teardown;
  // The call is unqualified so that argument-dependent lookup also finds overloads declared beside
  // the stream's type; a qualified call would see only those in beast::websocket.
  teardown(role, stream, error);
}

template <class Stream, class Handler>
void async_teardown_of(beast::role_type role, Stream& stream, Handler&& handler) {
  using beast::websocket::async_teardown;
  async_teardown(role, stream, std::forward<Handler>(handler));
}

template <class Stream>
class TransportOver final : public ByteStream::Transport {
 public:
  explicit TransportOver(Stream stream) : stream_(std::move(stream)) {}

  // For a plain stream this is stream_ itself, for TLS the TCP stream beneath it.
  beast::tcp_stream& tcp() override { return beast::get_lowest_layer(stream_); }

  void read_some(boost::asio::mutable_buffer buffer, ByteStream::TransferHandler handler) override {
    stream_.async_read_some(buffer, on_stream_executor(std::move(handler)));
  }

  void write_some(const WriteBuffers& buffers, ByteStream::TransferHandler handler) override {
    // The buffer list may be copied by the operation, but the bytes it points to must stay valid
    // until the handler runs.
    stream_.async_write_some(buffers, on_stream_executor(std::move(handler)));
  }

  void teardown(beast::role_type role, error_code& error) override { teardown_of(role, stream_, error); }

  void async_teardown(beast::role_type role, ByteStream::TeardownHandler handler) override {
    async_teardown_of(role, stream_, on_stream_executor(std::move(handler)));
  }

 private:
  // Beast's operations post some completions with the never-blocking property, which the erased handler's
  // executor does not offer in this Boost (1.81); the stream's own executor, which the operations above
  // the stream are started from, does. The handler's cancellation slot and allocator are kept.
  template <class Handler>
  auto on_stream_executor(Handler handler) {
    return boost::asio::bind_executor(stream_.get_executor(), std::move(handler));
  }

  // Lives on the heap inside the transport, so its address stays the same when the owning
  // ByteStream is moved.
  Stream stream_;
};

}  // namespace

ByteStream::ByteStream(beast::tcp_stream plain)
    : transport_(std::make_unique<TransportOver<beast::tcp_stream>>(std::move(plain))) {}

ByteStream::ByteStream(TlsStream tls)
    : transport_(std::make_unique<TransportOver<TlsStream>>(std::move(tls))) {}

// The moves and the destructor are defaulted here because unique_ptr needs the complete Transport
// to delete it, and the header only declares that class.
ByteStream::ByteStream(ByteStream&&) noexcept = default;
ByteStream& ByteStream::operator=(ByteStream&&) noexcept = default;
ByteStream::~ByteStream() = default;

ByteStream::executor_type ByteStream::get_executor() noexcept { return transport_->tcp().get_executor(); }

beast::tcp_stream& ByteStream::tcp() { return transport_->tcp(); }

void ByteStream::read_some(boost::asio::mutable_buffer buffer, TransferHandler handler) {
  transport_->read_some(buffer, std::move(handler));
}

void ByteStream::write_some(const WriteBuffers& buffers, TransferHandler handler) {
  transport_->write_some(buffers, std::move(handler));
}

void ByteStream::start_teardown(beast::role_type role, TeardownHandler handler) {
  transport_->async_teardown(role, std::move(handler));
}

// Skips the TLS closing handshake; operations still pending on the socket are cancelled and
// complete with an error.
void beast_close_socket(ByteStream& stream) { stream.tcp().close(); }

// The blocking counterpart of start_teardown: it returns when the closing is over and reports
// through `error`.
void teardown(beast::role_type role, ByteStream& stream, error_code& error) {
  stream.transport_->teardown(role, error);
}

}  // namespace nuvel::net
