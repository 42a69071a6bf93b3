// Our model file format: what the writer writes the reader reads back, and every kind of damage the reader
// refuses instead of trusting (counts, indices, ids, numbers, padding).
#include "puppet/model_file.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "fixture_character.hpp"
#include "puppet/model.hpp"

namespace nuvel::cubism::puppet {
namespace {

// Copies the bytes into one static buffer that each call overwrites, then runs the reader on it.
std::optional<ModelFile> read(const std::string& bytes) {
  // Readers get 64-byte aligned buffers, as the bridge hands them over.
  alignas(64) static std::uint8_t buffer[1 << 16];
  // A file over 65536 bytes gives the same empty result as a refused one, so the fixture must stay
  // below that for the damage tests to mean anything.
  if (bytes.size() > sizeof buffer) return std::nullopt;
  std::memcpy(buffer, bytes.data(), bytes.size());
  return read_model_file(buffer, bytes.size());
}

// Compares floats exactly, since a round trip must not alter them. The size assertions stop the
// test before a loop could index past a shorter vector.
TEST(ModelFile, WhatIsWrittenReadsBackTheSame) {
  const auto original = fixture::fixture_model(fixture::Variant::standard);
  const auto bytes = write_model_file(original);
  EXPECT_EQ(bytes.size() % 64, 0u);
  const auto file = read(bytes);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->version, 6u);
  EXPECT_EQ(file->canvas_width, original.canvas_width);
  ASSERT_EQ(file->parameters.size(), original.parameters.size());
  for (std::size_t i = 0; i < original.parameters.size(); ++i) {
    EXPECT_EQ(file->parameters[i].id, original.parameters[i].id);
    EXPECT_EQ(file->parameters[i].minimum, original.parameters[i].minimum);
    EXPECT_EQ(file->parameters[i].default_value, original.parameters[i].default_value);
  }
  ASSERT_EQ(file->meshes.size(), original.meshes.size());
  for (std::size_t m = 0; m < original.meshes.size(); ++m) {
    EXPECT_EQ(file->meshes[m].positions, original.meshes[m].positions);
    EXPECT_EQ(file->meshes[m].uvs, original.meshes[m].uvs);
    EXPECT_EQ(file->meshes[m].indices, original.meshes[m].indices);
    ASSERT_EQ(file->meshes[m].bindings.size(), original.meshes[m].bindings.size());
    for (std::size_t b = 0; b < original.meshes[m].bindings.size(); ++b) {
      EXPECT_EQ(file->meshes[m].bindings[b].parameter, original.meshes[m].bindings[b].parameter);
      EXPECT_EQ(file->meshes[m].bindings[b].deltas, original.meshes[m].bindings[b].deltas);
    }
  }
}

// The damage is done to the model before it is written, so the writer has to pass bad values
// through unchanged for the reader to be the one that refuses them.
TEST(ModelFile, DamageOfEveryKindIsRefused) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::function<void(ModelFile&)> damage;
  };
  // Several cases sit right at a limit: texture 6 is itself refused, and so is an id of exactly 48
  // characters. Dropping one index leaves a count that three does not divide. NaN needs its own
  // cases because every ordered comparison with it is false, so a check for "too small or too
  // large" alone would let it pass.
  const Case cases[] = {
      {"no meshes", [](ModelFile& f) { f.meshes.clear(); }},
      {"a canvas of no width", [](ModelFile& f) { f.canvas_width = 0; }},
      {"a NaN canvas height", [&](ModelFile& f) { f.canvas_height = nan; }},
      {"an index past the vertices", [](ModelFile& f) { f.meshes[0].indices[2] = 4; }},
      {"indices that are no triangles", [](ModelFile& f) { f.meshes[0].indices.pop_back(); }},
      {"a NaN position", [&](ModelFile& f) { f.meshes[1].positions[3] = nan; }},
      {"an infinite delta", [](ModelFile& f) { f.meshes[2].bindings[0].deltas[0] = INFINITY; }},
      {"a binding to no parameter", [](ModelFile& f) { f.meshes[3].bindings[0].parameter = 99; }},
      {"a texture index past six", [](ModelFile& f) { f.meshes[0].texture = 6; }},
      {"an opacity above one", [](ModelFile& f) { f.meshes[0].opacity = 1.5f; }},
      {"a default outside its range", [](ModelFile& f) { f.parameters[0].default_value = 31; }},
      {"an empty id", [](ModelFile& f) { f.parameters[0].id.clear(); }},
      {"an id of 48 characters", [](ModelFile& f) { f.parameters[0].id.assign(48, 'P'); }},
      {"an id with a space", [](ModelFile& f) { f.parameters[0].id = "Param Angle"; }},
      {"a repeated id", [](ModelFile& f) { f.parameters[1].id = f.parameters[0].id; }},
  };
  for (const auto& c : cases) {
    // A fresh model for each case keeps one kind of damage from hiding another.
    auto file = fixture::fixture_model(fixture::Variant::standard);
    c.damage(file);
    EXPECT_FALSE(read(write_model_file(file))) << c.name;
  }
}

TEST(ModelFile, HeaderCountsBeyondTheFileAreRefusedWithoutAllocating) {
  const auto bytes = write_model_file(fixture::fixture_model(fixture::Variant::standard));
  // These cases patch the written bytes, because a vector in ModelFile cannot claim more elements
  // than it has. The offset 64 + 7 * 64 = 512 skips the header and seven 64-byte records, so it
  // moves if the fixture gains or loses a parameter. Of the two vertex counts, 5000 breaks the
  // cap, while 4000 is within it and can be refused only by comparing it with the file's length.
  struct Case {
    const char* name;
    std::size_t offset;
    std::uint32_t value;
  };
  // Header: magic 0..7, version 8, reserved 12, canvas 16 and 20, parameter count 24, mesh count 28.
  const Case cases[] = {
      {"reserved header word", 12, 1},
      {"parameter count far past the file", 24, 200},
      {"mesh count far past the file", 28, 64},
      {"mesh count past the cap", 28, 0xFFFFFFFF},
      {"first mesh's vertex count past the cap", 64 + 7 * 64, 5000},
      {"first mesh's vertex count past the file", 64 + 7 * 64, 4000},
  };
  for (const auto& c : cases) {
    auto damaged = bytes;
    std::memcpy(damaged.data() + c.offset, &c.value, 4);
    EXPECT_FALSE(read(damaged)) << c.name;
  }
}

TEST(Model, ParametersStayInTheirRangesAndMeshesFollowThem) {
  const auto bytes = write_model_file(fixture::fixture_model(fixture::Variant::standard));
  alignas(64) std::uint8_t buffer[4096];
  // Guards the copy below; a fixture that outgrows 4096 bytes needs a larger buffer here.
  ASSERT_LE(bytes.size(), sizeof buffer);
  std::memcpy(buffer, bytes.data(), bytes.size());
  const auto moc = Moc::create(buffer, bytes.size());
  ASSERT_NE(moc, nullptr);
  const auto model = moc->create_model();
  // 3 is clamped to the parameter's maximum of 1.
  model->set_parameter_value("ParamMouthOpenY", 3.0f);
  EXPECT_EQ(model->parameter_value("ParamMouthOpenY"), 1.0f);
  // The last argument is a weight: 0 + (-0.5 × 0.5) = -0.25, which the multiplication by 2 then
  // takes to -0.5.
  model->add_parameter_value("ParamMouthForm", -0.5f, 0.5f);
  EXPECT_EQ(model->parameter_value("ParamMouthForm"), -0.25f);
  model->multiply_parameter_value("ParamMouthForm", 2.0f);
  EXPECT_EQ(model->parameter_value("ParamMouthForm"), -0.5f);
  // With a weight of 0.5 the value goes halfway from 0 to 10.
  model->set_parameter_value("ParamAngleX", 10.0f, 0.5f);
  EXPECT_EQ(model->parameter_value("ParamAngleX"), 5.0f);
  // An unknown id is ignored and does not create a parameter.
  model->set_parameter_value("NoSuchParameter", 1.0f);
  EXPECT_FALSE(model->has_parameter("NoSuchParameter"));

  // Mesh positions are read after this call, which applies the values set above: mouth opening 1
  // and head angle 5.
  model->update();
  // The mouth is the fourth mesh; its lower lip (vertices 2 and 3) drops 0.14 per unit of opening.
  const auto& mouth = model->mesh_positions(3);
  const auto& rest = moc->file().meshes[3].positions;
  // Positions are x, y pairs, so element 5 is the y of vertex 2 and element 4 its x. The opening
  // of 1 lowers y by 0.14, and the angle of 5 moves x by 5 × 0.005 = 0.025.
  EXPECT_NEAR(mouth[5], rest[5] - 0.14f, 1e-6f);
  EXPECT_NEAR(mouth[4], rest[4] + 5.0f * 0.005f, 1e-6f) << "and follows the head";

  // Saves the opening of 1, overwrites it with 0, and expects loading to bring the 1 back.
  model->save_parameters();
  model->set_parameter_value("ParamMouthOpenY", 0.0f);
  model->load_parameters();
  EXPECT_EQ(model->parameter_value("ParamMouthOpenY"), 1.0f);
}

}  // namespace
}  // namespace nuvel::cubism::puppet
