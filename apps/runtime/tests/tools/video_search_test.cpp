// The video search's text helpers: the query's encoding, the id run and the title with its few decoded
// entities.
#include "agent/transport/web/video_search.hpp"

#include <gtest/gtest.h>

namespace nuvel::runtime::web {
namespace {

// Fixed strings check three text helpers without any network: one puts the query into URL form,
// one reads the id at a given position in the page text, and one pulls the title out of the raw
// JSON that follows a position.
TEST(VideoSearchTest, TheQueryIsEncodedByteByByte) {
  EXPECT_EQ(percent_encode("cats & dogs"), "cats+%26+dogs");
  // The accented letter is two bytes in UTF-8, C3 and A9, and each gets its own escape. A space
  // becomes a plus sign, not %20.
  EXPECT_EQ(percent_encode("caf\u00e9 ~a-b_c.d"), "caf%C3%A9+~a-b_c.d");
  EXPECT_EQ(percent_encode("a/b?c=d"), "a%2Fb%3Fc%3Dd");
}

TEST(VideoSearchTest, TheIdIsTheRunAfterTheMarker) {
  const std::string page = R"(x"videoId":"dQw4w9WgXcQ","more)";
  // find returns where the marker starts, so its length is added to reach the first character of
  // the id.
  const std::size_t after = page.find(kVideoIdMarker) + kVideoIdMarker.size();
  EXPECT_EQ(take_video_id(page, after), "dQw4w9WgXcQ");
  EXPECT_EQ(take_video_id(R"(ab-_9.x)", 0), "ab-_9");
  EXPECT_EQ(take_video_id(R"("x)", 0), "");
  // A position equal to the text's length is allowed and gives an empty id.
  EXPECT_EQ(take_video_id("abc", 3), "");
}

TEST(VideoSearchTest, TheTitleKeepsItsEscapesButForAFewEntities) {
  const std::string body =
      R"("videoId":"x","title":{"runs":[{"text":"Tom \u0026 Jerry &amp; a \"quote\" &#39;s &lt;b&gt;&nbsp;!"}]})";
  EXPECT_EQ(extract_video_title(body, 0), std::optional<std::string>(R"(Tom & Jerry & a \"quote\" 's <b> !)"));
  EXPECT_EQ(extract_video_title(R"("title":{"runs":[{"text":"ends with \\"}])", 0),
            std::optional<std::string>(R"(ends with \\)"))
      << "an escaped backslash does not escape the quote after it";
  // A title without the runs structure gives no value, while an empty text inside that structure
  // is a title that happens to be empty.
  EXPECT_EQ(extract_video_title(R"("title":"plain")", 0), std::nullopt);
  EXPECT_EQ(extract_video_title(R"("title":{"runs":[{"text":""}])", 0), std::optional<std::string>(""));
}

}  // namespace
}  // namespace nuvel::runtime::web
