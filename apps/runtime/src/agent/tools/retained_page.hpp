// The retained web page: the last page that `web_read` fetched, kept so that later `web_read` calls can
// page through it and `web_find` calls can search it without fetching again. At most one page is kept, in
// the session's PageCache; the rule of which URL it answers is retained_page_matches.
//
// URLs here are always in their normalised form (what the web reading tools' URL check makes of a URL):
// the callers normalise before they store and before they look up, so the match itself compares the texts
// byte for byte and nothing more.
//
// Threading: the cache is shared by the session's tool calls and its end; its lock is held only for a
// lookup with the synchronous building of the reply, an emptying or a store (tool_state.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/tools/tool_state.hpp"
#include "support/result.hpp"

namespace nuvel::runtime::tools {

struct RetainedPage {
  std::string requested_url;  // the `url` argument of the fetching call, normalised
  std::string final_url;      // the response's URL after redirects, normalised
  std::string media_type;
  std::string fetched_at;
  std::string text;
  std::uint16_t http_status = 0;
};

// The cache of one voice session; its poisoned text is "page cache is unavailable".
class PageCache : public ToolStateSlot<RetainedPage> {
 public:
  PageCache();
};

// The page when it answers `url`: the requested URL is compared first, then the final URL; nothing
// otherwise. Copies nothing: the reference is valid while the caller holds the cache's lock.
const RetainedPage* retained_page_matches(const std::optional<RetainedPage>& content, std::string_view url);

// Empties the cache at the end of a voice session; a poisoned cache is left untouched, without a word.
void clear_retained_page(PageCache& cache);

inline constexpr std::string_view kPageCacheUnavailable = "page cache is unavailable";

// Every access of the web reading tools to the cache: the guard, or "page cache is unavailable" once the
// lock is poisoned (released at once, the retained page neither read nor replaced).
Result<PageCache::Guard> lock_page_cache(PageCache& cache);

}  // namespace nuvel::runtime::tools
