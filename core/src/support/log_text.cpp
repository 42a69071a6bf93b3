#include "support/log_text.hpp"

#include <fmt/format.h>

#include "support/utf8.hpp"

namespace nuvel::logging {
namespace {

void append_hex_bytes(std::string& out, std::string_view bytes) {
  for (const char byte : bytes) out += fmt::format("\\x{:02x}", static_cast<unsigned char>(byte));
}

// The escaped form of the character at `pos`, and how many bytes of the text it stands for.
std::size_t escape_one(std::string_view text, std::size_t pos, std::string& piece) {
  piece.clear();
  const util::Utf8Decoded decoded = util::decode_utf8_at(text, pos);
  const std::string_view bytes = text.substr(pos, decoded.length);
  if (!decoded.code_point) {
    append_hex_bytes(piece, bytes);
    return decoded.length;
  }
  const char32_t c = *decoded.code_point;
  if (c == U'\\') {
    piece = "\\\\";
  } else if (c == U'\n') {
    piece = "\\n";
  } else if (c == U'\r') {
    piece = "\\r";
  } else if (c == U'\t') {
    piece = "\\t";
  } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
    append_hex_bytes(piece, bytes);
  } else {
    piece.assign(bytes);
  }
  return decoded.length;
}

}  // namespace

std::string outside_text(std::string_view text, std::size_t max_bytes) {
  const std::string marker = fmt::format("...({} bytes)", text.size());
  std::string out;
  std::string piece;
  // The longest escaped prefix that still leaves room for the marker, should the whole not fit.
  std::size_t fitting = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    pos += escape_one(text, pos, piece);
    if (out.size() + piece.size() > max_bytes) {
      out.resize(fitting);
      return out + marker;
    }
    out += piece;
    if (out.size() + marker.size() <= max_bytes) fitting = out.size();
  }
  return out;
}

}  // namespace nuvel::logging
