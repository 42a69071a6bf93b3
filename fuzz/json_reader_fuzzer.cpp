// The JSON engine's text reader on any bytes: it must fail with a positioned error or give a value that its
// writers carry back exactly, and the skipping reader (used for unknown members) must accept the same
// documents, except for nesting deeper than the value reader allows.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "support/json.hpp"

namespace {

using nuvel::json::TextReader;

constexpr std::string_view kDepthError = "recursion limit exceeded";

bool skips_whole_document(std::string_view text) {
  TextReader reader(text);
  return reader.skip_value() && reader.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = nuvel::json;
  const std::string_view text = nuvel::fuzz::as_text(data, size);

  auto value = json::parse(text);
  const bool skipped = skips_whole_document(text);
  if (!value) {
    const std::string& message = value.error().message;
    NUVEL_FUZZ_EXPECT(message.find(" at line ") != std::string::npos);
    NUVEL_FUZZ_EXPECT(!skipped || message.starts_with(kDepthError));
    return 0;
  }
  NUVEL_FUZZ_EXPECT(skipped);

  const std::string compact = json::to_compact(*value);
  auto reread = json::parse(compact);
  NUVEL_FUZZ_EXPECT(reread);
  NUVEL_FUZZ_EXPECT(*reread == *value);
  NUVEL_FUZZ_EXPECT(json::to_compact(*reread) == compact);

  auto from_pretty = json::parse(json::to_pretty(*value));
  NUVEL_FUZZ_EXPECT(from_pretty);
  NUVEL_FUZZ_EXPECT(*from_pretty == *value);

  // The compact form is the value's one canonical text: every document of the same value gives it.
  NUVEL_FUZZ_EXPECT(json::to_compact(*from_pretty) == compact);
  return 0;
}
