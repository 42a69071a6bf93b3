/*
 * Pins down how raw desktop tool results become the payload members sent on, how an oversized
 * payload is shrunk, and how a sent payload is condensed to a digest. The first group feeds raw
 * JSON to tool_result_payload and compares the outcome as values. The visual group wraps data in a
 * session-style payload with payload_with, sized through items, and checks which reduced form
 * comes back: image only, semantic state only, a bounded subset, or nothing. The last test covers
 * the digest. The tests share no state, only the small builders, so their order does not matter.
 */
#include "agent/session/websocket_session/tool_payload.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nuvel::runtime::websocket_session {
namespace {

// A bad literal fails the calling test through EXPECT, which lets the function go on and return a
// default value; ASSERT would not compile here because the function returns a value.
json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

// A value nested `depth` levels deep: objects inside each other around a scalar.
json::Value nested(std::size_t depth) {
  json::Value value = 1;
  // Starts at 1 because the scalar itself counts as the first level: nested(32) is 31 objects
  // around the number 1. A depth of 0 also gives the bare scalar.
  for (std::size_t i = 1; i < depth; ++i) {
    json::Value outer = json::Object{};
    outer.set("n", std::move(value));
    value = std::move(outer);
  }
  return value;
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(ToolResultPayload, MembersTheBackendSees) {
  // Only a boolean false in ok makes a failure; a missing ok or the text "false" counts as
  // success, and success drops error and code. Data of a wrong type is treated differently on the
  // two sides: it turns a success into an error payload, but is silently left out of a failure. A
  // null data counts as present and wrong, while a missing one becomes an empty object on success.
  const struct {
    const char* name;
    const char* result;
    const char* payload;
  } cases[] = {
      {"success without data", R"({"ok":true})",
       R"({"ok":true,"summary":"Desktop tool completed.","data":{}})"},
      {"no ok is a success", R"({"summary":"done","data":{"a":[1]},"code":"x","secret":1})",
       R"({"ok":true,"summary":"done","data":{"a":[1]}})"},
      {"ok as a text is a success", R"({"ok":"false","error":"e"})",
       R"({"ok":true,"summary":"Desktop tool completed.","data":{}})"},
      {"a result that is no object", R"("just text")",
       R"({"ok":true,"summary":"Desktop tool completed.","data":{}})"},
      {"summary of another type", R"({"summary":5})",
       R"({"ok":true,"summary":"Desktop tool completed.","data":{}})"},
      {"data as an array", R"({"ok":true,"data":[1,2]})",
       R"({"ok":false,"error":"Desktop tool returned invalid data."})"},
      {"data as null", R"({"data":null})", R"({"ok":false,"error":"Desktop tool returned invalid data."})"},
      {"failure with every member",
       R"({"ok":false,"summary":"s","error":"e","code":"c","effect":"none","retryable":false,"data":{"k":1},"extra":1})",
       R"({"ok":false,"summary":"s","error":"e","code":"c","effect":"none","retryable":false,"data":{"k":1}})"},
      {"failure with nothing", R"({"ok":false})",
       R"({"ok":false,"summary":"","error":"Desktop tool failed."})"},
      {"failure members of other types",
       R"({"ok":false,"error":1,"code":2,"effect":[],"retryable":"yes","data":[]})",
       R"({"ok":false,"summary":"","error":"Desktop tool failed."})"},
  };
  // Both sides are parsed, so whitespace in the literals has no effect. The name identifies the
  // failing row, and EXPECT lets the remaining rows run.
  for (const auto& c : cases) EXPECT_EQ(tool_result_payload(parse(c.result)), parse(c.payload)) << c.name;
}

TEST(ToolResultPayload, TextsAreCutAtCharacters) {
  // Multi-byte characters show that limits count characters, not bytes: 3,000 two-byte characters
  // are cut to 2,048 of them, which is 4,096 bytes. A cut at 2,048 bytes would keep only 1,024.
  const std::string summary = repeat("\xC3\xA9", 3'000);        // é
  const std::string error = repeat("\xF0\x9F\x98\x80", 2'100);  // a four-byte character
  json::Value failure = json::Object{};
  failure.set("ok", false);
  failure.set("summary", summary);
  failure.set("error", error);
  // Code and effect have tighter limits than the long texts: 200 characters become 128 here, and
  // the 70 three-byte characters below become 64.
  failure.set("code", repeat("c", 200));
  failure.set("effect", repeat("\xE2\x82\xAC", 70));  // €
  const json::Value payload = tool_result_payload(failure);
  EXPECT_EQ(payload.find("summary")->as_string(), repeat("\xC3\xA9", 2'048));
  EXPECT_EQ(payload.find("error")->as_string(), repeat("\xF0\x9F\x98\x80", 2'048));
  EXPECT_EQ(payload.find("code")->as_string(), repeat("c", 128));
  EXPECT_EQ(payload.find("effect")->as_string(), repeat("\xE2\x82\xAC", 64));

  json::Value success = json::Object{};
  success.set("summary", summary);
  EXPECT_EQ(tool_result_payload(success).find("summary")->as_string(), repeat("\xC3\xA9", 2'048));

  // An error payload built directly has no summary member, unlike a failed tool result, where a
  // missing summary becomes an empty text. Its error is cut at the same 2,048 characters.
  EXPECT_EQ(tool_error_payload(error),
            parse(R"({"ok":false,"error":")" + repeat("\xF0\x9F\x98\x80", 2'048) + "\"}"));
  // Bytes that are not valid UTF-8 count as one character each, so three characters are a, b and
  // the first stray byte. The literal is split because a hex escape would otherwise swallow the
  // following c and d as more digits.
  EXPECT_EQ(first_chars("ab\xFF\xFE"
                        "cd",
                        3),
            "ab\xFF");
  EXPECT_EQ(first_chars("short", 2'048), "short");
}

TEST(ToolResultPayload, DataNestingLimit) {
  // The limit is inclusive and counts levels within data itself, not the result object around it:
  // 32 levels pass and 33 give the same error as data of a wrong type.
  json::Value deep_enough = json::Object{};
  deep_enough.set("data", nested(32));
  EXPECT_EQ(*tool_result_payload(deep_enough).find("ok"), json::Value(true));
  json::Value too_deep = json::Object{};
  too_deep.set("data", nested(33));
  EXPECT_EQ(tool_result_payload(too_deep),
            parse(R"({"ok":false,"error":"Desktop tool returned invalid data."})"));
  // A failure keeps data only within the limit, and is still the tool's failure.
  too_deep.set("ok", false);
  EXPECT_EQ(tool_result_payload(too_deep),
            parse(R"({"ok":false,"summary":"","error":"Desktop tool failed."})"));
}

// A payload as the session builds it, with a data object.
json::Value payload_with(json::Value data) {
  json::Value payload = parse(R"({"type":"tool.result","turnId":"t","callId":"c","ok":true,"summary":"s"})");
  payload.set("data", std::move(data));
  return payload;
}

// Each item takes exactly bytes_each bytes when encoded: bytes_each - 2 letters plus two quotes.
// Letters need no escaping, which keeps the sum exact. bytes_each must be at least 2, or the
// unsigned subtraction wraps around.
json::Array items(std::size_t count, std::size_t bytes_each) {
  json::Array list;
  for (std::size_t i = 0; i < count; ++i) list.push_back(json::Value(std::string(bytes_each - 2, 'i')));
  return list;
}

// The elements alone encode to about 2,000,000 bytes, so they give way to the 1,000,000-byte
// image. Small state fields survive beside it, including a null, with long text cut to 2,048
// characters, but message and the array in window_id do not.
TEST(VisualToolResultPayload, TheImageStaysWhenTheSemanticStateIsTooLarge) {
  json::Value data = json::Object{};
  data.set("_nuvel_image", std::string(1'000'000, 'A'));
  data.set("elements", items(2'000, 1'000));
  data.set("status", "ok");
  data.set("scope", repeat("s", 3'000));
  data.set("pid", 7);
  data.set("screen_width", 1920);
  data.set("observation_id", nullptr);
  data.set("_nuvel_image_error", parse(R"({"reason":"none"})"));
  data.set("message", "not kept beside the image");
  data.set("window_id", parse("[1]"));
  auto reduced = visual_tool_result_payload(payload_with(data));
  // ASSERT rather than EXPECT, since the lines below dereference the result and must not run when
  // it is empty.
  ASSERT_TRUE(reduced);
  json::Value expected = json::Object{};
  expected.set("_nuvel_image", std::string(1'000'000, 'A'));
  expected.set("status", "ok");
  expected.set("scope", repeat("s", 2'048));
  expected.set("pid", 7);
  expected.set("screen_width", 1920);
  expected.set("observation_id", nullptr);
  expected.set("_nuvel_image_error", parse(R"({"reason":"none"})"));
  expected.set("_nuvel_partial", true);
  expected.set("_nuvel_omitted", "semantic_state_due_to_protocol_limit");
  EXPECT_EQ(*reduced->find("data"), expected);
  EXPECT_EQ(*reduced->find("summary"),
            json::Value("Desktop returned visual state; oversized semantic state was omitted."));
  EXPECT_EQ(*reduced->find("callId"), json::Value("c"));
  EXPECT_EQ(*reduced->find("type"), json::Value("tool.result"));
}

// Without the image the rest fits, so it is kept whole, even the unfamiliar extra object; nothing
// is filtered as it is beside an image. No total is added because no list was shortened.
TEST(VisualToolResultPayload, TheImageGoesWhenItIsTooLargeItself) {
  json::Value data = json::Object{};
  data.set("_nuvel_image", std::string(2'500'000, 'A'));
  data.set("windows", items(3, 10));
  data.set("extra", parse(R"({"kept":true})"));
  auto reduced = visual_tool_result_payload(payload_with(data));
  ASSERT_TRUE(reduced);
  json::Value expected = json::Object{};
  expected.set("windows", items(3, 10));
  expected.set("extra", parse(R"({"kept":true})"));
  expected.set("_nuvel_partial", true);
  expected.set("_nuvel_omitted", "image_due_to_protocol_limit");
  EXPECT_EQ(*reduced->find("data"), expected);
  EXPECT_EQ(*reduced->find("summary"),
            json::Value("Desktop returned semantic state; the oversized image was omitted."));
}

TEST(VisualToolResultPayload, ABoundedSubsetOfTheLists) {
  json::Value data = json::Object{};
  data.set("windows", items(200, 100));     // more than 128 items
  data.set("apps", items(100, 20'000));     // runs into the byte budget
  data.set("elements", items(10, 10'000));  // what is left of the budget fits none of these
  data.set("nodes", items(100, 100));       // but some of these
  data.set("message", repeat("m", 5'000));
  data.set("width", 800);
  data.set("other", items(3'000, 1'000));  // not one of the lists: dropped
  auto reduced = visual_tool_result_payload(payload_with(data));
  ASSERT_TRUE(reduced);
  const json::Value& subset = *reduced->find("data");
  EXPECT_EQ(subset.find("windows")->as_array().size(), 128u);
  // The total records the original length, so a reader can tell that 128 of 200 windows were kept.
  EXPECT_EQ(*subset.find("_nuvel_windows_total"), json::Value(200));
  // 128 window items of 100 bytes leave room for 59 app items of 20,000 bytes, and 7,200 bytes after them.
  EXPECT_EQ(subset.find("apps")->as_array().size(), 59u);
  EXPECT_EQ(*subset.find("_nuvel_apps_total"), json::Value(100));
  EXPECT_EQ(subset.find("elements"), nullptr) << "no item fitted, so the list is left out";
  EXPECT_EQ(subset.find("_nuvel_elements_total"), nullptr);
  // The budget figures add up to 12,800 + 1,180,000 + 7,200 = 1,200,000 bytes, and 72 nodes of 100
  // bytes use up the last 7,200 exactly. A list whose items do not fit must not end the pass, or
  // nodes would be lost after elements.
  EXPECT_EQ(subset.find("nodes")->as_array().size(), 72u);
  EXPECT_EQ(*subset.find("_nuvel_nodes_total"), json::Value(100));
  EXPECT_EQ(subset.find("other"), nullptr);
  EXPECT_EQ(*subset.find("message"), json::Value(repeat("m", 2'048)));
  EXPECT_EQ(*subset.find("width"), json::Value(800));
  EXPECT_EQ(*subset.find("_nuvel_partial"), json::Value(true));
  EXPECT_EQ(*subset.find("_nuvel_omitted"), json::Value("oversized_fields_due_to_protocol_limit"));
  EXPECT_EQ(*reduced->find("summary"),
            json::Value("Desktop returned a bounded semantic subset of oversized state."));
  // The item budget covers only list contents, so the whole encoded payload, with its other
  // members and separators, is checked against the real limit.
  EXPECT_LE(json::to_compact(*reduced).size(), kMaxToolResultBytes);
}

TEST(VisualToolResultPayload, WhatCannotBeReduced) {
  json::Value mcp = json::Object{};
  mcp.set("mcp", true);
  // The same image size is reducible in the earlier test by dropping it, so here it is the mcp
  // flag that causes the refusal. The next two cases have data that is a text and no data at all.
  mcp.set("_nuvel_image", std::string(2'500'000, 'A'));
  EXPECT_FALSE(visual_tool_result_payload(payload_with(mcp)));
  EXPECT_FALSE(visual_tool_result_payload(payload_with(json::Value("data"))));
  EXPECT_FALSE(visual_tool_result_payload(parse(R"({"type":"tool.result","ok":false})")));
  // The image error is copied whole into every candidate; when it alone is too large nothing fits.
  json::Value error = json::Object{};
  error.set("detail", std::string(2'500'000, 'e'));
  json::Value huge_error = json::Object{};
  huge_error.set("_nuvel_image_error", error);
  EXPECT_FALSE(visual_tool_result_payload(payload_with(huge_error)));
}

// The digest lifts status and the partial and omitted markers out of data to the top level and
// replaces the image with a boolean. Absent members become null instead of being left out, but
// has_visual becomes false. The type and ids are not carried over.
TEST(TrimmedToolResultPayload, DigestOfASentPayload) {
  const json::Value payload =
      parse(R"({"type":"tool.result","turnId":"t","callId":"c","ok":true,"summary":"s",)"
            R"("data":{"status":"done","_nuvel_partial":true,"_nuvel_omitted":"x","_nuvel_image":"img"}})");
  json::Value expected =
      parse(R"({"ok":true,"summary":"s","error":null,"code":null,"effect":null,"retryable":null,)"
            R"("status":"done","partial":true,"omitted":"x","has_visual":true})");
  // Set separately because it is the compact size of the full payload, image included, not of the
  // digest.
  expected.set("encoded_bytes", json::to_compact(payload).size());
  EXPECT_EQ(trimmed_tool_result_payload(payload), expected);

  const json::Value failure = parse(R"({"ok":false,"error":"e","code":"c","retryable":false})");
  json::Value expected_failure = parse(R"({"ok":false,"summary":null,"error":"e","code":"c","effect":null,)"
                                       R"("retryable":false,"status":null,"partial":null,"omitted":null,)"
                                       R"("has_visual":false})");
  expected_failure.set("encoded_bytes", json::to_compact(failure).size());
  EXPECT_EQ(trimmed_tool_result_payload(failure), expected_failure);
}

}  // namespace
}  // namespace nuvel::runtime::websocket_session
