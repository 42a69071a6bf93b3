/*
 * Finds, verifies and downloads new releases of the application. check_for_update fetches the feed
 * and its signature, has validate_release check both, and stores a newer release in the updater's
 * state; download_update works only from that stored release. The transfer goes to a part file
 * beside a metadata record that tells whether old bytes may be resumed, and finish_download turns
 * a verified part into the installer. The state is shared between these calls and is read and
 * written under its mutex, which is not held while a coroutine waits.
 */
#include "features/app_update/app_update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <boost/url/url.hpp>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

#include "asio/coroutine_frames.hpp"
#include "capabilities/web_url.hpp"
#include "content/app_update_download.hpp"
#include "features/app_update/release_platform.hpp"
#include "features/content/resumable_download.hpp"
#include "features/content/signature.hpp"
#include "support/app_dirs.hpp"
#include "support/digest.hpp"
#include "support/file_read.hpp"
#include "support/posix_io.hpp"
#include "support/private_file.hpp"
#include "support/time_format.hpp"
#include "support/unicode_case.hpp"
#include "support/unique_fd.hpp"
#include "support/utf8.hpp"

namespace nuvel::app_update {
namespace {

namespace fs = std::filesystem;
namespace urls = boost::urls;

// The update feed's signing key. Public: it only lets a program check what the release process signed.
constexpr std::string_view kFeedPublicKey = "WvraCbTT15PbgaEw7q75dd37M3IGM5uU988IcezW8BM=\n";
constexpr std::string_view kDownloadLabel = "application update";
constexpr std::string_view kVerificationFailed =
    "downloaded application update failed signed size or SHA-256 verification";
// Caps the body kept from an error reply at 65536 bytes, separately from the limit on a successful
// body.
constexpr std::uint64_t kMaxErrorBodyBytes = 64 * 1024;
// download.json is a few hundred bytes; anything far larger is no record of ours.
constexpr std::size_t kMaxMetadataBytes = 64 * 1024;
// Owner read, write and execute: the installer is run, so the private file mode alone would not do.
constexpr mode_t kInstallerMode = 0700;

// A request as every update request is sent: in development builds, with the tests' loopback route.
http::Request update_request(std::string url, std::chrono::seconds connect, std::chrono::seconds total) {
  http::Request request;
  request.url = std::move(url);
  request.connect_timeout = connect;
  request.total_timeout = total;
  // The redirect limit is set again in download_update, because the installer's request is built
  // by the download code and not here.
  request.redirects = http::RedirectPolicy::limited(kMaxRedirects);
  request.max_error_body_bytes = kMaxErrorBodyBytes;
  downloads::route_download_request(request);
  return request;
}

std::string status_error(int status) { return "HTTP status " + http::status_text(status); }

bool is_error_status(int status) { return status >= 400 && status <= 599; }

// A SHA-256 digest is 32 bytes, hence 64 hex digits. Upper case is refused because the digest is
// later compared as plain text, where a different spelling would be a mismatch.
bool is_lower_hex_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Ties the download address to the release it belongs to. The path must lie under the folder named
// after the release's own version and end in the platform's installer extension, so a feed for
// 2.1.0 cannot point into the folder of 2.0.0.
bool inside_release_path(const urls::url& url, const records::AppRelease& release) {
  if (util::to_lower_ascii(url.scheme()) != "https") return false;
  if (util::to_lower_ascii(url.encoded_host()) != kDownloadHost) return false;
  // An explicit 443 is accepted, since it is the default port of HTTPS and names the same place.
  if (url.has_port() && !url.port().empty() && url.port_number() != 443) return false;
  if (!url.user().empty() || !url.password().empty()) return false;
  if (url.has_query() || url.has_fragment()) return false;
  const std::string_view path = url.encoded_path();
  const std::string folder = release_folder() + release.version.to_string() + "/";
  // The length test demands something after the folder's slash; the folder alone names no file.
  return path.starts_with(folder) && path.size() > folder.size() &&
         path.ends_with(kReleasePlatform.installer_extension);
}

// Creates the folder owner-only and makes sure it is a folder of this user that no one else can enter,
// not a link a stranger left in its place.
Result<void> create_version_folder(const fs::path& folder) {
  if (auto created = private_file::create_private_dir(folder); !created) return created.error();
  struct stat info {};
  // lstat looks at the entry itself, so a symbolic link shows up as a link and fails the folder
  // test below.
  if (::lstat(folder.c_str(), &info) != 0)
    return fail("create " + folder.string() + ": " + util::system_error_text(errno));
  // The mask 077 selects the group and other bits. Mode 0700 leaves 0 and passes; 0750 leaves 050
  // and is refused.
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)
    return fail("create " + folder.string() + ": not a private folder of this user");
  return {};
}

// Gives nothing for a missing path, a link or a folder. The caller uses it only to learn whether a
// regular file is there, not for the size.
std::optional<std::uint64_t> file_length(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

void remove_quietly(const fs::path& path) {
  // The overload with an error code does not throw on a failed removal, and a file that is already
  // gone is no error.
  std::error_code ignored;
  fs::remove(path, ignored);
}

// The report of one written piece: the rate of this request so far and the time left at that rate.
InstallerProgress progress_of(const content::TransferProgress& piece, std::uint64_t size) {
  // The floor of one millisecond keeps the division below from meeting zero when a piece arrives
  // at once.
  const double elapsed = std::max(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - piece.started).count(), 0.001);
  // Bytes from an earlier request are left out, or a resumed download would show an inflated rate.
  // With a size of 1000, a start at 400 and 600 downloaded after 2 seconds, the rate is 100 and 4
  // seconds remain.
  const double rate = static_cast<double>(piece.downloaded - piece.start_offset) / elapsed;
  std::uint64_t bytes_per_second = 0;
  // Converting a double that is too large for the integer type is undefined, so such a rate is
  // capped first.
  if (rate >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
    bytes_per_second = std::numeric_limits<std::uint64_t>::max();
  } else if (rate > 0) {
    bytes_per_second = static_cast<std::uint64_t>(rate);
  }
  // The subtraction is unsigned and would wrap to a huge number if more than the expected size had
  // arrived.
  const std::uint64_t remaining = size > piece.downloaded ? size - piece.downloaded : 0;
  // A rate below one byte per second has been cut to 0; the time left is then given as 0 rather
  // than divided by zero.
  return {piece.downloaded, size, bytes_per_second, bytes_per_second == 0 ? 0 : remaining / bytes_per_second};
}

}  // namespace

std::string feed_public_key() {
#if defined(NUVEL_DEV_HOSTS)
  // Only development builds look at the environment for a key, and an empty variable counts as
  // unset.
  const char* test_key = std::getenv(std::string(kTestFeedKeyVariable).c_str());
  if (test_key != nullptr && *test_key != '\0') return test_key;
#endif
  return std::string(kFeedPublicKey);
}

// Picks the first usable place: the configured folder, the local data folder, the XDG cache, the
// home cache, then the temporary folder. Nothing is created here; download_update makes the
// version folder when it needs one.
AppUpdater updates_root() {
  AppUpdater updater;
  // getenv needs a terminated string, which a string_view does not promise. The temporary may go
  // at the end of the line because the result points into the environment, not into it.
  const char* configured = std::getenv(std::string(kUpdateRootVariable).c_str());
  if (configured != nullptr && *configured != '\0') {
    updater.root = configured;
  } else if (auto local = util::local_data_dir()) {
    updater.root = *local / "updates";
  } else if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && *cache == '/') {
    // A relative XDG_CACHE_HOME was passed over, as it would make the location depend on the
    // working directory.
    updater.root = fs::path(cache) / "Nuvel" / "updates";
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    updater.root = fs::path(home) / ".cache" / "Nuvel" / "updates";
  } else {
    // Named for this user alone; the version folders inside are checked to be ours before use.
    std::error_code ignored;
    updater.root = fs::temp_directory_path(ignored) / ("Nuvel-updates-" + std::to_string(::geteuid()));
  }
  return updater;
}

// check_for_update compares releases against this constant, so a feed that offers 2.0.0 itself
// counts as nothing new.
content::SemVer current_app_version() { return content::SemVer{2, 0, 0, {}, {}}; }

std::string release_path_error() {
  return "application update URL is outside the signed " + std::string(kReleasePlatform.display_name) +
         " release path";
}

Result<std::string> feed_url() {
  std::string text;
  const char* configured = std::getenv(std::string(kFeedUrlVariable).c_str());
  // A value that is not valid UTF-8 is ignored in favour of the built-in address.
  if (configured != nullptr && util::is_valid_utf8(configured)) {
    text = configured;
  } else {
    text = "https://" + std::string(kDownloadHost) + release_folder() + "latest.json";
  }
  auto parsed = web_url::parse_absolute(text);
  if (!parsed) return fail("invalid application update feed URL: " + parsed.error().message);
  // A fragment is refused because check_for_update forms the signature's address by appending
  // ".sig" to this text, and the suffix would land in the fragment, which is not sent to the
  // server.
  if (util::to_lower_ascii(parsed->scheme()) != "https" || !parsed->user().empty() ||
      !parsed->password().empty() || parsed->has_fragment()) {
    return fail("application update feed must use a plain HTTPS URL");
  }
  return text;
}

// Turns the feed's bytes into a release only after several checks in order. The signature comes
// first and covers the raw bytes, so nothing is parsed from a feed that fails it; the address
// comes last because its check needs the parsed version.
Result<records::AppRelease> validate_release(std::string_view feed, std::string_view signature_text,
                                             std::string_view public_key_text) {
  if (auto verified = content::verify_signature(feed, signature_text, public_key_text); !verified)
    return fail("application update signature is invalid: " + verified.error().message);
  auto read = records::read_app_release(feed);
  if (!read) return fail("invalid application update feed: " + read.error().message);
  records::AppRelease release = std::move(*read);
  // These fields share one message. A size of zero is refused along with one above the installer
  // limit, and the key id must be present and within its length limit.
  if (release.schema_version != 1 || release.channel != kReleaseChannel ||
      release.platform != kReleasePlatform.feed_platform ||
      release.architecture != kReleasePlatform.feed_architecture || release.size == 0 ||
      release.size > kMaxInstallerBytes || !is_lower_hex_digest(release.sha256) ||
      release.signature_key_id.empty() || release.signature_key_id.size() > kMaxSignatureKeyIdBytes) {
    return fail("unsupported application update metadata");
  }
  // Only the format of the time is checked here; its value is not compared with the clock.
  if (auto stamped = util::parse_rfc3339(release.published_at); !stamped)
    return fail("invalid application update timestamp: " + stamped.error().message);
  auto url = web_url::parse_web_url(release.url);
  if (!url) return fail("invalid application update URL: " + url.error().message);
  if (!inside_release_path(*url, release)) return fail(release_path_error());
  return release;
}

// Fetches a body of at most limit bytes and words the failures for the caller. The client is held
// by reference and the name as a view, so both must outlive the await; check_for_update awaits at
// once and passes literals.
boost::asio::awaitable<Result<std::string>> download_bounded(const http::Client& client,
                                                             http::Request request, std::string_view what,
                                                             std::uint64_t limit) {
  request.max_body_bytes = limit;
  http::HttpResult<http::Response> reply = co_await client.send(std::move(request));
  const std::string name(what);
  if (!reply) {
    const http::Failure& failure = reply.error();
    if (failure.kind == http::FailureKind::too_large) {
      // The body that ran over may belong to an error reply. The status then explains more than
      // the size, so it is reported instead.
      if (!http::is_success_status(failure.status))
        co_return fail("download " + name + ": " + status_error(failure.status));
      co_return fail(name + " exceeds the size limit");
    }
    // Whether the reply's head had arrived decides the wording: "read" for a body that broke off,
    // "download" for a request that got no reply.
    co_return fail((failure.head_received ? "read " : "download ") + name + ": " + failure.message);
  }
  if (is_error_status(reply->status)) co_return fail("download " + name + ": " + status_error(reply->status));
  co_return std::move(reply->body);
}

// A failure at any step before the lock returns early and leaves the stored release and installer
// as they were.
boost::asio::awaitable<Result<AppUpdateSummary>> check_for_update(const AppUpdater& updater) {
  NUVEL_CO_TRY(address, feed_url());
  auto created = http::Client::create(co_await boost::asio::this_coro::executor);
  if (!created) co_return fail("create update feed client: " + created.error().message);
  const http::Client client = std::move(*created);

  NUVEL_CO_TRY(
      feed, co_await download_bounded(client, update_request(address, kFeedConnectTimeout, kFeedTotalTimeout),
                                      "update feed", kMaxFeedBytes));
  const std::string signature_address = address + ".sig";
  if (auto parsed = web_url::parse_absolute(signature_address); !parsed)
    co_return fail("invalid update signature URL: " + parsed.error().message);
  NUVEL_CO_TRY(signature,
               co_await download_bounded(
                   client, update_request(signature_address, kFeedConnectTimeout, kFeedTotalTimeout),
                   "update signature", kMaxSignatureBytes));
  // The signature arrives as raw bytes but is handled as text from here on.
  if (!util::is_valid_utf8(signature)) co_return fail("application update signature is not UTF-8");
  NUVEL_CO_TRY(release, validate_release(feed, signature, feed_public_key()));

  const bool newer = content::compare_versions(release.version, current_app_version()) > 0;
  // This is the answer when nothing newer exists: the current version, no new version, size 0 and
  // false.
  AppUpdateSummary summary{current_app_version().to_string(), "", 0, false};
  // The summary must be built before the release is moved into the state below.
  if (newer) summary = release_summary(release);
  // Taken after the last co_await, so the mutex is not held across a suspension.
  std::lock_guard lock(updater.state->mutex);
  if (newer) {
    updater.state->verified_release = std::move(release);
  } else {
    // Clearing both makes a later download_update fail with "No verified application update is
    // available" instead of fetching a release that is no longer on offer.
    updater.state->verified_release.reset();
    updater.state->ready_installer.reset();
  }
  co_return summary;
}

boost::asio::awaitable<Result<AppUpdateSummary>> download_update(const AppUpdater& updater,
                                                                 ProgressSink progress) {
  // The release is copied out under the lock, so a check that runs during the long transfer cannot
  // change what is being downloaded and verified.
  std::optional<records::AppRelease> verified;
  {
    std::lock_guard lock(updater.state->mutex);
    verified = updater.state->verified_release;
  }
  if (!verified) co_return fail("No verified application update is available");
  const records::AppRelease release = std::move(*verified);

  const std::string version = release.version.to_string();
  const fs::path folder = updater.root / version;
  if (auto created = create_version_folder(folder); !created) co_return created.error();
  const fs::path installer = folder / installer_file_name(version);
  // An installer left from an earlier run is hashed again before it is reused; if it no longer
  // matches the release, the download goes on.
  if (file_length(installer) && verify_installer(installer, release)) {
    set_ready_installer(updater, installer);
    co_return release_summary(release);
  }

  const fs::path part = folder / kPartFileName;
  const fs::path metadata = folder / kMetadataFileName;
  // Runs before the transfer, so that the bytes written to the part file already have a record
  // saying which release they belong to.
  if (auto saved = save_download_metadata(part, metadata, release); !saved) co_return saved.error();

  auto created = http::Client::create(co_await boost::asio::this_coro::executor);
  if (!created) co_return fail("create update client: " + created.error().message);
  const http::Client client = std::move(*created);

  content::DownloadTarget target{release.url, release.size, part, std::string(kDownloadLabel)};
  // The installer has the total time-out of the update requests; a stalled transfer ends sooner.
  content::DownloadLimits limits;
  limits.connect_timeout = kInstallerConnectTimeout;
  limits.total_timeout = kInstallerTotalTimeout;
  const std::uint64_t size = release.size;
  // Named before the co_await: g++ 12 destroys a lambda made inside a co_await expression twice when the
  // coroutine resumes, which freed the progress sink's captures twice.
  std::function<void(http::Request&)> prepare = [](http::Request& request) {
    request.redirects = http::RedirectPolicy::limited(kMaxRedirects);
    downloads::route_download_request(request);
  };
  std::function<void(const content::TransferProgress&)> on_piece =
      [progress = std::move(progress), size](const content::TransferProgress& piece) {
        // The caller may pass an empty sink, and calling an empty std::function would throw.
        if (progress) progress(progress_of(piece, size));
      };
  auto downloaded = co_await content::download_to_part(client, std::move(target), limits, std::move(prepare),
                                                       std::move(on_piece));
  if (!downloaded) co_return downloaded.error();
  co_return finish_download(updater, release, part, metadata, installer);
}

// Decides whether a part file may be continued. It is kept only when the record beside it matches
// the release in version, address, size and digest.
Result<void> save_download_metadata(const fs::path& part, const fs::path& metadata,
                                    const records::AppRelease& release) {
  const content::app_update::DownloadMetadata expected{release.version, release.url, release.size,
                                                       release.sha256};
  if (auto text = util::read_file_capped(metadata, kMaxMetadataBytes)) {
    // A missing, oversized or unreadable record is treated like a different one and leads to a
    // fresh start.
    if (auto existing = content::app_update::read_download_metadata(*text); existing && *existing == expected)
      return {};
  }
  // The part goes before the new record is written. In the other order, an interruption in between
  // could leave old bytes paired with a record of the new release.
  remove_quietly(part);
  return private_file::write_atomic(metadata, content::app_update::write_download_metadata(expected),
                                    "application update metadata");
}

// The size and digest come from the same read of the open file, so they describe the same bytes. A
// mismatch in either gives the same message.
Result<void> verify_installer_descriptor(int fd, const records::AppRelease& release) {
  NUVEL_TRY(digest, util::sha256_of_descriptor(fd));
  if (digest.size != release.size || digest.sha256 != release.sha256)
    return fail(std::string(kVerificationFailed));
  return {};
}

Result<void> verify_installer(const fs::path& path, const records::AppRelease& release) {
  // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link, and O_CLOEXEC
  // keeps the descriptor out of programs started later.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return fail("open " + path.string() + ": " + util::system_error_text(errno));
  return verify_installer_descriptor(fd.get(), release);
}

// The order matters: the part is verified under its own name, and only then moved to the
// installer's name, so bytes that failed the check do not take that name.
Result<AppUpdateSummary> finish_download(const AppUpdater& updater, const records::AppRelease& release,
                                         const fs::path& part, const fs::path& metadata,
                                         const fs::path& installer) {
  if (auto verified = verify_installer(part, release); !verified) {
    // The next download starts from the first byte.
    remove_quietly(part);
    remove_quietly(metadata);
    return verified.error();
  }
  // Both paths are in the same version folder, and from here on the part file's name is free
  // again.
  if (auto replaced = private_file::replace_file(part, installer); !replaced) return replaced.error();
  // Done before the installer is announced, so a failure here returns without recording the path
  // as ready.
  if (::chmod(installer.c_str(), kInstallerMode) != 0)
    return fail("protect downloaded updater: set owner-only mode: " + util::system_error_text(errno));
  // With the part file gone, the record has nothing left to describe.
  remove_quietly(metadata);
  set_ready_installer(updater, installer);
  return release_summary(release);
}

// Takes the lock itself, so it must be called without holding it; both callers do so.
void set_ready_installer(const AppUpdater& updater, fs::path path) {
  std::lock_guard lock(updater.state->mutex);
  updater.state->ready_installer = std::move(path);
}

// Its last field is always true, so it suits only a release known to be newer; check_for_update
// builds the other answer itself.
AppUpdateSummary release_summary(const records::AppRelease& release) {
  return {current_app_version().to_string(), release.version.to_string(), release.size, true};
}

}  // namespace nuvel::app_update
