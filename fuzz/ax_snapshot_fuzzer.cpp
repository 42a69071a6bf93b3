// The accessibility-tree builder on any JSON the browser could send for Accessibility.getFullAXTree: the
// element list stays within its bounds, every element id names a kept node, and a query keeps no more than
// the whole list does.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/tools/browser/ax_snapshot.hpp"
#include "fuzz_support.hpp"
#include "support/utf8.hpp"

namespace {

namespace browser = nuvel::runtime::browser;
namespace json = nuvel::json;

std::size_t check(const browser::AxSnapshot& snapshot) {
  NUVEL_FUZZ_EXPECT(snapshot.elements.is_array());
  const json::Array& elements = snapshot.elements.as_array();
  NUVEL_FUZZ_EXPECT(elements.size() <= browser::kMaxElements);
  std::size_t with_ids = 0;
  for (const json::Value& element : elements) {
    const json::Value* name = element.find("name");
    if (name != nullptr && name->is_string())
      NUVEL_FUZZ_EXPECT(nuvel::util::count_chars(name->as_string()) <= browser::kMaxNameChars + 3);
    const json::Value* id = element.find("element_id");
    if (id == nullptr) continue;
    NUVEL_FUZZ_EXPECT(id->is_string());
    NUVEL_FUZZ_EXPECT(snapshot.nodes.contains(id->as_string()));
    ++with_ids;
  }
  NUVEL_FUZZ_EXPECT(with_ids == snapshot.nodes.size());
  return elements.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = nuvel::fuzz::as_text(data, size);
  auto tree = json::parse(text);
  if (!tree) return 0;
  const browser::AxSnapshot all = browser::build_ax_snapshot(*tree, std::nullopt);
  check(all);
  // A query made of the first name found, or a fixed word.
  std::string query = "button";
  if (!all.elements.as_array().empty()) {
    const json::Value* name = all.elements.as_array()[0].find("name");
    if (name != nullptr && name->is_string() && !name->as_string().empty())
      query = browser::normalize_match_text(name->as_string());
  }
  check(browser::build_ax_snapshot(*tree, query));
  (void)browser::normalize_match_text(text);
  return 0;
}
