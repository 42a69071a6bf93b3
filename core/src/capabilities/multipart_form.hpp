// Multipart form bodies (multipart/form-data) for requests of the HTTP client (capabilities/http_client.hpp):
// text fields and checked file parts under a random boundary, attached to a Request with their
// Content-Type. A form belongs to one thread at a time; nothing here blocks.
#pragma once

#include <string>
#include <string_view>

#include "capabilities/http_client.hpp"
#include "support/result.hpp"

namespace nuvel::http {

// One file of a multipart form, checked before it is added.
struct MultipartPart {
  std::string bytes;
  std::string file_name;
  std::string content_type;
};

// A file part; the content type must be a media type (type "/" subtype, optional parameters). Error:
// "invalid content type \"<text>\"".
Result<MultipartPart> file_part(std::string bytes, std::string_view file_name, std::string_view content_type);

// Builds a multipart/form-data body with a random boundary. Field and file names are written in quotes,
// with '"', CR and LF percent-encoded as browsers do.
class MultipartForm {
 public:
  MultipartForm();

  void add_text(std::string_view name, std::string_view value);
  void add_part(std::string_view name, const MultipartPart& part);

  // "multipart/form-data; boundary=" + the boundary.
  std::string content_type() const;
  // Closes the body and moves it into `request` together with its Content-Type header.
  void attach_to(Request& request) &&;

 private:
  std::string boundary_;
  std::string body_;
};

}  // namespace nuvel::http
