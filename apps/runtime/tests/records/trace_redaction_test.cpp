/*
 * Checks how secrets, spoken words and images are taken out of JSON trace values while the rest
 * stays as it was. redact_secrets edits a value in place by two routes: a sensitive key loses its
 * whole value, and text under other keys is searched for markers and data URLs. redact_record
 * applies rules that depend on the event name. Images give way to a digest, whose width and height
 * are read from headers like the small PNG and JPEG ones built here.
 */
#include "agent/state/trace_redaction/trace_redaction.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/base64.hpp"
#include "support/digest.hpp"

namespace nuvel::runtime::trace_redaction {
namespace {

// The start of a PNG file: signature and IHDR chunk of a 640 x 480 image (the reader needs no more).
std::string png_bytes() {
  std::string bytes("\x89PNG\r\n\x1a\n", 8);
  // Lengths are given because these pieces hold zero bytes; without one, the string would end at
  // the first of them.
  bytes += std::string("\x00\x00\x00\x0d", 4) + "IHDR";
  // Both numbers are big-endian: 0x0280 is 640 and 0x01e0 is 480.
  bytes += std::string("\x00\x00\x02\x80\x00\x00\x01\xe0", 8);      // width 640, height 480
  bytes += std::string("\x08\x06\x00\x00\x00\x12\x34\x56\x78", 9);  // depth, colour, ..., CRC
  return bytes;
}

// A JPEG header with an APP0 segment before its baseline frame header of 320 x 200.
std::string jpeg_bytes() {
  std::string bytes("\xff\xd8", 2);
  // The length 0x0010 counts its own two bytes, so a reader moves 16 bytes on from the length
  // field to reach the frame header.
  bytes += std::string("\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 18);
  // Height comes before width here, the reverse of PNG: 00 c8 is 200 and 01 40 is 320.
  bytes += std::string("\xff\xc0\x00\x11\x08\x00\xc8\x01\x40\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 19);
  bytes += std::string("\xff\xda\x00\x08", 4);
  return bytes;
}

// The compact text has its keys sorted by byte, so an expected text must list capitals first (Q
// before q) whatever the input order. A parse failure is reported here and gives an empty text.
std::string redacted(const std::string& json_text) {
  auto value = json::parse(json_text);
  EXPECT_TRUE(value) << json_text;
  if (!value) return {};
  redact_secrets(*value);
  return json::to_compact(*value);
}

// Width and height are passed as text so that a case can ask for null. The size and hash are those
// of the decoded bytes, not of the base64 text.
std::string digest_json(const std::string& bytes, const std::string& mime, const std::string& width,
                        const std::string& height) {
  return R"({"bytes":)" + std::to_string(bytes.size()) + R"(,"height":)" + height +
         R"(,"media_retained":false,)" + R"("mime_type":")" + mime + R"(","sha256":")" +
         util::sha256_hex(bytes) + R"(","width":)" + width + "}";
}

TEST(TraceRedaction, CredentialsWordsAndMediaAreTakenOut) {
  const std::string png_url = "data:image/png;base64," + util::base64_encode(png_bytes());
  const std::string jpeg_url = "data:image/jpeg;base64," + util::base64_encode(jpeg_bytes());
  // What ends a value depends on its marker: access_token stops at the ampersand, so
  // a=1&access_token=xyz&b=2 keeps b=2, while a password runs on to the line feed. Keys and
  // markers match in either letter case, but the data: prefix does not, and in capitals it is
  // plain text. A data URL that cannot be decoded as a base64 image leaves a stub without type or
  // hash.
  const struct {
    const char* name;
    std::string input;
    std::string expected;
  } cases[] = {
      {"sensitive keys win over the image rule, whatever the value's kind",
       R"({"Authorization":"Token abc","nested":{"Set-Cookie":5,"items":[{"visionImage":")" + jpeg_url +
           R"("}]}})",
       R"({"Authorization":"<redacted>","nested":{"Set-Cookie":"<redacted>","items":[{"visionImage":"<redacted>"}]}})"},
      {"the whole value after an authorization marker goes", R"({"line":"Authorization: Bearer abc.def"})",
       R"({"line":"Authorization:<redacted>"})"},
      {"a query keeps what follows the value",
       R"({"q":"a=1&access_token=xyz&b=2","Q":"a=1&ACCESS_TOKEN=xyz&b=2"})",
       R"({"Q":"a=1&ACCESS_TOKEN=<redacted>&b=2","q":"a=1&access_token=<redacted>&b=2"})"},
      {"a spoken password ends at the line feed", R"({"note":"my password is hunter2\nnext line"})",
       R"({"note":"my password is <redacted>\nnext line"})"},
      {"proxy-authorization is caught inside and stays redacted", R"({"h":"proxy-authorization: secret"})",
       R"({"h":"proxy-authorization:<redacted>"})"},
      {"every occurrence of a marker", R"({"s":"cookie: a\ncookie: b"})",
       R"({"s":"cookie:<redacted>\ncookie:<redacted>"})"},
      {"a PNG data URL becomes its digest with the size", R"({"shot":")" + png_url + R"("})",
       R"({"shot":)" + digest_json(png_bytes(), "image/png", "640", "480") + "}"},
      {"a JPEG data URL becomes its digest with the size", R"([")" + jpeg_url + R"("])",
       "[" + digest_json(jpeg_bytes(), "image/jpeg", "320", "200") + "]"},
      {"an image that is no PNG or JPEG has no size", R"(["data:image/gif;base64,R0lGODlh"])",
       "[" + digest_json("GIF89a", "image/gif", "null", "null") + "]"},
      {"base64 without its padding is a stub", R"(["data:image/png;base64,SGk"])",
       R"([{"media_retained":false}])"},
      {"another kind of data URL is a stub", R"(["data:text/plain;base64,SGk="])",
       R"([{"media_retained":false}])"},
      {"an image data URL without base64 is a stub", R"(["data:image/png,abc"])",
       R"([{"media_retained":false}])"},
      {"a secret among an image data URL's parameters is redacted in its digest",
       R"(["data:image/png;password=hunter2;base64,)" + util::base64_encode(png_bytes()) + R"("])",
       "[" + digest_json(png_bytes(), "image/png;password=<redacted>", "640", "480") + "]"},
      {"a data URL in capitals is only text", R"(["DATA:image/png;base64,SGk="])",
       R"(["DATA:image/png;base64,SGk="])"},
      {"an x-api-key text is redacted by its marker", R"({"h":"x-api-key: k1"})",
       R"({"h":"x-api-key:<redacted>"})"},
      {"token headers and token fields are sensitive keys",
       R"({"x-api-key":"k","token":"t","Session-Token":"s","id_token":"i","session_id":"kept"})",
       R"({"Session-Token":"<redacted>","id_token":"<redacted>","session_id":"kept","token":"<redacted>","x-api-key":"<redacted>"})"},
      {"the words of a completed turn are sensitive keys",
       R"({"final_answer_shown":"Hi there","caption_text":"Hi","status":"completed","text":"x","transcript":"y"})",
       R"({"caption_text":"<redacted>","final_answer_shown":"<redacted>","status":"completed","text":"<redacted>","transcript":"<redacted>"})"},
      {"numbers, booleans and null stay", R"([1,-2,1.5,true,null,"plain"])",
       R"([1,-2,1.5,true,null,"plain"])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redacted(c.input), c.expected) << c.name;
  }
}

// A large text dense with markers, as a provider payload can be: every value goes, and the text between
// them stays where it was.
TEST(TraceRedaction, EveryMarkerOfALargeTextIsRedacted) {
  // Line feeds end the values and the running number makes each pair of lines distinct, so a
  // replacement that slips by one place shows up in the comparison.
  std::string line;
  std::string expected;
  for (int i = 0; i < 20000; ++i) {
    line += "AUTHORIZATION: Bearer s" + std::to_string(i) + "\nok " + std::to_string(i) + "\n";
    expected += "AUTHORIZATION:<redacted>\nok " + std::to_string(i) + "\n";
  }
  json::Value value;
  value.set("line", line);
  redact_secrets(value);
  ASSERT_TRUE(value.find("line") && value.find("line")->is_string());
  EXPECT_EQ(value.find("line")->as_string(), expected);
}

// A diagnostic assembled from its fragments may hold megabytes of text; one made of nothing but markers must
// still be redacted in one pass over it, not one pass per marker occurrence.
TEST(TraceRedaction, TextFullOfMarkersIsRedactedWhole) {
  // That is 4,000,000 bytes in and 9,000,000 out. Replacing inside the same string would move the
  // tail at each marker and make the time grow with the square of the count.
  constexpr int kOccurrences = 500'000;
  std::string text;
  std::string expected;
  for (int i = 0; i < kOccurrences; ++i) {
    text += "bearer '";
    // The quote ends the value straight after the marker, so the value is empty; the placeholder
    // is still put in and the quote stays.
    expected += "bearer <redacted>'";
  }
  json::Value value(text);
  redact_secrets(value);
  ASSERT_TRUE(value.is_string());
  EXPECT_EQ(value.as_string(), expected);
}

TEST(TraceRedaction, RecordRulesTakeWordsOutOfTurnErrorsAndRefusedToolArguments) {
  // The rules need more than the key: a message goes in turn.completed but stays in
  // tool.result.ready, and arguments go when the request is marked as ignored but stay otherwise.
  const struct {
    const char* name;
    const char* event;
    const char* input;
    const char* expected;
  } cases[] = {
      {"a turn error's message", "turn.completed",
       R"({"code":"provider_error","message":"could not answer: what is my bank pin","status":"provider_error"})",
       R"({"code":"provider_error","message":"<redacted>","status":"provider_error"})"},
      {"a refused tool request's arguments", "tool.request.received",
       R"({"arguments":{"query":"my diary"},"ignored":true,"tool_name":"web_search"})",
       R"({"arguments":"<redacted>","ignored":true,"tool_name":"web_search"})"},
      {"an accepted tool request keeps its summary", "tool.request.received",
       R"({"arguments":{"mode":"run","script_chars":12},"tool_name":"run_powershell"})",
       R"({"arguments":{"mode":"run","script_chars":12},"tool_name":"run_powershell"})"},
      {"another record keeps a message", "tool.result.ready", R"({"result":{"message":"window moved"}})",
       R"({"result":{"message":"window moved"}})"},
  };
  for (const auto& c : cases) {
    auto value = json::parse(c.input);
    ASSERT_TRUE(value);
    redact_record(c.event, *value);
    EXPECT_EQ(json::to_compact(*value), c.expected) << c.name;
  }
}

TEST(TraceRedaction, MediaDigestAndImageHeaders) {
  // The pair is width first, then height, so 4 and 3 must not come out swapped.
  EXPECT_EQ(
      json::to_compact(media_digest("abc", "image/jpeg", std::pair<std::uint32_t, std::uint32_t>{4, 3})),
      R"({"bytes":3,"height":3,"media_retained":false,"mime_type":"image/jpeg","sha256":")" +
          util::sha256_hex("abc") + R"(","width":4})");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Height fills offsets 20 to 23 of a PNG, so 23 bytes lack its last one.
  EXPECT_EQ(image_dimensions(png_bytes().substr(0, 23)), std::nullopt) << "a cut-off PNG header";
  // The frame marker starts at offset 20 and the height fills offsets 25 and 26, so 26 bytes end
  // halfway through the height.
  EXPECT_EQ(image_dimensions(jpeg_bytes().substr(0, 26)), std::nullopt)
      << "a JPEG cut before its frame header";
  EXPECT_EQ(image_dimensions("\xff\xd8\xff\xda"), std::nullopt) << "scan data before any frame header";
}

}  // namespace
}  // namespace nuvel::runtime::trace_redaction
