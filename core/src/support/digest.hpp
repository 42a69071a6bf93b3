// SHA-256 digests (libsodium): of bytes in memory, and of a whole file streamed through an open descriptor,
// so that a file far larger than memory (an installer, a package) is hashed without being held, and the
// bytes hashed are those of the very file the descriptor names. Pure apart from the reads; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace nuvel::util {

std::array<std::uint8_t, 32> sha256(std::string_view bytes);
// Lower-case hexadecimal of the first `bytes` bytes of the digest (all 32 by default).
std::string sha256_hex(std::string_view data, std::size_t bytes = 32);

struct FileDigest {
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
  friend bool operator==(const FileDigest&, const FileDigest&) = default;
};

// The size and digest of everything in the file, read from its start with positioned reads (the
// descriptor's own offset is neither used nor moved). Error: "read file: " + the system's text.
Result<FileDigest> sha256_of_descriptor(int fd);

}  // namespace nuvel::util
