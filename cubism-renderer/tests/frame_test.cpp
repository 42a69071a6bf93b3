// The arithmetic of one frame, on the fixture character made through the C interface (no renderer, so no
// GL): mouth easing, sway, the time-step limit, breathing, overrides, the idle motion's timing and the
// projection.
#include "bridge/frame.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "puppet/renderer.hpp"
#include "renderer_test_support.hpp"

namespace nuvel::cubism::testing {
namespace {

using bridge::animate;
using bridge::ease_mouth;

TEST(MouthEasing, FollowsTheCurveOnBothSides) {
  struct Case {
    float x;
    float expected;
  };
  const Case cases[] = {{0.0f, 0.0f}, {0.2f, 0.28f}, {0.45f, 0.63f},  {0.5f, 0.7011f},   {0.7f, 0.8855f},
                        {1.0f, 1.0f}, {2.0f, 1.0f},  {-0.3f, -0.42f}, {-0.5f, -0.7011f}, {-5.0f, -1.0f}};
  for (const auto& c : cases) EXPECT_NEAR(ease_mouth(c.x), c.expected, 1e-4f) << "E(" << c.x << ")";
  EXPECT_FLOAT_EQ(ease_mouth(1.0f), 1.0f) << "exactly 1 at 1";
  EXPECT_NEAR(ease_mouth(0.4501f), ease_mouth(0.45f), 1e-3f) << "continuous at 0.45";
}

TEST(FrameStep, IsLimitedToAFifteenthAndNeverNegative) {
  EXPECT_FLOAT_EQ(bridge::clamp_frame_step(0.5f), 0.06666667f);
  EXPECT_FLOAT_EQ(bridge::clamp_frame_step(1.0f / 15), 0.06666667f);
  EXPECT_FLOAT_EQ(bridge::clamp_frame_step(0.01f), 0.01f);
  EXPECT_FLOAT_EQ(bridge::clamp_frame_step(-1.0f), 0.0f);
}

TEST(Sway, FollowsItsFourSines) {
  const float t = 2.5f;
  const auto sway = bridge::sway_at(t);
  EXPECT_FLOAT_EQ(sway.angle_x, 4.0f * std::sin(0.73f * t));
  EXPECT_FLOAT_EQ(sway.angle_y, 2.5f * std::sin(0.51f * t));
  EXPECT_FLOAT_EQ(sway.angle_z, 1.5f * std::sin(0.37f * t));
  EXPECT_FLOAT_EQ(sway.body_angle_x, std::sin(0.29f * t));
}

// A configured fixture model without a renderer; frames are animated without drawing.
class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    package_ = load_fixture("standard");
    ASSERT_FALSE(package_.model_file.empty());
    ASSERT_EQ(nuvel_cubism_runtime_create(&runtime_), BridgeStatusOk);
  }
  void TearDown() override {
    if (handle_ != nullptr) {
      EXPECT_EQ(nuvel_cubism_model_destroy(&handle_), BridgeStatusOk);
    }
    if (runtime_ != nullptr) {
      EXPECT_EQ(nuvel_cubism_runtime_destroy(&runtime_), BridgeStatusOk);
    }
  }

  BridgeModel& model(const std::string& idle_motion = "{}") {
    EXPECT_EQ(
        nuvel_cubism_model_create(runtime_, package_.model_document.data(), package_.model_document.size(),
                                  package_.model_file.data(), package_.model_file.size(), &handle_),
        BridgeStatusOk);
    const auto expressions = expression_descriptors(package_);
    EXPECT_EQ(
        nuvel_cubism_model_configure_animation(handle_, package_.physics.data(), package_.physics.size(),
                                               idle_motion.data(), idle_motion.size(), expressions.data(), 6),
        BridgeStatusOk)
        << last_error(runtime_);
    return *handle_;
  }

  float value(std::string_view id) const { return handle_->model->parameter_value(id); }

  fixture::FixturePackage package_;
  BridgeRuntime* runtime_ = nullptr;
  BridgeModel* handle_ = nullptr;
};

TEST_F(FrameTest, SwayIsSavedAsTheBaseOfTheNextFrameAndBreathIsAddedOnTop) {
  auto& m = model();
  animate(m, 768, 768, frame_input(0.05f));
  animate(m, 768, 768, frame_input(0.05f));
  const float t = m.sway_clock;
  EXPECT_FLOAT_EQ(t, 0.1f);
  const float breath_phase = 2.0f * std::numbers::pi_v<float> * t;
  EXPECT_NEAR(value("ParamBreath"), 0.5f + 0.5f * std::sin(breath_phase / 3.2345f), 1e-5f);
  EXPECT_NEAR(value("ParamAngleX"),
              4.0f * std::sin(0.73f * t) + 0.25f * 15.0f * std::sin(breath_phase / 6.5345f), 1e-4f);
  // The saved state holds the sway alone.
  m.model->load_parameters();
  EXPECT_FLOAT_EQ(value("ParamAngleX"), 4.0f * std::sin(0.73f * t));
  EXPECT_FLOAT_EQ(value("ParamBodyAngleX"), std::sin(0.29f * t));
  EXPECT_FLOAT_EQ(value("ParamBreath"), 0.0f);
}

TEST_F(FrameTest, ANamedPhysicsQualityHoldsWhateverTheTargetsSize) {
  auto& m = model();
  struct Case {
    std::uint32_t quality, width, height;
    puppet::PhysicsQuality expected;
  };
  const Case cases[] = {
      {BridgePhysicsQualityFromTarget, 512, 512, puppet::PhysicsQuality::battery_saver},
      {BridgePhysicsQualityFromTarget, 2048, 2048, puppet::PhysicsQuality::high},
      {BridgePhysicsQualityHigh, 700, 700, puppet::PhysicsQuality::high},
      {BridgePhysicsQualityBalanced, 2048, 2048, puppet::PhysicsQuality::balanced},
      {BridgePhysicsQualityBatterySaver, 900, 900, puppet::PhysicsQuality::battery_saver},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(nuvel_cubism_model_set_physics_quality(&m, c.quality), BridgeStatusOk);
    animate(m, c.width, c.height, frame_input(0.01f));
    EXPECT_EQ(m.physics->quality(), c.expected) << c.quality << " at " << c.width << "x" << c.height;
  }
  EXPECT_EQ(nuvel_cubism_model_set_physics_quality(&m, 4), BridgeStatusInvalidArgument);
  EXPECT_EQ(last_error(runtime_), "physics quality is unknown");
}

TEST_F(FrameTest, TheTimeStepIsClampedBeforeAnythingMoves) {
  auto& m = model();
  animate(m, 768, 768, frame_input(0.5f));
  EXPECT_FLOAT_EQ(m.sway_clock, 0.06666667f);
  animate(m, 768, 768, frame_input(-3.0f));
  EXPECT_FLOAT_EQ(m.sway_clock, 0.06666667f);
}

TEST_F(FrameTest, MouthValuesAreEasedWeightedAndAddedAfterTheOverrides) {
  auto& m = model();
  animate(m, 768, 768, frame_input(0.0f, 0, 0.5f, -0.3f));
  EXPECT_NEAR(value("ParamMouthOpenY"), 0.7011f * 0.8f, 1e-4f);
  EXPECT_NEAR(value("ParamMouthForm"), -0.42f * 0.8f, 1e-5f);

  animate(m, 768, 768, frame_input(0.0f, 0, -0.3f, 0.0f));
  EXPECT_FLOAT_EQ(value("ParamMouthOpenY"), 0.0f) << "a negative opening does not move the mouth";

  const BridgeParameterOverride overrides[] = {
      {sizeof(BridgeParameterOverride), 0, "ParamMouthOpenY", 15, 0.5f, 0},
      {sizeof(BridgeParameterOverride), 0, "ParamMouthOpenY", 15, 0.1f, 0},
      {sizeof(BridgeParameterOverride), 0, "ParamNotInTheModel", 18, 0.7f, 0},
  };
  auto input = frame_input(0.0f, 0, 0.2f, 0.0f);
  input.overrides = overrides;
  input.override_count = 3;
  animate(m, 768, 768, input);
  EXPECT_NEAR(value("ParamMouthOpenY"), 0.1f + 0.28f * 0.8f, 1e-5f)
      << "the later override wins, then the mouth";
  EXPECT_EQ(m.model->parameter_value("ParamNotInTheModel"), 0.0f);
}

TEST_F(FrameTest, ExpressionsStartOnChangeAndSlotZeroStopsThem) {
  auto& m = model();
  animate(m, 768, 768, frame_input(0.0f, 4));  // surprised: the mouth opens by 0.5
  EXPECT_FLOAT_EQ(value("ParamMouthOpenY"), 0.5f);
  EXPECT_EQ(m.active_expression_slot, 4u);
  animate(m, 768, 768, frame_input(0.0f, 4));
  EXPECT_FLOAT_EQ(value("ParamMouthOpenY"), 0.5f) << "applied to the saved pose each frame, not accumulated";
  animate(m, 768, 768, frame_input(0.0f, 0));
  EXPECT_FLOAT_EQ(value("ParamMouthOpenY"), 0.0f);
  EXPECT_EQ(m.expression_manager->current(), nullptr);
}

TEST_F(FrameTest, IdleMotionStartsAfterTenSecondsAndAgainTenSecondsAfterItEnds) {
  auto& m = model(R"({"Meta": {"Duration": 1.0, "Loop": true},
                      "Curves": [{"Target": "Parameter", "Id": "ParamAngleZ", "Segments": [0, 0, 0, 1, 20]}]})");
  EXPECT_FALSE(m.idle_motion->loop()) << "the idle motion plays once each time it starts";
  const auto input = frame_input(1.0f / 60);
  int first_start = 0, first_end = 0, second_start = 0;
  for (int frame = 1; frame <= 1500 && second_start == 0; ++frame) {
    const auto starts = m.motion_manager->start_count();
    animate(m, 768, 768, input);
    if (m.motion_manager->start_count() != starts) {
      (first_start == 0 ? first_start : second_start) = frame;
    }
    if (first_start != 0 && first_end == 0 && m.motion_manager->is_finished()) first_end = frame;
  }
  EXPECT_NEAR(first_start, 600, 2);
  EXPECT_NEAR(first_end - first_start, 60, 2) << "one second of motion";
  EXPECT_NEAR(second_start - first_end, 600, 2);
}

TEST_F(FrameTest, AnEmptyIdleMotionRestartsEveryTenSeconds) {
  auto& m = model("{}");
  const auto input = frame_input(1.0f / 15);
  std::vector<int> starts;
  for (int frame = 1; frame <= 460; ++frame) {
    const auto before = m.motion_manager->start_count();
    animate(m, 768, 768, input);
    if (m.motion_manager->start_count() != before) starts.push_back(frame);
  }
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_NEAR(starts[0], 150, 1);
  EXPECT_NEAR(starts[1] - starts[0], 150, 1) << "a motion of no length ends in the frame it starts";
  EXPECT_NEAR(starts[2] - starts[1], 150, 1);
}

TEST_F(FrameTest, ProjectionScalesByPointEightyEightAndCorrectsTheAspect) {
  auto& m = model();
  // The fixture's canvas is 1.6 × 2.0 units: its height spans the 2 units of the drawing space.
  auto square = animate(m, 768, 768, frame_input(0.0f));
  EXPECT_FLOAT_EQ(square.at(0, 0), 0.88f);
  EXPECT_FLOAT_EQ(square.at(1, 1), 0.88f);

  auto wide = animate(m, 900, 600, frame_input(0.0f));
  EXPECT_FLOAT_EQ(wide.at(0, 0), 0.88f * 600.0f / 900.0f);
  EXPECT_FLOAT_EQ(wide.at(1, 1), 0.88f);

  // A canvas wider than one unit on a tall target: the model becomes 2 units wide, for good.
  auto tall = animate(m, 600, 900, frame_input(0.0f));
  const float model_scale = 2.0f / 1.6f;
  EXPECT_FLOAT_EQ(m.model_matrix->at(0, 0), model_scale);
  EXPECT_FLOAT_EQ(tall.at(0, 0), 0.88f * model_scale);
  EXPECT_FLOAT_EQ(tall.at(1, 1), 0.88f * 600.0f / 900.0f * model_scale);
  auto square_again = animate(m, 768, 768, frame_input(0.0f));
  EXPECT_FLOAT_EQ(square_again.at(0, 0), 0.88f * model_scale);
  EXPECT_EQ(m.last_target_width, 768u);
}

TEST_F(FrameTest, DrawnBoundsAreTheProjectedVerticesWithTheirMarginClippedToTheTarget) {
  auto& m = model();
  const puppet::Matrix44 matrix = animate(m, 768, 768, frame_input(0.0f));
  const auto bounds = bridge::drawn_bounds(*m.model, matrix, 768, 768);
  ASSERT_GT(bounds[2], 2 * bridge::kDrawnBoundsMargin);
  for (std::size_t mesh = 0; mesh < m.model->file().meshes.size(); ++mesh) {
    const auto& positions = m.model->mesh_positions(mesh);
    for (std::size_t i = 0; i < positions.size(); i += 2) {
      const float* k = matrix.data();
      const float px = (k[0] * positions[i] + k[4] * positions[i + 1] + k[12] + 1.0f) * 0.5f * 768;
      const float py = (k[1] * positions[i] + k[5] * positions[i + 1] + k[13] + 1.0f) * 0.5f * 768;
      EXPECT_GE(px, bounds[0] + bridge::kDrawnBoundsMargin - 1.0f);
      EXPECT_LE(px, bounds[0] + bounds[2] - bridge::kDrawnBoundsMargin + 1.0f);
      EXPECT_GE(py, bounds[1] + bridge::kDrawnBoundsMargin - 1.0f);
      EXPECT_LE(py, bounds[1] + bounds[3] - bridge::kDrawnBoundsMargin + 1.0f);
    }
  }
  // Moved wholly off the target, nothing is drawn; blown up past it, the bounds are the target.
  puppet::Matrix44 away = matrix;
  away.set(0, 3, 5.0f);
  EXPECT_EQ(bridge::drawn_bounds(*m.model, away, 768, 768), (std::array<std::uint32_t, 4>{}));
  puppet::Matrix44 huge;
  huge.scale(50.0f, 50.0f);
  EXPECT_EQ(bridge::drawn_bounds(*m.model, huge, 640, 480), (std::array<std::uint32_t, 4>{0, 0, 640, 480}));
}

// A mesh is opaque only when drawn at full opacity over texels that are all opaque, the linear filter's
// neighbours included.
TEST(OpaqueMeshes, AreThoseAtFullOpacityOverOpaqueTexelsOnly) {
  // An 8 × 8 texture, opaque but for the texel at column 6, row 2.
  std::vector<std::uint8_t> texels(8 * 8 * 4, 255);
  texels[(2 * 8 + 6) * 4 + 3] = 0;
  const std::vector<puppet::TexturePixels> textures = {{texels.data(), 8, 8, 32}};
  const auto quad = [](float u0, float v0, float u1, float v1, float opacity, std::uint32_t texture) {
    puppet::Mesh mesh;
    mesh.texture = texture;
    mesh.opacity = opacity;
    mesh.positions = {0, 0, 1, 0, 1, 1, 0, 1};
    mesh.uvs = {u0, v0, u1, v0, u1, v1, u0, v1};
    mesh.indices = {0, 1, 2, 0, 2, 3};
    return mesh;
  };
  puppet::ModelFile file;
  file.meshes = {
      quad(0.0f, 0.0f, 0.25f, 0.25f, 1.0f, 0),      // far from the clear texel
      quad(0.0f, 0.0f, 0.25f, 0.25f, 0.99f, 0),     // see-through
      quad(0.0f, 0.5f, 1.0f, 1.0f, 1.0f, 0),        // rows 4 to 7 and the filter's row 3
      quad(0.375f, 0.0f, 0.6875f, 0.25f, 1.0f, 0),  // up to column 5.5, where the filter reads column 6
      quad(0.8f, 0.3f, 0.9f, 0.35f, 1.0f, 0),       // over the clear texel
      quad(0.0f, 0.0f, 0.25f, 0.25f, 1.0f, 1),      // a texture that is not there
  };
  // Two shapes in one mesh, the second's triangles after the first's.
  const auto joined = [](puppet::Mesh first, const puppet::Mesh& second) {
    const auto offset = static_cast<std::uint16_t>(first.positions.size() / 2);
    first.positions.insert(first.positions.end(), second.positions.begin(), second.positions.end());
    first.uvs.insert(first.uvs.end(), second.uvs.begin(), second.uvs.end());
    for (const auto i : second.indices) first.indices.push_back(static_cast<std::uint16_t>(i + offset));
    return first;
  };
  // Either side of the clear texel: no triangle reads it, nor would a fragment a little past one.
  file.meshes.push_back(
      joined(quad(0.0f, 0.0f, 0.25f, 0.25f, 1.0f, 0), quad(0.96875f, 0.0f, 1.0f, 0.25f, 1.0f, 0)));
  EXPECT_EQ(puppet::opaque_meshes(file, textures),
            (std::vector<bool>{true, false, true, false, false, false, true}));
  // Triangle by triangle, a shape whose rim reads the clear texel is opaque but for its rim: the renderer
  // draws its opaque triangles with the opaque meshes.
  file.meshes.push_back(
      joined(quad(0.0f, 0.0f, 0.25f, 0.25f, 1.0f, 0), quad(0.8f, 0.3f, 0.9f, 0.35f, 1.0f, 0)));
  const auto triangles = puppet::opaque_triangles(file, textures);
  ASSERT_EQ(triangles.size(), file.meshes.size());
  EXPECT_EQ(triangles[0], (std::vector<bool>{true, true}));
  EXPECT_EQ(triangles[1], (std::vector<bool>{false, false})) << "see-through";
  EXPECT_EQ(triangles[5], (std::vector<bool>{false, false})) << "a texture that is not there";
  EXPECT_EQ(triangles[6], (std::vector<bool>{true, true, true, true})) << "two shapes apart";
  EXPECT_EQ(triangles[7], (std::vector<bool>{true, true, false, false})) << "a shape and its rim";
  EXPECT_FALSE(puppet::opaque_meshes(file, textures)[7]);
  // The filter's reach ends where the clear texel starts: the rasteriser's rounding of a fragment's
  // coordinates has no room left.
  file.meshes.push_back(quad(0.9375f, 0.0f, 1.0f, 0.25f, 1.0f, 0));
  EXPECT_EQ(puppet::opaque_triangles(file, textures)[8], (std::vector<bool>{false, false}));
  const auto margins = puppet::opaque_margins(file, textures);
  EXPECT_FLOAT_EQ(margins[0][0].u, 2.0f / 8) << "the filter reaches column 2, the clear texel is at 6";
  EXPECT_FLOAT_EQ(margins[2][0].v, 0.5f / 8) << "the filter's row 3, half a texel short of the clear one";
}

// A texture is uploaded at a half or a quarter of its size only where that shows the same picture: wherever
// a mesh's coordinates, and the filter's reach around them, sample it.
TEST(ReducedTexture, SufficesWhereTheMeshesSampleOnlyGradientsAndFlatColour) {
  constexpr std::uint32_t kSide = 32;
  // Columns 0 to 15: a horizontal gradient of 4 levels a texel; columns 16 to 31: flat, with a sharp step
  // from row 16 on and a one-texel line at column 24 from row 24 on.
  std::vector<std::uint8_t> texels(kSide * kSide * 4);
  for (std::uint32_t y = 0; y < kSide; ++y) {
    for (std::uint32_t x = 0; x < kSide; ++x) {
      std::uint8_t value = x < 16 ? static_cast<std::uint8_t>(40 + 4 * x) : 200;
      if (x >= 16 && y >= 16) value = 60;
      if (x == 24 && y >= 24) value = 250;
      for (std::uint32_t c = 0; c < 3; ++c) texels[(y * kSide + x) * 4 + c] = value;
      texels[(y * kSide + x) * 4 + 3] = 255;
    }
  }
  const puppet::TexturePixels whole{texels.data(), kSide, kSide, kSide * 4};
  const std::vector<std::uint8_t> half_texels = puppet::reduced_texture(whole, 2);
  ASSERT_EQ(half_texels.size(), std::size_t{kSide / 2} * (kSide / 2) * 4);
  EXPECT_EQ(half_texels[0], (40 + 44 + 40 + 44 + 2) / 4) << "a texel is the mean of its 2 × 2 block";
  const std::vector<std::uint8_t> quarter_texels = puppet::reduced_texture(whole, 4);
  ASSERT_EQ(quarter_texels.size(), std::size_t{kSide / 4} * (kSide / 4) * 4);
  EXPECT_EQ(quarter_texels[0], (4 * (40 + 44 + 48 + 52) + 8) / 16) << "or of its 4 × 4 block";
  EXPECT_EQ(quarter_texels[4 * 4], 200);
  const puppet::TexturePixels half{half_texels.data(), kSide / 2, kSide / 2, kSide / 2 * 4};
  const puppet::TexturePixels quarter{quarter_texels.data(), kSide / 4, kSide / 4, kSide / 4 * 4};
  const auto quad = [](float u0, float v0, float u1, float v1, std::uint32_t texture) {
    puppet::Mesh mesh;
    mesh.texture = texture;
    mesh.positions = {0, 0, 1, 0, 1, 1, 0, 1};
    mesh.uvs = {u0, v0, u1, v0, u1, v1, u0, v1};
    mesh.indices = {0, 1, 2, 0, 2, 3};
    return mesh;
  };
  const auto texel = [](float at) { return at / static_cast<float>(kSide); };
  // One mesh of two shapes apart: a triangle on the gradient and one on the flat part; the mesh's box
  // spans where the two meet, which none of its triangles reads.
  puppet::Mesh apart;
  apart.positions = {0, 0, 1, 0, 1, 1, 2, 0, 3, 0, 3, 1};
  apart.uvs = {texel(3),  texel(2), texel(12), texel(2), texel(12), texel(12),
               texel(19), texel(2), texel(29), texel(2), texel(29), texel(12)};
  apart.indices = {0, 1, 2, 3, 4, 5};
  puppet::Mesh past_its_vertices = apart;
  past_its_vertices.indices = {0, 1, 6};
  struct Case {
    const char* what;
    std::vector<puppet::Mesh> meshes;
    std::uint32_t factor;
    bool suffices;
  };
  const std::vector<Case> cases = {
      {"no mesh samples the texture", {quad(0, 0, 1, 1, 1)}, 2, true},
      {"the gradient, away from its end", {quad(texel(3), texel(2), texel(12), texel(30), 0)}, 2, true},
      {"the flat part", {quad(texel(19), texel(2), texel(29), texel(12), 0)}, 2, true},
      {"both, each far from the step",
       {quad(texel(3), 0, texel(12), 1, 0), quad(texel(19), 0, texel(29), texel(12), 0)},
       2,
       true},
      {"the filter's reach over the step", {quad(texel(19), texel(2), texel(29), texel(14.5f), 0)}, 2, false},
      {"across the step", {quad(texel(19), texel(10), texel(29), texel(20), 0)}, 2, false},
      {"where the gradient meets the flat colour",
       {quad(texel(3), texel(2), texel(18), texel(12), 0)},
       2,
       false},
      {"the thin line alone in the dark part",
       {quad(texel(23), texel(25), texel(26), texel(30), 0)},
       2,
       false},
      {"two shapes of one mesh, each far from the step", {apart}, 2, true},
      {"an index past the mesh's vertices", {past_its_vertices}, 2, false},
      {"no mesh samples the texture, a quarter", {quad(0, 0, 1, 1, 1)}, 4, true},
      // A quarter's filter reaches four texels: the gradient's end and the step must lie further off.
      {"the gradient, a quarter, where the half sufficed",
       {quad(texel(3), texel(2), texel(12), texel(30), 0)},
       4,
       false},
      {"the gradient, a quarter, five texels from either end",
       {quad(texel(6), texel(6), texel(9.5f), texel(26), 0)},
       4,
       true},
      {"the flat part, a quarter, five texels from the step",
       {quad(texel(22), texel(5), texel(27), texel(9), 0)},
       4,
       true},
      {"the flat part, a quarter, where the half sufficed",
       {quad(texel(19), texel(2), texel(29), texel(12), 0)},
       4,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    puppet::ModelFile file;
    file.meshes = c.meshes;
    EXPECT_EQ(puppet::reduced_texture_suffices(file, 0, whole, c.factor == 2 ? half : quarter, c.factor, 2),
              c.suffices);
  }
  EXPECT_FALSE(puppet::reduced_texture_suffices(puppet::ModelFile{}, 0, whole, half, 4, 2))
      << "a reduced texture of another factor";
  // Sides that are not a multiple of the factor, or under it, have no reduced texture.
  EXPECT_TRUE(puppet::reduced_texture({texels.data(), 31, 32, kSide * 4}, 2).empty());
  EXPECT_TRUE(puppet::reduced_texture({texels.data(), 1, 1, kSide * 4}, 2).empty());
  EXPECT_TRUE(puppet::reduced_texture({texels.data(), 30, 32, kSide * 4}, 4).empty());
  EXPECT_FALSE(puppet::reduced_texture({texels.data(), 30, 32, kSide * 4}, 2).empty());
  EXPECT_TRUE(puppet::reduced_texture(whole, 1).empty());
}

}  // namespace
}  // namespace nuvel::cubism::testing
