/*
 * Downloads shop images and videos over the shop's HTTP client into memory, and stores videos as
 * files for the player. fetch_shop_asset follows redirects itself, one request per hop, with one
 * deadline and one request count spanning the chain. fetch_shop_video runs on top of it, hands the
 * write to the blocking pool and returns a path that the caller later gives to release_shop_video.
 * The file name ties these steps together: it carries the pid of the process that wrote it, so a
 * later sweep can tell leftovers of ended processes from files that may still be in use.
 */
#include "features/shop/shop_assets.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/url.hpp>
#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

#include "asio/coroutine_frames.hpp"
#include "capabilities/blocking_work.hpp"
#include "capabilities/download_host.hpp"
#include "capabilities/http_client.hpp"
#include "capabilities/http_redirects.hpp"
#include "capabilities/web_url.hpp"
#include "features/identity/backend_clients.hpp"
#include "features/shop/hosted_catalog.hpp"
#include "support/app_dirs.hpp"
#include "support/committed_work.hpp"
#include "support/private_file.hpp"
#include "support/unicode_case.hpp"

namespace nuvel::shop {
namespace {

namespace asio = boost::asio;
namespace urls = boost::urls;
namespace fs = std::filesystem;

// Bounds the body of a reply that is not a success. Passing it also arrives as a too_large
// failure, which fetch_shop_asset tells apart by the status.
constexpr std::uint64_t kMaxAssetErrorBodyBytes = 65'536;
constexpr std::string_view kVideoNamePrefix = "video-";
constexpr std::array<std::string_view, 4> kVideoExtensions = {"mp4", "webm", "mov", "m4v"};
constexpr std::string_view kUnknownVideoExtension = "video";

// The sizes are spelled out in the texts, so they must change together with kMaxShopImageBytes and
// kMaxShopVideoBytes.
std::string too_large_text(ShopAssetKind kind) {
  return kind == ShopAssetKind::image ? "The shop image exceeds the 8 MiB limit."
                                      : "The shop video exceeds the 32 MiB limit.";
}

http::Request asset_request(std::string url, ShopAssetKind kind, std::chrono::milliseconds remaining) {
  http::Request request;
  request.method = "GET";
  request.url = std::move(url);
  request.headers = {
      {"Accept", kind == ShopAssetKind::image ? "image/*" : "video/*"},
      {std::string(identity::kClientVersionHeaderName), std::string(identity::kClientVersionHeaderValue)}};
  request.connect_timeout = kAssetConnectTimeout;
  // The whole time left for the chain, not a fresh allowance for each hop.
  request.total_timeout = remaining;
  request.max_body_bytes = shop_asset_cap(kind);
  request.max_error_body_bytes = kMaxAssetErrorBodyBytes;
  // With redirects off, the client hands a 3xx reply back, so that next_hop can check its target
  // before anything is requested from it.
  request.redirects = http::RedirectPolicy::none();
  downloads::route_download_request(request);
  return request;
}

// Where a redirect of an asset leads, resolved against the hop it came from and held to the asset rule.
Result<urls::url> next_hop(const urls::url& from, std::string_view location, std::size_t requested) {
  auto reference = urls::parse_uri_reference(location);
  if (!reference) return fail("invalid redirect location: " + reference.error().message());
  urls::url resolved;
  // A relative location is taken from the current hop: "b.png" received from /shop/v1/a/x.png
  // leads to /shop/v1/a/b.png.
  if (auto joined = urls::resolve(from, *reference, resolved); !joined)
    return fail("invalid redirect location: " + joined.error().message());
  auto next = web_url::parse_web_url(resolved.buffer());
  // The address rule is tested before the count, so a fifth redirect that also breaks the rule is
  // reported with the origin text.
  if (!next || !check_catalog_url(*next, "redirected asset URL"))
    return fail(std::string(kAssetRedirectLeftOrigin));
  // `requested` already includes the request that brought this redirect: at 4 a fifth request may
  // still go out, at 5 the chain ends.
  if (requested >= kMaxAssetRequests) return fail(std::string(kTooManyAssetRedirects));
  return std::move(*next);
}

// The extension the file of a video gets: the address's own when it is one of the known video extensions, so
// that the player's format guess agrees with the content, else a neutral one (the player then probes).
std::string video_extension(std::string_view address) {
  auto url = urls::parse_uri(address);
  if (!url) return std::string(kUnknownVideoExtension);
  const std::string path(url->path());
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: "/shop/v1/a.b/clip" has no extension and
  // yields "video", while "/shop/v1/Clip.MP4" yields "mp4".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return std::string(kUnknownVideoExtension);
  const std::string extension = util::to_lower_ascii(path.substr(dot + 1));
  for (std::string_view known : kVideoExtensions)
    if (extension == known) return extension;
  return std::string(kUnknownVideoExtension);
}

// "video-<pid>-<n>.<extension>": the process and a running count make the name unique to one fetch.
std::string new_video_name(std::string_view extension) {
  // Shared by all fetches of the process and atomic, so fetches on different threads draw
  // different numbers.
  static std::atomic<std::uint64_t> counter{0};
  return std::string(kVideoNamePrefix) + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1)) + "." + std::string(extension);
}

// The process that made a file of the folder (a video or the temporary file of its write): the pid of a
// name that begins "video-<pid>-<n>.", or nothing for any other name.
std::optional<pid_t> video_owner(std::string_view name) {
  if (!name.starts_with(kVideoNamePrefix)) return std::nullopt;
  name.remove_prefix(kVideoNamePrefix.size());
  const std::size_t dash = name.find('-');
  const std::size_t dot = name.find('.');
  // Both numbers need at least one digit: "video-4711-.mp4" leaves dash at 4 and dot at 5, and is
  // refused.
  if (dash == std::string_view::npos || dot == std::string_view::npos || dash == 0 || dot <= dash + 1)
    return std::nullopt;
  long long pid = 0;
  // For "video-4711-3.mp4" the loop checks "4711-3" and gives 4711. What follows the first dot is
  // not looked at, which lets the temporary file of a write match too.
  for (std::size_t i = 0; i < dot; ++i) {
    if (i == dash) continue;
    if (name[i] < '0' || name[i] > '9') return std::nullopt;
    if (i < dash) pid = pid * 10 + (name[i] - '0');
    // Tested after each digit, so a long run of digits can overflow neither the sum nor pid_t.
    if (pid > 1'000'000'000) return std::nullopt;
  }
  return static_cast<pid_t>(pid);
}

// Only a regular file of this user is ever removed; a link or anything else there is left alone.
bool remove_own_file(const fs::path& file) {
  struct stat info {};
  // lstat judges the link itself rather than its target, so a symbolic link fails the regular-file
  // test.
  if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) return false;
  return ::unlink(file.c_str()) == 0;
}

// Writes the body into its new file, after the leftovers of killed processes went. Runs on the blocking pool.
Result<void> write_video_file(const fs::path& target, const std::string& bytes) {
  (void)remove_stale_shop_videos();
  // shop_media_dir only names the folder, so it has to be created before the first write.
  if (Result<void> made = private_file::create_private_dir(target.parent_path()); !made)
    return fail("Could not cache the shop video: " + made.error().message);
  if (Result<void> written = private_file::write_atomic(target, bytes, "shop video"); !written)
    return fail("Could not cache the shop video: " + written.error().message);
  return {};
}

}  // namespace

std::uint64_t shop_asset_cap(ShopAssetKind kind) {
  return kind == ShopAssetKind::image ? kMaxShopImageBytes : kMaxShopVideoBytes;
}

asio::awaitable<Result<ShopAsset>> fetch_shop_asset(std::string_view address, ShopAssetKind kind) {
  // The view is read here, before the first request, and not again; it must stay valid until the
  // coroutine has started. Without a base, a relative address is refused.
  Result<urls::url> checked = check_asset_url(address, nullptr, "asset URL");
  if (!checked) co_return checked.error();
  urls::url hop = std::move(*checked);
  NUVEL_CO_TRY(client, identity::shop_http_client());
  const auto deadline = std::chrono::steady_clock::now() + kAssetTotalTimeout;
  std::size_t requested = 0;
  for (;;) {
    // Rounded up, so that a remainder of 0.4 ms becomes 1 ms and not a zero timeout; zero or less
    // means the deadline has passed.
    const auto remaining =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) co_return fail("Could not fetch the shop asset: request timed out");
    ++requested;
    http::HttpResult<http::Response> sent =
        co_await client->send(asset_request(std::string(hop.buffer()), kind, remaining));
    if (!sent) {
      const http::Failure& failure = sent.error();
      if (failure.kind == http::FailureKind::too_large) {
        // A success status means the asset itself passed its cap; otherwise an error page was too
        // long, and its status says more than its size.
        if (http::is_success_status(failure.status)) co_return fail(too_large_text(kind));
        co_return fail("The shop asset returned HTTP " + std::to_string(failure.status) + ".");
      }
      // Once the reply's head has arrived, the failure counts as one of reading, not of fetching.
      if (failure.head_received) co_return fail("Could not read the shop asset: " + failure.message);
      co_return fail("Could not fetch the shop asset: " + failure.message);
    }
    http::Response& response = *sent;
    const std::optional<std::string_view> location = response.header("location");
    // A redirect status without a Location header falls through to the status check below and is
    // reported as a plain HTTP error.
    if (http::is_redirect_status(response.status) && location) {
      Result<urls::url> next = next_hop(hop, *location, requested);
      if (!next) co_return fail("Could not fetch the shop asset: " + next.error().message);
      hop = std::move(*next);
      continue;
    }
    if (!http::is_success_status(response.status))
      co_return fail("The shop asset returned HTTP " + std::to_string(response.status) + ".");
    ShopAsset asset;
    asset.url = std::string(hop.buffer());
    if (const std::optional<std::string_view> type = response.header("content-type"))
      asset.content_type = std::string(*type);
    asset.bytes = std::move(response.body);
    co_return asset;
  }
}

Result<fs::path> shop_media_dir() {
  Result<fs::path> local = util::local_data_dir();
  if (!local) return local.error();
  return *local / "cache" / std::string(kShopMediaFolderName);
}

asio::awaitable<Result<fs::path>> fetch_shop_video(std::string address) {
  // Resolved first, so that an unusable folder fails before up to 32 MiB are downloaded.
  NUVEL_CO_TRY(folder, shop_media_dir());
  Result<ShopAsset> asset = co_await fetch_shop_asset(address, ShopAssetKind::video);
  if (!asset) co_return asset.error();
  // The extension comes from the address after redirects, which may differ from the one asked for.
  const fs::path target = folder / new_video_name(video_extension(asset->url));
  // The write is waited for to its end, so that a fetch abandoned meanwhile can take its file away again.
  auto write = [target, bytes = std::move(asset->bytes)] { return write_video_file(target, bytes); };
  Result<void> written = co_await blocking::run_to_end(std::move(write));
  if (!written) co_return written.error();
  // An abandoned caller never gets the path and so cannot release the file; the sweep would spare
  // it for as long as this process runs.
  const bool abandoned = co_await util::was_cancelled();
  if (abandoned) {
    (void)remove_own_file(target);
    co_return fail("Could not cache the shop video: the fetch was cancelled");
  }
  co_return target;
}

bool release_shop_video(const fs::path& file) {
  Result<fs::path> folder = shop_media_dir();
  // Both paths are normalised as text, so "shop-media/../video-1-2.mp4" counts as lying outside
  // the folder.
  if (!folder || file.parent_path().lexically_normal() != folder->lexically_normal()) return false;
  // Only the form of the name matters here; the pid in it may be that of another process.
  if (!video_owner(file.filename().string())) return false;
  return remove_own_file(file);
}

std::size_t remove_stale_shop_videos() {
  Result<fs::path> folder = shop_media_dir();
  if (!folder) return 0;
  std::size_t removed = 0;
  std::error_code ec;
  // A missing folder sets the error code and ends the loop at once with a count of 0; an error
  // midway keeps the count reached so far.
  for (fs::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::optional<pid_t> owner = video_owner(it->path().filename().string());
    // This process's own videos may be playing or still being written, so they are left to
    // release_shop_video.
    if (!owner || *owner == ::getpid()) continue;
    // Signal 0 delivers nothing and only asks whether the process exists. ESRCH alone proves it
    // gone; EPERM means it runs under another user, so its file stays.
    if (::kill(*owner, 0) == 0 || errno != ESRCH) continue;
    if (remove_own_file(it->path())) ++removed;
  }
  return removed;
}

}  // namespace nuvel::shop
