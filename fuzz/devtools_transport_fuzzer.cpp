// The DevTools pipe on any bytes from the browser: the messages received are the stream's NUL-terminated
// pieces in order, none holding a NUL or longer than the bound, and what follows the last NUL ends the
// connection with its error.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/tools/browser/devtools_transport.hpp"
#include "fuzz_support.hpp"
#include "support/unique_fd.hpp"

namespace {

namespace asio = boost::asio;
namespace browser = nuvel::runtime::browser;

asio::awaitable<void> receive_all(browser::DevToolsTransport& transport, std::vector<std::string>& messages,
                                  bool& ended) {
  for (;;) {
    auto message = co_await transport.receive();
    if (!message) {
      NUVEL_FUZZ_EXPECT(!message.error().message.empty());
      ended = true;
      co_return;
    }
    messages.push_back(std::move(*message));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = nuvel::fuzz::as_text(data, size);
  int ends[2];
  NUVEL_FUZZ_EXPECT(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
  nuvel::UniqueFd ours(ends[0]);
  nuvel::UniqueFd theirs(ends[1]);
  // The browser's side writes the whole input and closes, on a thread of its own so a full socket buffer
  // cannot stall the reader.
  std::thread browser_side([&theirs, text] {
    std::size_t written = 0;
    while (written < text.size()) {
      const ssize_t n = ::write(theirs.get(), text.data() + written, text.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    theirs.reset();
  });

  asio::io_context io;
  std::vector<std::string> messages;
  bool ended = false;
  auto transport = browser::pipe_transport(io.get_executor(), std::move(ours));
  NUVEL_FUZZ_EXPECT(transport);
  asio::co_spawn(io, receive_all(**transport, messages, ended), asio::detached);
  io.run();
  browser_side.join();
  NUVEL_FUZZ_EXPECT(ended);

  std::size_t at = 0;
  for (const std::string& message : messages) {
    NUVEL_FUZZ_EXPECT(message.size() <= browser::kMaxMessageBytes);
    NUVEL_FUZZ_EXPECT(message.find('\0') == std::string::npos);
    NUVEL_FUZZ_EXPECT(text.substr(at, message.size()) == message);
    at += message.size();
    NUVEL_FUZZ_EXPECT(at < text.size() && text[at] == '\0');
    ++at;
  }
  // Only an unterminated tail is left unread.
  NUVEL_FUZZ_EXPECT(text.find('\0', at) == std::string_view::npos);
  return 0;
}
