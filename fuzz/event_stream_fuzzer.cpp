// The desktop's reader of the runtime's output stream on any bytes: its thread cuts the stream into lines
// and decodes each, so it must hand over exactly the events that decoding each line on its own gives, in
// order, and stop with one invalid-line marker at the first line that does not decode, at a line over the
// cap, or at a stream that ends inside a line; a stream that ends after a line feed ends cleanly.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "bridge/features/runtime_supervision/sidecar/event_decoding.hpp"
#include "bridge/features/runtime_supervision/sidecar/event_intake.hpp"
#include "fuzz_support.hpp"

namespace {

namespace rc = nuvel::runtime_control;
using nuvel::desktop::sidecar::EventItem;

// Far beyond what one input takes; only a reader that never ends runs into it.
constexpr std::chrono::milliseconds kReaderEndWait{60'000};

// What the reader must give for `text`, worked out line by line.
std::vector<EventItem> expected_items(std::string_view text) {
  std::vector<EventItem> items;
  for (;;) {
    const std::size_t line_end = text.find('\n');
    if (line_end == std::string_view::npos) {
      if (!text.empty()) items.emplace_back(std::nullopt);
      return items;
    }
    if (line_end + 1 > rc::kMaxControlLineBytes) {
      items.emplace_back(std::nullopt);
      return items;
    }
    std::string_view line = text.substr(0, line_end);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    auto decoded = nuvel::desktop::sidecar::decode_event_line(line);
    if (!decoded) {
      items.emplace_back(std::nullopt);
      return items;
    }
    items.emplace_back(std::move(*decoded));
    text.remove_prefix(line_end + 1);
  }
}

// Writes all of `text`, or stops where the reader has closed its end after a bad line.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      NUVEL_FUZZ_EXPECT(errno == EPIPE);
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A reader that stopped at a bad line closes its end; the writer then gets EPIPE, not the signal.
  ::signal(SIGPIPE, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = nuvel::fuzz::as_text(data, size);
  int ends[2];
  NUVEL_FUZZ_EXPECT(::pipe2(ends, O_CLOEXEC) == 0);
  auto channel = nuvel::desktop::sidecar::spawn_event_reader(
      ends[0], std::make_shared<nuvel::desktop::sidecar::WaiterList>());
  NUVEL_FUZZ_EXPECT(channel);
  write_all(ends[1], text);
  ::close(ends[1]);
  NUVEL_FUZZ_EXPECT((*channel)->wait_sender_closed(kReaderEndWait));

  std::vector<EventItem> items;
  while (std::optional<EventItem> item = (*channel)->pop()) items.push_back(std::move(*item));
  NUVEL_FUZZ_EXPECT(items == expected_items(text));
  return 0;
}
