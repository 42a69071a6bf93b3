// The local web-search helper's files and lines on any bytes: the bundle manifest, which must read back the
// same from the canonical text of what it gave, and a search reply, whose `web_search` result keeps at most
// the asked-for entries, each an http(s) address in the URL parser's normalised form (which the parser reads
// back to itself), with its title and snippet cut to their lengths.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/tools/protocol.hpp"
#include "agent/transport/web_search/web_search_manifest.hpp"
#include "capabilities/web_url.hpp"
#include "fuzz_support.hpp"
#include "support/utf8.hpp"

namespace {

namespace json = nuvel::json;

constexpr std::size_t kMaxResults = 5;
// The cut texts keep their limit and an ellipsis.
constexpr std::size_t kMaxTitleChars = 160 + 3;
constexpr std::size_t kMaxSnippetChars = 240 + 3;

void check_manifest(std::string_view text) {
  auto manifest = nuvel::runtime::web_search::read_manifest(text);
  if (!manifest) {
    NUVEL_FUZZ_EXPECT(!manifest.error().message.empty());
    return;
  }
  json::Value canonical = json::Object{};
  canonical.set("protocol", static_cast<std::uint64_t>(manifest->protocol));
  canonical.set("python", manifest->python);
  auto again = nuvel::runtime::web_search::read_manifest(json::to_compact(canonical));
  NUVEL_FUZZ_EXPECT(again);
  NUVEL_FUZZ_EXPECT(*again == *manifest);
}

const std::string& string_of(const json::Value& entry, std::string_view key) {
  const json::Value* member = entry.find(key);
  NUVEL_FUZZ_EXPECT(member != nullptr && member->is_string());
  return member->as_string();
}

void check_reply(std::string_view text) {
  auto reply = json::parse(text);
  if (!reply) return;
  auto result = nuvel::runtime::tools::format_search_results("query", kMaxResults, *reply,
                                                             std::chrono::system_clock::time_point{});
  if (!result) {
    NUVEL_FUZZ_EXPECT(!result.error().message.empty());
    return;
  }
  const json::Value* data = result->find("data");
  NUVEL_FUZZ_EXPECT(data != nullptr);
  const json::Value* results = data->find("results");
  NUVEL_FUZZ_EXPECT(results != nullptr && results->is_array());
  NUVEL_FUZZ_EXPECT(results->as_array().size() <= kMaxResults);
  for (const json::Value& entry : results->as_array()) {
    const std::string& url = string_of(entry, "url");
    NUVEL_FUZZ_EXPECT(url.size() <= 2048);
    NUVEL_FUZZ_EXPECT(url.starts_with("http://") || url.starts_with("https://"));
    auto reparsed = nuvel::web_url::parse_web_url(url);
    NUVEL_FUZZ_EXPECT(reparsed);
    NUVEL_FUZZ_EXPECT(nuvel::web_url::text_of(*reparsed) == url);
    NUVEL_FUZZ_EXPECT(nuvel::util::count_chars(string_of(entry, "title")) <= kMaxTitleChars);
    NUVEL_FUZZ_EXPECT(nuvel::util::count_chars(string_of(entry, "snippet")) <= kMaxSnippetChars);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = nuvel::fuzz::as_text(data, size);
  check_manifest(text);
  check_reply(text);
  return 0;
}
