// A web page's body as plain text for the assistant: HTML parsed by gumbo (the HTML parsing standard's
// tree), its main content moved to the front, and rendered by our own renderer with lines wrapped at 120
// columns; other text bodies as they are. Elements that carry the `hidden` attribute are left out.
//
// The main content is the first element, in document order, that is a `main` element or carries the token
// "main" in its `role` attribute; it is moved to the front of its parent's children, that parent to the
// front of its own parent's, and so on up to the document, so the text begins with it and everything else
// keeps its order.
//
// Threading: pure and blocking (a large page takes a while); run it on the blocking pool.
#pragma once

#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace nuvel::runtime::web_read {

inline constexpr std::size_t kWrapColumns = 120;

enum class BodyKind { html, plain_text };

// The page text, without a leading byte-order mark. Elements nested deeper than a fixed cap lose their
// structure (their text stays), which keeps the time and memory of any page linear in its size; the work
// ends early, with an error, once `stop` is requested. Errors: "could not parse HTML: " + why,
// "could not extract HTML: " + why.
Result<std::string> html_to_text(std::string_view body, BodyKind kind, std::stop_token stop = {});

}  // namespace nuvel::runtime::web_read
