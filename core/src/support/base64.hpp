// Standard Base64 (RFC 4648 alphabet with "+" and "/", "=" padding): the one codec of both programs, used
// for protected tokens and for any binary value carried in JSON text. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "support/result.hpp"

namespace nuvel::util {

// The Base64 text of `bytes`, padded with "=" to a multiple of four characters.
std::string base64_encode(std::string_view bytes);

// The bytes of canonical Base64 text: standard alphabet, exact "=" padding, unused bits zero, nothing else
// (no white space, no line breaks). Anything else is the error "invalid base64 text".
Result<std::string> base64_decode(std::string_view text);

}  // namespace nuvel::util
