// The shop's asset fetch against a TLS stand-in for the download host: what an image reply becomes, the
// addresses refused before anything is requested, the redirect chain held to the asset rule, the caps of
// images and videos with and without a declared length, and refused statuses; a video written into an
// owner-only file of the shop media folder that only its release removes, a refused one leaving none, and
// the files of killed processes removed while those of running ones stay.
#include "features/shop/shop_assets.hpp"

#include <gmock/gmock.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "features/shop/hosted_catalog.hpp"
#include "testing/adopted_child.hpp"
#include "testing/run_coroutine.hpp"
#include "testing/scoped_env.hpp"
#include "testing/shop_routes.hpp"
#include "testing/temp_dir.hpp"

namespace nuvel::shop {
namespace {

using ::testing::StartsWith;

// Also the base of the video tests below, which use the same server and the same way of scripting
// replies.
class ShopAssetTest : public ::testing::Test {
 protected:
  // Throws when the coroutine did not finish, so that a hang is not taken for one of the refusals
  // that many tests expect.
  Result<ShopAsset> fetch(const std::string& address, ShopAssetKind kind = ShopAssetKind::image) {
    auto out = runtime::test_support::run_coroutine(fetch_shop_asset(address, kind));
    if (!out) throw std::runtime_error("the fetch did not finish");
    return std::move(*out);
  }
  // Sends the type image/png for any path, including the videos below, whose fetches succeed all
  // the same. With chunked set the reply declares no length; the order of the last two arguments
  // matters, since a status given in the wrong place would turn into a bool.
  void serve(std::string_view path, std::string body, bool chunked = false, unsigned status = 200) {
    testing::ScriptedReply reply =
        testing::scripted_reply(status, std::move(body), {{"Content-Type", "image/png"}});
    reply.chunked = chunked;
    host_.server().add_reply("GET", path, reply);
  }
  void redirect(std::string_view from, std::string to) {
    host_.server().add_reply("GET", from, testing::scripted_reply(302, "", {{"Location", std::move(to)}}));
  }
  testing::CatalogHost host_;
};

TEST_F(ShopAssetTest, AnImageIsFetchedFromTheDownloadHost) {
  // The hex escape ends at "P", which is no hex digit, so the body starts with the single byte
  // 0x89. That byte alone is not valid UTF-8, and the bytes must come back unchanged.
  serve("/shop/v1/items/12.png", "\x89PNG-bytes");
  auto asset = fetch(shop_base_address() + "items/12.png");
  ASSERT_TRUE(asset) << asset.error().message;
  EXPECT_EQ(asset->bytes, "\x89PNG-bytes");
  EXPECT_EQ(asset->content_type, "image/png");
  EXPECT_EQ(asset->url, "https://downloads.nuvel.app/shop/v1/items/12.png");
  const auto request = host_.server().requests().at(0);
  EXPECT_EQ(request.header("accept"), "image/*");
  EXPECT_EQ(request.header("x-nuvel-client-version"), "desktop/2.0.0");
  EXPECT_FALSE(request.header("authorization")) << "assets are fetched without the session";
}

TEST_F(ShopAssetTest, AddressesOutsideTheAssetRuleAreRefusedBeforeAnyRequest) {
  // Besides foreign hosts, ports, paths and queries, a relative address is refused: the fetch
  // expects a full one, although the catalog may name a redirect target in short form.
  for (const char* address :
       {"http://downloads.nuvel.app/shop/v1/items/12.png", "https://cdn.example.test/shop/v1/items/12.png",
        "https://downloads.nuvel.app/content/items/12.png", "https://downloads.nuvel.app:8443/shop/v1/a.png",
        "https://downloads.nuvel.app/shop/v1/a.png?size=2",
        "https://downloads.nuvel.app/shop/v1/%2e%2e/a.png", "items/12.png", "file:///shop/v1/a.png"}) {
    auto refused = fetch(address);
    ASSERT_FALSE(refused) << address;
    EXPECT_THAT(refused.error().message, StartsWith("asset URL ")) << address;
  }
  // An empty request list proves that the addresses were refused by their text; the error messages
  // alone would not show that.
  EXPECT_TRUE(host_.server().requests().empty());
}

TEST_F(ShopAssetTest, RedirectsAreHeldToTheAssetRule) {
  const std::string base = shop_base_address();
  redirect("/shop/v1/a.png", base + "r1.png");
  redirect("/shop/v1/r1.png", "/shop/v1/r2.png");
  redirect("/shop/v1/r2.png", "r3.png");
  redirect("/shop/v1/r3.png", base + "r4.png");
  serve("/shop/v1/r4.png", "image");
  auto followed = fetch(base + "a.png");
  ASSERT_TRUE(followed) << followed.error().message;
  // The asset reports the address that delivered it after the redirects, not the one that was
  // asked for.
  EXPECT_EQ(followed->url, base + "r4.png");

  redirect("/shop/v1/b.png", base + "s1.png");
  // Builds s1 to s5, which with the first hop from b.png makes five redirects. The image served at
  // s5 would be accepted, so the count is what refuses it.
  for (int hop = 1; hop <= 4; ++hop)
    redirect("/shop/v1/s" + std::to_string(hop) + ".png", base + "s" + std::to_string(hop + 1) + ".png");
  serve("/shop/v1/s5.png", "image");
  auto refused = fetch(base + "b.png");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Could not fetch the shop asset: too many shop asset redirects");
  // Five requests for the chain that was followed and five for the refused one.
  EXPECT_EQ(host_.server().requests().size(), 10u) << "the fifth redirect target is never requested";

  // The fragment in "#top" is refused as well, although it would never be sent to a server.
  for (const char* target :
       {"http://downloads.nuvel.app/shop/v1/x.png", "https://other.nuvel.app/shop/v1/x.png", "/content/x.png",
        "/shop/v1/x.png#top"}) {
    redirect("/shop/v1/c.png", target);
    auto left = fetch(base + "c.png");
    ASSERT_FALSE(left) << target;
    EXPECT_EQ(left.error().message,
              "Could not fetch the shop asset: shop asset redirect left the trusted R2 origin")
        << target;
  }
}

// Checks both sides of each cap: a body of exactly the cap passes and one byte more is refused,
// first with a declared length and then chunked, where the bytes have to be counted.
TEST_F(ShopAssetTest, EachKindIsReadUnderItsCapWithAndWithoutADeclaredLength) {
  const std::string address = shop_base_address() + "a.bin";
  for (ShopAssetKind kind : {ShopAssetKind::image, ShopAssetKind::video}) {
    const std::string text = kind == ShopAssetKind::image ? "The shop image exceeds the 8 MiB limit."
                                                          : "The shop video exceeds the 32 MiB limit.";
    std::string exact(shop_asset_cap(kind), 'x');
    for (bool chunked : {false, true}) {
      serve("/shop/v1/a.bin", exact, chunked);
      auto accepted = fetch(address, kind);
      ASSERT_TRUE(accepted) << chunked << ": " << accepted.error().message;
      EXPECT_EQ(accepted->bytes.size(), shop_asset_cap(kind));

      serve("/shop/v1/a.bin", exact + "x", chunked);
      auto refused = fetch(address, kind);
      ASSERT_FALSE(refused) << chunked;
      EXPECT_EQ(refused.error().message, text) << chunked;
    }
  }
  // A video's size is no image's: 9 MiB passes as a video and is refused as an image.
  const std::string nine(9ULL * 1024 * 1024, 'v');
  // The length is not declared, so the cap is applied while the body arrives. The reply is
  // scripted again before the second fetch, so both kinds see the same bytes.
  serve("/shop/v1/a.bin", nine, true);
  EXPECT_TRUE(fetch(address, ShopAssetKind::video));
  serve("/shop/v1/a.bin", nine, true);
  EXPECT_FALSE(fetch(address, ShopAssetKind::image));
}

TEST_F(ShopAssetTest, RefusedStatusesAndAnUnreachableHostEndTheFetch) {
  for (unsigned status : {304U, 404U, 503U}) {
    // By the HTTP standard a 304 reply has no body, so none is scripted for it.
    serve("/shop/v1/a.png", status == 304 ? "" : "missing", false, status);
    auto refused = fetch(shop_base_address() + "a.png");
    ASSERT_FALSE(refused) << status;
    EXPECT_EQ(refused.error().message, "The shop asset returned HTTP " + std::to_string(status) + ".");
  }
  host_.route_to(9);
  auto unreachable = fetch(shop_base_address() + "a.png");
  ASSERT_FALSE(unreachable);
  EXPECT_THAT(unreachable.error().message, StartsWith("Could not fetch the shop asset: "));
}

// Points LOCALAPPDATA at a temporary folder, so the videos are written and cleaned up there and
// not in the cache of the user who runs the tests.
class ShopVideoTest : public ShopAssetTest {
 protected:
  // Runs before each test body. If the folder cannot be made, the fatal check makes GoogleTest
  // skip the body, so no test goes on with the user's own LOCALAPPDATA.
  void SetUp() override {
    auto made = testing::TempDir::create("nuvel-shop-video");
    ASSERT_TRUE(made) << made.error().message;
    dir_ = std::make_unique<testing::TempDir>(std::move(*made));
    env_.set("LOCALAPPDATA", dir_->path().string());
  }
  // Repeats the path that the shop code builds below LOCALAPPDATA; the first video test compares
  // the two.
  std::filesystem::path folder() const { return dir_->path() / "Nuvel" / "cache" / "shop-media"; }
  // Counts whatever lies in the folder, not just videos, so leftover temporary files show up too.
  // If the folder does not exist, the error code ends the loop and the count is 0, with nothing
  // thrown.
  std::size_t files() const {
    std::error_code ec;
    std::size_t count = 0;
    for (std::filesystem::directory_iterator it(folder(), ec), end; !ec && it != end; it.increment(ec))
      ++count;
    return count;
  }
  Result<std::filesystem::path> fetch_video(const std::string& address) {
    auto out = runtime::test_support::run_coroutine(fetch_shop_video(address));
    if (!out) throw std::runtime_error("the fetch did not finish");
    return std::move(*out);
  }
  static unsigned mode_of(const std::filesystem::path& path) {
    // The mask keeps the nine read, write and execute bits, so the result can be compared with an
    // octal mode such as 0600.
    return static_cast<unsigned>(std::filesystem::status(path).permissions() & std::filesystem::perms::all);
  }

  // A pointer, since the folder is first made in SetUp, where a failure can be reported. Members
  // are destroyed in reverse order, so env_ goes before the folder it refers to.
  std::unique_ptr<testing::TempDir> dir_;
  testing::ScopedEnv env_;
};

TEST_F(ShopVideoTest, AVideoIsAnOwnerOnlyFileThatOnlyItsReleaseRemoves) {
  serve("/shop/v1/items/2.webm", "webm-bytes");
  auto video = fetch_video(shop_base_address() + "items/2.webm");
  ASSERT_TRUE(video) << video.error().message;
  EXPECT_EQ(video->parent_path(), folder());
  // rfind with position 0 looks for the text at the very start, which makes it a prefix test. The
  // process ID in the name is what the cleanup goes by in the last test.
  EXPECT_EQ(video->filename().string().rfind("video-" + std::to_string(::getpid()) + "-", 0), 0u) << *video;
  EXPECT_EQ(video->extension(), ".webm");
  std::ifstream in(*video, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "webm-bytes");
  EXPECT_EQ(mode_of(*video), 0600u);
  EXPECT_EQ(mode_of(folder()), 0700u);

  // An unknown extension gives a neutral one; the content decides for the player.
  serve("/shop/v1/items/3.bin", "bytes");
  auto other = fetch_video(shop_base_address() + "items/3.bin");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->extension(), ".video");
  EXPECT_NE(*other, *video) << "every fetch has a file of its own";

  // Only a video of the folder is released: not a file of that name elsewhere, nor another file there.
  const std::filesystem::path elsewhere = dir_->path() / video->filename();
  // Has the name of a real video but lies outside the folder. The temporary stream is closed at
  // the end of the statement, so the file is there before the release is tried.
  std::ofstream(elsewhere) << "x";
  EXPECT_FALSE(release_shop_video(elsewhere));
  EXPECT_TRUE(std::filesystem::exists(elsewhere));
  std::ofstream(folder() / "notes.txt") << "x";
  // The opposite case: the right folder but a name that is no video's. A release needs both to
  // fit.
  EXPECT_FALSE(release_shop_video(folder() / "notes.txt"));
  EXPECT_TRUE(release_shop_video(*video));
  EXPECT_TRUE(release_shop_video(*other));
  EXPECT_FALSE(std::filesystem::exists(*video));
  EXPECT_EQ(files(), 1u) << "only notes.txt is left";
}

TEST_F(ShopVideoTest, ARefusedVideoLeavesNoFile) {
  std::string over(kMaxShopVideoBytes + 1, 'v');
  // Sent chunked, so the excess is found while the video is being received and not from a header.
  // Whatever was written by then must be gone, which the count of 0 checks.
  serve("/shop/v1/items/2.webm", over, true);
  auto refused = fetch_video(shop_base_address() + "items/2.webm");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "The shop video exceeds the 32 MiB limit.");
  EXPECT_EQ(files(), 0u);
  auto outside = fetch_video("https://elsewhere.example/shop/v1/items/2.webm");
  ASSERT_FALSE(outside);
  EXPECT_EQ(files(), 0u);
}

// The owner is read from the process ID in the file name, so the test needs one ID that has ended
// and one that is surely alive.
TEST_F(ShopVideoTest, WhatKilledProcessesLeftGoesAndWhatRunningOnesHoldStays) {
  const std::string dead = std::to_string(testing::ended_pid());
  // The parent process started this test, and its ID differs from the test's own, so it stands for
  // another running process.
  const std::string running = std::to_string(::getppid());
  // No fetch has made the folder yet, and an ofstream does not create missing folders; without
  // this line the files below would silently not exist.
  std::filesystem::create_directories(folder());
  for (const std::string& name :
       {"video-" + dead + "-0.mp4", "video-" + dead + "-1." + dead + "-0.tmp", "video-" + running + "-4.webm",
        "notes-" + dead + "-0.mp4", std::string("video-x-1.mp4")})
    std::ofstream(folder() / name) << "x";
  // Two go: the ended process's video and its unfinished .tmp file. Three stay: the running
  // process's video, the file that starts with "notes-" in spite of its ended ID, and
  // "video-x-1.mp4", which has no number for a process.
  EXPECT_EQ(remove_stale_shop_videos(), 2u);
  EXPECT_FALSE(std::filesystem::exists(folder() / ("video-" + dead + "-0.mp4")));
  EXPECT_TRUE(std::filesystem::exists(folder() / ("video-" + running + "-4.webm")));
  EXPECT_EQ(files(), 3u);

  // A fetch clears them too, before it writes.
  std::ofstream(folder() / ("video-" + dead + "-7.mp4")) << "x";
  serve("/shop/v1/items/2.webm", "webm-bytes");
  ASSERT_TRUE(fetch_video(shop_base_address() + "items/2.webm"));
  EXPECT_FALSE(std::filesystem::exists(folder() / ("video-" + dead + "-7.mp4")));
}

}  // namespace
}  // namespace nuvel::shop
