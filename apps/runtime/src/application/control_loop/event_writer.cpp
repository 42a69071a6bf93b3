#include "application/control_loop/event_writer.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <limits>
#include <system_error>

#include "support/posix_io.hpp"
#include "support/sigpipe_held_back.hpp"

namespace nuvel::runtime::control_loop {

using util::SigpipeHeldBack;

Result<void> EventWriter::emit(const runtime_control::RuntimeEvent& event) {
  if (sequence_ < std::numeric_limits<std::uint64_t>::max()) ++sequence_;
  const runtime_control::RuntimeEventEnvelope envelope{runtime_control::kControlSchemaVersion, sequence_,
                                                       event};
  auto line = runtime_control::encode_event_line(envelope);
  if (!line)
    return fail("could not encode runtime event: " + std::string(runtime_control::to_string(line.error())));
  return write_all(*line);
}

// Every event is flushed as soon as it is written, so the line goes out whole in one pass of writes rather
// than through a buffer that would never hold more than this one line.
Result<void> EventWriter::write_all(const std::string& line) {
  SigpipeHeldBack held_back;
  const int error_number = util::write_all(output_fd_, line);
  if (error_number != 0) {
    if (error_number == EPIPE) held_back.discard_raised();
    return fail("could not write runtime event: " + util::system_error_text(error_number));
  }
  return {};
}

}  // namespace nuvel::runtime::control_loop
