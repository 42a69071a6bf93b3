/*
 * Checks the application update path from the signed feed to a finished installer on disk. Two
 * tests call the feed validation and the version comparison directly, without a host or a folder.
 * The others share a fixture that scripts the replies of a test host, then runs the check and
 * download coroutines to their end. A successful check stores the verified release in the
 * updater's state, and a download works from that state, so it needs a check before it. Replies
 * have to be queued before the call that consumes them, and what is asserted afterwards is the
 * returned summary or error, the recorded requests, the state and the files left behind.
 */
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
#include "testing/update_host.hpp"

namespace nuvel::app_update {
namespace {

namespace fs = std::filesystem;
using runtime::test_support::run_coroutine;
using testing::scripted_reply;
using testing::ScriptedReply;
using testing::TempDir;
using testing::update_feed_for;
using testing::update_feed_text;
using testing::update_installer_url;
using testing::UpdateFeedFields;

const std::string kFeedPath = testing::UpdateHost::feed_path();

std::string test_key() { return testing::test_public_key_text(); }

TEST(UpdateFeedRules, EveryFieldAndTheInstallerAddressAreChecked) {
  // The expected text and the extension come from the program's own functions and constants, so
  // the table holds on whichever release platform the tests are built for.
  const std::string path_error = release_path_error();
  const std::string ext(kReleasePlatform.installer_extension);
  // Starts from the default fields and changes only what the callback touches, so a refusal can be
  // traced to that one change.
  const auto with = [](auto change) {
    UpdateFeedFields fields;
    change(fields);
    return update_feed_text(fields);
  };
  // Errors are compared as prefixes: entries that end in ": " pin the program's own words and
  // leave the parser's detail open. Several rows sit right at a limit: 2147483648 bytes (2^31) is
  // accepted and one byte more is refused, and a second of 60 passes while 30 February does not.
  // The dot segment row starts textually inside the 2.1.0 folder but resolves to 2.1.1, so
  // comparing the unresolved address by prefix would let it through.
  const struct {
    const char* name;
    std::string feed;
    std::string error;  // empty: accepted
  } cases[] = {
      {"the release as signed", update_feed_text({}), ""},
      {"an explicit :443", with([&](UpdateFeedFields& f) {
         // 443 is the default port of https, so spelling it out names the same address; the 8443
         // row further down has the same shape and is refused.
         f.url = "https://" + std::string(kDownloadHost) + ":443" + release_folder() + "2.1.0/Setup" + ext;
       }),
       ""},
      {"the largest size", with([](UpdateFeedFields& f) { f.size = "2147483648"; }), ""},
      {"an offset time with fractions",
       with([](UpdateFeedFields& f) { f.published_at = "2026-02-28T23:59:60.25+01:00"; }), ""},
      {"an extra key", with([](UpdateFeedFields& f) { f.extra = R"(,"notes":"x")"; }),
       "invalid application update feed: "},
      {"channel beta", with([](UpdateFeedFields& f) { f.channel = "beta"; }),
       "unsupported application update metadata"},
      {"size 0", with([](UpdateFeedFields& f) { f.size = "0"; }), "unsupported application update metadata"},
      {"size 2,147,483,649", with([](UpdateFeedFields& f) { f.size = "2147483649"; }),
       "unsupported application update metadata"},
      {"an upper-case digest", with([](UpdateFeedFields& f) { f.sha256 = std::string(63, 'a') + "A"; }),
       "unsupported application update metadata"},
      {"a short digest", with([](UpdateFeedFields& f) { f.sha256 = std::string(63, 'a'); }),
       "unsupported application update metadata"},
      {"an empty key id", with([](UpdateFeedFields& f) { f.key_id = ""; }),
       "unsupported application update metadata"},
      {"a key id of 65 bytes", with([](UpdateFeedFields& f) { f.key_id = std::string(65, 'k'); }),
       "unsupported application update metadata"},
      {"a date that is no date", with([](UpdateFeedFields& f) { f.published_at = "2026-02-30T10:00:00Z"; }),
       "invalid application update timestamp: input is out of range"},
      {"a time without its zone", with([](UpdateFeedFields& f) { f.published_at = "2026-02-01T10:00:00"; }),
       "invalid application update timestamp: premature end of input"},
      {"no version", with([](UpdateFeedFields& f) { f.version = "2.1"; }),
       "invalid application update feed: "},
      {"an address that is no URL", with([](UpdateFeedFields& f) { f.url = "https://"; }),
       "invalid application update URL: "},
      {"port 8443", with([&](UpdateFeedFields& f) {
         f.url = "https://" + std::string(kDownloadHost) + ":8443" + release_folder() + "2.1.0/Setup" + ext;
       }),
       path_error},
      {"a query", with([&](UpdateFeedFields& f) { f.url = update_installer_url("2.1.0") + "?x=1"; }),
       path_error},
      {"a fragment", with([&](UpdateFeedFields& f) { f.url = update_installer_url("2.1.0") + "#x"; }),
       path_error},
      {"a user name", with([&](UpdateFeedFields& f) {
         f.url = "https://user@" + std::string(kDownloadHost) + release_folder() + "2.1.0/Setup" + ext;
       }),
       path_error},
      {"another host", with([&](UpdateFeedFields& f) {
         f.url = "https://evil.example" + release_folder() + "2.1.0/Setup" + ext;
       }),
       path_error},
      {"plain http", with([&](UpdateFeedFields& f) {
         f.url = "http://" + std::string(kDownloadHost) + release_folder() + "2.1.0/Setup" + ext;
       }),
       path_error},
      {"another version's folder", with([&](UpdateFeedFields& f) { f.url = update_installer_url("2.1.1"); }),
       path_error},
      {"dot segments out of the version's folder",
       with([&](UpdateFeedFields& f) { f.url = update_installer_url("2.1.0", "../2.1.1/Setup" + ext); }),
       path_error},
      {"another extension",
       with([&](UpdateFeedFields& f) { f.url = update_installer_url("2.1.0", "Setup.msi"); }), path_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each feed is signed as it stands, broken or not, so the signature holds and the refusal has
    // to come from the field rules.
    const auto release = validate_release(c.feed, testing::sign_with_test_key(c.feed), test_key());
    if (c.error.empty()) {
      EXPECT_TRUE(release) << release.error().message;
    } else {
      // ASSERT ends the whole test here, because error() may only be read on a refusal; the
      // accepting branch uses EXPECT, so later rows still run.
      ASSERT_FALSE(release);
      EXPECT_TRUE(release.error().message.starts_with(c.error)) << release.error().message;
    }
  }

  // The signature comes first, over the raw bytes, with the feed's own key.
  const std::string feed = update_feed_text({});
  // A trailing space leaves the JSON value unchanged, so a refusal here shows that the signature
  // covers the received bytes and not the parsed content.
  const auto other_bytes = validate_release(feed + " ", testing::sign_with_test_key(feed), test_key());
  ASSERT_FALSE(other_bytes);
  EXPECT_EQ(other_bytes.error().message,
            "application update signature is invalid: catalog signature verification failed");
  // The same feed and signature pass with the test key, so the key alone makes the difference
  // here.
  const auto program_key = validate_release(feed, testing::sign_with_test_key(feed), feed_public_key());
  ASSERT_FALSE(program_key);
  EXPECT_EQ(program_key.error().message,
            "application update signature is invalid: catalog signature verification failed");
}

// The table is relative to the running version, 2.0.0, which the last line pins; raising the
// program's version means revising these rows. 2.0.0-rc.1 is older because a pre-release precedes
// its release, while 2.0.0+build.7 is newer only through the build metadata, which plain SemVer
// precedence ignores.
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
  // Numeric parts of the build metadata compare as numbers: 10 is above 9, whereas a text
  // comparison would put "10" first because '1' sorts before '9'.
  EXPECT_EQ(content::compare_versions(content::SemVer::parse("2.0.0+b.10").value(),
                                      content::SemVer::parse("2.0.0+b.9").value()),
            std::strong_ordering::greater);
  EXPECT_EQ(current_app_version().to_string(), "2.0.0");
}

// Gives each test its own host, temporary folder, updater state and progress list, since Google
// Test constructs a new fixture object per test. Nothing carries over between tests, but within
// one test the state and the files persist from call to call, and several tests rely on that.
class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto folder = TempDir::create("nuvel-update");
    ASSERT_TRUE(folder);
    folder_.emplace(std::move(*folder));
    // Only the path is set; the folder itself is not created here, so whoever writes below it
    // first has to create it.
    updater_.root = *folder_ / "updates";
  }

  // Without a signature the host supplies one that fits the feed; a given text is served in its
  // place, which is how the tests present wrong, overlong or unreadable signatures.
  void serve_feed(const std::string& feed, const std::optional<std::string>& signature = std::nullopt) {
    host_.serve_feed(feed, signature);
  }
  // Two layers of failure are folded into one result: an empty outcome means the coroutine did not
  // finish, otherwise the update code's own success or error is passed on. The separate message
  // keeps a hang from looking like a refusal.
  Result<AppUpdateSummary> check() {
    auto outcome = run_coroutine(check_for_update(updater_));
    if (!outcome) return fail("the check did not finish");
    return std::move(*outcome);
  }
  Result<AppUpdateSummary> download() {
    // The sink owns what it reports to, as the desktop's does (a handle and a version text): a callable too
    // large to be kept inside its std::function, which the download moves on into its own.
    auto outcome = run_coroutine(download_update(
        updater_, [reports = reports_](const InstallerProgress& p) { reports->push_back(p); }));
    if (!outcome) return fail("the download did not finish");
    return std::move(*outcome);
  }
  fs::path version_folder(const std::string& version = "2.1.0") const { return updater_.root / version; }
  // The file name is derived by the program's installer_file_name, so the tests follow its naming
  // instead of repeating it.
  fs::path installer(const std::string& version = "2.1.0") const {
    return version_folder(version) / installer_file_name(version);
  }
  static std::string installer_path_on_host() { return testing::UpdateHost::installer_path(); }
  // A check that finds `bytes` offered as 2.1.0.
  void offer(const std::string& bytes) {
    // The feed is built from the bytes themselves, so its size and digest describe exactly this
    // body. Tests that go on to download must serve the same bytes to pass verification.
    serve_feed(update_feed_text(update_feed_for(bytes)));
    const auto checked = check();
    ASSERT_TRUE(checked) << checked.error().message;
    ASSERT_TRUE(checked->update_available);
  }

  testing::UpdateHost host_;
  std::optional<TempDir> folder_;
  AppUpdater updater_;
  // Shared with each sink that download() hands out, so the reports stay readable after the
  // coroutine and its callback are gone. Reports of successive downloads in one test accumulate
  // here.
  std::shared_ptr<std::vector<InstallerProgress>> reports_ =
      std::make_shared<std::vector<InstallerProgress>>();
};

TEST_F(UpdateTest, ASignedNewerReleaseIsAvailableAndACurrentOneClearsTheState) {
  serve_feed(update_feed_text({}));
  const auto available = check();
  ASSERT_TRUE(available) << available.error().message;
  EXPECT_EQ(*available, (AppUpdateSummary{"2.0.0", "2.1.0", 2048, true}));
  EXPECT_TRUE(updater_.state->verified_release.has_value());
  const auto requests = host_.server().requests();
  // Exactly two requests, the feed and then its signature: a check does not fetch any part of the
  // installer.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, kFeedPath);
  EXPECT_EQ(requests[1].target, kFeedPath + ".sig");

  // Puts a ready installer into the state so that its clearing below can be observed; no file is
  // created at that path.
  set_ready_installer(updater_, *folder_ / "some-installer");
  UpdateFeedFields current;
  current.version = "2.0.0";
  // The address has to move along with the version, because an installer outside its version's
  // folder is refused before versions are compared.
  current.url = update_installer_url("2.0.0");
  serve_feed(update_feed_text(current));
  const auto up_to_date = check();
  ASSERT_TRUE(up_to_date) << up_to_date.error().message;
  EXPECT_EQ(*up_to_date, (AppUpdateSummary{"2.0.0", "", 0, false}));
  EXPECT_FALSE(updater_.state->verified_release.has_value());
  EXPECT_FALSE(updater_.state->ready_installer.has_value());

  // A failed check leaves the state as it was.
  serve_feed(update_feed_text({}));
  ASSERT_TRUE(check());
  // The signature is well formed and made with the right key, but over other text, so the check
  // reaches verification and fails there.
  serve_feed(update_feed_text({}), testing::sign_with_test_key("something else"));
  const auto refused = check();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "application update signature is invalid: catalog signature verification failed");
  EXPECT_TRUE(updater_.state->verified_release.has_value());
}

TEST_F(UpdateTest, TheFeedAndItsSignatureAreCappedAndTheirAddressMustBePlainHttps) {
  const std::string feed = update_feed_text({});
  // Pads with spaces, which JSON allows after the value, so the feed still parses at exactly
  // kMaxFeedBytes. The subtraction is unsigned and needs the feed to be shorter than the limit.
  const std::string at_limit = feed + std::string(kMaxFeedBytes - feed.size(), ' ');
  serve_feed(at_limit);
  const auto accepted = check();
  EXPECT_TRUE(accepted) << accepted.error().message;

  // Refused before its signature is asked for.
  host_.server().add_reply("GET", kFeedPath, scripted_reply(200, at_limit + " "));
  const auto long_feed = check();
  ASSERT_FALSE(long_feed);
  EXPECT_EQ(long_feed.error().message, "update feed exceeds the size limit");

  const std::string signature = testing::sign_with_test_key(feed);
  // One byte over the limit; the same padding at exactly the limit is accepted further down, so
  // trailing spaces do not spoil a signature and the refusal here is due to length alone.
  serve_feed(feed, signature + std::string(kMaxSignatureBytes + 1 - signature.size(), ' '));
  const auto long_signature = check();
  ASSERT_FALSE(long_signature);
  EXPECT_EQ(long_signature.error().message, "update signature exceeds the size limit");
  serve_feed(feed, signature + std::string(kMaxSignatureBytes - signature.size(), ' '));
  EXPECT_TRUE(check());

  // The bytes 0xFF and 0xFE never occur in valid UTF-8, so this is refused as text before it can
  // be judged as a signature.
  serve_feed(feed, "\xff\xfe");
  const auto not_text = check();
  ASSERT_FALSE(not_text);
  EXPECT_EQ(not_text.error().message, "application update signature is not UTF-8");

  host_.server().add_reply("GET", kFeedPath, scripted_reply(404, "gone"));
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
    // The variable overrides the feed address and stays set after the loop, so the step after it
    // has to set an address of its own.
    host_.env().set(std::string(kFeedUrlVariable), a.value);
    const auto refused = check();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with(a.error)) << refused.error().message;
  }
  // Host, port and query of the feed's own address are not restricted; the installer must still come
  // from the download host.
  host_.env().set(std::string(kFeedUrlVariable), host_.server().url("/elsewhere/feed.json?channel=stable"));
  // The signature's address is the feed's text with ".sig" appended, here to its query.
  host_.server().add_reply("GET", "/elsewhere/feed.json", scripted_reply(200, feed));
  // Both requests share the path /elsewhere/feed.json, since ".sig" ends up in the query, so the
  // two replies are queued under one path and served in order. Swapping them would deliver the
  // signature as the feed.
  host_.server().add_reply("GET", "/elsewhere/feed.json",
                           scripted_reply(200, testing::sign_with_test_key(feed)));
  const auto elsewhere = check();
  EXPECT_TRUE(elsewhere) << elsewhere.error().message;
  EXPECT_EQ(host_.server().requests().back().target, "/elsewhere/feed.json?channel=stable.sig");
}

TEST_F(UpdateTest, TheInstallerIsDownloadedResumedAndVerifiedAgainstTheSignedSizeAndDigest) {
  // No check has run yet, so the state holds no verified release and the download has nothing to
  // work from.
  EXPECT_EQ(download().error().message, "No verified application update is available");

  std::string bytes;
  // The values repeat every 256 bytes, and 1000 is not a multiple of 256, so a resume at the wrong
  // place changes the content: byte 0 is 0, while byte 1000 is 7000 mod 256 = 88.
  for (int i = 0; i < 3000; ++i) bytes.push_back(static_cast<char>(i * 7));
  offer(bytes);

  // A partial file whose record matches is resumed with a range request.
  fs::create_directories(version_folder());
  // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
  // closed before the download opens it.
  std::ofstream(version_folder() / "installer.part", std::ios::binary) << bytes.substr(0, 1000);
  // The record ties the partial file to one release by version, address, size and digest. All four
  // equal the offered release here, which is what permits the resume.
  std::ofstream(version_folder() / "download.json", std::ios::binary)
      << content::app_update::write_download_metadata({content::SemVer::parse("2.1.0").value(),
                                                       update_installer_url("2.1.0"), bytes.size(),
                                                       util::sha256_hex(bytes)});
  // Only the missing 2000 bytes are sent. The last position in Content-Range is inclusive, hence
  // size minus one: "bytes 1000-2999/3000".
  host_.server().add_reply(
      "GET", installer_path_on_host(),
      scripted_reply(206, bytes.substr(1000),
                     {{"Content-Range", "bytes 1000-" + std::to_string(bytes.size() - 1) + "/" +
                                            std::to_string(bytes.size())}}));
  const auto resumed = download();
  ASSERT_TRUE(resumed) << resumed.error().message;
  EXPECT_EQ(*resumed, (AppUpdateSummary{"2.0.0", "2.1.0", bytes.size(), true}));
  const auto requests = host_.server().requests();
  EXPECT_EQ(requests.back().header("range"), "bytes=1000-");
  EXPECT_EQ(testing::read_file(installer()), bytes);
  // The mask 077 selects the group and other permissions, none of which may be set. The folder was
  // made above with the default mode, so the 0700 expected next means the download also tightens a
  // folder that already exists.
  EXPECT_EQ(testing::file_mode(installer()) & 077, 0u);
  EXPECT_EQ(testing::file_mode(version_folder()), 0700u);
  EXPECT_FALSE(fs::exists(version_folder() / "download.json"));
  EXPECT_FALSE(fs::exists(version_folder() / "installer.part"));
  EXPECT_EQ(updater_.state->ready_installer, installer());
  ASSERT_FALSE(reports_->empty());
  // The count includes the 1000 bytes that were already on disk: 3000 of 3000, not the 2000
  // received in this run.
  EXPECT_EQ(reports_->back().downloaded_bytes, bytes.size());
  EXPECT_EQ(reports_->back().total_bytes, bytes.size());
  EXPECT_EQ(reports_->back().eta_seconds, 0u);

  // The finished installer is verified again and taken without any traffic.
  const std::size_t before = host_.server().requests().size();
  // Forgets the result in memory but leaves the file, so the path can only return to the state if
  // the download finds and accepts the installer on disk.
  updater_.state->ready_installer.reset();
  ASSERT_TRUE(download());
  EXPECT_EQ(host_.server().requests().size(), before);
  EXPECT_EQ(updater_.state->ready_installer, installer());
}

TEST_F(UpdateTest, PartialFilesThatCannotBeResumedStartOverAndBadBodiesAreRefused) {
  std::string bytes(2000, 'i');
  // Makes the content differ from 2000 plain 'i' bytes, which are served later as a body of the
  // right size whose digest alone gives it away.
  bytes[5] = 'x';
  offer(bytes);
  const std::string record = content::app_update::write_download_metadata(
      {content::SemVer::parse("2.1.0").value(), update_installer_url("2.1.0"), bytes.size(),
       util::sha256_hex(bytes)});
  // Sets up the version folder from scratch: both files are removed first, and nullopt leaves that
  // one absent. The finished installer is not touched, so each successful step removes it itself;
  // otherwise the next download would take it without any request.
  const auto lay = [&](std::optional<std::string> part, std::optional<std::string> metadata) {
    fs::create_directories(version_folder());
    fs::remove(version_folder() / "installer.part");
    fs::remove(version_folder() / "download.json");
    if (part) std::ofstream(version_folder() / "installer.part", std::ios::binary) << *part;
    if (metadata) std::ofstream(version_folder() / "download.json", std::ios::binary) << *metadata;
  };
  // A copy: the header's text lives in the recorded request, which the list of requests owns.
  const auto last_range = [&]() -> std::optional<std::string> {
    const auto requests = host_.server().requests();
    const auto range = requests.back().header("range");
    return range ? std::optional<std::string>(*range) : std::nullopt;
  };

  // A reply of 200 to a range request cuts the file and writes it from the start.
  lay(bytes.substr(0, 700), record);
  // The host ignores the range and sends all 2000 bytes. Appending them to the 700 on disk would
  // give 2700, so the exact comparison below proves the restart.
  host_.server().add_reply("GET", installer_path_on_host(), scripted_reply(200, bytes));
  ASSERT_TRUE(download());
  EXPECT_EQ(last_range(), "bytes=700-");
  EXPECT_EQ(testing::read_file(installer()), bytes);
  fs::remove(installer());

  // A record of another address removes the partial file first.
  std::string foreign = record;
  // Both words have five letters, and only the address in the record changes; version, size and
  // digest still match, so the address alone has to rule out the resume.
  foreign.replace(foreign.find("Setup"), 5, "Other");
  lay(std::string(500, 'z'), foreign);
  host_.server().add_reply("GET", installer_path_on_host(), scripted_reply(200, bytes));
  ASSERT_TRUE(download());
  EXPECT_FALSE(last_range());
  fs::remove(installer());

  // A partial file longer than the signed size is deleted; one of exactly that size is not fetched again.
  lay(bytes + "extra", record);
  host_.server().add_reply("GET", installer_path_on_host(), scripted_reply(200, bytes));
  ASSERT_TRUE(download());
  EXPECT_FALSE(last_range());
  fs::remove(installer());
  // With all 2000 bytes present there is nothing left to ask for; no reply is queued, and the file
  // only has to pass verification to become the installer.
  lay(bytes, record);
  const std::size_t before = host_.server().requests().size();
  ASSERT_TRUE(download());
  EXPECT_EQ(host_.server().requests().size(), before);
  fs::remove(installer());

  const struct {
    const char* name;
    ScriptedReply reply;
    std::string error;
    // Checked through download.json, the record beside the partial file. It stays when the
    // transfer itself failed and goes once a complete body failed verification.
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
    // Clears what the previous row left behind, so each row starts as a fresh download. As the
    // record is removed here too, a download.json found after the failure was written by the
    // download itself, even when the host answers 404.
    lay(std::nullopt, std::nullopt);
    host_.server().add_reply("GET", installer_path_on_host(), f.reply);
    const auto failed = download();
    ASSERT_FALSE(failed);
    // Compared in full, counts included: dropping the first byte leaves 1999 of the 2000 signed
    // bytes.
    EXPECT_EQ(failed.error().message, f.error);
    EXPECT_FALSE(fs::exists(installer()));
    EXPECT_EQ(fs::exists(version_folder() / "download.json"), f.part_kept);
  }
  // After a failed verification the next download starts from the first byte.
  host_.server().add_reply("GET", installer_path_on_host(), scripted_reply(200, bytes));
  ASSERT_TRUE(download());
  EXPECT_FALSE(last_range());
}

}  // namespace
}  // namespace nuvel::app_update
