// Our characters drawn into framebuffers with and without a depth buffer: with one, the renderer draws the
// opaque layers first and leaves out what they hide, which must not change a byte of the picture; and their
// textures, which show the same at a quarter of their size.
#include <GL/glew.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "bridge/frame.hpp"
#include "character_art.hpp"
#include "character_builder.hpp"
#include "puppet/model.hpp"
#include "puppet/model_file.hpp"
#include "puppet/renderer.hpp"
#include "renderer_test_support.hpp"

namespace nuvel::cubism::testing {
namespace {

using OpaqueLayersTest = RendererFixture;

// The rows of a square frame (bottom-up, RGBA) across the hips, where the torso's sides meet the desktop or
// the hair, in which the figure, followed out from the middle on either side, goes from fully opaque straight
// to fully clear: a side drawn without its soft rim, aliased at every size.
std::vector<std::uint32_t> hard_sides_at_the_hips(const std::vector<std::uint8_t>& rgba, std::uint32_t side) {
  const float unit = static_cast<float>(side) / 2 * bridge::kProjectionScale;
  const auto middle = side / 2;
  std::vector<std::uint32_t> rows;
  for (auto y = static_cast<std::uint32_t>(static_cast<float>(middle) - 0.72f * unit);
       y <= static_cast<std::uint32_t>(static_cast<float>(middle) - 0.62f * unit); ++y) {
    auto alpha = [&](std::uint32_t x) { return rgba[(static_cast<std::size_t>(y) * side + x) * 4 + 3]; };
    for (const int step : {-1, 1}) {
      std::uint32_t x = middle;
      while (x > 0 && x + 1 < side && alpha(x) == 255)
        x = static_cast<std::uint32_t>(static_cast<int>(x) + step);
      if (x != middle && alpha(x) == 0) rows.push_back(y);
    }
  }
  return rows;
}

// Neighbouring pixels of a frame (RGBA), side by side or one above the other, of which one is fully opaque
// and the other fully clear: an edge drawn without a soft rim, or one whose rim narrows to nothing, as a
// lock's did toward its tip.
std::size_t hard_pairs(const std::vector<std::uint8_t>& rgba, std::uint32_t side) {
  auto alpha = [&](std::uint32_t x, std::uint32_t y) {
    return rgba[(static_cast<std::size_t>(y) * side + x) * 4 + 3];
  };
  auto hard = [](std::uint8_t a, std::uint8_t b) { return (a == 255 && b == 0) || (a == 0 && b == 255); };
  std::size_t pairs = 0;
  for (std::uint32_t y = 0; y + 1 < side; ++y)
    for (std::uint32_t x = 0; x + 1 < side; ++x)
      pairs += (hard(alpha(x, y), alpha(x + 1, y)) ? 1 : 0) + (hard(alpha(x, y), alpha(x, y + 1)) ? 1 : 0);
  return pairs;
}

// Into a framebuffer with a depth buffer the opaque meshes go first and hide what they cover; the picture
// must be the one the file order draws, to the byte, for every one of our characters.
TEST_F(OpaqueLayersTest, DrawnFirstGiveTheSamePictureAsTheFileOrder) {
  for (const auto& design : characters::designs()) {
    SCOPED_TRACE(design.id);
    const characters::CharacterFiles files = characters::build_character(design);
    const std::string moc = puppet::write_model_file(files.model);
    BridgeModel* model = nullptr;
    ASSERT_EQ(nuvel_cubism_model_create(runtime_, files.model_document.data(), files.model_document.size(),
                                        moc.data(), moc.size(), &model),
              BridgeStatusOk)
        << last_error(runtime_);
    ASSERT_EQ(characters::configure_animation(model, files), BridgeStatusOk) << last_error(runtime_);
    std::vector<BridgeTextureDescriptor> textures;
    std::vector<puppet::TexturePixels> pixels;
    for (const auto& texture : files.textures) {
      textures.push_back(texture_descriptor(texture));
      pixels.push_back({texture.pixels.data(), texture.width, texture.height, texture.width * 4ull});
    }
    // Our textures are gradients and flat colours wherever the meshes sample them, so the bridge uploads each
    // at a quarter of its width and height, a sixteenth of the memory, and the pictures below are drawn from
    // those.
    for (std::uint32_t i = 0; i < pixels.size(); ++i) {
      const std::vector<std::uint8_t> quarter = puppet::reduced_texture(pixels[i], 4);
      const puppet::TexturePixels reduced{quarter.data(), pixels[i].width / 4, pixels[i].height / 4,
                                          pixels[i].width / 4 * 4ull};
      EXPECT_TRUE(puppet::reduced_texture_suffices(files.model, i, pixels[i], reduced, 4, 2))
          << "texture " << i;
    }
    const auto opaque = puppet::opaque_meshes(files.model, pixels);
    EXPECT_GT(std::count(opaque.begin(), opaque.end(), true), 10) << "most layers are opaque";
    EXPECT_LT(std::count(opaque.begin(), opaque.end(), true), static_cast<long>(opaque.size()));
    ASSERT_EQ(nuvel_cubism_model_create_renderer(model, 768, 768, textures.data(),
                                                 static_cast<std::uint32_t>(textures.size())),
              BridgeStatusOk)
        << last_error(runtime_);
    // Still frames, neutral and in each expression, the mouth shut and open, so that the effects, the inside
    // of the mouth and the teeth are drawn too.
    auto frame = [&](TestFramebuffer& target, std::uint32_t slot, float mouth) {
      target.bind_and_clear();
      const BridgeFrameInput input = frame_input(0.0f, slot, mouth);
      EXPECT_EQ(nuvel_cubism_model_update_and_draw(model, 768, 768, &input, sizeof input), BridgeStatusOk)
          << last_error(runtime_);
      return target.read_pixels();
    };
    TestFramebuffer plain(768, 768), deep(768, 768, true);
    for (std::uint32_t slot = 0; slot <= 6; ++slot) {
      for (const float mouth : {0.0f, 1.0f}) {
        SCOPED_TRACE("slot " + std::to_string(slot) + ", mouth " + std::to_string(mouth));
        frame(plain, slot, mouth);  // an expression starts on the frame that asks for it
        const auto in_file_order = frame(plain, slot, mouth);
        const auto opaque_first = frame(deep, slot, mouth);
        ASSERT_TRUE(frame(plain, slot, mouth) == in_file_order) << "a still frame is drawn the same again";
        EXPECT_TRUE(in_file_order == opaque_first) << "the pictures differ";
        std::size_t drawn = 0;
        for (std::size_t i = 3; i < in_file_order.size(); i += 4) drawn += in_file_order[i] != 0 ? 1 : 0;
        EXPECT_GT(drawn, 768u * 768u / 8) << "the character is drawn";
        // In every expression too: where the head lifts, a long hair's hem must not bare a sliver of the
        // mass beside the torso below the line along it.
        const auto hard = hard_sides_at_the_hips(in_file_order, 768);
        EXPECT_TRUE(hard.empty()) << hard.size() << " hard sides at the hips, the first in row "
                                  << (hard.empty() ? 0 : hard.front());
        // Round the whole figure a few such pairs remain where a sleeve's end meets the shoulder's outline
        // and in the narrow gap between a ribbon's tails; an edge left hard runs to hundreds.
        if (slot == 0) EXPECT_LE(hard_pairs(in_file_order, 768), 96u) << "hard pairs round the outline";
      }
    }
    EXPECT_EQ(nuvel_cubism_model_destroy(&model), BridgeStatusOk) << last_error(runtime_);
  }
}

// Slivers, their three points all but in a line, over texels opaque well past their own coordinates, beside
// clear ones: the rasteriser covers pixels just off such a triangle and gives them coordinates from its steep
// plane far past its own, where the texels are clear. Blended in file order those leave the background; drawn
// first without blending they would write the clear texel and hide the background.
TEST_F(OpaqueLayersTest, SliversGiveTheSamePictureAsTheFileOrder) {
  // 16 × 16, premultiplied: the left half opaque, red above and blue below, the right half clear.
  constexpr std::uint32_t kSide = 16;
  std::vector<std::uint8_t> texels(kSide * kSide * 4, 0);
  for (std::uint32_t y = 0; y < kSide; ++y) {
    for (std::uint32_t x = 0; x < kSide / 2; ++x) {
      std::uint8_t* texel = &texels[(y * kSide + x) * 4];
      texel[0] = y < kSide / 2 ? 200 : 40;
      texel[1] = 40;
      texel[2] = y < kSide / 2 ? 40 : 200;
      texel[3] = 255;
    }
  }
  puppet::ModelFile file;
  puppet::Mesh background;
  background.positions = {-1, -1, 1, -1, 1, 1, -1, 1};
  background.uvs = {0.05f, 0.55f, 0.4f, 0.55f, 0.4f, 0.95f, 0.05f, 0.95f};
  background.indices = {0, 1, 2, 0, 2, 3};
  puppet::Mesh slivers;
  // Each from the bottom to the top of the target, its third point a hair off the middle of the other two,
  // at steps that fall differently against the pixels.
  for (std::uint16_t k = 0; k < 400; ++k) {
    const float x = -0.9f + 0.0037f * k;
    slivers.positions.insert(slivers.positions.end(), {x, -0.9f, x + 0.3f, 0.9f, x + 0.15f + 1e-6f, 0.0f});
    slivers.uvs.insert(slivers.uvs.end(), {0.05f, 0.05f, 0.05f, 0.4f, 0.4f, 0.4f});
    const auto first = static_cast<std::uint16_t>(k * 3);
    slivers.indices.insert(slivers.indices.end(), {first, static_cast<std::uint16_t>(first + 1),
                                                   static_cast<std::uint16_t>(first + 2)});
  }
  file.meshes = {background, slivers};
  const std::vector<puppet::TexturePixels> pixels = {{texels.data(), kSide, kSide, kSide * 4ull}};
  const auto margins = puppet::opaque_margins(file, pixels);
  ASSERT_TRUE(std::all_of(margins[1].begin(), margins[1].end(), [](const puppet::OpaqueMargin& m) {
    return m.opaque();
  })) << "the slivers' own coordinates and the filter's reach read opaque texels only";

  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kSide, kSide, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
  glBindTexture(GL_TEXTURE_2D, 0);
  {
    puppet::Model model(file);
    model.update();
    const auto renderer = puppet::Renderer::create(256, 256);
    ASSERT_NE(renderer, nullptr);
    renderer->initialize(model);
    renderer->bind_texture(0, texture);
    renderer->set_opaque_triangles(margins);
    renderer->set_premultiplied_alpha(true);
    TestFramebuffer plain(256, 256), deep(256, 256, true);
    plain.bind_and_clear();
    renderer->draw_model();
    const auto in_file_order = plain.read_pixels();
    deep.bind_and_clear();
    renderer->draw_model();
    const auto opaque_first = deep.read_pixels();
    std::size_t differing = 0;
    for (std::size_t i = 0; i < in_file_order.size(); i += 4) {
      differing += std::equal(in_file_order.begin() + static_cast<std::ptrdiff_t>(i),
                              in_file_order.begin() + static_cast<std::ptrdiff_t>(i + 4),
                              opaque_first.begin() + static_cast<std::ptrdiff_t>(i))
                       ? 0
                       : 1;
    }
    EXPECT_EQ(differing, 0u) << "pixels that differ";
  }
  glDeleteTextures(1, &texture);
}

}  // namespace
}  // namespace nuvel::cubism::testing
