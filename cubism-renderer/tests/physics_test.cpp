// The pendulum chains of our stand-in SDK: a head turn sets the hair swinging, it settles again, and the
// lower qualities settle sooner; malformed documents are refused.
#include "puppet/physics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "bridge/frame.hpp"

namespace nuvel::cubism::puppet {
namespace {

// A head parameter and a strand of hair whose tip follows the swing parameter.
ModelFile strand_model() {
  ModelFile file;
  file.parameters = {{"ParamAngleX", -30, 30, 0}, {"ParamHairSwing", -1, 1, 0}};
  Mesh strand;
  strand.positions = {-0.05f, 0.0f, 0.05f, 0.0f, 0.05f, -0.3f, -0.05f, -0.3f};
  strand.uvs = {0, 0, 1, 0, 1, 1, 0, 1};
  strand.indices = {0, 1, 2, 0, 2, 3};
  strand.bindings.push_back({1, {0, 0, 0, 0, 0.3f, 0, 0.3f, 0}});
  file.meshes = {strand};
  return file;
}

constexpr const char* kStrandPhysics = R"({"PhysicsSettings": [{"Id": "Hair",
    "Input": [{"Id": "ParamAngleX", "Type": "X", "Weight": 0.003}],
    "Vertices": [{}, {"Length": 0.15, "Mobility": 0.96, "Acceleration": 1},
                 {"Length": 0.15, "Mobility": 0.96, "Acceleration": 1}],
    "Output": [{"Id": "ParamHairSwing", "Vertex": 2, "Scale": 0.033}]}]})";

class PhysicsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto bytes = write_model_file(strand_model());
    ASSERT_LE(bytes.size(), sizeof buffer_);
    std::memcpy(buffer_, bytes.data(), bytes.size());
    moc_ = Moc::create(buffer_, bytes.size());
    ASSERT_NE(moc_, nullptr);
  }

  // The movement of the strand's vertices from one frame to the next, summed, for every frame of `seconds`
  // at 60 frames a second after the head turns by 30 degrees at once.
  std::vector<float> frame_differences(PhysicsQuality quality, float seconds) {
    auto model = moc_->create_model();
    auto physics = Physics::create(kStrandPhysics);
    EXPECT_NE(physics, nullptr);
    physics->set_quality(quality);
    physics->stabilize(*model);
    model->update();
    std::vector<float> previous = model->mesh_positions(0);
    std::vector<float> differences;
    for (int frame = 0; frame < static_cast<int>(seconds * 60); ++frame) {
      model->set_parameter_value("ParamAngleX", 30);
      physics->evaluate(*model, 1.0f / 60);
      model->update();
      const auto& positions = model->mesh_positions(0);
      float sum = 0;
      for (std::size_t i = 0; i < positions.size(); ++i) sum += std::fabs(positions[i] - previous[i]);
      differences.push_back(sum);
      previous = positions;
    }
    return differences;
  }

  alignas(64) std::uint8_t buffer_[4096];
  std::unique_ptr<Moc> moc_;
};

// The last frame on which the strand still moved visibly (a thousandth of a model unit).
int last_moving_frame(const std::vector<float>& differences) {
  int last = -1;
  for (std::size_t i = 0; i < differences.size(); ++i) {
    if (differences[i] > 1e-3f) last = static_cast<int>(i);
  }
  return last;
}

TEST_F(PhysicsTest, AHeadTurnSwingsTheHairWhichSettlesSoonestOnBatterySaver) {
  constexpr float kSeconds = 8;
  const auto high = frame_differences(PhysicsQuality::high, kSeconds);
  const auto balanced = frame_differences(PhysicsQuality::balanced, kSeconds);
  const auto saver = frame_differences(PhysicsQuality::battery_saver, kSeconds);

  // The table over time, in the test's output: frame difference per quarter second.
  std::ostringstream table;
  table << "time_s  high      balanced  battery_saver\n";
  for (int frame = 0; frame < static_cast<int>(kSeconds * 60); frame += 15) {
    table << std::fixed << std::setprecision(2) << std::setw(6) << frame / 60.0 << "  "
          << std::setprecision(5) << high[frame] << "   " << balanced[frame] << "   " << saver[frame] << "\n";
  }
  std::cout << table.str();

  // The hair keeps moving well after the turn...
  EXPECT_GT(high[60], 1e-3f) << table.str();
  EXPECT_GT(balanced[30], 1e-3f) << table.str();
  // ...and settles again: still by the end on every quality.
  for (const auto* run : {&high, &balanced, &saver}) EXPECT_LT(run->back(), 1e-4f) << table.str();
  // Higher qualities swing for longer and further.
  EXPECT_GT(last_moving_frame(high), last_moving_frame(balanced)) << table.str();
  EXPECT_GT(last_moving_frame(balanced), last_moving_frame(saver)) << table.str();
  float total_high = 0, total_saver = 0;
  for (const auto value : high) total_high += value;
  for (const auto value : saver) total_saver += value;
  EXPECT_GT(total_high, 2 * total_saver) << table.str();
}

TEST_F(PhysicsTest, AStillHeadLeavesTheHairAtRestAndAnEmptyDocumentMovesNothing) {
  auto model = moc_->create_model();
  auto physics = Physics::create(kStrandPhysics);
  ASSERT_NE(physics, nullptr);
  physics->stabilize(*model);
  for (int frame = 0; frame < 120; ++frame) physics->evaluate(*model, 1.0f / 60);
  EXPECT_NEAR(model->parameter_value("ParamHairSwing"), 0.0f, 1e-4f);

  auto empty = Physics::create("{}");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->chain_count(), 0u);
  model->set_parameter_value("ParamHairSwing", 0.5f);
  empty->evaluate(*model, 1.0f / 60);
  EXPECT_EQ(model->parameter_value("ParamHairSwing"), 0.5f);
}

TEST(PhysicsDocumentTest, MalformedSettingsAreRefused) {
  const char* const kDocuments[] = {
      "[]",
      R"({"PhysicsSettings": {}})",
      R"({"PhysicsSettings": [{"Input": [], "Vertices": [{}], "Output": []}]})",
      R"({"PhysicsSettings": [{"Input": [{"Id": "A", "Type": "Y"}], "Vertices": [{}, {"Length": 1}],
          "Output": []}]})",
      R"({"PhysicsSettings": [{"Input": [], "Vertices": [{}, {"Length": 0}], "Output": []}]})",
      R"({"PhysicsSettings": [{"Input": [], "Vertices": [{}, {"Length": 1, "Mobility": 1.5}],
          "Output": []}]})",
      R"({"PhysicsSettings": [{"Input": [], "Vertices": [{}, {"Length": 1}],
          "Output": [{"Id": "B", "Vertex": 2}]}]})",
      R"({"PhysicsSettings": [{"Input": [], "Vertices": [{}, {"Length": 1}],
          "Output": [{"Id": "B", "Vertex": 0}]}]})",
      R"({"PhysicsSettings": [{"Input": [{"Id": "A", "Type": "X", "Weight": "1"}],
          "Vertices": [{}, {"Length": 1}], "Output": []}]})",
  };
  for (const char* document : kDocuments) EXPECT_EQ(Physics::create(document), nullptr) << document;
}

TEST(PhysicsQualityTest, TheRenderSizeSelectsTheQuality) {
  struct Case {
    std::uint32_t width, height;
    PhysicsQuality quality;
  };
  const Case kCases[] = {{512, 512, PhysicsQuality::battery_saver}, {300, 512, PhysicsQuality::battery_saver},
                         {768, 768, PhysicsQuality::balanced},      {768, 1536, PhysicsQuality::balanced},
                         {2048, 2048, PhysicsQuality::high},        {1024, 2048, PhysicsQuality::high}};
  for (const auto& c : kCases) {
    EXPECT_EQ(bridge::physics_quality_for(c.width, c.height), c.quality) << c.width << "x" << c.height;
  }
}

}  // namespace
}  // namespace nuvel::cubism::puppet
