/*
 * Runs read_manifest over tables of JSON texts: the accepted ones are compared with the Manifest
 * they should give, and the refused ones must come back with a message that is not empty.
 */
#include "agent/transport/web_search/web_search_manifest.hpp"

#include <gtest/gtest.h>

namespace nuvel::runtime::web_search {
namespace {

// Only the shape is checked at this stage: protocol 0 and an empty python path both pass.
// 4294967295 is the largest unsigned 32-bit value, and keys other than the two are ignored
// whatever they hold.
TEST(WebSearchManifest, ReadsProtocolAndInterpreter) {
  const struct {
    const char* text;
    Manifest expected;
  } cases[] = {
      {R"({"protocol":1,"python":"python/python.exe"})", {1, "python/python.exe"}},
      {" \t\r\n{\"python\":\"bin/"
       "python3\",\"protocol\":4294967295,\"name\":\"search\",\"extra\":{\"a\":[1]}}\n",
       {4'294'967'295u, "bin/python3"}},
      {R"({"protocol":0,"python":""})", {0, ""}},
  };
  for (const auto& c : cases) {
    auto manifest = read_manifest(c.text);
    ASSERT_TRUE(manifest) << c.text << ": " << manifest.error().message;
    EXPECT_EQ(*manifest, c.expected) << c.text;
  }
}

// 4294967296 is one past the accepted maximum, 1.0 is refused although its value is whole, and a
// form feed does not count as JSON whitespace.
TEST(WebSearchManifest, InvalidFiles) {
  const char* cases[] = {
      R"({"protocol":1})",
      R"({"python":"py"})",
      R"({"protocol":"1","python":"py"})",
      R"({"protocol":-1,"python":"py"})",
      R"({"protocol":1.0,"python":"py"})",
      R"({"protocol":4294967296,"python":"py"})",
      R"({"protocol":1,"python":7})",
      R"({"protocol":1,"protocol":1,"python":"py"})",
      R"({"protocol":1,"python":"py","python":"py"})",
      R"({"protocol":1,"python":"py"} {"protocol":1,"python":"py"})",
      R"({"protocol":1,"python":"py"}x)",
      R"("manifest")",
      "",
      "\f{\"protocol\":1,\"python\":\"py\"}",
  };
  for (const char* text : cases) {
    auto manifest = read_manifest(text);
    EXPECT_FALSE(manifest) << text;
    if (!manifest) {
      EXPECT_FALSE(manifest.error().message.empty()) << text;
    }
  }
}

}  // namespace
}  // namespace nuvel::runtime::web_search
