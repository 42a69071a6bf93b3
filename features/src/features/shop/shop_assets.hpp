// The artwork and preview videos the shop catalog names, fetched for the shop page. An asset is fetched only
// from an address that passes the catalog's asset rule (https on the download host under /shop/v1/), every
// redirect hop is held to the same rule by hand, and the body is read under a cap that depends on its kind:
// a larger announced length is refused before the body is read, and a body without one is abandoned as soon
// as it passes the cap, so the page never holds an unbounded body.
//
// Threading: fetch_shop_asset runs on any executor and may be abandoned at any suspension point; it uses the
// shop's client, shared with the catalog download.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace nuvel::shop {

enum class ShopAssetKind { image, video };

inline constexpr std::uint64_t kMaxShopImageBytes = 8ULL * 1024 * 1024;
inline constexpr std::uint64_t kMaxShopVideoBytes = 32ULL * 1024 * 1024;
// The first request counts: four redirects are followed, the fifth is refused.
inline constexpr std::size_t kMaxAssetRequests = 5;
inline constexpr std::chrono::milliseconds kAssetConnectTimeout{10'000};
inline constexpr std::chrono::milliseconds kAssetTotalTimeout{60'000};

inline constexpr std::string_view kTooManyAssetRedirects = "too many shop asset redirects";
inline constexpr std::string_view kAssetRedirectLeftOrigin = "shop asset redirect left the trusted R2 origin";

// The cap of a kind's body: 8 MiB for an image, 32 MiB for a video.
std::uint64_t shop_asset_cap(ShopAssetKind kind);

struct ShopAsset {
  std::string url;  // the address the body came from, after the redirects
  std::string content_type;
  std::string bytes;
};

// Fetches the asset at `address` (an absolute address, as the checked catalog gives it). Errors: the asset
// rule's (field "asset URL"), "Could not fetch the shop asset: " + why (with the two redirect texts above),
// "The shop asset returned HTTP " + status + ".", "The shop image exceeds the 8 MiB limit." or "The shop
// video exceeds the 32 MiB limit.", "Could not read the shop asset: " + why.
boost::asio::awaitable<Result<ShopAsset>> fetch_shop_asset(std::string_view address, ShopAssetKind kind);

inline constexpr std::string_view kShopMediaFolderName = "shop-media";

// %LOCALAPPDATA%\Nuvel\cache\shop-media, or the folder's error. Creates nothing.
Result<std::filesystem::path> shop_media_dir();

// Fetches the video at `address` as fetch_shop_asset does (under the video cap) and writes it into a new
// file "video-<pid>-<n>.<ext>" of the shop media folder, the extension taken from the address when it is a
// known video one ("mp4", "webm", "mov", "m4v"), "video" otherwise. The caller plays the file and releases
// it. Errors: the fetch's, "Could not cache the shop video: " + why. Removes the stale videos first.
boost::asio::awaitable<Result<std::filesystem::path>> fetch_shop_video(std::string address);

// Deletes a file that fetch_shop_video made; a path outside the shop media folder, or not named as its
// videos are, is left alone. Returns whether a file was removed.
bool release_shop_video(const std::filesystem::path& file);

// Removes the videos (and their temporary files) that processes which no longer run left in the folder.
// Returns how many went.
std::size_t remove_stale_shop_videos();

}  // namespace nuvel::shop
