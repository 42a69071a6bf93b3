// SHA-256 digests (libsodium). Pure; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace nuvel::util {

std::array<std::uint8_t, 32> sha256(std::string_view bytes);

// Lower-case hexadecimal of the first `bytes` bytes of the digest (all 32 by default).
std::string sha256_hex(std::string_view data, std::size_t bytes = 32);

}  // namespace nuvel::util
