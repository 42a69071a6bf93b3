// Our characters drawn into framebuffers with and without a depth buffer: with one, the renderer draws the
// opaque layers first and leaves out what they hide, which must not change a byte of the picture; and their
// textures, which show the same at a quarter of their size.
#include <algorithm>
#include <string>
#include <vector>

#include "character_art.hpp"
#include "character_builder.hpp"
#include "puppet/model_file.hpp"
#include "puppet/renderer.hpp"
#include "renderer_test_support.hpp"

namespace nuvel::cubism::testing {
namespace {

using OpaqueLayersTest = RendererFixture;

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
      }
    }
    EXPECT_EQ(nuvel_cubism_model_destroy(&model), BridgeStatusOk) << last_error(runtime_);
  }
}

}  // namespace
}  // namespace nuvel::cubism::testing
