/*
 * Runs the package sync end to end against a local TLS server and checks the returned status, the
 * requests the server saw and the files left under the content root. A test puts archives and a
 * signed catalog on the server, syncs with a fixed clock, then reads the registry, the cached
 * catalog and the partial downloads back from disk. Scripted catalog replies are used up by the
 * sync that fetches them, so a test publishes again before a sync that should see a catalog. A
 * sync without a fresh publish gets a 404 and exercises the cache.
 */
#include "features/content/content_sync.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "capabilities/download_host.hpp"
#include "features/content/package_staging.hpp"
#include "features/content/signature.hpp"
#include "testing/content_fixtures.hpp"
#include "testing/content_signing.hpp"
#include "testing/fixture_files.hpp"
#include "testing/run_coroutine.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_backend.hpp"

namespace nuvel::content {
namespace {

namespace fs = std::filesystem;
using runtime::test_support::run_coroutine;
using testing::outcome;

constexpr std::string_view kCatalogPath = "/packages/catalog-v1.json";

// Fixed at noon UTC on 1 June 2026, so expiry does not depend on the day the tests run. Catalogs
// dated 2030 are valid at this instant, and one dated 2026-06-01T12:00:00Z expires exactly on it.
std::chrono::system_clock::time_point sync_now() {
  return std::chrono::sys_days(std::chrono::year(2026) / 6 / 1) + std::chrono::hours(12);
}

// The download host on a loopback TLS server, with the test signing key in place of the built-in one.
class ContentSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.emplace(testing::TempDir::create("nuvel-content-sync").value());
    // The path is only named here, not created, so a store is first opened on a folder that does
    // not exist yet.
    root_ = dir_->path() / "content";
    // The certificate carries the real download host's name because the client still asks for that
    // host. Only the connection is led to the loopback port, through the variables set below.
    auto started = testing::TestBackend::start(
        {.tls = true, .certificate_names = {std::string(downloads::kDownloadHost)}});
    // A fatal failure in SetUp keeps the test body from running, so the tests use backend_ without
    // checking it.
    ASSERT_TRUE(started) << started.error().message;
    backend_ = std::move(*started);
    testing::put_file(dir_->path() / "ca.pem", backend_->certificate_pem());
    env_.set(std::string(downloads::kTestDownloadHostsVariable),
             std::string(downloads::kDownloadHost) + "=" + std::to_string(backend_->port()))
        .set(std::string(downloads::kTestDownloadCaVariable), (dir_->path() / "ca.pem").string())
        .set(std::string(content::kTestCatalogKeyVariable), testing::test_public_key_text())
        .unset(std::string(kCatalogUrlVariable));
  }

  // Serves the archive at /packages/<name> and gives its catalog entry.
  testing::CatalogEntryText serve_package(const std::string& name,
                                          const std::vector<testing::ZipEntry>& entries, std::string id,
                                          std::string kind, testing::DownloadRoute route = {}) {
    // The archive stays in the temporary folder, outside root_, so that a test can read its bytes
    // again and compare them with what was installed.
    const fs::path file = dir_->path() / name;
    EXPECT_TRUE(testing::write_zip(file, entries));
    route.body = testing::file_bytes(file);
    // Size and digest come from the very file that is served, so the entry is truthful unless the
    // route distorts the transfer or the test edits the entry afterwards.
    const auto digest = content::sha256_file(file).value();
    backend_->add_download("/packages/" + name, route);
    return {.package_id = std::move(id),
            .kind = std::move(kind),
            .url = downloads::download_host_url("/packages/" + name),
            .size = digest.size,
            .sha256 = digest.sha256};
  }
  // Scripts one reply for the catalog and one for its signature, enough for a single sync. An
  // empty signature means that the catalog is signed here with the test key; passing the signature
  // of another text gives a catalog that fails verification.
  void publish(const std::string& catalog, std::string signature = {}) {
    if (signature.empty()) signature = testing::sign_with_test_key(catalog);
    backend_->add_reply("GET", kCatalogPath, testing::scripted_reply(200, catalog));
    backend_->add_reply("GET", std::string(kCatalogPath) + ".sig", testing::scripted_reply(200, signature));
  }

  // Runs one sync to its end. With download false it is a check that reports what is required,
  // with download true it also installs. The records vector must outlive the call, since the
  // callback keeps a plain pointer to it.
  Result<ContentStatus> sync(const ContentStore& store, bool download,
                             std::vector<ContentProgress>* records = nullptr, DownloadLimits limits = {}) {
    // The callback shares ownership of the mutex, so copies of it lock the same one and appends to
    // records cannot overlap.
    auto mutex = std::make_shared<std::mutex>();
    SyncOptions options{.fetch = {.clock = [] { return sync_now(); }}, .limits = limits};
    auto on_progress = [records, mutex](const ContentProgress& record) {
      std::lock_guard lock(*mutex);
      if (records != nullptr) records->push_back(record);
    };
    auto result =
        run_coroutine(sync_packages(store, download, on_progress, options), std::chrono::seconds(120));
    // Two failures are kept apart: an empty outer result means the coroutine did not end within
    // 120 seconds, while the inner result carries the sync's own error.
    if (!result) return fail("the sync did not finish");
    return std::move(*result);
  }

  // Lists the Range header of each request for this exact target, in the order the server recorded
  // them. A request without the header counts as "none", so an empty list means that the path was
  // not asked for at all.
  std::vector<std::string> ranges_asked(std::string_view path) const {
    std::vector<std::string> ranges;
    for (const auto& request : backend_->requests()) {
      if (request.target != path) continue;
      ranges.push_back(std::string(request.header("range").value_or("none")));
    }
    return ranges;
  }

  // Members are destroyed in reverse order, so the server goes before the temporary folder, and
  // env_ goes last.
  testing::ScopedEnv env_;
  std::optional<testing::TempDir> dir_;
  fs::path root_;
  std::unique_ptr<testing::TestBackend> backend_;
};

TEST_F(ContentSyncTest, FullSyncInstallsEveryPackageAndReportsProgress) {
  const auto speech = serve_package("speech.zip", testing::speech_package(),
                                    std::string(kSpeechModelPackageId), "speech-model");
  const auto character =
      serve_package("kessa.zip", testing::character_package("kessa"), "character.kessa", "character");
  const std::string catalog = testing::catalog_text(5, "2030-01-01T00:00:00Z", {speech, character});
  ContentStore store = open_store_at(root_);

  publish(catalog);
  auto checked = sync(store, false);
  ASSERT_TRUE(checked) << checked.error().message;
  // The status reads: catalog sequence 5, two packages still required, their archive sizes added
  // up, not ready.
  EXPECT_EQ(*checked, (ContentStatus{5, 2, speech.size + character.size, false}));
  EXPECT_TRUE(ranges_asked("/packages/speech.zip").empty());  // a check never downloads

  // The check used up the first pair of replies, so the same catalog is scripted again for the
  // download.
  publish(catalog);
  std::vector<ContentProgress> records;
  auto synced = sync(store, true, &records);
  ASSERT_TRUE(synced) << synced.error().message;
  EXPECT_EQ(*synced, (ContentStatus{5, 0, 0, true}));
  const std::uint64_t total = speech.size + character.size;
  ASSERT_GE(records.size(), 3u);
  EXPECT_EQ(records.back(), (ContentProgress{total, total, 0, 0}));
  // Progress covers the sync as a whole, not each package: the count must not fall back when the
  // second package begins, and the total stays the sum of both sizes.
  for (std::size_t i = 1; i < records.size(); ++i) {
    EXPECT_LE(records[i - 1].downloaded, records[i].downloaded);
    EXPECT_EQ(records[i].total, total);
  }
  // The two kinds are installed differently: the speech package is kept as one archive file, the
  // character package is unpacked into its folder.
  EXPECT_TRUE(fs::is_regular_file(root_ / "packages" / kSpeechModelPackageId / "1.0.0/package.nuvelpak"));
  EXPECT_TRUE(fs::is_regular_file(root_ / "packages/character.kessa/1.0.0/model/kessa.model3.json"));
  // The cache must hold the catalog byte for byte, because the signature covers the exact text and
  // is checked again when the cache is read.
  EXPECT_EQ(testing::file_bytes(root_ / "catalog-cache.json"), catalog);
  EXPECT_EQ(load_registry(root_).value().catalog_sequence, 5u);
  EXPECT_TRUE(fs::is_empty(root_ / "downloads"));

  // Nothing required: the fetch's status, no download.
  publish(catalog);
  records.clear();
  EXPECT_EQ(sync(store, true, &records).value(), (ContentStatus{5, 0, 0, true}));
  EXPECT_TRUE(records.empty());
}

// Each case begins with 400 bytes already on disk and differs in how the server answers the
// request for the rest. Whatever the answer, the installed file must equal the served archive.
TEST_F(ContentSyncTest, APartialDownloadResumesWithARangeAndBadContinuationsStartAgain) {
  const std::string id(kSpeechModelPackageId);
  struct Case {
    const char* name;
    testing::DownloadRoute route;
    std::vector<std::string> ranges;
  };
  // Appending a 200 body would put the first 400 bytes in twice, so it has to replace the file. A
  // 206 whose range starts at 0 instead of 400 cannot be joined on, hence the second request
  // without a Range header.
  const Case cases[] = {
      {"206 continues the file", {}, {"bytes=400-"}},
      {"200 replaces the file", {.honour_ranges = false}, {"bytes=400-"}},
      {"206 from elsewhere starts again", {.content_range = "bytes 0-99/100"}, {"bytes=400-", "none"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the package installed by the previous case would satisfy the catalog and
    // nothing would be downloaded.
    fs::remove_all(root_);
    // The server lives through all the cases and keeps its request list. A name of its own, such
    // as speech-0.zip or speech-1.zip, keeps ranges_asked from counting an earlier case's
    // requests.
    const std::string file = std::string("speech-") + std::to_string(&c - cases) + ".zip";
    const auto entry = serve_package(file, testing::speech_package(), id, "speech-model", c.route);
    const std::string catalog = testing::catalog_text(5, "2030-01-01T00:00:00Z", {entry});
    ContentStore store = open_store_at(root_);
    // The first 400 bytes are on the disk, with the record of the same entry beside them.
    const std::string bytes = testing::file_bytes(dir_->path() / file);
    const fs::path part = root_ / "downloads" / (id + "-1.0.0.part");
    auto parsed = read_catalog(catalog).value();
    // The first call leaves the resume record for this entry. The bytes are written after it, so
    // the second call meets a partial file together with a record that matches.
    ASSERT_EQ(outcome(prepare_partial_download(part, root_ / "downloads" / (id + "-1.0.0.json"),
                                               parsed.packages[0])),
              "<ok>");
    testing::put_file(part, bytes.substr(0, 400));
    ASSERT_EQ(outcome(prepare_partial_download(part, root_ / "downloads" / (id + "-1.0.0.json"),
                                               parsed.packages[0])),
              "<ok>");
    ASSERT_TRUE(fs::exists(part));  // a matching record keeps the partial bytes
    publish(catalog);
    auto synced = sync(store, true);
    ASSERT_TRUE(synced) << synced.error().message;
    EXPECT_TRUE(synced->ready);
    EXPECT_EQ(ranges_asked("/packages/" + file), c.ranges);
    EXPECT_EQ(testing::file_bytes(root_ / "packages" / id / "1.0.0/package.nuvelpak"), bytes);
  }
}

TEST_F(ContentSyncTest, APackageAndTheCatalogMayBeHandedToAnotherAddress) {
  const std::string id(kSpeechModelPackageId);
  auto entry = serve_package("speech.zip", testing::speech_package(), id, "speech-model");
  // The signed entry names moved.zip, which answers with a redirect to the real archive. Size and
  // digest still describe that archive, so the package verifies after the hop.
  entry.url = downloads::download_host_url("/packages/moved.zip");
  backend_->add_reply("GET", "/packages/moved.zip",
                      testing::scripted_reply(302, {}, {{"Location", "/packages/speech.zip"}}));
  const std::string catalog = testing::catalog_text(5, "2030-01-01T00:00:00Z", {entry});
  backend_->add_reply("GET", kCatalogPath,
                      testing::scripted_reply(301, {}, {{"Location", "/packages/catalog-moved.json"}}));
  backend_->add_reply("GET", "/packages/catalog-moved.json", testing::scripted_reply(200, catalog));
  // The signature is scripted at the catalog's original address plus ".sig", although the catalog
  // itself has moved.
  backend_->add_reply("GET", std::string(kCatalogPath) + ".sig",
                      testing::scripted_reply(200, testing::sign_with_test_key(catalog)));
  ContentStore store = open_store_at(root_);
  auto synced = sync(store, true);
  ASSERT_TRUE(synced) << synced.error().message;
  EXPECT_TRUE(synced->ready);
  EXPECT_EQ(ranges_asked("/packages/speech.zip"), std::vector<std::string>{"none"});
  EXPECT_TRUE(fs::is_regular_file(root_ / "packages" / id / "1.0.0/package.nuvelpak"));
}

TEST_F(ContentSyncTest, DownloadRefusals) {
  const std::string id(kSpeechModelPackageId);
  ContentStore store = open_store_at(root_);
  // The body does not end at the length of the archive, so the signed size is what has to stop the
  // transfer.
  auto entry = serve_package("speech.zip", testing::speech_package(), id, "speech-model", {.endless = true});
  publish(testing::catalog_text(5, "2030-01-01T00:00:00Z", {entry}));
  EXPECT_EQ(outcome(sync(store, true)), "package " + id + " exceeded the signed size");
  const fs::path part = root_ / "downloads" / (id + "-1.0.0.part");
  ASSERT_TRUE(fs::exists(part));
  // The limit holds on disk as well: bytes beyond the signed size are not written to the partial
  // file.
  EXPECT_LE(fs::file_size(part), entry.size);

  // A resume record of another address: the partial file goes and the record is written anew.
  testing::put_file(part, "stale bytes");
  // ID and version are unchanged, so the partial file and record keep their paths and only the
  // address tells the two entries apart. The address is not served; the 404 shows that the record
  // is written before the download succeeds.
  entry.url = downloads::download_host_url("/packages/missing.zip");
  publish(testing::catalog_text(5, "2030-01-01T00:00:00Z", {entry}));
  EXPECT_EQ(outcome(sync(store, true)), "download package " + id + ": HTTP status 404 Not Found");
  EXPECT_FALSE(fs::exists(part));
  EXPECT_NE(testing::file_bytes(root_ / "downloads" / (id + "-1.0.0.json")).find("missing.zip"),
            std::string::npos);

  // A server that stops sending ends the transfer on the low-speed limit; the partial bytes stay.
  auto stalled = serve_package("stalls.zip", testing::speech_package(), id, "speech-model",
                               {.stall_first_after = std::size_t{300}});
  publish(testing::catalog_text(5, "2030-01-01T00:00:00Z", {stalled}));
  DownloadLimits impatient;
  // One second without progress is enough here, which keeps the test short.
  impatient.low_speed_time = std::chrono::seconds(1);
  const std::string failed = outcome(sync(store, true, nullptr, impatient));
  // Only the start of the message is fixed; what follows the colon is left open.
  EXPECT_TRUE(failed.starts_with("read package " + id + ": ")) << failed;
  EXPECT_EQ(fs::file_size(part), 300u);
}

TEST_F(ContentSyncTest, CatalogCacheReplayAndExpiry) {
  ContentStore store = open_store_at(root_);
  const std::string good = testing::catalog_text(5, "2030-01-01T00:00:00Z", {});
  publish(good);
  EXPECT_EQ(sync(store, false).value(), (ContentStatus{5, 0, 0, true}));

  // The server down (nothing scripted): the status comes from the cache.
  EXPECT_EQ(sync(store, false).value(), (ContentStatus{5, 0, 0, true}));
  // A changed byte falls back to the cache as well.
  std::string changed = testing::catalog_text(6, "2030-01-01T00:00:00Z", {});
  // The catalog with sequence 6 gets the signature of the one with sequence 5, so verification
  // fails and its sequence is not taken over.
  publish(changed, testing::sign_with_test_key(good));
  EXPECT_EQ(sync(store, false).value(), (ContentStatus{5, 0, 0, true}));

  // A replayed or expired catalog is refused and leaves the cache as it was.
  publish(testing::catalog_text(4, "2030-01-01T00:00:00Z", {}));
  EXPECT_EQ(outcome(sync(store, false)), std::string(kReplayRefusal));
  // Sequence 9 is newer than 5, so only the date can refuse it. The expiry equals the test clock,
  // which shows that a catalog is already expired at that very instant.
  publish(testing::catalog_text(9, "2026-06-01T12:00:00Z", {}));
  EXPECT_EQ(outcome(sync(store, false)), "content catalog has expired");
  EXPECT_EQ(testing::file_bytes(root_ / "catalog-cache.json"), good);
  EXPECT_EQ(load_registry(root_).value().catalog_sequence, 5u);

  // A registry that cannot be read is kept aside, and the new one keeps the cached catalog's sequence as
  // its floor, so that an older catalog is still refused.
  testing::put_file(root_ / "registry.json", "{ not json");
  ContentStore reopened = open_store_at(root_);
  EXPECT_EQ(load_registry(root_).value().catalog_sequence, 0u);  // nothing saved over it yet
  // Sequence 4 is above the unreadable registry's 0 but below the cached catalog's 5, so the
  // refusal proves that the floor came from the cache.
  publish(testing::catalog_text(4, "2030-01-01T00:00:00Z", {}));
  EXPECT_EQ(outcome(sync(reopened, false)), std::string(kReplayRefusal));
  std::size_t kept = 0;
  for (const auto& file : fs::directory_iterator(root_))
    kept += file.path().filename().string().starts_with("registry.json.unreadable-") ? 1 : 0;
  EXPECT_EQ(kept, 1u);

  // A cache whose signature does not match is refused.
  testing::put_file(root_ / "catalog-cache.json.sig", testing::sign_with_test_key(changed));
  EXPECT_EQ(outcome(sync(store, false)),
            "cached content catalog is invalid: catalog signature verification failed");

  // No cache: the download's own error.
  fs::remove(root_ / "catalog-cache.json");
  EXPECT_EQ(outcome(sync(store, false)), "download content catalog: HTTP status 404 Not Found");
  // The scheme in capitals is refused as well, although URL schemes are generally compared without
  // regard to case.
  env_.set(std::string(kCatalogUrlVariable), "HTTPS://downloads.nuvel.app/packages/catalog-v1.json");
  EXPECT_EQ(outcome(sync(store, false)), "content catalog URL must use HTTPS");
}

// A signed catalog whose sequence runs far ahead of the accepted one (up to 2^64 - 1) is refused and
// changes nothing, so that it cannot lock out every later catalog; a jump up to the bound is accepted.
TEST_F(ContentSyncTest, ACatalogSequenceFarAheadOfTheFloorIsRefusedAndChangesNothing) {
  constexpr std::uint64_t kUnixSeconds = 1'790'000'000;  // a sequence counted in seconds since 1970
  ContentStore store = open_store_at(root_);
  const std::string first = testing::catalog_text(kUnixSeconds, "2030-01-01T00:00:00Z", {});
  publish(first);
  ASSERT_EQ(sync(store, false).value(), (ContentStatus{kUnixSeconds, 0, 0, true})) << "from a new PC's 0";

  struct Case {
    const char* name;
    std::uint64_t sequence;
    bool accepted;
  };
  const std::uint64_t floor = kUnixSeconds;
  // The accepted case has to come last because it raises the floor. Were it first, the sequence
  // one past the bound would be just 1 ahead of the new floor and would pass.
  const Case cases[] = {
      {"the largest sequence", std::numeric_limits<std::uint64_t>::max(), false},
      {"one past the bound", floor + kMaxCatalogSequenceJump + 1, false},
      {"the bound itself", floor + kMaxCatalogSequenceJump, true},
  };
  // These two follow the last accepted catalog, so after a refusal the loop expects the earlier
  // text and sequence, on disk and in the open store alike.
  std::string cached = first;
  std::uint64_t accepted = floor;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string catalog = testing::catalog_text(c.sequence, "2030-01-01T00:00:00Z", {});
    publish(catalog);
    const Result<ContentStatus> status = sync(store, false);
    if (c.accepted) {
      ASSERT_TRUE(status) << status.error().message;
      accepted = c.sequence;
      cached = catalog;
    } else {
      EXPECT_EQ(outcome(status), std::string(kSequenceJumpRefusal));
    }
    EXPECT_EQ(load_registry(root_).value().catalog_sequence, accepted);
    EXPECT_EQ(store.state().registry.catalog_sequence, accepted);
    EXPECT_EQ(testing::file_bytes(root_ / "catalog-cache.json"), cached);
  }
  // The next ordinary catalog still comes through.
  publish(testing::catalog_text(accepted + 1, "2030-01-01T00:00:00Z", {}));
  EXPECT_EQ(sync(store, false).value(), (ContentStatus{accepted + 1, 0, 0, true}));
}

}  // namespace
}  // namespace nuvel::content
