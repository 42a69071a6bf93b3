/*
 * Builds a multipart/form-data body as one growing string. file_part checks a file's content type,
 * add_text and add_part append a delimiter, headers, a blank line and the content, and attach_to
 * writes the closing delimiter and moves the body into the request. The boundary drawn in the
 * constructor is shared by the delimiters and the Content-Type header, so it must stay the same
 * while a form is filled.
 */
#include "capabilities/multipart_form.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <utility>

#include "capabilities/http_syntax.hpp"

namespace nuvel::http {

namespace {

using syntax::is_token;
using syntax::trim_ows;

bool is_media_type(std::string_view text) {
  // Control characters are refused first: add_part copies the content type unescaped into a part
  // header, where a CR LF would start a new line.
  if (std::any_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
    return false;
  }
  const std::size_t semicolon = text.find(';');
  const std::string_view essence = trim_ows(text.substr(0, semicolon));
  const std::size_t slash = essence.find('/');
  if (slash == essence.npos || !is_token(essence.substr(0, slash)) || !is_token(essence.substr(slash + 1)))
    return false;
  // Each round takes one parameter up to the next semicolon: "text/plain; charset=utf-8" leaves
  // "charset=utf-8", whose name must be a token and whose value must not be empty.
  std::string_view rest = semicolon == text.npos ? std::string_view() : text.substr(semicolon + 1);
  while (!rest.empty()) {
    const std::size_t next = rest.find(';');
    const std::string_view parameter = trim_ows(rest.substr(0, next));
    const std::size_t equals = parameter.find('=');
    if (equals == parameter.npos || !is_token(parameter.substr(0, equals)) ||
        equals + 1 == parameter.size()) {
      return false;
    }
    rest = next == rest.npos ? std::string_view() : rest.substr(next + 1);
  }
  return true;
}

void append_quoted_name(std::string& out, std::string_view name) {
  out += '"';
  for (char c : name) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  out += '"';
}

}  // namespace

Result<MultipartPart> file_part(std::string bytes, std::string_view file_name,
                                std::string_view content_type) {
  if (!is_media_type(content_type)) return fail("invalid content type \"" + std::string(content_type) + "\"");
  return MultipartPart{std::move(bytes), std::string(file_name), std::string(content_type)};
}

MultipartForm::MultipartForm() {
  std::array<unsigned char, 16> random{};
  randombytes_buf(random.data(), random.size());
  boundary_ = "nuvel-form-";
  // Each byte gives two hex digits, so the boundary has 11 + 32 = 43 characters, within the 70
  // that MIME allows.
  for (unsigned char byte : random) {
    boundary_ += "0123456789abcdef"[byte >> 4];
    boundary_ += "0123456789abcdef"[byte & 0x0F];
  }
}

void MultipartForm::add_text(std::string_view name, std::string_view value) {
  body_ += "--" + boundary_ + "\r\nContent-Disposition: form-data; name=";
  append_quoted_name(body_, name);
  body_ += "\r\n\r\n";
  body_ += value;
  body_ += "\r\n";
}

void MultipartForm::add_part(std::string_view name, const MultipartPart& part) {
  body_ += "--" + boundary_ + "\r\nContent-Disposition: form-data; name=";
  append_quoted_name(body_, name);
  body_ += "; filename=";
  append_quoted_name(body_, part.file_name);
  body_ += "\r\nContent-Type: " + part.content_type + "\r\n\r\n";
  body_ += part.bytes;
  body_ += "\r\n";
}

std::string MultipartForm::content_type() const { return "multipart/form-data; boundary=" + boundary_; }

// Callable only on an rvalue, as in std::move(form).attach_to(request), because it gives the body
// away.
void MultipartForm::attach_to(Request& request) && {
  body_ += "--" + boundary_ + "--\r\n";
  request.set_header("Content-Type", content_type());
  request.body = std::move(body_);
}

}  // namespace nuvel::http
