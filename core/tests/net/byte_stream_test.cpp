/*
 * Checks how WriteBuffers and first_buffer narrow a buffer sequence, and that ByteStream works
 * with Asio's composed operations and cancellation over real loopback sockets. Loopback owns the
 * io_context and both connected ends. The tests start operations first and then run that context
 * on their own thread, so the handlers can store results in locals without locking.
 */
#include "net/byte_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace nuvel::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

TEST(ByteStreamBuffers, AWriteTakesTheNonEmptyBuffersUpToItsLimitAndAReadTheFirstNonEmptyOne) {
  char bytes[16] = {};
  const struct {
    std::vector<std::size_t> sizes;
    std::size_t written;  // buffers a write takes
    std::size_t read;     // size of the buffer a read fills
  } cases[] = {
      {{}, 0, 0},
      {{0, 0}, 0, 0},
      {{0, 3, 0, 5}, 2, 3},
      {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, WriteBuffers::kMax, 1},
  };
  // For sizes {0, 3, 0, 5} a write takes the 3 and the 5, so two buffers, while a read fills the
  // 3. With ten buffers the count stops at kMax.
  for (const auto& c : cases) {
    std::vector<asio::mutable_buffer> buffers;
    for (std::size_t size : c.sizes) buffers.emplace_back(bytes, size);
    const WriteBuffers list(buffers);
    EXPECT_EQ(static_cast<std::size_t>(list.end() - list.begin()), c.written) << c.sizes.size();
    for (const auto& buffer : list) EXPECT_NE(buffer.size(), 0u);
    EXPECT_EQ(first_buffer(buffers).size(), c.read) << c.sizes.size();
  }
}

// Two ends of a loopback connection, each as a plain stream.
struct Loopback {
  // Declared first so that it is destroyed last, after the streams that use it.
  asio::io_context io;
  std::optional<ByteStream> client;
  std::optional<ByteStream> server;

  Loopback() {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    tcp::socket near(io);
    // Port 0 above let the system pick a free port. The connect finishes before accept() is called
    // because the listening socket queues it, so one thread is enough.
    near.connect(acceptor.local_endpoint());
    server.emplace(boost::beast::tcp_stream(acceptor.accept()));
    client.emplace(boost::beast::tcp_stream(std::move(near)));
  }
};

TEST(ByteStream, AComposedWriteOfManyBuffersArrivesWholeAndInOrder) {
  Loopback pair;
  std::vector<std::string> parts;
  for (int i = 0; i < 20; ++i) parts.push_back(std::to_string(i) + ",");
  std::vector<asio::const_buffer> out;
  std::string expected;
  for (const auto& part : parts) {
    out.push_back(asio::buffer(part));
    out.emplace_back();  // empty buffers between them are skipped
    expected += part;
  }
  // Stays empty until the handler runs, which tells an operation that never ended from one that
  // succeeded.
  std::optional<boost::system::error_code> wrote;
  asio::async_write(*pair.client, out, [&](boost::system::error_code error, std::size_t n) {
    EXPECT_EQ(n, expected.size());
    wrote = error;
  });
  std::string in(expected.size(), '\0');
  const std::vector<asio::mutable_buffer> targets = {asio::mutable_buffer(), asio::buffer(in)};
  std::optional<boost::system::error_code> read;
  asio::async_read(*pair.server, targets,
                   [&](boost::system::error_code error, std::size_t) { read = error; });
  // Returns as soon as both operations are done; ten seconds is only the limit for a hang.
  pair.io.run_for(10s);
  ASSERT_TRUE(wrote && read);
  EXPECT_FALSE(*wrote);
  EXPECT_FALSE(*read);
  EXPECT_EQ(in, expected);
}

TEST(ByteStream, ACancelledReadEndsAsAborted) {
  Loopback pair;
  asio::cancellation_signal cancel;
  char byte = 0;
  std::optional<boost::system::error_code> read;
  pair.server->async_read_some(
      asio::buffer(&byte, 1),
      asio::bind_cancellation_slot(cancel.slot(),
                                   [&](boost::system::error_code error, std::size_t) { read = error; }));
  // The pending read keeps the context from stopping, so it can be run again below without
  // restart().
  pair.io.poll();
  EXPECT_FALSE(read) << "nothing was sent";
  cancel.emit(asio::cancellation_type::terminal);
  pair.io.run_for(10s);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, asio::error::operation_aborted);
}

}  // namespace
}  // namespace nuvel::net
