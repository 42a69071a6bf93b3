/*
 * Turns the bytes of the control input into queued ControlInput values. LineReader cuts the bytes
 * into lines and keeps what one read brought beyond a line feed for the next line; accept_line
 * then checks the framing and decodes. The thread loop sends each outcome and ends after the first
 * one that is not a Command, or when a send fails. On the other end, receive_command folds value,
 * timeout and disconnection into one variant.
 */
#include "application/control_loop/control_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "application/faults/fault.hpp"
#include "support/log.hpp"
#include "support/posix_io.hpp"
#include "support/unique_fd.hpp"

namespace nuvel::runtime::control_loop {

namespace {

constexpr std::string_view kLogTarget = "nuvel_runtime::control_loop";

enum class ReadEnd { line, end_of_input, failed };

// Reads the control input through one fixed buffer. A line is taken up to and including its line feed, but
// never more than kMaxControlReadBytes, so a runaway line costs no more memory than that.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // Replaces `line` with the next bytes. `line` ends with "\n" unless the input ended (end_of_input with
  // what was read before the end), the cap was reached (line) or reading failed (failed).
  ReadEnd read_line(std::string& line) {
    line.clear();
    while (line.size() < kMaxControlReadBytes) {
      // Refilled only when used up, so bytes after a line feed stay for the next call: one read of
      // "a\nb\n" serves two lines.
      if (start_ == end_) {
        const ssize_t count = fill();
        if (count < 0) return ReadEnd::failed;
        if (count == 0) return ReadEnd::end_of_input;
      }
      // The search stops at the cap, not at the end of the buffer: with 10 bytes of room left, a
      // line feed at the 11th is not looked for.
      const std::size_t room = kMaxControlReadBytes - line.size();
      const std::size_t available = std::min(end_ - start_, room);
      const char* begin = buffer_.data() + start_;
      const void* feed = std::memchr(begin, '\n', available);
      // The added 1 takes the line feed too: in "ab\n" it stands at offset 2, so 3 bytes are
      // taken.
      const std::size_t taken = feed ? static_cast<const char*>(feed) - begin + 1 : available;
      line.append(begin, taken);
      start_ += taken;
      if (feed) return ReadEnd::line;
    }
    // The cap was reached without a line feed. The line is now one byte too long, which
    // accept_line refuses; the rest stays unread, as the thread ends after that refusal.
    return ReadEnd::line;
  }

  int last_error() const { return last_error_; }

 private:
  ssize_t fill() {
    for (;;) {
      const ssize_t count = ::read(fd_, buffer_.data(), buffer_.size());
      if (count < 0 && errno == EINTR) continue;
      // Saved at once, because later calls such as logging may change errno before the text is
      // made.
      if (count < 0) last_error_ = errno;
      start_ = 0;
      end_ = count > 0 ? static_cast<std::size_t>(count) : 0;
      return count;
    }
  }

  int fd_;
  std::array<char, kControlReadBufferBytes> buffer_{};
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  int last_error_ = 0;
};

// What the reader sends for the bytes of one read: the framing first, then the decoder.
ControlInput accept_line(std::string_view line) {
  // The line feed counts towards the length. This test comes before the one for the line feed, so
  // that an overlong line, which was cut at the cap, is logged as too long and not as ended early.
  if (line.size() > runtime_control::kMaxControlLineBytes) {
    logging::log_warn(kLogTarget, "control line refused: longer than 65536 bytes");
    return control_input::Invalid{};
  }
  if (line.empty() || line.back() != '\n') {
    logging::log_warn(kLogTarget, "control line refused: input ended inside a line");
    return control_input::Invalid{};
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  auto envelope = runtime_control::decode_command_line(line);
  if (!envelope) {
    logging::log_warn(kLogTarget,
                      "control line refused: " + std::string(runtime_control::to_string(envelope.error())));
    return control_input::Invalid{};
  }
  return control_input::Command{std::move(*envelope)};
}

}  // namespace

std::pair<CommandSender, CommandReceiver> make_command_channel() {
  return util::make_channel<ControlInput>(util::kUnboundedCapacity);
}

Received receive_command(CommandReceiver& receiver, std::chrono::milliseconds timeout) {
  if (auto value = receiver.receive_for(timeout)) return std::move(*value);
  if (receiver.is_closed()) return ChannelDisconnected{};
  return ReceiveTimedOut{};
}

void control_reader_thread(CommandSender sender, int input_fd) {
  LineReader reader(input_fd);
  std::string line;
  line.reserve(kControlReadBufferBytes);
  for (;;) {
    const ReadEnd end = reader.read_line(line);
    ControlInput input;
    if (end == ReadEnd::failed) {
      logging::log_warn(kLogTarget,
                        "could not read control input: " + util::system_error_text(reader.last_error()));
      input = control_input::Invalid{};
    } else if (end == ReadEnd::end_of_input && line.empty()) {
      logging::log_info(kLogTarget, "control input closed");
      input = control_input::Closed{};
    } else {
      // Also taken at the end of input with bytes left over. These lack a line feed, so an
      // unfinished last line becomes Invalid and not Closed.
      input = accept_line(line);
    }
    const bool last = !std::holds_alternative<control_input::Command>(input);
    // The send stands first in the condition, so the final Invalid or Closed still reaches the
    // controller before the thread returns.
    if (!sender.send(std::move(input)) || last) return;
  }
}

void start_control_reader(CommandSender sender, int input_fd) {
  // The 0 sets no lower bound for the new number, and the close-on-exec flag keeps the duplicate
  // out of programs started by exec.
  UniqueFd own_input(::fcntl(input_fd, F_DUPFD_CLOEXEC, 0));
  if (!own_input) faults::fault("runtime control reader thread must start");
  auto reader = util::start_named_thread(
      kControlReaderSystemThreadName, [sender = std::move(sender), input = std::move(own_input)]() mutable {
        // Only the sender is moved on. The duplicate stays in the closure and so remains open for
        // the whole loop.
        control_reader_thread(std::move(sender), input.get());
      });
  if (!reader) faults::fault("runtime control reader thread must start");
  reader->detach();
}

}  // namespace nuvel::runtime::control_loop
