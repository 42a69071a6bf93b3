// The application update: the signed update feed on the download host, the check of its signature and of
// every field of the release it describes, the decision whether that release is newer than this program,
// and the resumable download of its installer into a private version folder, verified against the signed
// size and SHA-256 and kept as the ready installer that the hand-off (installer_handoff.hpp) starts.
//
// The feed is verified with the update feed's own Ed25519 key by the one signature check of the signed
// downloads (features/content/signature.hpp), and the installer is fetched by the one resumable download
// (features/content/resumable_download.hpp); requests to the download host take its test routes in
// development builds (capabilities/download_host.hpp).
// The installer must come from the download host itself, over https on port 443, from the signed
// version's folder of this platform's release path (release_platform.hpp).
//
// An AppUpdater is the update folder and one shared state (the last newer release found, the verified
// installer) that copies of it share; the state lives only in memory. Its mutex is held only to copy or
// replace the two fields, never across network or file work.
//
// Threading: check_for_update and download_update are awaited on a worker's asynchronous runtime, one
// update operation at a time (the controller's flag). The download's progress sink is called on the HTTP
// client's strand, once per installer piece written. Everything else is synchronous and safe from any
// thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "capabilities/http_client.hpp"
#include "content/semver.hpp"
#include "desktop_records/app_release.hpp"
#include "capabilities/download_host.hpp"
#include "support/result.hpp"

namespace nuvel::app_update {

// The host of the update feed and of every installer.
inline constexpr std::string_view kDownloadHost = downloads::kDownloadHost;
inline constexpr std::string_view kFeedUrlVariable = "NUVEL_APP_UPDATE_FEED_URL";
inline constexpr std::string_view kUpdateRootVariable = "NUVEL_APP_UPDATE_ROOT";
inline constexpr std::uint64_t kMaxFeedBytes = 65'536;
inline constexpr std::uint64_t kMaxSignatureBytes = 1'024;
inline constexpr std::uint64_t kMaxInstallerBytes = 2'147'483'648;  // 2 GiB
inline constexpr std::size_t kMaxSignatureKeyIdBytes = 64;
inline constexpr auto kFeedConnectTimeout = std::chrono::seconds(5);
inline constexpr auto kFeedTotalTimeout = std::chrono::seconds(8);
inline constexpr auto kInstallerConnectTimeout = std::chrono::seconds(15);
inline constexpr auto kInstallerTotalTimeout = std::chrono::seconds(300);
inline constexpr std::uint32_t kMaxRedirects = 10;
inline constexpr std::string_view kPartFileName = "installer.part";
inline constexpr std::string_view kMetadataFileName = "download.json";

// Development builds: the public key text that replaces the update feed's built-in key (the test key pair's,
// testing/content_signing.hpp). A release build reads no such variable.
inline constexpr std::string_view kTestFeedKeyVariable = "NUVEL_TEST_UPDATE_FEED_PUBLIC_KEY";

// The update feed's public key, base64 of the 32-byte Ed25519 key: the built-in one, or in a development
// build the key of kTestFeedKeyVariable when that is set and not empty.
std::string feed_public_key();

struct AppUpdateSummary {
  std::string current_version;
  std::string available_version;  // empty when the release is not newer
  std::uint64_t size_bytes = 0;   // 0 when the release is not newer
  bool update_available = false;
  friend bool operator==(const AppUpdateSummary&, const AppUpdateSummary&) = default;
};

// One report per installer piece written.
struct InstallerProgress {
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t bytes_per_second = 0;
  std::uint64_t eta_seconds = 0;
  friend bool operator==(const InstallerProgress&, const InstallerProgress&) = default;
};
using ProgressSink = std::function<void(const InstallerProgress&)>;

struct UpdateState {
  std::mutex mutex;
  std::optional<records::AppRelease> verified_release;   // the last feed release found newer than us
  std::optional<std::filesystem::path> ready_installer;  // its verified installer
};

struct AppUpdater {
  std::filesystem::path root;
  std::shared_ptr<UpdateState> state = std::make_shared<UpdateState>();
};

// The program's updater: NUVEL_APP_UPDATE_ROOT when set and not empty, else %LOCALAPPDATA%\Nuvel\updates,
// else the user's own cache folder (never a shared temporary folder, where another user could put files
// in the installer's way). Its state starts empty.
AppUpdater updates_root();

// "2.0.0"; releases are compared with it in content::compare_versions order (build metadata counts).
content::SemVer current_app_version();

// "application update URL is outside the signed <platform> release path".
std::string release_path_error();

// The feed address: NUVEL_APP_UPDATE_FEED_URL as it is (an empty value too), else the default one on the
// download host. Errors: "invalid application update feed URL: " + why, "application update feed must
// use a plain HTTPS URL".
Result<std::string> feed_url();

// The signature over the raw feed bytes, then the feed's fields, its time stamp, its installer URL.
// Errors: "application update signature is invalid: " + the signature check's text, "invalid application
// update feed: " + the reader's text, "unsupported application update metadata", "invalid application
// update timestamp: " + why, "invalid application update URL: " + why, release_path_error().
Result<records::AppRelease> validate_release(std::string_view feed, std::string_view signature_text,
                                             std::string_view public_key_text);

// A GET whose body may hold at most `limit` bytes (exactly `limit` are accepted). Errors: "download " +
// what + ": " + why (no reply, or a status of 400 to 599), what + " exceeds the size limit", "read " + what
// + ": " + why.
boost::asio::awaitable<Result<std::string>> download_bounded(const http::Client& client,
                                                             http::Request request, std::string_view what,
                                                             std::uint64_t limit);

// The check: the feed and its signature fetched and verified, the release compared with this program's
// version; a newer one becomes the verified release, otherwise both fields are cleared.
boost::asio::awaitable<Result<AppUpdateSummary>> check_for_update(const AppUpdater& updater);

// The download of the verified release's installer into <root>/<version>/, resumed from installer.part
// when download.json still describes the release, verified and moved to its installer file, which becomes
// the ready installer. An installer already there that passes the verification is taken as it is.
boost::asio::awaitable<Result<AppUpdateSummary>> download_update(const AppUpdater& updater,
                                                                 ProgressSink progress);

// Keeps `part` only when `metadata` names the release in all four fields; else removes it and writes the
// record afresh.
Result<void> save_download_metadata(const std::filesystem::path& part, const std::filesystem::path& metadata,
                                    const records::AppRelease& release);
// The file's size and SHA-256 against the release: "downloaded application update failed signed size or
// SHA-256 verification", or the read's own error.
Result<void> verify_installer(const std::filesystem::path& path, const records::AppRelease& release);
// The same through an open descriptor, so the bytes checked are the bytes of the file that runs.
Result<void> verify_installer_descriptor(int fd, const records::AppRelease& release);
Result<AppUpdateSummary> finish_download(const AppUpdater& updater, const records::AppRelease& release,
                                         const std::filesystem::path& part,
                                         const std::filesystem::path& metadata,
                                         const std::filesystem::path& installer);
void set_ready_installer(const AppUpdater& updater, std::filesystem::path path);
AppUpdateSummary release_summary(const records::AppRelease& release);

}  // namespace nuvel::app_update
