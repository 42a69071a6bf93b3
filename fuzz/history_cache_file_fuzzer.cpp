// The local history cache's file layer on any file contents: reading never fails on what the file holds (a
// file that is too large, not UTF-8 or not a cache is set aside and a fresh cache begins), gives at most the
// kept number of conversations, latest first, of at most the kept entries a side, and what it gives is
// written and read back unchanged, as the text the writer makes of it.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "desktop_records/chat_records.hpp"
#include "features/conversation/history_cache.hpp"
#include "fuzz_support.hpp"
#include "support/file_read.hpp"

namespace {

namespace fs = std::filesystem;
namespace zo = nuvel::conversation;

void expect_kept(const nuvel::records::PcLiveHistoryCacheFile& cache) {
  NUVEL_FUZZ_EXPECT(cache.schema_version == 1);
  NUVEL_FUZZ_EXPECT(cache.conversations.size() <= zo::kMaxConversations);
  for (std::size_t i = 0; i < cache.conversations.size(); ++i) {
    const auto& conversation = cache.conversations[i];
    NUVEL_FUZZ_EXPECT(conversation.user.size() <= zo::kMaxEntriesPerSide);
    NUVEL_FUZZ_EXPECT(conversation.companion.size() <= zo::kMaxEntriesPerSide);
    if (i > 0) NUVEL_FUZZ_EXPECT(cache.conversations[i - 1].updated_at_ms >= conversation.updated_at_ms);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const fs::path folder = nuvel::fuzz::private_run_folder("history");
  NUVEL_FUZZ_EXPECT(::setenv("LOCALAPPDATA", folder.c_str(), 1) == 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto file = zo::history_cache_path();
  NUVEL_FUZZ_EXPECT(file);
  // Each input starts from its own file alone: what an earlier one set aside goes.
  std::error_code ignored;
  fs::remove_all(file->parent_path(), ignored);
  fs::create_directories(file->parent_path());
  {
    std::ofstream out(*file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    NUVEL_FUZZ_EXPECT(out.good());
  }

  auto lock = zo::lock_history_cache();
  NUVEL_FUZZ_EXPECT(lock);
  auto cache = zo::read_history_cache();
  NUVEL_FUZZ_EXPECT(cache);
  expect_kept(*cache);

  const std::string text = zo::history_cache_text(*cache);
  auto from_text = nuvel::records::read_history_cache(text);
  NUVEL_FUZZ_EXPECT(from_text);
  NUVEL_FUZZ_EXPECT(*from_text == *cache);

  NUVEL_FUZZ_EXPECT(zo::write_history_cache(cache->conversations));
  auto written = nuvel::util::read_file_capped(*file, zo::kMaxHistoryCacheBytes);
  NUVEL_FUZZ_EXPECT(written && *written == text);
  auto again = zo::read_history_cache();
  NUVEL_FUZZ_EXPECT(again);
  NUVEL_FUZZ_EXPECT(*again == *cache);
  return 0;
}
