#include "agent/tools/retained_page.hpp"

namespace nuvel::runtime {

tools::PageCache::PageCache() : ToolStateSlot<RetainedPage>(web_read::kPageCacheUnavailable) {}

const tools::RetainedPage* tools::retained_page_matches(const std::optional<RetainedPage>& content,
                                                        std::string_view url) {
  if (!content) return nullptr;
  // string_view equality compares the lengths first, then the bytes: no folding, no trimming.
  if (url == content->requested_url) return &*content;
  if (url == content->final_url) return &*content;
  return nullptr;
}

void tools::clear_retained_page(PageCache& cache) { cache.clear(); }

Result<tools::PageCache::Guard> web_read::lock_page_cache(tools::PageCache& cache) { return cache.lock(); }

}  // namespace nuvel::runtime
