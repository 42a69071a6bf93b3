// The pictures the program builds in of our characters, drawn by our renderer offscreen: the files the
// pages look for, each character's own colours in its portrait (not another's, not a recoloured stand-in),
// a clear background round the cut-outs, and the same pixels on every drawing.
#include "character_art.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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

// Each eye's large light lies above the pupil, round, and the pupil between it and the iris's middle stays
// dark: the light does not reach in to the middle.
TEST(CharacterArtTest, EachEyesLightLiesOverTheIrisBesideTheDarkPupil) {
  std::string why;
  auto renderer = ArtRenderer::create(why);
  ASSERT_NE(renderer, nullptr) << why;
  for (const auto& design : designs()) {
    const Face& f = design.face;
    const float rx = f.eye_width * f.iris, ry = std::max(f.eye_height * 0.8f, rx * 0.98f);
    for (const float s : {-1.0f, 1.0f}) {
      SCOPED_TRACE(design.id + (s < 0 ? " left eye" : " right eye"));
      // The iris's middle, and the light's toward the outer corner and up.
      const float x = s * f.width * f.eye_apart, y = f.eye_y - 0.04f * f.eye_height;
      const float light_x = x + s * 0.3f * rx, light_y = y + 0.42f * ry;
      const float half = 1.5f * ry;
      constexpr std::uint32_t kSide = 96;
      const Framing framing{x - half, y + half, x + half, y - half, kSide, kSide, true, {}, {}};
      // The head and the eyes held straight.
      Pose still;
      for (const char* name : {"ParamAngleX", "ParamAngleY", "ParamAngleZ", "ParamBodyAngleX", "ParamBreath",
                               "ParamEyeBallX", "ParamEyeBallY"})
        still.parameters.emplace_back(name, 0.0f);
      auto drawn = renderer->draw(design, build_character(design), {{still, framing}});
      ASSERT_TRUE(drawn) << drawn.error().message;
      const auto& picture = drawn->front();
      auto at = [&](float px, float py) {
        const auto column = static_cast<std::size_t>((px - framing.left) / (2 * half) * kSide);
        const auto row = static_cast<std::size_t>((framing.top - py) / (2 * half) * kSide);
        const std::uint8_t* pixel = &picture.pixels[(row * kSide + column) * 4];
        return pixel[0] + pixel[1] + pixel[2];
      };
      EXPECT_GT(at(light_x, light_y), 3 * 235) << "the light is white";
      const float between_x = x + (light_x - x) * 0.15f, between_y = y + (light_y - y) * 0.15f;
      EXPECT_LT(at(between_x, between_y), 3 * 110) << "the pupil between the light and the middle is dark";
    }
  }
}

}  // namespace
}  // namespace nuvel::cubism::characters
