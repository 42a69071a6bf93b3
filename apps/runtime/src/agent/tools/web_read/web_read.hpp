// The page reading tools: `web_read` fetches a web page over HTTP(S), turns it into text and returns one
// slice of it (later calls with a higher `start_char` page through the retained text without a new
// request), and `web_find` searches the retained text for a literal phrase, case-insensitively, and
// returns each hit with up to 180 characters of context on either side.
//
// Positions, counts and lengths count Unicode scalar values of the page text. A fetch is held to the URL
// safety rules at its first address, at every redirect and at every address it connects to.
//
// Threading: read_page runs on the agent thread's io_context (the request on the shared web client, the
// conversion on the blocking pool) and holds the cache's lock only to empty it and to store the page;
// find_in_page never suspends and holds the lock for its whole search.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/tools/retained_page.hpp"
#include "agent/tools/web_read/html_text.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace nuvel::runtime::web_read {

inline constexpr std::size_t kMaxUrlBytes = 2048;
inline constexpr std::uint64_t kDefaultReadChars = 8000;
inline constexpr std::uint64_t kMaxReadChars = 8000;
inline constexpr std::uint64_t kDefaultFindResults = 5;
inline constexpr std::uint64_t kMaxFindResults = 10;
inline constexpr std::size_t kMaxQueryChars = 200;
inline constexpr std::size_t kContextChars = 180;
inline constexpr std::string_view kUserAgent = "Nuvel/1.0";
inline constexpr std::string_view kAccept =
    "text/html,application/xhtml+xml,text/plain,application/json;q=0.9,*/*;q=0.5";

// The `web_read` result, or its error text.
boost::asio::awaitable<Result<json::Value>> read_page(tools::PageCache& cache, json::Value arguments);
// The `web_find` result, or its error text.
Result<json::Value> find_in_page(tools::PageCache& cache, const json::Value& arguments);

// The trimmed text as an absolute http(s) URL without credentials, at most 2048 bytes once normalised: the
// normalised text. Errors: "invalid URL: " + why, "url must be an absolute HTTP(S) URL", "url must not
// contain embedded credentials", "url cannot exceed 2048 encoded bytes".
Result<std::string> validate_url_argument(std::string_view text);

// The member as an unsigned number: `fallback` when absent, else "<name> must be a non-negative integer"
// unless it is a JSON integer from 0 to 2^64 - 1.
Result<std::uint64_t> non_negative_integer_argument(const json::Value& arguments, std::string_view name,
                                                    std::uint64_t fallback);

// HTML for "text/html" and "application/xhtml+xml", plain text for text/*, application/xml,
// application/json and any +json or +xml type; else "unsupported page format: " + the type.
Result<BodyKind> classify_content_type(std::string_view media_type);

// The media type of a Content-Type value: cut at ";", trimmed, ASCII letters lower-cased; "text/html"
// when the header is absent or holds anything but visible ASCII and tabs.
std::string media_type_of(const std::string_view* header_value);

// The result for the slice of at most `budget` characters from `start`.
json::Value format_read_result(const tools::RetainedPage& page, std::uint64_t start, std::uint64_t budget);

}  // namespace nuvel::runtime::web_read
