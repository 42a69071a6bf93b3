// What the renderer's GL tests share: a GLX context on the private test display, the fixture package, a
// runtime, and the records the C interface takes, built the way the desktop program builds them.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fixture_character.hpp"
#include "gl_test_context.hpp"
#include "nuvel_cubism_renderer.h"

namespace nuvel::cubism::testing {

// Asks twice: the first call, with no buffer, must answer BridgeStatusBufferTooSmall and report
// the size needed; the second fills a string of that size. A call that answers otherwise yields a
// placeholder text instead of failing the test, since this runs inside the message of an assertion
// that has already failed.
inline std::string last_error(BridgeRuntime* runtime) {
  std::uint64_t required = 0;
  if (nuvel_cubism_copy_last_error(runtime, nullptr, 0, &required) != BridgeStatusBufferTooSmall)
    return "<query>";
  std::string text(required, '\0');
  if (nuvel_cubism_copy_last_error(runtime, text.data(), required, nullptr) != BridgeStatusOk)
    return "<copy>";
  // The reported size counts the closing zero byte, which a std::string must not carry as a
  // character.
  text.pop_back();
  return text;
}

// One variant of the generated fixture package; a failure is reported to the running test.
inline fixture::FixturePackage load_fixture(std::string_view variant) {
  // EXPECT and an early return stand in for ASSERT, which cannot be used in a function that
  // returns a value. After a failure the caller goes on with an empty package.
  auto folder = fixture::fixture_folder(variant);
  EXPECT_TRUE(folder) << folder.error().message;
  if (!folder) return {};
  auto package = fixture::read_fixture_package(*folder);
  EXPECT_TRUE(package) << package.error().message;
  return package ? std::move(*package) : fixture::FixturePackage{};
}

inline BridgeFrameInput frame_input(float dt, std::uint32_t slot = 0, float mouth_open = 0,
                                    float mouth_form = 0) {
  // The braces zero whatever is not set below, so a field added to the record reaches the bridge
  // as zero.
  BridgeFrameInput input{};
  input.size = sizeof input;
  input.delta_seconds = dt;
  input.expression_slot = slot;
  input.mouth_open = mouth_open;
  input.mouth_form = mouth_form;
  return input;
}

inline BridgeTextureDescriptor texture_descriptor(const fixture::RgbaImage& image) {
  BridgeTextureDescriptor descriptor{};
  descriptor.size = sizeof descriptor;
  descriptor.width = image.width;
  descriptor.height = image.height;
  // In bytes, at four per RGBA pixel: a row of 768 pixels takes 3072.
  descriptor.stride = image.width * 4;
  // Borrowed, not copied: the image must outlive every use of the descriptor.
  descriptor.pixels = image.pixels.data();
  descriptor.byte_length = image.pixels.size();
  descriptor.premultiplied = 1;
  return descriptor;
}

// The six expressions of a package in the given slot order.
inline std::vector<BridgeExpressionDescriptor> expression_descriptors(const fixture::FixturePackage& package,
                                                                      std::vector<std::uint32_t> slots = {
                                                                          1, 2, 3, 4, 5, 6}) {
  std::vector<BridgeExpressionDescriptor> descriptors;
  for (const auto slot : slots) {
    // Slots count from 1 and the package's expressions from 0. The remainder lets a test ask for a
    // slot beyond the six: slot 7 gets the bytes of the first expression but keeps its number 7 in
    // the descriptor. The bytes stay in the package, which must outlive the descriptors.
    const auto& bytes = package.expressions[(slot - 1) % 6];
    descriptors.push_back({sizeof(BridgeExpressionDescriptor), slot, bytes.data(), bytes.size()});
  }
  return descriptors;
}

// A GL context current on the test thread, the standard fixture package and a runtime for each test.
class RendererFixture : public ::testing::Test {
 protected:
  // A skip or a failed ASSERT here leaves the later members null and keeps the test body from
  // running, but TearDown still runs.
  void SetUp() override {
    if (!std::getenv("NUVEL_TEST_XVFB") || !std::getenv("DISPLAY")) {
      GTEST_SKIP()
          << "needs the private Xvfb display of scripts/services/xvfb.sh (run through scripts/test.sh)";
    }
    std::string why;
    display_ = GlTestDisplay::open(why);
    ASSERT_NE(display_, nullptr) << why;
    context_ = display_->create_context();
    ASSERT_NE(context_, nullptr);
    ASSERT_TRUE(display_->make_current(context_));
    package_ = load("standard");
    ASSERT_EQ(nuvel_cubism_runtime_create(&runtime_), BridgeStatusOk);
  }

  void TearDown() override {
    // The test may have left another context current, so the fixture's own is restored before the
    // models go.
    if (display_ && context_) display_->make_current(context_);
    // Models go before the runtime that created them. Pointers still null, after a skip or in a
    // test with one model, are passed over, and EXPECT lets the remaining releases run when one
    // fails.
    for (auto* model : {&model_, &other_model_}) {
      if (*model != nullptr) {
        EXPECT_EQ(nuvel_cubism_model_destroy(model), BridgeStatusOk) << last_error(runtime_);
      }
    }
    if (runtime_ != nullptr) {
      EXPECT_EQ(nuvel_cubism_runtime_destroy(&runtime_), BridgeStatusOk) << last_error(runtime_);
    }
  }

  static fixture::FixturePackage load(std::string_view variant) { return load_fixture(variant); }

  std::int32_t create_model(const fixture::FixturePackage& package, BridgeModel** model) {
    return nuvel_cubism_model_create(runtime_, package.model_document.data(), package.model_document.size(),
                                     package.model_file.data(), package.model_file.size(), model);
  }

  std::int32_t configure(BridgeModel* model, const fixture::FixturePackage& package) {
    const auto expressions = expression_descriptors(package);
    return nuvel_cubism_model_configure_animation(
        model, package.physics.data(), package.physics.size(), package.idle_motion.data(),
        package.idle_motion.size(), expressions.data(), static_cast<std::uint32_t>(expressions.size()));
  }

  // Whichever model is given, the texture is that of the standard package in package_. The
  // descriptor is a local, so its address holds only for the call.
  std::int32_t create_renderer(BridgeModel* model, std::uint32_t width = 768, std::uint32_t height = 768) {
    const auto texture = texture_descriptor(package_.texture);
    return nuvel_cubism_model_create_renderer(model, width, height, &texture, 1);
  }

  // The standard fixture created, configured and given a renderer in the current context.
  void make_drawable_model() {
    // A failing ASSERT returns from this method only; the calling test runs on unless it checks
    // HasFatalFailure.
    ASSERT_EQ(create_model(package_, &model_), BridgeStatusOk) << last_error(runtime_);
    ASSERT_EQ(configure(model_, package_), BridgeStatusOk) << last_error(runtime_);
    ASSERT_EQ(create_renderer(model_), BridgeStatusOk) << last_error(runtime_);
  }

  std::int32_t draw(const BridgeFrameInput& input, std::uint32_t width = 768, std::uint32_t height = 768) {
    // Draws model_ only; a test draws other_model_ by calling the bridge itself.
    return nuvel_cubism_model_update_and_draw(model_, width, height, &input, sizeof input);
  }

  std::unique_ptr<GlTestDisplay> display_;
  GLXContext context_ = nullptr;
  fixture::FixturePackage package_;
  BridgeRuntime* runtime_ = nullptr;
  BridgeModel* model_ = nullptr;
  // For tests that need two models at once; one stored here is destroyed by TearDown.
  BridgeModel* other_model_ = nullptr;
};

}  // namespace nuvel::cubism::testing
