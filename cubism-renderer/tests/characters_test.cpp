// Our generated characters: the same designs give the same bytes; every file is one the renderer takes;
// the expressions and the physics name only parameters the model has; the five look different; and on a
// real character a head turn swings the hair longer under "high" than under "battery_saver"; and every
// texture shows the same at a quarter of its size, so that the bridge uploads it so.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>

#include "character_builder.hpp"
#include "puppet/animation.hpp"
#include "puppet/renderer.hpp"
#include "support/json.hpp"

namespace nuvel::cubism::characters {
namespace {

// A model file in a buffer aligned as the reader wants it.
struct AlignedMoc {
  explicit AlignedMoc(const std::string& bytes)
      : storage(new (std::align_val_t{64}) std::uint8_t[bytes.size()]), size(bytes.size()) {
    std::memcpy(storage, bytes.data(), bytes.size());
  }
  ~AlignedMoc() { ::operator delete[](storage, std::align_val_t{64}); }
  AlignedMoc(const AlignedMoc&) = delete;
  AlignedMoc& operator=(const AlignedMoc&) = delete;
  std::uint8_t* storage;
  std::size_t size;
};

TEST(GeneratedCharactersTest, TheSameDesignsGiveTheSameBytes) {
  for (const auto& design : designs()) {
    SCOPED_TRACE(design.id);
    const auto first = build_character(design);
    const auto second = build_character(design);
    EXPECT_EQ(puppet::write_model_file(first.model), puppet::write_model_file(second.model));
    EXPECT_EQ(first.model_document, second.model_document);
    EXPECT_EQ(first.physics, second.physics);
    EXPECT_EQ(first.idle_motion, second.idle_motion);
    EXPECT_EQ(first.expressions, second.expressions);
    ASSERT_EQ(first.textures.size(), second.textures.size());
    for (std::size_t i = 0; i < first.textures.size(); ++i)
      EXPECT_EQ(first.textures[i].pixels, second.textures[i].pixels);
  }
}

TEST(GeneratedCharactersTest, EveryFileIsOneTheRendererTakesAndNamesOnlyTheModelsParameters) {
  std::set<std::string> distinct_models;
  for (const auto& design : designs()) {
    SCOPED_TRACE(design.id);
    const auto files = build_character(design);
    EXPECT_TRUE(check_model(files.model)) << "within the format's caps";
    const auto bytes = puppet::write_model_file(files.model);
    distinct_models.insert(bytes);
    AlignedMoc aligned(bytes);
    const auto moc = puppet::Moc::create(aligned.storage, aligned.size);
    ASSERT_NE(moc, nullptr);
    const auto model = moc->create_model();
    for (const char* id : {"ParamAngleX", "ParamAngleY", "ParamAngleZ", "ParamBodyAngleX", "ParamBreath",
                           "ParamMouthOpenY", "ParamMouthForm", "ParamEyeLOpen", "ParamEyeROpen"}) {
      EXPECT_TRUE(model->has_parameter(id)) << id;
    }
    EXPECT_EQ(files.textures.size(), design.texture_count);
    for (const auto& texture : files.textures) {
      EXPECT_EQ(texture.width, kTextureSide);
      EXPECT_EQ(texture.height, kTextureSide);
    }
    std::set<std::uint32_t> used_textures;
    for (const auto& mesh : files.model.meshes) used_textures.insert(mesh.texture);
    EXPECT_EQ(used_textures.size(), design.texture_count) << "every texture is drawn from";

    EXPECT_NE(puppet::Motion::create(files.idle_motion), nullptr);
    const auto physics = puppet::Physics::create(files.physics);
    ASSERT_NE(physics, nullptr);
    EXPECT_EQ(physics->chain_count(), 4u);
    const auto physics_document = json::parse(files.physics);
    for (const auto& setting : physics_document->find("PhysicsSettings")->as_array()) {
      for (const auto& input : setting.find("Input")->as_array())
        EXPECT_TRUE(model->has_parameter(input.find("Id")->as_string()));
      for (const auto& output : setting.find("Output")->as_array())
        EXPECT_TRUE(model->has_parameter(output.find("Id")->as_string()));
    }
    for (const auto& text : files.expressions) {
      EXPECT_NE(puppet::ExpressionMotion::create(text), nullptr);
      const auto document = json::parse(text);
      for (const auto& entry : document->find("Parameters")->as_array())
        EXPECT_TRUE(model->has_parameter(entry.find("Id")->as_string())) << entry.find("Id")->as_string();
    }
    const auto paths = character_paths(design);
    EXPECT_EQ(paths.model, design.stem + ".safe.model3.json");
    EXPECT_EQ(paths.textures.front(), design.stem + ".2048/texture_00.png");
  }
  EXPECT_EQ(distinct_models.size(), designs().size()) << "five different characters";
}

// How long the meshes keep moving after the head turns by 15 degrees at once, frames at 60 a second.
int frames_moving(const Design& design, puppet::PhysicsQuality quality) {
  const auto files = build_character(design);
  AlignedMoc aligned(puppet::write_model_file(files.model));
  const auto moc = puppet::Moc::create(aligned.storage, aligned.size);
  const auto model = moc->create_model();
  auto physics = puppet::Physics::create(files.physics);
  physics->set_quality(quality);
  physics->stabilize(*model);
  model->save_parameters();
  model->update();
  std::vector<std::vector<float>> previous;
  for (std::size_t i = 0; i < files.model.meshes.size(); ++i) previous.push_back(model->mesh_positions(i));
  int last = -1;
  for (int frame = 0; frame < 600; ++frame) {
    model->load_parameters();
    model->set_parameter_value("ParamAngleX", 15);
    physics->evaluate(*model, 1.0f / 60);
    model->update();
    float moved = 0;
    for (std::size_t i = 0; i < files.model.meshes.size(); ++i) {
      const auto& now = model->mesh_positions(i);
      for (std::size_t v = 0; v < now.size(); ++v) moved += std::fabs(now[v] - previous[i][v]);
      previous[i] = now;
    }
    if (moved > 2e-3f) last = frame;
  }
  return last;
}

TEST(GeneratedCharactersTest, AHeadTurnSwingsTheHairLongerUnderHighThanUnderBatterySaver) {
  for (const auto& design : designs()) {
    SCOPED_TRACE(design.id);
    const int high = frames_moving(design, puppet::PhysicsQuality::high);
    const int saver = frames_moving(design, puppet::PhysicsQuality::battery_saver);
    EXPECT_GT(high, 60) << "the hair still moves a second after the turn";
    EXPECT_LT(high, 599) << "and settles";
    EXPECT_GT(high, saver);
  }
}

// The locks' swatches carry their soft rims, which come closer to the quarter-size texture's reach the
// narrower they are in it; a texture that needs its whole size takes sixteen times the memory.
TEST(GeneratedCharactersTest, EveryTextureShowsTheSameAtAQuarterOfItsSize) {
  for (const auto& design : designs()) {
    const CharacterFiles files = build_character(design);
    for (std::uint32_t i = 0; i < files.textures.size(); ++i) {
      SCOPED_TRACE(design.id + " texture " + std::to_string(i));
      // Premultiplied, as the program hands textures to the bridge.
      std::vector<std::uint8_t> pixels = files.textures[i].pixels;
      for (std::size_t k = 0; k < pixels.size(); k += 4) {
        for (int c = 0; c < 3; ++c)
          pixels[k + c] = static_cast<std::uint8_t>((pixels[k + c] * pixels[k + 3] + 127) / 255);
      }
      const auto side = files.textures[i].width;
      const puppet::TexturePixels whole{pixels.data(), side, files.textures[i].height,
                                        std::uint64_t{side} * 4};
      const std::vector<std::uint8_t> texels = puppet::reduced_texture(whole, 4);
      const puppet::TexturePixels quarter{texels.data(), side / 4, whole.height / 4,
                                          std::uint64_t{side / 4} * 4};
      // Within two levels a channel, the bridge's tolerance.
      EXPECT_TRUE(puppet::reduced_texture_suffices(files.model, i, whole, quarter, 4, 2));
    }
  }
}

}  // namespace
}  // namespace nuvel::cubism::characters
