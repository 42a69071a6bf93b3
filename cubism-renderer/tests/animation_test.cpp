// The animation pieces of our stand-in SDK: motions with linear curves, the motion manager's end of play,
// expression blends, the model matrix's layout keys, and the model document's texture list.
#include "puppet/animation.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "fixture_character.hpp"
#include "puppet/matrix.hpp"
#include "puppet/model_setting.hpp"

namespace nuvel::cubism::puppet {
namespace {

// Checks motions, expressions, layout placement and model documents against values worked out by
// hand. Each test built on this fixture gets a fresh model: the fixture character is serialised,
// copied into an aligned buffer, loaded as a Moc and instantiated, and the motion or expression
// under test then acts on that model. Members are destroyed in reverse order of declaration, so
// the model goes first and the buffer last. The matrix and document tests need no model and stand
// outside the fixture.
class AnimationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto bytes = write_model_file(fixture::fixture_model(fixture::Variant::standard));
    // Bounds the copy below: a fixture character that outgrows 4096 bytes fails here, and a fatal
    // failure in SetUp keeps the test body from running with a null model.
    ASSERT_LE(bytes.size(), sizeof buffer_);
    std::memcpy(buffer_, bytes.data(), bytes.size());
    moc_ = Moc::create(buffer_, bytes.size());
    ASSERT_NE(moc_, nullptr);
    model_ = moc_->create_model();
  }
  alignas(64) std::uint8_t buffer_[4096];
  std::unique_ptr<Moc> moc_;
  std::unique_ptr<Model> model_;
};

TEST_F(AnimationTest, MotionCurvesInterpolateLinearlyAndHoldTheirEnds) {
  // Segments start with a time and a value; each further group is a kind (0, linear) with the next
  // time and value, so the points here are (0, 0), (1, 10) and (2, -10).
  const auto motion = Motion::create(R"({"Meta": {"Duration": 2.0},
      "Curves": [{"Target": "Parameter", "Id": "ParamAngleX", "Segments": [0, 0, 0, 1, 10, 0, 2, -10]},
                 {"Target": "PartOpacity", "Id": "PartHair", "Segments": [0, 1, 0, 2, 0]}]})");
  ASSERT_NE(motion, nullptr);
  EXPECT_EQ(motion->duration(), 2.0f);
  struct Case {
    float time;
    float value;
  };
  // At 1.5 the value is halfway from 10 to -10, hence 0; 3.0 lies past both the last point and the
  // duration and keeps -10.
  for (const auto& c :
       {Case{0.0f, 0.0f}, Case{0.5f, 5.0f}, Case{1.0f, 10.0f}, Case{1.5f, 0.0f}, Case{3.0f, -10.0f}}) {
    motion->apply(*model_, c.time);
    EXPECT_FLOAT_EQ(model_->parameter_value("ParamAngleX"), c.value) << "at " << c.time;
  }
}

TEST_F(AnimationTest, MotionWithoutDurationLastsUntilItsLastPoint) {
  const auto motion = Motion::create(
      R"({"Curves": [{"Target": "Parameter", "Id": "ParamAngleY", "Segments": [0, 0, 0, 1.5, 3]}]})");
  ASSERT_NE(motion, nullptr);
  // Without Meta the length is the last point's time, 1.5, not its value, 3.
  EXPECT_EQ(motion->duration(), 1.5f);
  const auto empty = Motion::create("{}");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->duration(), 0.0f);
}

// Refusal is a null result, not an exception. The curve cases are a missing Id, half a first
// point, segment kinds 1 and 2, and a second point (0.5) earlier than the first (1).
TEST_F(AnimationTest, MotionsTheStandInCannotPlayAreRefused) {
  const char* cases[] = {
      "[]",
      "not json",
      R"({"Meta": {"Duration": -1}})",
      R"({"Meta": {"Loop": "yes"}})",
      R"({"Curves": {}})",
      R"({"Curves": [{"Target": "Parameter", "Segments": [0, 0]}]})",
      R"({"Curves": [{"Target": "Parameter", "Id": "ParamAngleX", "Segments": [0]}]})",
      R"({"Curves": [{"Target": "Parameter", "Id": "ParamAngleX", "Segments": [0, 0, 1, 0.3, 1, 0.6, 1, 1, 1]}]})",
      R"({"Curves": [{"Target": "Parameter", "Id": "ParamAngleX", "Segments": [0, 0, 2, 1, 1]}]})",
      R"({"Curves": [{"Target": "Parameter", "Id": "ParamAngleX", "Segments": [1, 0, 0, 0.5, 1]}]})",
  };
  for (const char* json : cases) EXPECT_EQ(Motion::create(json), nullptr) << json;
}

TEST_F(AnimationTest, TheManagerEndsAMotionOncePlayedUnlessItLoops) {
  auto motion = Motion::create(R"({"Meta": {"Duration": 1.0}, "Curves": []})");
  ASSERT_NE(motion, nullptr);
  MotionManager manager;
  EXPECT_TRUE(manager.is_finished());
  manager.start_motion_priority(motion.get(), 1);
  EXPECT_FALSE(manager.is_finished());
  manager.update_motion(*model_, 0.6f);
  EXPECT_FALSE(manager.is_finished());
  // Time accumulates over updates: 0.6 is short of the duration of 1.0, 1.2 is past it.
  manager.update_motion(*model_, 0.6f);
  EXPECT_TRUE(manager.is_finished());
  motion->set_loop(true);
  manager.start_motion_priority(motion.get(), 1);
  // Six seconds, several times the duration, yet not finished; the count of 2 below shows that a
  // loop's repeats are not counted as starts.
  for (int i = 0; i < 10; ++i) manager.update_motion(*model_, 0.6f);
  EXPECT_FALSE(manager.is_finished());
  EXPECT_EQ(manager.start_count(), 2u);
}

TEST_F(AnimationTest, ExpressionsAddMultiplyAndOverwrite) {
  // Entries apply in list order and an absent Blend adds: (2 + 4) × 2.5 = 15, where the reverse
  // order would give 9. An Id the model lacks does not spoil the rest.
  const auto expression = ExpressionMotion::create(R"({"Parameters": [
      {"Id": "ParamAngleX", "Value": 4},
      {"Id": "ParamAngleX", "Value": 2.5, "Blend": "Multiply"},
      {"Id": "ParamAngleY", "Value": 7, "Blend": "Overwrite"},
      {"Id": "ParamNotThere", "Value": 1, "Blend": "Add"}]})");
  ASSERT_NE(expression, nullptr);
  model_->set_parameter_value("ParamAngleX", 2.0f);
  model_->set_parameter_value("ParamAngleY", 1.0f);
  ExpressionManager manager;
  manager.start_motion(expression.get());
  // One short update already gives the full effect, so the values checked below have no fade-in.
  manager.update_motion(*model_, 0.1f);
  EXPECT_FLOAT_EQ(model_->parameter_value("ParamAngleX"), 15.0f);
  EXPECT_FLOAT_EQ(model_->parameter_value("ParamAngleY"), 7.0f);
  for (const char* json :
       {"[]", R"({"Parameters": [{"Id": "ParamAngleX"}]})", R"({"Parameters": [{"Id": "", "Value": 1}]})",
        R"({"Parameters": [{"Id": "ParamAngleX", "Value": 1, "Blend": "Screen"}]})"}) {
    EXPECT_EQ(ExpressionMotion::create(json), nullptr) << json;
  }
}

TEST(ModelMatrix, LayoutKeysPlaceTheCanvas) {
  struct Case {
    const char* name;
    std::map<std::string, float, std::less<>> layout;
    float scale;
    float x;
    float y;
  };
  // A canvas of 1.6 × 2.0 units: by default its height spans 2 units, centred.
  const Case cases[] = {
      {"default", {}, 1.0f, 0.0f, 0.0f},
      {"width 3.2", {{"Width", 3.2f}}, 2.0f, 0.0f, 0.0f},
      {"height 1", {{"Height", 1.0f}}, 0.5f, 0.0f, 0.0f},
      {"centre", {{"CenterX", 0.25f}, {"CenterY", -0.5f}}, 1.0f, 0.25f, -0.5f},
      {"left and top edges", {{"Left", -1.0f}, {"Top", 1.0f}}, 1.0f, -0.2f, 0.0f},
      {"right and bottom edges", {{"Right", 1.0f}, {"Bottom", -1.0f}}, 1.0f, 0.2f, 0.0f},
      {"x and y with a width", {{"Width", 0.8f}, {"X", 0.0f}, {"Y", 0.0f}}, 0.5f, 0.4f, -0.5f},
  };
  // Sizes give the scale, 3.2 / 1.6 = 2. Edges give the centre: Left -1 plus half the width, 0.8,
  // is -0.2. X and Y act as left and top edges of the scaled canvas: 0 + 0.8 / 2 = 0.4 and 0 - 1.0
  // / 2 = -0.5.
  for (const auto& c : cases) {
    ModelMatrix matrix(1.6f, 2.0f);
    matrix.setup_from_layout(c.layout);
    EXPECT_FLOAT_EQ(matrix.at(0, 0), c.scale) << c.name;
    EXPECT_FLOAT_EQ(matrix.at(1, 1), c.scale) << c.name;
    EXPECT_NEAR(matrix.at(0, 3), c.x, 1e-6f) << c.name;
    EXPECT_NEAR(matrix.at(1, 3), c.y, 1e-6f) << c.name;
  }
}

TEST(ModelSetting, ReadsTheTextureListAndTheNumericLayout) {
  const auto setting = ModelSetting::create(fixture::fixture_model_document());
  ASSERT_NE(setting, nullptr);
  EXPECT_TRUE(setting->has_textures());
  ASSERT_EQ(setting->texture_count(), 1);
  EXPECT_EQ(setting->texture_file_name(0), fixture::kTexture);
  EXPECT_EQ(setting->layout_map().size(), 2u);

  // Wrongly typed entries do not refuse the document: the non-numeric Width is dropped and Y alone
  // remains. A root that is not an object is refused.
  const auto odd = ModelSetting::create(
      R"({"FileReferences": {"Textures": [1, "b"]}, "Layout": {"Width": "x", "Y": -2}})");
  ASSERT_NE(odd, nullptr);
  EXPECT_EQ(odd->texture_file_name(0), "");
  EXPECT_EQ(odd->layout_map().size(), 1u);
  EXPECT_EQ(odd->layout_map().at("Y"), -2.0f);
  EXPECT_EQ(ModelSetting::create("[1]"), nullptr);
  EXPECT_FALSE(ModelSetting::create(R"({"FileReferences": {"Textures": "a"}})")->has_textures());
}

}  // namespace
}  // namespace nuvel::cubism::puppet
