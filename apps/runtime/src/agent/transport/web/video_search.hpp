// The small text helpers of the video search: the query as it goes into a results page address, and the
// first video's id and title as they stand in the results page's embedded JSON.
//
// Threading: pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nuvel::runtime::web {

// The marker before a video id in a results page: "videoId":" written without spaces.
inline constexpr std::string_view kVideoIdMarker = "\"videoId\":\"";
// The marker before a video title: "title":{"runs":[{"text":" written without spaces.
inline constexpr std::string_view kVideoTitleMarker = "\"title\":{\"runs\":[{\"text\":\"";

// The UTF-8 bytes with ASCII letters, digits and - . _ ~ kept, a space as "+", every other byte as "%XX"
// (upper-case hexadecimal).
std::string percent_encode(std::string_view text);

// The longest run of ASCII letters, digits, "-" and "_" from byte `position` (empty when there is none).
std::string take_video_id(std::string_view page, std::size_t position);

// The text after the first title marker from byte `position`, up to its first unescaped double quote,
// with \u0026, &amp;, &#x27;, &#39;, &quot;, &lt;, &gt; and &nbsp; replaced in that order (no other
// escape is decoded); nothing when there is no marker.
std::optional<std::string> extract_video_title(std::string_view body, std::size_t position);

}  // namespace nuvel::runtime::web
