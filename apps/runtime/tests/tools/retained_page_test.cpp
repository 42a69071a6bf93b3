// The two pieces of tool state shared between calls: which URL the retained page answers (a byte-for-byte
// match of the normalised texts, the requested URL first), and what a poisoned lock does to the page
// cache and the held UI snapshot.
#include "agent/tools/retained_page.hpp"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <thread>

#include "agent/tools/computer_use/computer_use.hpp"
#include "poisoned_lock.hpp"

namespace nuvel::runtime::tools {
namespace {

RetainedPage page(std::string requested, std::string final_url) {
  RetainedPage retained;
  retained.requested_url = std::move(requested);
  retained.final_url = std::move(final_url);
  retained.text = "page text";
  return retained;
}

TEST(RetainedPageTest, ThePageAnswersItsRequestedAndItsFinalUrlOnly) {
  // What the web reading tools' URL check makes of the call's URL is what is compared: scheme and host
  // already lower-cased, a default port dropped, an empty path written "/".
  const std::optional<RetainedPage> redirected =
      page("https://example.com/Docs/Start?q=1", "https://www.example.com/docs/start");
  struct Case {
    const char* name;
    std::optional<RetainedPage> content;
    std::string url;
    bool matches;
  };
  const Case cases[] = {
      {"no page retained", std::nullopt, "https://example.com/", false},
      {"requested URL", redirected, "https://example.com/Docs/Start?q=1", true},
      {"final URL after the redirect", redirected, "https://www.example.com/docs/start", true},
      {"another URL of the same site", redirected, "https://example.com/Docs/", false},
      {"path in another letter case", redirected, "https://example.com/docs/start?q=1", false},
      {"trailing slash after a non-empty path", redirected, "https://www.example.com/docs/start/", false},
      {"same length, one byte differs", redirected, "https://example.com/Docs/Start?q=2", false},
      {"a prefix of the requested URL", redirected, "https://example.com/Docs/Start?q=", false},
      {"surrounding white space is not trimmed here", redirected, " https://example.com/Docs/Start?q=1",
       false},
      {"host letter case is not folded here", redirected, "https://EXAMPLE.com/Docs/Start?q=1", false},
      {"empty URL", redirected, "", false},
      {"normalised empty path against a lone slash", page("http://example.com/", "http://example.com/"),
       "http://example.com/", true},
  };
  for (const Case& c : cases) {
    const RetainedPage* found = retained_page_matches(c.content, c.url);
    EXPECT_EQ(found != nullptr, c.matches) << c.name;
    if (found) {
      EXPECT_EQ(found, &*c.content) << c.name << ": the page where it lies, not a copy";
    }
  }
}

TEST(RetainedPageTest, TheRequestedUrlIsComparedFirst) {
  // Two pages cannot be retained at once; a page whose final URL equals another's requested URL is found
  // by whichever text the call gives, and the same page either way.
  const std::optional<RetainedPage> content = page("https://a.example/", "https://b.example/");
  EXPECT_EQ(retained_page_matches(content, "https://a.example/"), &*content);
  EXPECT_EQ(retained_page_matches(content, "https://b.example/"), &*content);
  const std::optional<RetainedPage> same = page("https://a.example/", "https://a.example/");
  EXPECT_EQ(retained_page_matches(same, "https://a.example/"), &*same);
}

TEST(RetainedPageTest, ThePageCacheHoldsOnePageAndIsEmptiedAtTheSessionEnd) {
  PageCache cache;
  {
    auto held = tools::lock_page_cache(cache);
    ASSERT_TRUE(held);
    EXPECT_FALSE(held->content().has_value());
    held->content() = page("https://first.example/", "https://first.example/");
  }
  {
    auto held = tools::lock_page_cache(cache);
    ASSERT_TRUE(held);
    held->content() = page("https://second.example/", "https://second.example/");
    EXPECT_EQ(retained_page_matches(held->content(), "https://first.example/"), nullptr)
        << "the first page was replaced";
  }
  clear_retained_page(cache);
  auto held = tools::lock_page_cache(cache);
  ASSERT_TRUE(held);
  EXPECT_FALSE(held->content().has_value());
}

TEST(RetainedPageTest, APoisonedPageCacheIsUnavailableForGoodAndKeepsItsPage) {
  PageCache cache;
  {
    auto held = tools::lock_page_cache(cache);
    ASSERT_TRUE(held);
    held->content() = page("https://kept.example/", "https://kept.example/");
  }
  test_support::poison(cache);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto held = tools::lock_page_cache(cache);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().message, "page cache is unavailable");
  }
  clear_retained_page(cache);  // the session's end says nothing and leaves it
  // The refusal released the lock at once: another thread gets the same answer instead of waiting.
  auto elsewhere =
      std::async(std::launch::async, [&cache] { return tools::lock_page_cache(cache).has_value(); });
  EXPECT_EQ(elsewhere.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(elsewhere.get());
}

TEST(RetainedPageTest, APoisonedSnapshotLockRefusesEveryAccessAndKeepsTheSnapshot) {
  computer_use::ComputerUseState state;
  ASSERT_TRUE(state.hold_snapshot(computer_use::UiSnapshot{"turn", json::Object{}}));
  test_support::poison(state.held_snapshot);
  auto held = computer_use::lock_held_snapshot(state);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message, "UI snapshot unavailable");
  const auto taken = state.take_snapshot();
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message, "UI snapshot unavailable");
  const auto stored = state.hold_snapshot(computer_use::UiSnapshot{"turn", json::Object{}});
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message, "UI snapshot unavailable");
  state.drop_snapshot();  // the reset's emptying: no word, nothing changed
  computer_use::reset_interaction_state(state);
  EXPECT_FALSE(computer_use::lock_held_snapshot(state));
}

TEST(RetainedPageTest, AnUnpoisonedSnapshotSlotIsTakenOnce) {
  computer_use::ComputerUseState state;
  ASSERT_TRUE(state.hold_snapshot(computer_use::UiSnapshot{"turn", json::Object{}}));
  {
    auto held = computer_use::lock_held_snapshot(state);
    ASSERT_TRUE(held);
    EXPECT_TRUE(held->content().has_value());
  }
  auto taken = state.take_snapshot();
  ASSERT_TRUE(taken && *taken);
  auto again = state.take_snapshot();
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value()) << "the slot is left empty";
}

}  // namespace
}  // namespace nuvel::runtime::tools
