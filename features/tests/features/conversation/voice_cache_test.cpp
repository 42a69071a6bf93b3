// Spoken replies into the private voice cache, against the test backend: the address check, the download
// with its size limit and headers, the owner-only folder and file, pruning, and releases that are refused.
#include "features/conversation/voice_cache.hpp"

#include <gmock/gmock.h>
#include <sys/stat.h>

#include <thread>

#include "testing/signed_in_fixture.hpp"

namespace nuvel::conversation::test {
using nuvel::testing::mode_of;
using nuvel::testing::read_text;
using nuvel::testing::write_text;

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

class VoiceCacheTest : public nuvel::testing::SignedInFixture {
 protected:
  void serve(std::string body, std::string content_type = "audio/wav", bool chunked = false,
             unsigned status = 200) {
    testing::ScriptedReply scripted;
    scripted.status = status;
    scripted.body = std::move(body);
    scripted.chunked = chunked;
    if (!content_type.empty()) scripted.headers.emplace_back("Content-Type", std::move(content_type));
    backend_->add_reply("GET", "/media/reply", std::move(scripted));
  }
  Result<CachedVoiceAudio> download(std::string url = "/media/reply") {
    return run(download_voice_audio(std::move(url), voice_root()));
  }
  std::size_t files_in_folder() const {
    if (!fs::exists(voice_folder())) return 0;
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(voice_folder()), fs::directory_iterator()));
  }
};

TEST_F(VoiceCacheTest, AReplyIsStoredOwnerOnlyWithItsTokenSentToTheBackend) {
  serve("RIFF-bytes", "Audio/WAV; codecs=1");
  auto cached = download();
  ASSERT_TRUE(cached) << cached.error().message;
  EXPECT_EQ(cached->content_type, "audio/wav");
  EXPECT_EQ(cached->byte_count, 10u);
  EXPECT_EQ(read_text(cached->path), "RIFF-bytes");
  EXPECT_EQ(fs::path(cached->path).parent_path(), voice_folder());
  EXPECT_THAT(fs::path(cached->path).filename().string(),
              StartsWith("voice-" + std::to_string(::getpid()) + "-"));
  EXPECT_EQ(fs::path(cached->path).extension(), ".wav");
  EXPECT_EQ(mode_of(cached->path), 0600u);
  EXPECT_EQ(mode_of(voice_folder()), 0700u);
  const auto request = backend_->requests().at(0);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.header("authorization"), "Token tok-123");
  EXPECT_EQ(request.header("x-nuvel-client-version"), "desktop/2.0.0");

  // Two downloads in one millisecond still get two names.
  serve("a", "");
  serve("b", "");
  auto first = download(), second = download();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->path, second->path);
  EXPECT_EQ(first->content_type, "audio/mpeg");
}

TEST_F(VoiceCacheTest, EightMebibytesAreTheLimitWithOrWithoutADeclaredLength) {
  for (bool chunked : {false, true}) {
    serve(std::string(kMaxVoiceBytes, 'v'), "audio/mpeg", chunked);
    auto accepted = download();
    ASSERT_TRUE(accepted) << accepted.error().message;
    EXPECT_EQ(accepted->byte_count, kMaxVoiceBytes);
    ASSERT_TRUE(release_voice_audio(voice_root(), accepted->path));
    serve(std::string(kMaxVoiceBytes + 1, 'v'), "audio/mpeg", chunked);
    auto refused = download();
    ASSERT_FALSE(refused) << "chunked " << chunked;
    EXPECT_EQ(refused.error().message, "Voice audio exceeds size limit.");
    EXPECT_EQ(files_in_folder(), 0u);
  }
}

TEST_F(VoiceCacheTest, AddressesOffTheAllowedOriginsAreNeverRequested) {
  const std::string host_and_port = backend_->origin().substr(std::string("http://").size());
  for (std::string url :
       {"https://" + host_and_port + "/a.mp3", std::string("http://127.0.0.1:1/a.mp3"),
        std::string("https://elsewhere.test/a.mp3"), std::string("https://media.nuvel.app:8443/a.mp3"),
        std::string("ftp://127.0.0.1/a")}) {
    EXPECT_EQ(download(url).error().message, "Voice URL origin is not allowed.") << url;
  }
  EXPECT_EQ(download("   ").error().message, "Voice URL is missing.");
  EXPECT_TRUE(backend_->requests().empty());
  EXPECT_EQ(files_in_folder(), 0u);
}

TEST_F(VoiceCacheTest, ARedirectIsCheckedAsAVoiceAddressOfItsOwn) {
  auto other = testing::TestBackend::start();
  ASSERT_TRUE(other);
  testing::ScriptedReply away;
  away.status = 302;
  away.headers.emplace_back("Location", (*other)->url("/stolen"));
  backend_->add_reply("GET", "/media/reply", away);
  EXPECT_EQ(download().error().message, "Voice URL origin is not allowed.");
  EXPECT_TRUE((*other)->requests().empty());

  testing::ScriptedReply within;
  within.status = 307;
  within.headers.emplace_back("Location", "/media/reply");
  backend_->add_reply("GET", "/media/first", within);
  serve("ok", "audio/ogg");
  auto cached = download("/media/first");
  ASSERT_TRUE(cached) << cached.error().message;
  EXPECT_EQ(fs::path(cached->path).extension(), ".ogg");
  EXPECT_EQ(backend_->requests().at(2).header("authorization"), "Token tok-123");
}

TEST_F(VoiceCacheTest, FailedStatusesSayWhatHappened) {
  serve("", "", false, 404);
  EXPECT_EQ(download().error().message, "Could not download voice audio (404 Not Found)");
  serve(std::string(200'000, 'e'), "text/html", false, 500);
  EXPECT_EQ(download().error().message, "Could not download voice audio (500 Internal Server Error)");
  serve("", "", false, 401);
  EXPECT_EQ(download().error().message, "Session expired. Sign in again.");
  EXPECT_EQ(files_in_folder(), 0u);
}

TEST_F(VoiceCacheTest, PreparingTheFolderKeepsTheFifteenNewestFiles) {
  fs::create_directories(voice_folder() / "sub");
  const auto now = fs::file_time_type::clock::now();
  for (int i = 0; i < 20; ++i) {
    const fs::path file = voice_folder() / ("old-" + std::to_string(i));
    write_text(file, "x");
    fs::last_write_time(file, now - std::chrono::hours(100 - i));
  }
  serve("new", "audio/mpeg");
  auto cached = download();
  ASSERT_TRUE(cached) << cached.error().message;
  EXPECT_EQ(files_in_folder(), 17u);  // 15 older files, the new one and the sub-folder
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(fs::exists(voice_folder() / ("old-" + std::to_string(i)))) << i;
  EXPECT_TRUE(fs::exists(voice_folder() / "old-5"));
}

TEST_F(VoiceCacheTest, OnlyFilesDirectlyInTheFolderAreReleased) {
  fs::create_directories(voice_folder() / "sub");
  write_text(voice_folder() / "sub" / "inner.mp3", "x");
  write_text(*dir_ / "outside.mp3", "x");
  fs::create_symlink(*dir_ / "outside.mp3", voice_folder() / "link.mp3");
  for (const fs::path& path :
       {voice_folder(), voice_folder() / "sub" / "inner.mp3", *dir_ / "outside.mp3",
        voice_folder() / "link.mp3", voice_folder() / "sub" / ".." / ".." / "zo-ruda-tts"}) {
    auto released = release_voice_audio(voice_root(), path);
    ASSERT_FALSE(released) << path;
    EXPECT_EQ(released.error().message, "Refusing to release a file outside the private voice cache.")
        << path;
  }
  EXPECT_TRUE(fs::exists(*dir_ / "outside.mp3"));
  EXPECT_TRUE(fs::exists(voice_folder() / "sub" / "inner.mp3"));

  write_text(voice_folder() / "played.mp3", "x");
  EXPECT_TRUE(release_voice_audio(voice_root(), voice_folder() / "played.mp3"));
  EXPECT_THAT(release_voice_audio(voice_root(), voice_folder() / "played.mp3").error().message,
              StartsWith("Could not resolve cached voice audio: "));
}

TEST_F(VoiceCacheTest, RemovingTheVoiceRepliesTakesEveryFileOfTheFolderAndNothingElse) {
  EXPECT_TRUE(remove_voice_replies(voice_root())) << "no folder, no replies";
  fs::create_directories(voice_folder() / "sub");
  write_text(voice_folder() / "sub" / "inner.mp3", "x");
  write_text(*dir_ / "outside.mp3", "x");
  fs::create_symlink(*dir_ / "outside.mp3", voice_folder() / "link.mp3");
  for (const char* name : {"voice-1-2-0.mp3", "voice-1-2-1.wav", "voice-7-9-2.ogg"})
    write_text(voice_folder() / name, "audio");
  write_text(voice_root() / "app-resolution-v1.json", "{}");

  ASSERT_TRUE(remove_voice_replies(voice_root()));
  EXPECT_EQ(files_in_folder(), 2u);  // the sub-folder and the link
  EXPECT_TRUE(fs::exists(voice_folder() / "sub" / "inner.mp3"));
  EXPECT_TRUE(fs::is_symlink(voice_folder() / "link.mp3"));
  EXPECT_EQ(read_text(*dir_ / "outside.mp3"), "x") << "a link is never followed";
  EXPECT_EQ(read_text(voice_root() / "app-resolution-v1.json"), "{}");
}

TEST(VoiceAddress, OriginsCredentialsAndRelativeAddresses) {
  const std::string base = "https://api.example.com/";
  struct Case {
    const char* url;
    const char* expected;  // the accepted URL, or the error
  } cases[] = {
      {"/media/reply.mp3", "https://api.example.com/media/reply.mp3"},
      {"https://API.EXAMPLE.COM.:443/a.mp3", "https://API.EXAMPLE.COM.:443/a.mp3"},
      {"https://api.example.com:444/a.mp3", "Voice URL origin is not allowed."},
      {"http://api.example.com/a.mp3", "Voice URL origin is not allowed."},
      {"https://media.nuvel.app/a.mp3", "https://media.nuvel.app/a.mp3"},
      {"https://media.nuvel.app:443/a.mp3", "https://media.nuvel.app:443/a.mp3"},
      {"https://media.nuvel.app:8443/a.mp3", "Voice URL origin is not allowed."},
      {"http://media.nuvel.app/a.mp3", "Voice URL origin is not allowed."},
      {"https://u:p@api.example.com/a.mp3", "Voice URL must not include credentials."},
      {"https://u:p@other.example.com/a.mp3", "Voice URL origin is not allowed."},
  };
  for (const Case& c : cases) {
    auto checked = validate_voice_url(base, c.url);
    EXPECT_EQ(checked ? std::string(checked->buffer()) : checked.error().message, c.expected) << c.url;
  }
  EXPECT_THAT(validate_voice_url("", "/a").error().message, StartsWith("Invalid backend API URL: "));
}

TEST(VoiceContentType, AcceptedTypesAndTheirExtensions) {
  struct Case {
    const char* header;
    std::optional<std::string> type;
    const char* extension;
  } cases[] = {
      {"Audio/Ogg; codecs=opus", "audio/ogg", "ogg"},
      {"audio/x-m4a", "audio/x-m4a", "mp3"},
      {"audio/aac", "audio/aac", "m4a"},
      {"audio/mp4", "audio/mp4", "m4a"},
      {"audio/x-wav", "audio/x-wav", "wav"},
      {"audio/webm", "audio/webm", "webm"},
      {"application/octet-stream", "application/octet-stream", "mp3"},
      {"text/html", std::nullopt, "mp3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(voice_content_type(c.header), c.type) << c.header;
    EXPECT_EQ(voice_file_extension(voice_content_type(c.header).value_or("audio/mpeg")), c.extension)
        << c.header;
  }
}

}  // namespace
}  // namespace nuvel::conversation::test
