#include "agent/tools/retained_page.hpp"

namespace nuvel::runtime::tools {

PageCache::PageCache() : ToolStateSlot<RetainedPage>(kPageCacheUnavailable) {}

const RetainedPage* retained_page_matches(const std::optional<RetainedPage>& content, std::string_view url) {
  if (!content) return nullptr;
  // string_view equality compares the lengths first, then the bytes: no folding, no trimming.
  if (url == content->requested_url) return &*content;
  if (url == content->final_url) return &*content;
  return nullptr;
}

void clear_retained_page(PageCache& cache) { cache.clear(); }

Result<PageCache::Guard> lock_page_cache(PageCache& cache) { return cache.lock(); }

}  // namespace nuvel::runtime::tools
