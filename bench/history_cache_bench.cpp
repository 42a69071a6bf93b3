// Reading the desktop's chat history cache (zo-ruda-history-cache.json) at the size the desktop allows:
// 64 conversations of 200 entries, about 4 MB, and at a quarter and a half of it, to show that the time
// grows with the size and no faster. Target: the full cache under 60 ms.
// Names read history_cache/read/<conversations>.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "desktop_records/chat_records.hpp"

namespace nuvel::bench {
namespace {

constexpr int kEntriesPerConversation = 200;

// A cache of `conversations` full conversations, each entry a sentence or two with every optional member
// filled, written by the desktop's own writer.
std::string history_cache_text(int conversations) {
  records::PcLiveHistoryCacheFile cache;
  cache.schema_version = 1;
  for (int c = 0; c < conversations; ++c) {
    records::PcLiveHistoryCacheConversation conversation;
    conversation.scope = "pc-live";
    conversation.character = "character_" + std::to_string(c);
    conversation.updated_at_ms = 1'718'000'000'123 + static_cast<json::u128>(c);
    for (int e = 0; e < kEntriesPerConversation; ++e) {
      records::PcLiveHistoryEntry entry;
      entry.text =
          "Entry " + std::to_string(e) +
          ": \"could you open the calendar\" and check what's on Friday?\nSure, here it is: caf\u00e9 at 10.";
      entry.created_at = "2026-03-01T09:30:05.123+09:00";
      entry.id = "msg-" + std::to_string(c) + "-" + std::to_string(e);
      entry.turn_id = "0b7e2f4c-5d6a-4e8f-9a1b-2c3d4e5f6a7b";
      entry.completion_status = "completed";
      entry.goal_status = "achieved";
      (e % 2 == 0 ? conversation.user : conversation.companion).push_back(std::move(entry));
    }
    cache.conversations.push_back(std::move(conversation));
  }
  auto text = records::write_history_cache(cache);
  if (!text) {
    std::fprintf(stderr, "the history cache cannot be written: %s\n", text.error().message.c_str());
    std::exit(1);
  }
  return *text;
}

void read_history_cache(benchmark::State& state) {
  const std::string text = history_cache_text(static_cast<int>(state.range(0)));
  if (!records::read_history_cache(text)) {
    std::fprintf(stderr, "the history cache does not read back\n");
    std::exit(1);
  }
  for (auto _ : state) {
    auto cache = records::read_history_cache(text);
    benchmark::DoNotOptimize(cache);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}

BENCHMARK(read_history_cache)
    ->Name("history_cache/read")
    ->Arg(16)
    ->Arg(32)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nuvel::bench
