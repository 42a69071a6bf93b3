// The one writer of the runtime's event lines: each event gets the next sequence number, is encoded as one
// line and reaches the output at once.
//
// Threading: owned and used by the controller alone; nothing else writes to the output. emit blocks while
// the reader of the output does not take the bytes.
#pragma once

#include <cstdint>
#include <string>

#include "runtime_protocol/runtime_control.hpp"
#include "support/result.hpp"

namespace nuvel::runtime::control_loop {

class EventWriter {
 public:
  // Writes to `output_fd`, which stays open and owned by the caller.
  explicit EventWriter(int output_fd) : output_fd_(output_fd) {}

  // Takes the next sequence number (from 1, saturating at the largest 64-bit value), encodes the event and
  // writes the whole line. Errors: "could not encode runtime event: " and the error kind's name (the
  // sequence number stays used), or "could not write runtime event: " and the system's text. Every caller
  // treats an error as fatal.
  Result<void> emit(const runtime_control::RuntimeEvent& event);

  // The sequence number of the last emitted (or refused) event; 0 before the first.
  std::uint64_t last_sequence() const { return sequence_; }

 private:
  Result<void> write_all(const std::string& line);

  int output_fd_;
  std::uint64_t sequence_ = 0;
};

}  // namespace nuvel::runtime::control_loop
