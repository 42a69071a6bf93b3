/*
 * Computes SHA-256 with libsodium in two ways: one call for bytes in memory, and init, update and
 * final over repeated reads for a descriptor. Both textual results go through hex_of, so equal
 * content gives equal text by either way. Each call has its own state and buffer.
 */
#include "support/digest.hpp"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "support/posix_io.hpp"

namespace nuvel::util {
namespace {

constexpr std::size_t kFileReadBytes = 256 * 1024;

std::string hex_of(const unsigned char* digest, std::size_t bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (std::size_t i = 0; i < bytes; ++i) {
    // The high four bits go first, so the byte 0xAF becomes "af".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

}  // namespace

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return digest;
}

std::string sha256_hex(std::string_view data, std::size_t bytes) {
  const auto digest = sha256(data);
  // A request beyond 32 bytes is cut to the digest's size, so hex_of never reads past the array.
  return hex_of(digest.data(), std::min(bytes, digest.size()));
}

Result<FileDigest> sha256_of_descriptor(int fd) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::vector<unsigned char> buffer(kFileReadBytes);
  std::uint64_t offset = 0;
  for (;;) {
    const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail("read file: " + system_error_text(errno));
    if (got == 0) break;
    crypto_hash_sha256_update(&state, buffer.data(), static_cast<unsigned long long>(got));
    // A read may return less than the buffer holds, so the offset advances by what came; at the
    // end it is also the file's size.
    offset += static_cast<std::uint64_t>(got);
  }
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_final(&state, digest.data());
  return FileDigest{offset, hex_of(digest.data(), digest.size())};
}

}  // namespace nuvel::util
