// The pictures the program builds in of our characters, drawn by our renderer offscreen: the files the
// pages look for, each character's own colours in its portrait (not another's, not a recoloured stand-in),
// a clear background round the cut-outs, and the same pixels on every drawing.
#include "character_art.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <set>
#include <string>

namespace nuvel::cubism::characters {
namespace {

TEST(CharacterArtTest, NamesEveryPictureThePagesShowForTheFiveCharacters) {
  std::set<std::string> names;
  for (const auto& file : art_files()) names.insert(file.name);
  // The portrait's built-in artwork table, and the first-week welcome of each companion.
  for (const std::string id : {"kessa", "lorin", "tamsel", "ozhena", "corvel"}) {
    EXPECT_EQ(names.count(id == "ozhena" ? "home-profile-ozhena-card.png" : "home-profile-" + id + ".png"),
              1u)
        << id;
    EXPECT_EQ(names.count("home-profile-" + id + "-cutout.png"), 1u) << id;
    EXPECT_EQ(names.count("first-week-" + id + "-wave.png"), 1u) << id;
  }
  EXPECT_EQ(names.size(), 15u);
}

// How many pixels lie near `colour`.
int near(const fixture::RgbaImage& image, Rgb colour) {
  int count = 0;
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    if (image.pixels[i + 3] < 200) continue;
    const int d = std::abs(image.pixels[i] - colour.r) + std::abs(image.pixels[i + 1] - colour.g) +
                  std::abs(image.pixels[i + 2] - colour.b);
    if (d < 40) ++count;
  }
  return count;
}

TEST(CharacterArtTest, EachPortraitIsDrawnFromItsOwnCharacterOnAClearGround) {
  std::string why;
  auto renderer = ArtRenderer::create(why);
  ASSERT_NE(renderer, nullptr) << why;
  // The cut-out's framing, small: head and shoulders.
  const Framing framing{-0.62f, 0.94f, 0.62f, -0.30f, 96, 96, false, {}, {}};
  std::vector<fixture::RgbaImage> pictures;
  for (const auto& design : designs()) {
    SCOPED_TRACE(design.id);
    const auto files = build_character(design);
    auto drawn = renderer->draw(design, files, {{{}, framing}});
    ASSERT_TRUE(drawn) << drawn.error().message;
    ASSERT_EQ(drawn->size(), 1u);
    auto* picture = &drawn->front();
    EXPECT_EQ(picture->width, 96u);
    // The character's own hair and skin show; the corners stay clear.
    EXPECT_GT(near(*picture, design.palette.hair), 96 * 96 / 100) << "its hair";
    EXPECT_GT(near(*picture, design.palette.skin), 96 * 96 / 100) << "its skin";
    EXPECT_EQ(picture->pixels[3], 0);
    EXPECT_EQ(picture->pixels[95 * 4 + 3], 0) << "the top right corner";
    EXPECT_EQ(picture->pixels[(48 * 96 + 48) * 4 + 3], 255) << "the face";
    // Drawn again from the files, as the next build draws it: the same pixels.
    auto again = renderer->draw(design, build_character(design), {{{}, framing}});
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->front().pixels, picture->pixels) << "drawn the same again";
    pictures.push_back(std::move(*picture));
  }
  // No character's picture shows another's hair in the same amount.
  for (std::size_t a = 0; a < pictures.size(); ++a) {
    for (std::size_t b = 0; b < pictures.size(); ++b) {
      if (a == b) continue;
      EXPECT_LT(near(pictures[a], designs()[b].palette.hair), near(pictures[b], designs()[b].palette.hair))
          << designs()[a].id << " against " << designs()[b].id;
    }
  }
}

}  // namespace
}  // namespace nuvel::cubism::characters
