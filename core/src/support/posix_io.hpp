// The forms of two POSIX needs that many places share: the text of an errno value, and writing a whole
// buffer to a descriptor. Pure wrappers over the system calls; any thread.
#pragma once

#include <string>
#include <string_view>

namespace nuvel::util {

// The system's text for an errno value ("No such file or directory").
std::string system_error_text(int error_number);

// Writes every byte of `bytes` to `fd`, resuming after partial writes and interrupted calls. Returns 0, or
// the errno of the write that failed (EIO for a write that took nothing). Blocks as the descriptor does;
// a descriptor set to non-blocking gives EAGAIN instead of waiting.
[[nodiscard]] int write_all(int fd, std::string_view bytes) noexcept;

}  // namespace nuvel::util
