/*
 * Checks how character names from the backend are validated, tied to the backend they came from,
 * and cached on disk. One test calls build_directory directly; the others run a NameDirectory
 * against test backends, with the cache path, backend address and HTTP client handed in as
 * callables. A reply has to pass the size limit, the parser and the name rules before it may
 * change the names in memory or the cache file, so a failed fetch leaves both as they were. The
 * address comes from the fixture's current_backend_, and assigning to it moves an existing
 * directory to another backend.
 */
#include "features/characters/character_names.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "testing/run_coroutine.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_backend.hpp"
#include "testing/test_files.hpp"

namespace nuvel::characters {
namespace {

namespace fs = std::filesystem;
using records::character_names::Entry;
using runtime::test_support::run_coroutine;
using testing::scripted_reply;
using testing::TempDir;
using testing::TestBackend;

// The client is started once, on first use, and shared by the tests that run in this process. A
// failed start is remembered as well and gives nullptr on each call, which SetUp turns into a test
// failure.
http::Client* test_client() {
  static const http::HttpResult<http::Client*> client = http::start_process_client("names-test-http");
  return client ? *client : nullptr;
}

// Builds the JSON by joining strings and escapes nothing, so a name must already be written as
// JSON text: "K\\tK" in C++ puts the escape \t into the reply, and the parser turns it into a tab.
// One pair gives {"characters":[{"id":"kessa","name":"K"}]}.
std::string names_reply(const std::vector<std::pair<std::string, std::string>>& names) {
  std::string body = R"({"characters":[)";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) body += ",";
    body += R"({"id":")" + names[i].first + R"(","name":")" + names[i].second + R"("})";
  }
  return body + "]}";
}

// An unknown id is skipped, but a bad name or a repeated id among the known ones rejects the whole
// list. If skipping leaves nothing, that is an error too, so a successful result holds at least
// one name.
TEST(CharacterNameRules, BuildingTheNamesMap) {
  const std::string eighty(80, 'n');
  std::string accented;
  // Each added character takes two bytes, so the name is 80 characters but 160 bytes long. It must
  // be accepted, which shows that the limit counts characters.
  for (int i = 0; i < 80; ++i) accented += "\xc3\xa9";
  const struct {
    const char* name;
    std::vector<Entry> entries;
    // Each row fills either `names` or `error`; the loop takes a null `error` to mean that the map
    // is expected.
    std::optional<std::map<std::string, std::string>> names;
    const char* error;
  } cases[] = {
      {"known ids kept, unknown and wrongly cased ids skipped",
       {{"kessa", "Kessa Two"}, {"zed", "Zed"}, {"Lorin", "L"}, {"lorin", "Lorin"}},
       std::map<std::string, std::string>{{"kessa", "Kessa Two"}, {"lorin", "Lorin"}},
       nullptr},
      {"spaces around a name are trimmed",
       {{"tamsel", "  Tam \u3000"}},
       std::map<std::string, std::string>{{"tamsel", "Tam"}},
       nullptr},
      {"80 characters of two bytes each",
       {{"ozhena", accented}},
       std::map<std::string, std::string>{{"ozhena", accented}},
       nullptr},
      {"80 characters",
       {{"corvel", eighty}},
       std::map<std::string, std::string>{{"corvel", eighty}},
       nullptr},
      {"81 characters", {{"corvel", eighty + "n"}}, std::nullopt, "Invalid character directory"},
      {"empty name", {{"corvel", ""}}, std::nullopt, "Invalid character directory"},
      {"spaces only", {{"corvel", "   "}}, std::nullopt, "Invalid character directory"},
      {"a tab inside", {{"corvel", "Cor\tvel"}}, std::nullopt, "Invalid character directory"},
      {"a C1 control character", {{"corvel", "Cor\xc2\x85vel"}}, std::nullopt, "Invalid character directory"},
      {"the same id twice",
       {{"pemrith", "A"}, {"pemrith", "B"}},
       std::nullopt,
       "Invalid character directory"},
      {"only unknown ids", {{"zed", "Zed"}, {"KESSA", "K"}}, std::nullopt, "Empty character directory"},
      {"no entries", {}, std::nullopt, "Empty character directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto built = build_directory(c.entries);
    if (c.error != nullptr) {
      ASSERT_FALSE(built);
      EXPECT_EQ(built.error().message, c.error);
    } else {
      ASSERT_TRUE(built) << built.error().message;
      ASSERT_TRUE(c.names.has_value());
      EXPECT_EQ(*built, *c.names);
    }
  }
}

// Holds two backends so that a test can switch between them and see which names survive. The cache
// file lies under folders that SetUp does not create.
class NameDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto folder = TempDir::create("nuvel-names");
    ASSERT_TRUE(folder);
    folder_.emplace(std::move(*folder));
    // Loops over the addresses of the members, so that each started backend is moved into a_ or b_
    // and lives as long as the fixture.
    for (auto* backend : {&a_, &b_}) {
      auto started = TestBackend::start();
      ASSERT_TRUE(started) << started.error().message;
      *backend = std::move(*started);
    }
    ASSERT_NE(test_client(), nullptr);
    // The slash is part of the backend's address as the cache stores it; the tests build the
    // expected cache text from this same string.
    current_backend_ = a_->origin() + "/";
  }

  // A directory over the test's cache file and the backend that `current_backend_` names.
  std::unique_ptr<NameDirectory> make_directory() {
    // The callables hold `this`, so a directory must not outlive the fixture. Calling the function
    // again gives a second directory over the same cache file, as a new process would have.
    return std::make_unique<NameDirectory>(NameDirectory::Sources{
        .cache_path = [this] { return std::optional<fs::path>(cache()); },
        .backend_base_url = [this]() -> Result<std::string> { return current_backend_; },
        .client = []() -> Result<http::Client*> { return test_client(); },
    });
  }
  fs::path cache() const { return *folder_ / "roaming" / "Nuvel" / "character-names-v1.json"; }

  Result<void> fetch(NameDirectory& directory) {
    auto outcome = run_coroutine(directory.fetch());
    // Folds a coroutine that gave no result into an ordinary failure, so the tests have a single
    // result to look at.
    if (!outcome) return fail("the fetch did not finish");
    return std::move(*outcome);
  }

  std::optional<TempDir> folder_;
  std::unique_ptr<TestBackend> a_;
  std::unique_ptr<TestBackend> b_;
  std::string current_backend_;
};

TEST_F(NameDirectoryTest, NamesFollowTheBackendTheyCameFromAndTheCacheIsCompact) {
  a_->add_reply("GET", "/api/characters/",
                scripted_reply(200, names_reply({{"kessa", " Kessa of A "}, {"lorin", "Lorin of A"}})));
  auto directory = make_directory();
  EXPECT_EQ(directory->display_name("kessa", "Kessa"), "Kessa");  // nothing fetched yet
  ASSERT_TRUE(fetch(*directory));
  EXPECT_EQ(directory->display_name("kessa", "Kessa"), "Kessa of A");
  EXPECT_EQ(directory->display_name("tamsel", "Tamsel"), "Tamsel");  // no name for it: the fallback

  const auto requests = a_->requests();
  // A single request also shows that the display_name call before the fetch did not contact the
  // backend.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/characters/");
  EXPECT_EQ(requests[0].header("x-nuvel-client-version"), "desktop/2.0.0");
  // The names are asked for without the user's login.
  EXPECT_FALSE(requests[0].header("authorization"));
  // The whole text is compared, so extra white space or another key order would fail. The name is
  // stored trimmed: " Kessa of A " became "Kessa of A".
  EXPECT_EQ(testing::read_file(cache()), R"({"backend":")" + current_backend_ +
                                             R"(","names":{"kessa":"Kessa of A","lorin":"Lorin of A"}})");
  // Only the owner may read the file or enter its folder, which the fetch had to create.
  EXPECT_EQ(testing::file_mode(cache()), 0600u);
  EXPECT_EQ(testing::file_mode(cache().parent_path()), 0700u);

  // Another backend: every name falls back until a fetch from it succeeds, which drops A's names.
  current_backend_ = b_->origin() + "/";
  EXPECT_EQ(directory->display_name("kessa", "Kessa"), "Kessa");
  b_->add_reply("GET", "/api/characters/", scripted_reply(200, names_reply({{"lorin", "Lorin of B"}})));
  ASSERT_TRUE(fetch(*directory));
  EXPECT_EQ(directory->display_name("lorin", "Lorin"), "Lorin of B");
  EXPECT_EQ(directory->display_name("kessa", "Kessa"), "Kessa");
  // display_name alone could merely be hiding A's names. This looks at the map itself and shows
  // that the fetch from B replaced them.
  EXPECT_EQ(directory->current().names, (std::map<std::string, std::string>{{"lorin", "Lorin of B"}}));

  // A second fetch from the same backend that omits an id keeps that id's name.
  b_->add_reply("GET", "/api/characters/", scripted_reply(200, names_reply({{"kessa", "Kessa of B"}})));
  ASSERT_TRUE(fetch(*directory));
  EXPECT_EQ(directory->display_name("lorin", "Lorin"), "Lorin of B");
  EXPECT_EQ(directory->display_name("kessa", "Kessa"), "Kessa of B");

  // A new process finds the names in the cache.
  auto reloaded = make_directory();
  // No further reply was scripted and this directory has not fetched, so the name can only come
  // from the cache file.
  EXPECT_EQ(reloaded->display_name("kessa", "Kessa"), "Kessa of B");
}

TEST_F(NameDirectoryTest, FailedFetchesChangeNothingInMemoryOrOnDisk) {
  a_->add_reply("GET", "/api/characters/", scripted_reply(200, names_reply({{"kessa", "Kessa of A"}})));
  auto directory = make_directory();
  ASSERT_TRUE(fetch(*directory));
  const std::string cached = testing::read_file(cache());

  const std::string exactly = names_reply({{"kessa", "Kept"}});
  // JSON allows white space after the last bracket, so padding with spaces brings the reply to
  // exactly 32,768 bytes and keeps it valid. One more space makes 32,769, and then size is the
  // only reason to refuse it.
  const std::string at_limit = exactly + std::string(32'768 - exactly.size(), ' ');
  const struct {
    const char* name;
    testing::ScriptedReply reply;
    const char* error;  // nullptr: starts with "HTTP status"
  } cases[] = {
      {"a reply of 32,769 bytes", scripted_reply(200, at_limit + " "), "Character directory is too large"},
      {"the same, streamed without a length",
       [&] {
         auto reply = scripted_reply(200, at_limit + " ");
         // With no length announced, the limit has to be applied to the bytes as they arrive.
         reply.chunked = true;
         return reply;
       }(),
       "Character directory is too large"},
      {"only unknown ids", scripted_reply(200, names_reply({{"zed", "Zed"}})), "Empty character directory"},
      {"a name with a tab", scripted_reply(200, names_reply({{"kessa", "K\\tK"}})),
       "Invalid character directory"},
      {"a server error", scripted_reply(503, "busy"), "HTTP status 503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replies are queued one at a time, just before the fetch that uses them, so a failure in one
    // case is not caused by another case's reply.
    a_->add_reply("GET", "/api/characters/", c.reply);
    const Result<void> fetched = fetch(*directory);
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().message, c.error);
    // The name fetched before the loop must still be shown, and the cache must match byte for
    // byte.
    EXPECT_EQ(directory->display_name("kessa", "Kessa"), "Kessa of A");
    EXPECT_EQ(testing::read_file(cache()), cached);
  }
  // A complete JSON document followed by one stray character. It must be refused as a whole; the
  // wording of the error is left open and only has to be non-empty.
  a_->add_reply("GET", "/api/characters/", scripted_reply(200, names_reply({{"kessa", "Kessa"}}) + "x"));
  const Result<void> malformed = fetch(*directory);
  ASSERT_FALSE(malformed);
  EXPECT_FALSE(malformed.error().message.empty());

  // 32,768 bytes are allowed.
  a_->add_reply("GET", "/api/characters/", scripted_reply(200, at_limit));
  ASSERT_TRUE(fetch(*directory));
  EXPECT_EQ(directory->display_name("kessa", "Kessa"), "Kept");
}

// "Kessa" is the fallback passed to display_name, so seeing it means that the cache was not used.
// In the control character row the name of kessa is fine by itself, yet the bad name of lorin
// spoils the file for both.
TEST_F(NameDirectoryTest, ABadOrForeignCacheIsIgnoredWhole) {
  fs::create_directories(cache().parent_path());
  const struct {
    const char* name;
    std::string text;
    const char* shown;
  } cases[] = {
      {"the current backend's names",
       R"({"backend":")" + current_backend_ + R"(","names":{"kessa":"Cached"}})", "Cached"},
      {"another backend's names", R"({"backend":"https://other.example/","names":{"kessa":"Cached"}})",
       "Kessa"},
      {"a control character in one name",
       R"({"backend":")" + current_backend_ + R"(","names":{"kessa":"Cached","lorin":"L\u0007"}})", "Kessa"},
      {"no backend key", R"({"names":{"kessa":"Cached"}})", "Kessa"},
      {"not JSON", "{", "Kessa"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // directory looks for it. A new directory for each case keeps the names of the previous one
    // out.
    std::ofstream(cache(), std::ios::binary | std::ios::trunc) << c.text;
    auto directory = make_directory();
    EXPECT_EQ(directory->display_name("kessa", "Kessa"), c.shown);
  }
}

}  // namespace
}  // namespace nuvel::characters
