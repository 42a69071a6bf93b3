#include "features/app_update/app_update.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capabilities/download_host.hpp"
#include "content/app_update_download.hpp"
#include "features/app_update/release_platform.hpp"
#include "support/digest.hpp"
#include "testing/content_signing.hpp"
#include "testing/run_coroutine.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_backend.hpp"
#include "testing/test_files.hpp"

namespace nuvel::app_update {
namespace {

namespace fs = std::filesystem;
using runtime::test_support::run_coroutine;
using testing::scripted_reply;
using testing::ScriptedReply;
using testing::TempDir;
using testing::TestBackend;

const std::string kFeedPath = release_folder() + "latest.json";

std::string installer_url(const std::string& version,
                          const std::string& name = "Setup" +
                                                    std::string(kReleasePlatform.installer_extension)) {
  return "https://" + std::string(kDownloadHost) + release_folder() + version + "/" + name;
}

struct FeedFields {
  std::string version = "2.1.0";
  std::string url = installer_url("2.1.0");
  std::string size = "2048";
  std::string sha256 = std::string(64, 'a');
  std::string channel = "stable";
  std::string published_at = "2026-12-01T10:00:00Z";
  std::string key_id = "release-2026";
  std::string extra;  // appended inside the object
};

std::string feed_text(const FeedFields& f) {
  return R"({"schema_version":1,"channel":")" + f.channel + R"(","platform":")" +
         std::string(kReleasePlatform.feed_platform) + R"(","architecture":")" +
         std::string(kReleasePlatform.feed_architecture) + R"(","version":")" + f.version + R"(","url":")" +
         f.url + R"(","size":)" + f.size + R"(,"sha256":")" + f.sha256 + R"(","published_at":")" +
         f.published_at + R"(","signature_key_id":")" + f.key_id + "\"" + f.extra + "}";
}

FeedFields feed_for(const std::string& bytes, const std::string& version = "2.1.0") {
  FeedFields fields;
  fields.version = version;
  fields.url = installer_url(version);
  fields.size = std::to_string(bytes.size());
  fields.sha256 = util::sha256_hex(bytes);
  return fields;
}

std::string test_key() { return testing::test_public_key_text(); }

TEST(UpdateFeedRules, EveryFieldAndTheInstallerAddressAreChecked) {
  const std::string path_error = release_path_error();
  const std::string ext(kReleasePlatform.installer_extension);
  const auto with = [](auto change) {
    FeedFields fields;
    change(fields);
    return feed_text(fields);
  };
  const struct {
    const char* name;
    std::string feed;
    std::string error;  // empty: accepted
  } cases[] = {
      {"the release as signed", feed_text({}), ""},
      {"an explicit :443", with([&](FeedFields& f) {
         f.url = "https://" + std::string(kDownloadHost) + ":443" + release_folder() + "2.1.0/Setup" + ext;
       }),
       ""},
      {"the largest size", with([](FeedFields& f) { f.size = "2147483648"; }), ""},
      {"an offset time with fractions",
       with([](FeedFields& f) { f.published_at = "2026-02-28T23:59:60.25+01:00"; }), ""},
      {"an extra key", with([](FeedFields& f) { f.extra = R"(,"notes":"x")"; }),
       "invalid application update feed: "},
      {"channel beta", with([](FeedFields& f) { f.channel = "beta"; }),
       "unsupported application update metadata"},
      {"size 0", with([](FeedFields& f) { f.size = "0"; }), "unsupported application update metadata"},
      {"size 2,147,483,649", with([](FeedFields& f) { f.size = "2147483649"; }),
       "unsupported application update metadata"},
      {"an upper-case digest", with([](FeedFields& f) { f.sha256 = std::string(63, 'a') + "A"; }),
       "unsupported application update metadata"},
      {"a short digest", with([](FeedFields& f) { f.sha256 = std::string(63, 'a'); }),
       "unsupported application update metadata"},
      {"an empty key id", with([](FeedFields& f) { f.key_id = ""; }),
       "unsupported application update metadata"},
      {"a key id of 65 bytes", with([](FeedFields& f) { f.key_id = std::string(65, 'k'); }),
       "unsupported application update metadata"},
      {"a date that is no date", with([](FeedFields& f) { f.published_at = "2026-02-30T10:00:00Z"; }),
       "invalid application update timestamp: input is out of range"},
      {"a time without its zone", with([](FeedFields& f) { f.published_at = "2026-02-01T10:00:00"; }),
       "invalid application update timestamp: premature end of input"},
      {"no version", with([](FeedFields& f) { f.version = "2.1"; }), "invalid application update feed: "},
      {"an address that is no URL", with([](FeedFields& f) { f.url = "https://"; }),
       "invalid application update URL: "},
      {"port 8443", with([&](FeedFields& f) {
         f.url = "https://" + std::string(kDownloadHost) + ":8443" + release_folder() + "2.1.0/Setup" + ext;
       }),
       path_error},
      {"a query", with([&](FeedFields& f) { f.url = installer_url("2.1.0") + "?x=1"; }), path_error},
      {"a fragment", with([&](FeedFields& f) { f.url = installer_url("2.1.0") + "#x"; }), path_error},
      {"a user name", with([&](FeedFields& f) {
         f.url = "https://user@" + std::string(kDownloadHost) + release_folder() + "2.1.0/Setup" + ext;
       }),
       path_error},
      {"another host",
       with([&](FeedFields& f) { f.url = "https://evil.example" + release_folder() + "2.1.0/Setup" + ext; }),
       path_error},
      {"plain http", with([&](FeedFields& f) {
         f.url = "http://" + std::string(kDownloadHost) + release_folder() + "2.1.0/Setup" + ext;
       }),
       path_error},
      {"another version's folder", with([&](FeedFields& f) { f.url = installer_url("2.1.1"); }), path_error},
      {"dot segments out of the version's folder",
       with([&](FeedFields& f) { f.url = installer_url("2.1.0", "../2.1.1/Setup" + ext); }), path_error},
      {"another extension", with([&](FeedFields& f) { f.url = installer_url("2.1.0", "Setup.msi"); }),
       path_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto release = validate_release(c.feed, testing::sign_with_test_key(c.feed), test_key());
    if (c.error.empty()) {
      EXPECT_TRUE(release) << release.error().message;
    } else {
      ASSERT_FALSE(release);
      EXPECT_TRUE(release.error().message.starts_with(c.error)) << release.error().message;
    }
  }

  // The signature comes first, over the raw bytes, with the feed's own key.
  const std::string feed = feed_text({});
  const auto other_bytes = validate_release(feed + " ", testing::sign_with_test_key(feed), test_key());
  ASSERT_FALSE(other_bytes);
  EXPECT_EQ(other_bytes.error().message,
            "application update signature is invalid: catalog signature verification failed");
  const auto program_key = validate_release(feed, testing::sign_with_test_key(feed), feed_public_key());
  ASSERT_FALSE(program_key);
  EXPECT_EQ(program_key.error().message,
            "application update signature is invalid: catalog signature verification failed");
}

TEST(UpdateVersionOrder, NewerThanTheProgramByPrecedenceAndThenBuildMetadata) {
  const struct {
    const char* version;
    bool newer;
  } cases[] = {{"2.0.0", false},       {"1.9.9", false},        {"2.0.0-rc.1", false}, {"2.0.1", true},
               {"2.1.0-beta.1", true}, {"2.0.0+build.7", true}, {"10.0.0", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(content::compare_versions(content::SemVer::parse(c.version).value(), current_app_version()) > 0,
              c.newer);
  }
  EXPECT_EQ(content::compare_versions(content::SemVer::parse("2.0.0+b.10").value(),
                                      content::SemVer::parse("2.0.0+b.9").value()),
            std::strong_ordering::greater);
  EXPECT_EQ(current_app_version().to_string(), "2.0.0");
}

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto folder = TempDir::create("nuvel-update");
    ASSERT_TRUE(folder);
    folder_.emplace(std::move(*folder));
    auto started = TestBackend::start({.tls = true, .certificate_names = {std::string(kDownloadHost)}});
    ASSERT_TRUE(started) << started.error().message;
    backend_ = std::move(*started);
    route_to_backend();
    env_.unset(std::string(kFeedUrlVariable));
    updater_.root = *folder_ / "updates";
  }
  // The download host at the loopback TLS server, and the test key in place of the feed's own.
  void route_to_backend() {
    const fs::path ca = *folder_ / "download-host-ca.pem";
    std::ofstream(ca, std::ios::binary) << backend_->certificate_pem();
    env_.set(std::string(downloads::kTestDownloadHostsVariable),
             std::string(kDownloadHost) + "=" + std::to_string(backend_->port()));
    env_.set(std::string(downloads::kTestDownloadCaVariable), ca.string());
    env_.set(std::string(kTestFeedKeyVariable), testing::test_public_key_text());
  }

  void serve_feed(const std::string& feed, std::optional<std::string> signature = std::nullopt) {
    backend_->add_reply("GET", kFeedPath, scripted_reply(200, feed));
    backend_->add_reply("GET", kFeedPath + ".sig",
                        scripted_reply(200, signature ? *signature : testing::sign_with_test_key(feed)));
  }
  Result<AppUpdateSummary> check() {
    auto outcome = run_coroutine(check_for_update(updater_));
    if (!outcome) return fail("the check did not finish");
    return std::move(*outcome);
  }
  Result<AppUpdateSummary> download() {
    auto outcome = run_coroutine(
        download_update(updater_, [this](const InstallerProgress& p) { reports_.push_back(p); }));
    if (!outcome) return fail("the download did not finish");
    return std::move(*outcome);
  }
  fs::path version_folder(const std::string& version = "2.1.0") const { return updater_.root / version; }
  fs::path installer(const std::string& version = "2.1.0") const {
    return version_folder(version) / installer_file_name(version);
  }
  std::string installer_path_on_host(const std::string& version = "2.1.0") const {
    return release_folder() + version + "/Setup" + std::string(kReleasePlatform.installer_extension);
  }
  // A check that finds `bytes` offered as 2.1.0.
  void offer(const std::string& bytes) {
    serve_feed(feed_text(feed_for(bytes)));
    const auto checked = check();
    ASSERT_TRUE(checked) << checked.error().message;
    ASSERT_TRUE(checked->update_available);
  }

  std::optional<TempDir> folder_;
  std::unique_ptr<TestBackend> backend_;
  testing::ScopedEnv env_;
  AppUpdater updater_;
  std::vector<InstallerProgress> reports_;
};

TEST_F(UpdateTest, ASignedNewerReleaseIsAvailableAndACurrentOneClearsTheState) {
  serve_feed(feed_text({}));
  const auto available = check();
  ASSERT_TRUE(available) << available.error().message;
  EXPECT_EQ(*available, (AppUpdateSummary{"2.0.0", "2.1.0", 2048, true}));
  EXPECT_TRUE(updater_.state->verified_release.has_value());
  const auto requests = backend_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, kFeedPath);
  EXPECT_EQ(requests[1].target, kFeedPath + ".sig");

  set_ready_installer(updater_, *folder_ / "some-installer");
  FeedFields current;
  current.version = "2.0.0";
  current.url = installer_url("2.0.0");
  serve_feed(feed_text(current));
  const auto up_to_date = check();
  ASSERT_TRUE(up_to_date) << up_to_date.error().message;
  EXPECT_EQ(*up_to_date, (AppUpdateSummary{"2.0.0", "", 0, false}));
  EXPECT_FALSE(updater_.state->verified_release.has_value());
  EXPECT_FALSE(updater_.state->ready_installer.has_value());

  // A failed check leaves the state as it was.
  serve_feed(feed_text({}));
  ASSERT_TRUE(check());
  serve_feed(feed_text({}), testing::sign_with_test_key("something else"));
  const auto refused = check();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "application update signature is invalid: catalog signature verification failed");
  EXPECT_TRUE(updater_.state->verified_release.has_value());
}

TEST_F(UpdateTest, TheFeedAndItsSignatureAreCappedAndTheirAddressMustBePlainHttps) {
  const std::string feed = feed_text({});
  const std::string at_limit = feed + std::string(kMaxFeedBytes - feed.size(), ' ');
  serve_feed(at_limit);
  const auto accepted = check();
  EXPECT_TRUE(accepted) << accepted.error().message;

  // Refused before its signature is asked for.
  backend_->add_reply("GET", kFeedPath, scripted_reply(200, at_limit + " "));
  const auto long_feed = check();
  ASSERT_FALSE(long_feed);
  EXPECT_EQ(long_feed.error().message, "update feed exceeds the size limit");

  const std::string signature = testing::sign_with_test_key(feed);
  serve_feed(feed, signature + std::string(kMaxSignatureBytes + 1 - signature.size(), ' '));
  const auto long_signature = check();
  ASSERT_FALSE(long_signature);
  EXPECT_EQ(long_signature.error().message, "update signature exceeds the size limit");
  serve_feed(feed, signature + std::string(kMaxSignatureBytes - signature.size(), ' '));
  EXPECT_TRUE(check());

  serve_feed(feed, "\xff\xfe");
  const auto not_text = check();
  ASSERT_FALSE(not_text);
  EXPECT_EQ(not_text.error().message, "application update signature is not UTF-8");

  backend_->add_reply("GET", kFeedPath, scripted_reply(404, "gone"));
  const auto missing = check();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "download update feed: HTTP status 404 Not Found");

  const struct {
    const char* value;
    const char* error;
  } addresses[] = {
      {"http://downloads.nuvel.app/latest.json", "application update feed must use a plain HTTPS URL"},
      {"https://user@downloads.nuvel.app/latest.json", "application update feed must use a plain HTTPS URL"},
      {"https://downloads.nuvel.app/latest.json#top", "application update feed must use a plain HTTPS URL"},
      {"", "invalid application update feed URL: "},
  };
  for (const auto& a : addresses) {
    SCOPED_TRACE(a.value);
    env_.set(std::string(kFeedUrlVariable), a.value);
    const auto refused = check();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with(a.error)) << refused.error().message;
  }
  // Host, port and query of the feed's own address are not restricted; the installer must still come
  // from the download host.
  env_.set(std::string(kFeedUrlVariable), backend_->url("/elsewhere/feed.json?channel=stable"));
  // The signature's address is the feed's text with ".sig" appended, here to its query.
  backend_->add_reply("GET", "/elsewhere/feed.json", scripted_reply(200, feed));
  backend_->add_reply("GET", "/elsewhere/feed.json", scripted_reply(200, testing::sign_with_test_key(feed)));
  const auto elsewhere = check();
  EXPECT_TRUE(elsewhere) << elsewhere.error().message;
  EXPECT_EQ(backend_->requests().back().target, "/elsewhere/feed.json?channel=stable.sig");
}

TEST_F(UpdateTest, TheInstallerIsDownloadedResumedAndVerifiedAgainstTheSignedSizeAndDigest) {
  EXPECT_EQ(download().error().message, "No verified application update is available");

  std::string bytes;
  for (int i = 0; i < 3000; ++i) bytes.push_back(static_cast<char>(i * 7));
  offer(bytes);

  // A partial file whose record matches is resumed with a range request.
  fs::create_directories(version_folder());
  std::ofstream(version_folder() / "installer.part", std::ios::binary) << bytes.substr(0, 1000);
  std::ofstream(version_folder() / "download.json", std::ios::binary)
      << content::app_update::write_download_metadata({content::SemVer::parse("2.1.0").value(),
                                                       installer_url("2.1.0"), bytes.size(),
                                                       util::sha256_hex(bytes)});
  backend_->add_reply("GET", installer_path_on_host(),
                      scripted_reply(206, bytes.substr(1000),
                                     {{"Content-Range", "bytes 1000-" + std::to_string(bytes.size() - 1) +
                                                            "/" + std::to_string(bytes.size())}}));
  const auto resumed = download();
  ASSERT_TRUE(resumed) << resumed.error().message;
  EXPECT_EQ(*resumed, (AppUpdateSummary{"2.0.0", "2.1.0", bytes.size(), true}));
  const auto requests = backend_->requests();
  EXPECT_EQ(requests.back().header("range"), "bytes=1000-");
  EXPECT_EQ(testing::read_file(installer()), bytes);
  EXPECT_EQ(testing::file_mode(installer()) & 077, 0u);
  EXPECT_EQ(testing::file_mode(version_folder()), 0700u);
  EXPECT_FALSE(fs::exists(version_folder() / "download.json"));
  EXPECT_FALSE(fs::exists(version_folder() / "installer.part"));
  EXPECT_EQ(updater_.state->ready_installer, installer());
  ASSERT_FALSE(reports_.empty());
  EXPECT_EQ(reports_.back().downloaded_bytes, bytes.size());
  EXPECT_EQ(reports_.back().total_bytes, bytes.size());
  EXPECT_EQ(reports_.back().eta_seconds, 0u);

  // The finished installer is verified again and taken without any traffic.
  const std::size_t before = backend_->requests().size();
  updater_.state->ready_installer.reset();
  ASSERT_TRUE(download());
  EXPECT_EQ(backend_->requests().size(), before);
  EXPECT_EQ(updater_.state->ready_installer, installer());
}

TEST_F(UpdateTest, PartialFilesThatCannotBeResumedStartOverAndBadBodiesAreRefused) {
  std::string bytes(2000, 'i');
  bytes[5] = 'x';
  offer(bytes);
  const std::string record = content::app_update::write_download_metadata(
      {content::SemVer::parse("2.1.0").value(), installer_url("2.1.0"), bytes.size(),
       util::sha256_hex(bytes)});
  const auto lay = [&](std::optional<std::string> part, std::optional<std::string> metadata) {
    fs::create_directories(version_folder());
    fs::remove(version_folder() / "installer.part");
    fs::remove(version_folder() / "download.json");
    if (part) std::ofstream(version_folder() / "installer.part", std::ios::binary) << *part;
    if (metadata) std::ofstream(version_folder() / "download.json", std::ios::binary) << *metadata;
  };
  // A copy: the header's text lives in the recorded request, which the list of requests owns.
  const auto last_range = [&]() -> std::optional<std::string> {
    const auto requests = backend_->requests();
    const auto range = requests.back().header("range");
    return range ? std::optional<std::string>(*range) : std::nullopt;
  };

  // A reply of 200 to a range request cuts the file and writes it from the start.
  lay(bytes.substr(0, 700), record);
  backend_->add_reply("GET", installer_path_on_host(), scripted_reply(200, bytes));
  ASSERT_TRUE(download());
  EXPECT_EQ(last_range(), "bytes=700-");
  EXPECT_EQ(testing::read_file(installer()), bytes);
  fs::remove(installer());

  // A record of another address removes the partial file first.
  std::string foreign = record;
  foreign.replace(foreign.find("Setup"), 5, "Other");
  lay(std::string(500, 'z'), foreign);
  backend_->add_reply("GET", installer_path_on_host(), scripted_reply(200, bytes));
  ASSERT_TRUE(download());
  EXPECT_FALSE(last_range());
  fs::remove(installer());

  // A partial file longer than the signed size is deleted; one of exactly that size is not fetched again.
  lay(bytes + "extra", record);
  backend_->add_reply("GET", installer_path_on_host(), scripted_reply(200, bytes));
  ASSERT_TRUE(download());
  EXPECT_FALSE(last_range());
  fs::remove(installer());
  lay(bytes, record);
  const std::size_t before = backend_->requests().size();
  ASSERT_TRUE(download());
  EXPECT_EQ(backend_->requests().size(), before);
  fs::remove(installer());

  const struct {
    const char* name;
    ScriptedReply reply;
    std::string error;
    bool part_kept;
  } failures[] = {
      {"a body one byte short", scripted_reply(200, bytes.substr(1)),
       "application update ended at 1999 of 2000 bytes", true},
      {"a body one byte long", scripted_reply(200, bytes + "+"),
       "application update exceeded the signed size", true},
      {"a body of other bytes", scripted_reply(200, std::string(2000, 'i')),
       "downloaded application update failed signed size or SHA-256 verification", false},
      {"no such file", scripted_reply(404, "missing"),
       "download application update: HTTP status 404 Not Found", true},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    lay(std::nullopt, std::nullopt);
    backend_->add_reply("GET", installer_path_on_host(), f.reply);
    const auto failed = download();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, f.error);
    EXPECT_FALSE(fs::exists(installer()));
    EXPECT_EQ(fs::exists(version_folder() / "download.json"), f.part_kept);
  }
  // After a failed verification the next download starts from the first byte.
  backend_->add_reply("GET", installer_path_on_host(), scripted_reply(200, bytes));
  ASSERT_TRUE(download());
  EXPECT_FALSE(last_range());
}

}  // namespace
}  // namespace nuvel::app_update
