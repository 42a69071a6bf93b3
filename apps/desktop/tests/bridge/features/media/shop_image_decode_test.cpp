// What a fetched body of the shop becomes before the page shows it: a picture at its own size or fitted
// inside the size asked for, and the refusals with their texts, a small file that declares a huge picture
// refused from its header alone.
#include <gtest/gtest.h>

#include <QSize>
#include <string>

#include "bridge/features/media/png_bytes.hpp"
#include "bridge/features/media/shop_image_provider.hpp"
#include "gui_test_application.hpp"

namespace nuvel::desktop {
namespace {

TEST(ShopImageDecodeTest, PicturesAreReadWithinTheirBoundsAndOthersRefused) {
  gui_test_application();
  const std::string picture = testing::png_picture(QColor(200, 10, 10), 400, 200);
  const struct {
    const char* name;
    std::string bytes;
    QSize requested;
    QSize size;  // empty: refused
    std::string error;
  } cases[] = {
      {"a picture at its own size", picture, QSize(), QSize(400, 200), ""},
      {"fitted inside a smaller size, keeping its shape", picture, QSize(100, 100), QSize(100, 50), ""},
      {"a width alone bounds it", picture, QSize(200, 0), QSize(200, 100), ""},
      {"a larger size leaves it as it is", picture, QSize(800, 800), QSize(400, 200), ""},
      {"4096 x 4096 is read", testing::png_declaring(4096, 4096), QSize(), QSize(),
       "The shop image could not be read: "},
      {"4097 x 4096 is refused from its header", testing::png_declaring(4097, 4096), QSize(), QSize(),
       "The shop image is larger than 16777216 pixels."},
      {"30000 x 30000 in a few bytes", testing::png_declaring(30'000, 30'000), QSize(), QSize(),
       "The shop image is larger than 16777216 pixels."},
      {"a vector picture", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"/>", QSize(),
       QSize(), "The shop image could not be read: not a PNG, JPEG, WebP or GIF picture"},
      {"not a picture", "hello", QSize(), QSize(),
       "The shop image could not be read: not a PNG, JPEG, WebP or GIF picture"},
  };
  for (const auto& c : cases) {
    Result<QImage> decoded = media::decode_shop_image(c.bytes, c.requested);
    if (c.size.isValid()) {
      ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().message;
      EXPECT_EQ(decoded->size(), c.size) << c.name;
    } else {
      ASSERT_FALSE(decoded) << c.name;
      EXPECT_EQ(decoded.error().message.rfind(c.error, 0), 0u) << c.name << ": " << decoded.error().message;
    }
  }
}

}  // namespace
}  // namespace nuvel::desktop
