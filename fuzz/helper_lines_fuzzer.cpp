// The outside helper's output on any bytes: the splitter cuts the same lines with the same fault however the
// bytes arrive (the first byte picks the read sizes), every line it gives is UTF-8 within the bound, and a
// line that decodes is an object of a known type whose id is its text "id"; decoding its compact text again
// gives the same message.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools/computer_use/lcu_helper.hpp"
#include "fuzz_support.hpp"
#include "support/utf8.hpp"

namespace {

namespace lcu = nuvel::runtime::computer_use;
namespace json = nuvel::json;

struct Split {
  std::vector<std::string> lines;
  std::optional<lcu::HelperLineSplitter::Fault> fault;
};

Split split(std::string_view bytes, std::size_t read_size) {
  lcu::HelperLineSplitter splitter;
  Split result;
  while (!bytes.empty() && !result.fault) {
    const std::size_t take = std::min(read_size, bytes.size());
    result.fault = splitter.feed(bytes.substr(0, take), result.lines);
    bytes.remove_prefix(take);
  }
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t read_size = 1 + data[0] % 64;
  const std::string_view bytes = nuvel::fuzz::as_text(data + 1, size - 1);

  const Split whole = split(bytes, bytes.size() + 1);
  const Split pieces = split(bytes, read_size);
  NUVEL_FUZZ_EXPECT(whole.fault == pieces.fault);
  // A fault ends the splitting at the read that met it, so the lines before it are the same in both.
  if (!whole.fault) NUVEL_FUZZ_EXPECT(whole.lines == pieces.lines);

  for (const std::string& line : pieces.lines) {
    NUVEL_FUZZ_EXPECT(line.size() <= lcu::kMaxHelperLineBytes);
    NUVEL_FUZZ_EXPECT(line.find('\n') == std::string::npos);
    NUVEL_FUZZ_EXPECT(nuvel::util::is_valid_utf8(line));
    const std::optional<lcu::HelperMessage> message = lcu::decode_helper_line(line);
    if (!message) continue;
    NUVEL_FUZZ_EXPECT(message->type == "ready" || message->type == "result" || message->type == "approval" ||
                      message->type == "approval.cancel");
    NUVEL_FUZZ_EXPECT(message->message.is_object());
    NUVEL_FUZZ_EXPECT(*message->message.find("type") == json::Value(message->type));
    const json::Value* id = message->message.find("id");
    NUVEL_FUZZ_EXPECT(message->id.has_value() == (id != nullptr && id->is_string()));
    const std::optional<lcu::HelperMessage> again =
        lcu::decode_helper_line(json::to_compact(message->message));
    NUVEL_FUZZ_EXPECT(again && again->type == message->type && again->id == message->id &&
                      again->message == message->message);
  }
  return 0;
}
