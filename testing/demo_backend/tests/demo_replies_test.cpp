// The demo assistant's rules: what it answers, which emotion it shows, which tool it asks for and what it
// does with the tool's result.
#include "demo_backend/demo_replies.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nuvel::demo {
namespace {

// A text that does not parse is recorded as a test failure and yields a default Value, so the
// calling case runs on instead of dereferencing an empty result.
json::Value parsed(const std::string& text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

TEST(DemoReplies, SpokenRequestsAskForTheirTools) {
  const struct {
    const char* said;
    const char* tool;
    const char* arguments;  // compact JSON
  } cases[] = {
      {"What is on my screen?", "screen_observe", "{}"},
      {"  what's on the screen  ", "screen_observe", "{}"},
      {"Open the browser at example.com.", "open_in_browser", R"({"url":"https://example.com"})"},
      {"please open the browser at https://Example.com/Path?q=1", "open_in_browser",
       R"({"url":"https://Example.com/Path?q=1"})"},
      {"Turn the volume down", "system_get_volume", "{}"},
      {"could you lower the volume", "system_get_volume", "{}"},
  };
  for (const auto& c : cases) {
    const DemoReply reply = reply_to(c.said, true);
    // Must be an ASSERT: the lines below dereference the tool.
    ASSERT_TRUE(reply.tool) << c.said;
    EXPECT_EQ(reply.tool->name, c.tool) << c.said;
    EXPECT_EQ(json::to_compact(reply.tool->arguments), c.arguments) << c.said;
    EXPECT_TRUE(reply.answer.empty()) << "the answer comes after the result: " << c.said;
  }
}

// Tools are offered in these cases too, so a missing tool follows from the words said and not from
// the setting.
TEST(DemoReplies, AnswersAndEmotionsWithoutTools) {
  const struct {
    const char* said;
    const char* contains;
    const char* emotion;
  } cases[] = {
      {"hello", "Hello!", "joy"},
      {"Hi there", "Hello!", "joy"},
      {"this is it", "You said: this is it.", ""},  // "hi" inside a word greets nobody
      {"I had a bad day", "sorry", "sadness"},
      {"tell me a joke", "virus", "joy"},
      {"wow", "Tell me more", "surprise"},
      {"", "did not catch", ""},
      {"   ", "did not catch", ""},
      {"Open the browser please", "Which address", ""},  // no address: nothing is opened
  };
  for (const auto& c : cases) {
    const DemoReply reply = reply_to(c.said, true);
    EXPECT_FALSE(reply.tool) << c.said;
    // Only a fragment is looked for, so the wording around it may change without breaking the
    // case.
    EXPECT_NE(reply.answer.find(c.contains), std::string::npos) << c.said << " -> " << reply.answer;
    EXPECT_EQ(reply.emotion, c.emotion) << c.said;
  }
}

// The same kinds of request as in the spoken cases, but with `false` for tools: the answer points
// to asking aloud instead of carrying a call.
TEST(DemoReplies, TheTypedChatHasNoToolsAndSaysWhereToAsk) {
  for (const char* said :
       {"what is on my screen", "open the browser at example.com", "turn the volume down"}) {
    const DemoReply reply = reply_to(said, false);
    EXPECT_FALSE(reply.tool) << said;
    EXPECT_NE(reply.answer.find("aloud"), std::string::npos) << said;
  }
}

// The step is 20 points: a reading of 55 asks for 35, and a reading of 10 asks for 0 instead of
// -10.
TEST(DemoReplies, TheVolumeGoesDownByAStepAndNeverBelowZero) {
  const ToolCall get{"system_get_volume", json::Value(json::Object{})};
  const DemoReply lowered =
      reply_after_tool(get, parsed(R"({"ok":true,"summary":"","data":{"volume_percent":55}})"));
  ASSERT_TRUE(lowered.tool);
  EXPECT_EQ(lowered.tool->name, "system_set_volume");
  EXPECT_EQ(json::to_compact(lowered.tool->arguments), R"({"volume_percent":35})");
  const DemoReply floor = reply_after_tool(get, parsed(R"({"ok":true,"data":{"volume_percent":10}})"));
  ASSERT_TRUE(floor.tool);
  EXPECT_EQ(json::to_compact(floor.tool->arguments), R"({"volume_percent":0})");

  // Without a reading there is nothing to lower, so the chain ends here with the reason told and
  // no set call.
  const DemoReply unreadable = reply_after_tool(get, parsed(R"({"ok":false,"summary":"no sound server"})"));
  EXPECT_FALSE(unreadable.tool);
  EXPECT_NE(unreadable.answer.find("no sound server"), std::string::npos);

  // The call made by the first reply is fed back in. The result holds no number, so the "35
  // percent" told comes from the call's own arguments.
  const DemoReply done = reply_after_tool(*lowered.tool, parsed(R"({"ok":true,"summary":"set"})"));
  EXPECT_FALSE(done.tool);
  EXPECT_NE(done.answer.find("35 percent"), std::string::npos);
}

// The results below hold no address; the one in the answer is taken from the call's arguments.
TEST(DemoReplies, AToolsOutcomeIsToldAsItWas) {
  json::Value url(json::Object{});
  url.set("url", "https://example.com");
  const ToolCall open{"open_in_browser", url};
  EXPECT_NE(reply_after_tool(open, parsed(R"({"ok":true})")).answer.find("I opened https://example.com"),
            std::string::npos);
  // On a refusal the tool's summary follows the sentence that says what was not done.
  const DemoReply declined = reply_after_tool(open, parsed(R"({"ok":false,"summary":"The user declined."})"));
  EXPECT_NE(declined.answer.find("I did not open https://example.com. The user declined."),
            std::string::npos);

  const ToolCall look{"screen_observe", json::Value(json::Object{})};
  const DemoReply seen = reply_after_tool(look, parsed(R"({"ok":true,"summary":"Captured DISPLAY1."})"));
  EXPECT_NE(seen.answer.find("Captured DISPLAY1."), std::string::npos);
  EXPECT_EQ(seen.emotion, "surprise");
}

// A failed tool's reason comes in "error" when there is no summary.
TEST(DemoReplies, AFailedToolsReasonIsTold) {
  const ToolCall look{"screen_observe", json::Value(json::Object{})};
  const DemoReply failed =
      reply_after_tool(look, parsed(R"({"ok":false,"error":"could not start desktop screenshot capture"})"));
  EXPECT_NE(failed.answer.find("I could not look at your screen: could not start desktop screenshot capture"),
            std::string::npos)
      << failed.answer;
  // With both fields present the summary wins; with neither, the text is empty and not a failure.
  EXPECT_EQ(tool_result_text(parsed(R"({"ok":false,"summary":"declined","error":"x"})")), "declined");
  EXPECT_EQ(tool_result_text(parsed(R"({"ok":true})")), "");
}

}  // namespace
}  // namespace nuvel::demo
