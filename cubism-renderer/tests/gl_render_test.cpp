// The renderer library through its C interface as the desktop program drives it: the fixture character
// loaded, configured, given a renderer and drawn into a framebuffer under the private Xvfb display with
// Mesa's GLX, and the refusals of each step.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "renderer_test_support.hpp"

namespace nuvel::cubism::testing {
namespace {

using RendererGlTest = RendererFixture;

// The steps run in the order the interface demands: model, animation set-up, renderer, draw. The
// first two steps, the renderer and the draw are asserted rather than expected, because a failure
// there leaves nothing for the later checks to work on.
TEST_F(RendererGlTest, LoadsConfiguresAndDrawsTheCharacterInsideTheTarget) {
  ASSERT_EQ(create_model(package_, &model_), BridgeStatusOk) << last_error(runtime_);
  ASSERT_EQ(configure(model_, package_), BridgeStatusOk) << last_error(runtime_);

  BridgeModelIdentity identity{};
  ASSERT_EQ(nuvel_cubism_model_query_identity(model_, &identity, sizeof identity), BridgeStatusOk);
  EXPECT_EQ(identity.size, 40u);
  EXPECT_EQ(identity.texture_count, 1u);
  // A configured model still has no renderer, so the ready flag and the recorded context stay zero
  // here. Both change once create_renderer has succeeded with a context current.
  EXPECT_EQ(identity.renderer_ready, 0u);
  EXPECT_EQ(identity.constant_20200, 20200u);
  EXPECT_EQ(identity.gl_context, 0u);
  EXPECT_NE(identity.owner_thread_id, 0u);
  EXPECT_FLOAT_EQ(identity.canvas_width, 1.6f);
  EXPECT_FLOAT_EQ(identity.canvas_height, 2.0f);
  // The size must match exactly: 39 bytes is one short of the 40-byte record and the call is
  // refused, not answered with a shortened record.
  EXPECT_EQ(nuvel_cubism_model_query_identity(model_, &identity, 39), BridgeStatusInvalidArgument);
  EXPECT_EQ(last_error(runtime_), "model identity output size does not match ABI 4");

  ASSERT_EQ(create_renderer(model_), BridgeStatusOk) << last_error(runtime_);
  ASSERT_EQ(nuvel_cubism_model_query_identity(model_, &identity, sizeof identity), BridgeStatusOk);
  EXPECT_EQ(identity.renderer_ready, 1u);
  EXPECT_EQ(identity.gl_context, reinterpret_cast<std::uintptr_t>(glXGetCurrentContext()));
  // A renderer is made once per model. A second request is refused with its own status, so a
  // caller can tell it from a failed creation.
  EXPECT_EQ(create_renderer(model_), BridgeStatusAlreadyExists);
  EXPECT_EQ(last_error(runtime_), "official Cubism renderer is already initialized");

  TestFramebuffer target(768, 768);
  target.bind_and_clear();
  ASSERT_EQ(draw(frame_input(1.0f / 60)), BridgeStatusOk) << last_error(runtime_);
  const auto pixels = target.read_pixels();
  EXPECT_GT(target.alpha_at(pixels, 384, 384), 0) << "the face is at the centre";
  // Rows count upwards from the bottom, as OpenGL numbers them, so y 100 lies under the centre row
  // 384.
  EXPECT_GT(target.alpha_at(pixels, 384, 100), 0) << "the body is below it";
  // The figure must leave the corners at the cleared alpha of 0. A background painted by the
  // renderer, or a figure stretched over the whole target, would show up here.
  for (const auto& [x, y] :
       {std::pair{0u, 0u}, std::pair{767u, 0u}, std::pair{0u, 767u}, std::pair{767u, 767u}}) {
    EXPECT_EQ(target.alpha_at(pixels, x, y), 0) << "corner " << x << "," << y;
  }
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// What a caller may leave out of the target: nothing outside the drawn bounds was touched, and the bounds are
// no wider than the drawing and its margin, on square and tall targets alike.
TEST_F(RendererGlTest, EveryDrawnPixelLiesInsideTheDrawnBoundsAndTheBoundsFitTheDrawing) {
  make_drawable_model();
  BridgeDrawnBounds bounds{};
  ASSERT_EQ(nuvel_cubism_model_query_drawn_bounds(model_, &bounds, sizeof bounds), BridgeStatusOk);
  EXPECT_EQ(bounds.size, 24u);
  EXPECT_EQ(bounds.width, 0u) << "nothing drawn before the first frame";
  // The bounds record is also matched by exact size, here 23 against 24, and a null output is
  // refused even when its size is right.
  EXPECT_EQ(nuvel_cubism_model_query_drawn_bounds(model_, &bounds, 23), BridgeStatusInvalidArgument);
  EXPECT_EQ(last_error(runtime_), "drawn bounds output size does not match the bridge ABI");
  EXPECT_EQ(nuvel_cubism_model_query_drawn_bounds(model_, nullptr, 24), BridgeStatusInvalidArgument);

  // One model and one renderer serve all three target sizes, so the bounds have to follow the
  // width and height given with each draw, not those given at creation.
  for (const auto& [width, height] : {std::pair{768u, 768u}, std::pair{806u, 832u}, std::pair{384u, 640u}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    TestFramebuffer target(width, height);
    target.bind_and_clear();
    // The arguments of frame_input are the time step, the expression slot, the mouth opening and
    // the mouth form. The mouth is fully open here.
    ASSERT_EQ(draw(frame_input(1.0f / 60, 0, 1.0f), width, height), BridgeStatusOk) << last_error(runtime_);
    const auto pixels = target.read_pixels();
    ASSERT_EQ(nuvel_cubism_model_query_drawn_bounds(model_, &bounds, sizeof bounds), BridgeStatusOk);
    // Empty bounds must stop the test at this point: with x and width both 0, the unsigned last
    // column x + width - 1 further down would wrap to a huge number.
    ASSERT_GT(bounds.width, 0u);
    ASSERT_GT(bounds.height, 0u);
    EXPECT_LE(bounds.x + bounds.width, width);
    EXPECT_LE(bounds.y + bounds.height, height);
    // The extremes start inverted, left at width and right at 0, so that the first drawn pixel
    // replaces them. A pixel at x 300 on a 768 target gives min(768, 300) = 300 and max(0, 300) =
    // 300.
    std::uint32_t left = width, right = 0, bottom = height, top = 0, outside = 0;
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        if (target.alpha_at(pixels, x, y) == 0) continue;
        left = std::min(left, x);
        right = std::max(right, x);
        bottom = std::min(bottom, y);
        top = std::max(top, y);
        // The bounds are half open: x + width is the first column outside. With x 10 and width 5
        // the columns 10 to 14 are inside and 15 counts as outside.
        if (x < bounds.x || x >= bounds.x + bounds.width || y < bounds.y || y >= bounds.y + bounds.height)
          ++outside;
      }
    }
    EXPECT_EQ(outside, 0u) << "drawn pixels outside the bounds";
    // The drawing reaches the bounds but for the margin (and a pixel of rounding) wherever the target does
    // not cut it off.
    const std::uint32_t slack = 2 + 2;
    // Bounds that start at column 0 may have been cut by the target's edge, so the gap says
    // nothing there and is not checked. Elsewhere the subtraction also catches a pixel left of the
    // bounds: 9 - 10 wraps to 4294967295, far above the slack.
    if (bounds.x > 0) {
      EXPECT_LE(left - bounds.x, slack);
    }
    if (bounds.y > 0) {
      EXPECT_LE(bottom - bounds.y, slack);
    }
    if (bounds.x + bounds.width < width) {
      // The last column inside is x + width - 1. Bounds at x 100 with width 500 end at 599, and a
      // rightmost drawn pixel at 596 leaves a gap of 3, within the slack of 4.
      EXPECT_LE(bounds.x + bounds.width - 1 - right, slack);
    }
    if (bounds.y + bounds.height < height) {
      EXPECT_LE(bounds.y + bounds.height - 1 - top, slack);
    }
  }
}

TEST_F(RendererGlTest, MouthOpenAndClosedDrawDifferentPixelsAndTheSameInputDrawsTheSame) {
  make_drawable_model();
  TestFramebuffer target(768, 768);
  // The time step is 0, so neither idle motion nor physics gets time to advance and the mouth
  // opening is the one input that differs between frames. The check is an EXPECT because an ASSERT
  // cannot be used in a lambda that returns a value.
  auto draw_with_mouth = [&](float open) {
    target.bind_and_clear();
    EXPECT_EQ(draw(frame_input(0.0f, 0, open)), BridgeStatusOk) << last_error(runtime_);
    return target.read_pixels();
  };
  const auto closed = draw_with_mouth(0.0f);
  const auto open = draw_with_mouth(1.0f);
  // The closed mouth is drawn again after the open one, so an opening that leaked into the saved
  // pose would make this picture differ from the first.
  const auto closed_again = draw_with_mouth(0.0f);
  std::size_t differing = 0;
  // The buffer holds four bytes per pixel. Comparing them together counts a pixel once, however
  // many of its channels changed.
  for (std::size_t i = 0; i < closed.size(); i += 4) {
    if (std::memcmp(&closed[i], &open[i], 4) != 0) ++differing;
  }
  // The lower lip drops by 0.14 × 0.8 model units: thousands of pixels on a 768² target.
  EXPECT_GT(differing, 1000u);
  // The mouth is added on top of the saved pose each frame, never accumulated across frames.
  EXPECT_EQ(closed, closed_again);
}

// The split frame: an update says how far the figure moved since the frame last drawn, so that a caller can
// leave a frame that did not move visibly undrawn, and a draw draws what the update animated.
TEST_F(RendererGlTest, AnUpdateTellsHowFarTheFigureMovedSinceTheLastDrawnFrame) {
  make_drawable_model();
  TestFramebuffer target(768, 768);
  target.bind_and_clear();
  // A draw needs an update before it. A new model with a finished renderer has no animated frame,
  // so the draw is refused instead of showing the rest pose.
  EXPECT_EQ(nuvel_cubism_model_draw(model_), BridgeStatusInvalidArgument) << "nothing animated yet";
  EXPECT_EQ(last_error(runtime_), "no animated Cubism frame is waiting to be drawn");

  auto moved_by = [&](const BridgeFrameInput& input, std::uint32_t width = 768) {
    // The start value of -1 is not a distance the test expects anywhere, so an update that
    // returned without writing its result cannot pass for "did not move".
    float moved = -1;
    EXPECT_EQ(nuvel_cubism_model_update(model_, width, 768, &input, sizeof input, &moved), BridgeStatusOk)
        << last_error(runtime_);
    return moved;
  };
  // With no drawn frame to measure from, the distance is infinite. A caller that compares it with
  // a threshold therefore draws the first frame without a special case.
  EXPECT_EQ(moved_by(frame_input(0.0f)), std::numeric_limits<float>::infinity()) << "nothing drawn yet";
  // The draw takes neither size nor input: both come from the update before it.
  ASSERT_EQ(nuvel_cubism_model_draw(model_), BridgeStatusOk) << last_error(runtime_);
  const auto closed = target.read_pixels();
  // A successful draw uses up the waiting frame, so each draw needs an update of its own.
  EXPECT_EQ(nuvel_cubism_model_draw(model_), BridgeStatusInvalidArgument) << "drawn already";

  EXPECT_EQ(moved_by(frame_input(0.0f)), 0.0f) << "no time passed, nothing changed";
  // The lower lip drops by 0.14 × 0.8 × 0.88 of half the target's height: about 38 pixels.
  const float opened = moved_by(frame_input(0.0f, 0, 1.0f));
  // 0.14 × 0.8 × 0.88 is 0.09856, and times 384 that gives about 37.8 pixels. The limits of 30 and
  // 45 leave roughly seven pixels on either side.
  EXPECT_GT(opened, 30.0f);
  EXPECT_LT(opened, 45.0f);
  // The last update had the mouth open but was not drawn. The frame on the target is still the
  // closed one, so a closed update measures 0.
  EXPECT_EQ(moved_by(frame_input(0.0f)), 0.0f) << "measured from the frame drawn, not the last animated";

  // Updating without drawing draws nothing; the draw then draws the last update's frame.
  EXPECT_EQ(moved_by(frame_input(0.0f, 0, 1.0f)), opened);
  // Three updates have run since this picture was read, and the target must still hold it
  // unchanged.
  EXPECT_EQ(target.read_pixels(), closed);
  // Clearing first keeps the open-mouthed frame from being blended over the closed one still in
  // the target.
  target.bind_and_clear();
  ASSERT_EQ(nuvel_cubism_model_draw(model_), BridgeStatusOk);
  EXPECT_NE(target.read_pixels(), closed);
  // Drawing moved the reference: the open mouth, about 38 pixels away before the draw, is now the
  // frame measured from.
  EXPECT_EQ(moved_by(frame_input(0.0f, 0, 1.0f)), 0.0f);
  // A change of target size makes the last drawn frame useless as a reference, so the answer is
  // infinity again, although the pose alone would give a finite distance.
  EXPECT_EQ(moved_by(frame_input(0.0f), 700), std::numeric_limits<float>::infinity()) << "another target";
}

TEST_F(RendererGlTest, DestroyNeedsTheRenderersOwnContext) {
  make_drawable_model();
  GLXContext other = display_->create_context();
  ASSERT_NE(other, nullptr);

  // First case: no context at all. The destroy must fail without touching the handle, since the
  // renderer's GL objects can only be freed in the context that holds them.
  display_->release_current();
  EXPECT_EQ(nuvel_cubism_model_destroy(&model_), BridgeStatusNoGlContext);
  EXPECT_EQ(last_error(runtime_), "official Cubism renderer requires a current OpenGL context");
  // A refused destroy keeps both the handle and the model, so the caller can make the right
  // context current and try again.
  ASSERT_NE(model_, nullptr);
  BridgeModelIdentity identity{};
  EXPECT_EQ(nuvel_cubism_model_query_identity(model_, &identity, sizeof identity), BridgeStatusOk)
      << "still alive";

  // Second case: a context is current, but not the one the renderer was made in. It has a status
  // of its own, and drawing is refused in the same way.
  ASSERT_TRUE(display_->make_current(other));
  EXPECT_EQ(nuvel_cubism_model_destroy(&model_), BridgeStatusWrongGlContext);
  EXPECT_EQ(last_error(runtime_), "official Cubism renderer called with a different OpenGL context");
  const auto input = frame_input(0.01f);
  EXPECT_EQ(draw(input), BridgeStatusWrongGlContext);
  ASSERT_NE(model_, nullptr);

  ASSERT_TRUE(display_->make_current(context_));
  EXPECT_EQ(nuvel_cubism_model_destroy(&model_), BridgeStatusOk) << last_error(runtime_);
  // A successful destroy sets the caller's handle to null. A second call through the same variable
  // then reports AlreadyDisposed and does not reach freed memory.
  EXPECT_EQ(model_, nullptr);
  EXPECT_EQ(nuvel_cubism_model_destroy(&model_), BridgeStatusAlreadyDisposed);
}

TEST_F(RendererGlTest, RendererCreationNeedsAContextAndRefusesOtherTextureCounts) {
  ASSERT_EQ(create_model(package_, &model_), BridgeStatusOk);
  ASSERT_EQ(configure(model_, package_), BridgeStatusOk);
  display_->release_current();
  EXPECT_EQ(create_renderer(model_), BridgeStatusNoGlContext);
  // The context is restored before the argument checks, so that the refusals below can only come
  // from the arguments.
  ASSERT_TRUE(display_->make_current(context_));

  const auto texture = texture_descriptor(package_.texture);
  // Both descriptors are good ones. Only their number is wrong, because the fixture model names a
  // single texture.
  const BridgeTextureDescriptor two[2] = {texture, texture};
  EXPECT_EQ(nuvel_cubism_model_create_renderer(model_, 768, 768, two, 2), BridgeStatusInvalidArgument);
  EXPECT_EQ(last_error(runtime_),
            "official model renderer requires a target and its exact classified texture count");
  EXPECT_EQ(nuvel_cubism_model_create_renderer(model_, 768, 768, &texture, 0), BridgeStatusInvalidArgument);
  EXPECT_EQ(nuvel_cubism_model_create_renderer(model_, 0, 768, &texture, 1), BridgeStatusInvalidArgument);
  EXPECT_EQ(nuvel_cubism_model_create_renderer(model_, 768, 768, nullptr, 1), BridgeStatusInvalidArgument);
}

TEST_F(RendererGlTest, TextureDescriptorsAreRefusedBeforeAnyGlObjectIsMade) {
  ASSERT_EQ(create_model(package_, &model_), BridgeStatusOk);
  ASSERT_EQ(configure(model_, package_), BridgeStatusOk);
  const auto good = texture_descriptor(package_.texture);
  struct Case {
    const char* name;
    BridgeTextureDescriptor descriptor;
    const char* error;
  };
  // Each case starts from a fresh copy of the accepted descriptor, so one changed property is what
  // gets it refused and no change carries over to the next case.
  auto with = [&](auto change) {
    auto descriptor = good;
    change(descriptor);
    return descriptor;
  };
  // The two texts separate the two checks: one for the record and its fixed properties, one for
  // the stride and length of the pixel data.
  const char* kDescriptorText = "official model texture descriptor is invalid or not premultiplied RGBA";
  const char* kLengthText = "official model texture byte length or row stride is invalid";
  // The accepted texture has 2048 rows of 8192 bytes, four bytes per pixel. The 1024 case is
  // consistent in itself (4096 × 1024) and fails on its dimensions alone. A length of 8192 × 2047
  // is one row short, and the stride of 8196 comes with a matching length, so the stride itself is
  // what is refused.
  const Case cases[] = {
      {"1024 x 1024",
       with([](auto& d) { d.width = d.height = 1024, d.stride = 4096, d.byte_length = 4096 * 1024; }),
       kDescriptorText},
      {"stride 8192, length 8192 x 2047", with([](auto& d) { d.byte_length = 8192ull * 2047; }), kLengthText},
      {"stride 8196", with([](auto& d) { d.stride = 8196, d.byte_length = 8196ull * 2048; }), kLengthText},
      {"not premultiplied", with([](auto& d) { d.premultiplied = 0; }), kDescriptorText},
      {"reserved set", with([](auto& d) { d.reserved = 1; }), kDescriptorText},
      {"size 36", with([](auto& d) { d.size = 36; }), kDescriptorText},
      {"no pixels", with([](auto& d) { d.pixels = nullptr; }), kDescriptorText},
  };
  GLuint before = 0;
  // A name is taken before and after the refused calls; if they kept one in between, the second
  // would not be the next number. This counts on the driver giving out names in rising order,
  // which OpenGL does not promise.
  glGenTextures(1, &before);
  for (const auto& c : cases) {
    EXPECT_EQ(nuvel_cubism_model_create_renderer(model_, 768, 768, &c.descriptor, 1),
              BridgeStatusInvalidArgument)
        << c.name;
    EXPECT_EQ(last_error(runtime_), c.error) << c.name;
  }
  GLuint after = 0;
  glGenTextures(1, &after);
  EXPECT_EQ(after, before + 1) << "no texture name was taken by the refused calls";
  // The first name is held until the comparison is done. Freed earlier, it could be handed out
  // again as the second.
  glDeleteTextures(1, &before);
  glDeleteTextures(1, &after);
  BridgeModelIdentity identity{};
  ASSERT_EQ(nuvel_cubism_model_query_identity(model_, &identity, sizeof identity), BridgeStatusOk);
  EXPECT_EQ(identity.renderer_ready, 0u);
  // The earlier refusals left the model configured and without a renderer, the same state as
  // before the first attempt.
  EXPECT_EQ(create_renderer(model_), BridgeStatusOk) << "a refused creation may be retried";
}

TEST_F(RendererGlTest, ModelWithoutMouthFormIsRefusedAndOnlyDestroyRemains) {
  const auto package = load("no-mouth-form");
  ASSERT_EQ(create_model(package, &model_), BridgeStatusOk) << last_error(runtime_);
  // Creation accepts this model; the missing mouth parameter is found only during configuration.
  // That failure makes the model unavailable for good, so even the identity query is refused
  // afterwards.
  EXPECT_EQ(configure(model_, package), BridgeStatusContentRejected);
  EXPECT_EQ(last_error(runtime_), "official model is missing required mouth parameters");
  BridgeModelIdentity identity{};
  EXPECT_EQ(nuvel_cubism_model_query_identity(model_, &identity, sizeof identity),
            BridgeStatusInvalidArgument);
  EXPECT_EQ(last_error(runtime_), "Cubism model is unavailable after failed initialization");
  EXPECT_EQ(create_renderer(model_), BridgeStatusInvalidArgument);
  // The runtime keeps counting the failed model until it is destroyed, so the caller has to
  // destroy the handle even though nothing else works with it.
  EXPECT_EQ(nuvel_cubism_runtime_destroy(&runtime_), BridgeStatusModelsStillLive)
      << "an unavailable model still counts";
  EXPECT_EQ(nuvel_cubism_model_destroy(&model_), BridgeStatusOk);
}

TEST_F(RendererGlTest, GlErrorRaisedOnFrame119IsReportedOnFrame120Only) {
  // The frames are counted from here, so the test needs a model that has not drawn yet.
  make_drawable_model();
  TestFramebuffer target(256, 256);
  target.bind_and_clear();
  const auto input = frame_input(1.0f / 60);
  // These 119 draws bring the count to just before the check. An error raised now is met by the
  // very next draw.
  for (int frame = 1; frame <= 119; ++frame) {
    ASSERT_EQ(draw(input, 256, 256), BridgeStatusOk) << "frame " << frame << ": " << last_error(runtime_);
  }
  glEnable(0xFFFF);  // an invalid capability: GL_INVALID_ENUM
  EXPECT_EQ(draw(input, 256, 256), BridgeStatusOpenGlError);
  EXPECT_EQ(last_error(runtime_), "official Cubism DrawModel produced an OpenGL error");
  // glGetError clears the flag it returns. Finding none left shows that the draw consumed the
  // error and will not pass it on to the caller's own checks.
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR)) << "the check read the flag";

  // One raised and cleared by someone else before the next check is never reported.
  for (int frame = 121; frame <= 239; ++frame) {
    // The error is raised and read back within the same round, well before the next check at frame
    // 240, so no draw may report it.
    if (frame == 200) {
      glEnable(0xFFFF);
      (void)glGetError();
    }
    ASSERT_EQ(draw(input, 256, 256), BridgeStatusOk) << "frame " << frame;
  }
  // Frame 240 is the second multiple of 120, when the flags are read again. It must be clean,
  // which also shows that the error of frame 120 was not remembered.
  EXPECT_EQ(draw(input, 256, 256), BridgeStatusOk) << "frame 240";
}

TEST_F(RendererGlTest, FrameInputsThatAreRefusedChangeNothing) {
  make_drawable_model();
  TestFramebuffer target(128, 128);
  target.bind_and_clear();
  // 256 bytes is the longest identifier accepted and 257 the first length refused, so the pair
  // pins the limit from both sides.
  const std::string id_256(256, 'P');
  const std::string id_257(257, 'P');
  // This array has no terminator and a zero byte inside its four bytes. Identifiers are passed
  // with a length, so the zero has to be looked for explicitly.
  const char id_with_nul[] = {'P', 'a', '\0', 'm'};
  // The entry only points at the identifier's bytes, so whatever is passed here must outlive the
  // calls that use the entry.
  auto override_of = [](const void* id, std::uint64_t length, float value = 1.0f) {
    BridgeParameterOverride entry{};
    entry.size = sizeof entry;
    entry.id = id;
    entry.id_length = length;
    entry.value = value;
    return entry;
  };
  // 129 is one more than the limit; the accepted case below copies the first 128 of these. The 11
  // is the length of "ParamAngleX" without its terminator.
  std::vector<BridgeParameterOverride> many(129, override_of("ParamAngleX", 11));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const char* kFrameText = "official Cubism renderer/animation frame input is invalid";
  const char* kOverrideText = "official Cubism parameter override is invalid";
  struct Case {
    const char* name;
    BridgeFrameInput input;
    std::vector<BridgeParameterOverride> overrides;
    // A status of 0 marks an input that must be accepted; the error text is then not compared.
    std::int32_t status;
    const char* error;
  };
  auto input_with = [&](auto change) {
    auto input = frame_input(1.0f / 60);
    change(input);
    return input;
  };
  // Accepted inputs stand beside the refused ones to mark the limits. A time step must be finite,
  // but 0.5 and even -1 pass. An empty override list leaves the input as built, so "count without
  // array" really does send a count of 1 with no array.
  std::vector<Case> cases = {
      {"NaN delta", frame_input(nan), {}, 1, kFrameText},
      {"infinite delta", frame_input(inf), {}, 1, kFrameText},
      {"infinite mouth open", frame_input(0.01f, 0, inf), {}, 1, kFrameText},
      {"NaN mouth form", frame_input(0.01f, 0, 0, nan), {}, 1, kFrameText},
      {"expression slot 7", frame_input(0.01f, 7), {}, 1, kFrameText},
      {"reserved field", input_with([](auto& i) { i.reserved = 1; }), {}, 1, kFrameText},
      {"second reserved field", input_with([](auto& i) { i.reserved2 = 1; }), {}, 1, kFrameText},
      {"record size 36", input_with([](auto& i) { i.size = 36; }), {}, 1, kFrameText},
      {"count without array", input_with([](auto& i) { i.override_count = 1; }), {}, 1, kFrameText},
      {"129 overrides", frame_input(0.01f), many, 1, kFrameText},
      {"id of 257 bytes", frame_input(0.01f), {override_of(id_257.data(), 257)}, 1, kOverrideText},
      {"id with a 0 byte", frame_input(0.01f), {override_of(id_with_nul, 4)}, 1, kOverrideText},
      {"empty id", frame_input(0.01f), {override_of("P", 0)}, 1, kOverrideText},
      {"NaN value", frame_input(0.01f), {override_of("ParamAngleX", 11, nan)}, 1, kOverrideText},
      {"id of 256 bytes", frame_input(0.01f), {override_of(id_256.data(), 256)}, 0, ""},
      {"128 overrides", frame_input(0.01f), std::vector(many.begin(), many.begin() + 128), 0, ""},
      {"no overrides, no array", frame_input(0.01f), {}, 0, ""},
      {"delta 0.5", frame_input(0.5f), {}, 0, ""},
      {"negative delta", frame_input(-1.0f), {}, 0, ""},
  };
  for (auto& c : cases) {
    // The pointer is set here and not in the table, because the vectors are copied into the table
    // and only their final copies have a lasting address.
    if (!c.overrides.empty()) {
      c.input.overrides = c.overrides.data();
      c.input.override_count = static_cast<std::uint32_t>(c.overrides.size());
    }
    EXPECT_EQ(nuvel_cubism_model_update_and_draw(model_, 128, 128, &c.input, sizeof c.input), c.status)
        << c.name;
    if (c.status != 0) {
      EXPECT_EQ(last_error(runtime_), c.error) << c.name;
    }
  }
  const auto input = frame_input(0.01f);
  EXPECT_EQ(nuvel_cubism_model_update_and_draw(model_, 128, 128, &input, 39), BridgeStatusInvalidArgument);
  EXPECT_EQ(nuvel_cubism_model_update_and_draw(model_, 0, 128, &input, 40), BridgeStatusInvalidArgument);
  EXPECT_EQ(nuvel_cubism_model_update_and_draw(model_, 128, 128, nullptr, 40), BridgeStatusInvalidArgument);
}

TEST_F(RendererGlTest, FramesNeedAConfiguredModelWithARenderer) {
  ASSERT_EQ(create_model(package_, &model_), BridgeStatusOk);
  const auto input = frame_input(0.01f);
  // A draw before configuration is refused with the same text as a malformed input, so the text
  // alone does not tell a caller which of the two happened.
  EXPECT_EQ(draw(input), BridgeStatusInvalidArgument);
  EXPECT_EQ(last_error(runtime_), "official Cubism renderer/animation frame input is invalid");
  ASSERT_EQ(configure(model_, package_), BridgeStatusOk);
  EXPECT_EQ(draw(input), BridgeStatusInvalidArgument) << "no renderer yet";
}

TEST_F(RendererGlTest, ExpressionDescriptorsFillSixSlotsInAnyOrderExactlyOnce) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> slots;
    std::int32_t status;
    // Tells whether the model still answers the identity query after the call, which separates a
    // refusal up front from a failure during set-up.
    bool available_after;
  };
  // A wrong number of descriptors is refused before set-up starts and the model stays usable. A
  // repeated or out-of-range slot makes it unavailable. In 1 1 2 3 4 5 the count is right, but
  // slot 1 comes twice and slot 6 stays empty.
  const Case cases[] = {
      {"slots 3 1 2 6 5 4", {3, 1, 2, 6, 5, 4}, BridgeStatusOk, true},
      {"slots 1 1 2 3 4 5", {1, 1, 2, 3, 4, 5}, BridgeStatusInvalidArgument, false},
      {"slot 0", {0, 1, 2, 3, 4, 5}, BridgeStatusInvalidArgument, false},
      {"slot 7", {1, 2, 3, 4, 5, 7}, BridgeStatusInvalidArgument, false},
      {"five descriptors", {1, 2, 3, 4, 5}, BridgeStatusInvalidArgument, true},
  };
  for (const auto& c : cases) {
    BridgeModel* model = nullptr;
    ASSERT_EQ(create_model(package_, &model), BridgeStatusOk);
    const auto descriptors = expression_descriptors(package_, c.slots);
    EXPECT_EQ(nuvel_cubism_model_configure_animation(model, package_.physics.data(), package_.physics.size(),
                                                     package_.idle_motion.data(), package_.idle_motion.size(),
                                                     descriptors.data(),
                                                     static_cast<std::uint32_t>(descriptors.size())),
              c.status)
        << c.name;
    BridgeModelIdentity identity{};
    EXPECT_EQ(nuvel_cubism_model_query_identity(model, &identity, sizeof identity) == BridgeStatusOk,
              c.available_after)
        << c.name;
    if (c.status == BridgeStatusOk) {
      // A successful configuration cannot be repeated or replaced, even with the same documents.
      EXPECT_EQ(configure(model, package_), BridgeStatusAlreadyExists) << c.name;
      EXPECT_EQ(last_error(runtime_), "official Cubism animation is already configured");
    }
    // Destroying works after each outcome, including the failed set-ups, and no context matters
    // here because none of these models has a renderer.
    EXPECT_EQ(nuvel_cubism_model_destroy(&model), BridgeStatusOk) << c.name;
  }
}

TEST_F(RendererGlTest, AnimationDocumentsTheStandInCannotUseAreRefused) {
  const std::string not_json = "{\"Parameters\": [";
  const std::string bad_blend = R"({"Parameters": [{"Id": "ParamAngleX", "Value": 1, "Blend": "Screen"}]})";
  // The segment list starts at point (0, 0). The 1 that follows selects a Bezier segment, whose
  // control points are (0.2, 1) and (0.4, 1) and whose end is (1, 1).
  const std::string bezier_motion =
      R"({"Curves": [{"Target": "Parameter", "Id": "ParamAngleX", "Segments": [0, 0, 1, 0.2, 1, 0.4, 1, 1, 1]}]})";
  struct Case {
    const char* name;
    std::string physics;
    std::string motion;
    std::string expression;  // for slot 3; empty keeps the fixture's
    std::int32_t status;
    const char* error;
  };
  // A bad expression is reported as rejected content with a text of its own. Unusable physics or
  // motion both end in the general allocation failure, so status and text do not say which of the
  // two it was.
  const Case cases[] = {
      {"expression that is not JSON", "{}", "{}", not_json, BridgeStatusContentRejected,
       "CubismExpressionMotion::Create rejected an official expression"},
      {"expression with an unknown blend", "{}", "{}", bad_blend, BridgeStatusContentRejected,
       "CubismExpressionMotion::Create rejected an official expression"},
      {"physics that is an array", "[]", "{}", "", BridgeStatusInternalFailure,
       "official Cubism animation object allocation failed"},
      {"idle motion with a curved segment", "{}", bezier_motion, "", BridgeStatusInternalFailure,
       "official Cubism animation object allocation failed"},
  };
  for (const auto& c : cases) {
    BridgeModel* model = nullptr;
    ASSERT_EQ(create_model(package_, &model), BridgeStatusOk);
    // The package is copied for each case, so the replaced documents never reach the fixture's own
    // package, which is needed again after the loop.
    auto package = package_;
    // Slots count from 1 and the array from 0, so index 2 is slot 3.
    if (!c.expression.empty()) package.expressions[2] = c.expression;
    package.physics = c.physics;
    package.idle_motion = c.motion;
    EXPECT_EQ(configure(model, package), c.status) << c.name;
    EXPECT_EQ(last_error(runtime_), c.error) << c.name;
    EXPECT_EQ(nuvel_cubism_model_destroy(&model), BridgeStatusOk) << c.name;
  }
  ASSERT_EQ(create_model(package_, &model_), BridgeStatusOk);
  // The count of six is right, but the physics and the descriptor array are null. The call is
  // refused before any set-up, which the successful configuration after it confirms.
  EXPECT_EQ(nuvel_cubism_model_configure_animation(model_, nullptr, 0, "{}", 2, nullptr, 6),
            BridgeStatusInvalidArgument);
  EXPECT_EQ(last_error(runtime_),
            "official animation requires bounded physics, idle motion, and six expressions");
  EXPECT_EQ(configure(model_, package_), BridgeStatusOk)
      << "a refused call before the set-up leaves the model usable";
}

TEST_F(RendererGlTest, ModelDocumentsMustNameOneToSixTextures) {
  // The argument is the JSON text of the whole array, brackets included, so a case can also hold
  // entries that are not strings.
  auto document_with = [](const std::string& textures) {
    return R"({"Version": 3, "FileReferences": {"Moc": "m.moc3", "Textures": )" + textures + "}}";
  };
  struct Case {
    const char* name;
    std::string document;
    std::int32_t status;
  };
  // One to six non-empty names are accepted. The faults share one status and one text, whether the
  // document cannot be parsed or merely lists the wrong textures.
  const Case cases[] = {
      {"seven textures", document_with(R"(["a", "b", "c", "d", "e", "f", "g"])"),
       BridgeStatusContentRejected},
      {"no textures", document_with("[]"), BridgeStatusContentRejected},
      {"an empty texture name", document_with(R"(["a", ""])"), BridgeStatusContentRejected},
      {"a texture name that is no text", document_with("[3]"), BridgeStatusContentRejected},
      {"no file references", R"({"Version": 3})", BridgeStatusContentRejected},
      {"not JSON", "{\"Version\": 3", BridgeStatusContentRejected},
      {"six textures", document_with(R"(["a", "b", "c", "d", "e", "f"])"), BridgeStatusOk},
  };
  for (const auto& c : cases) {
    BridgeModel* model = nullptr;
    EXPECT_EQ(nuvel_cubism_model_create(runtime_, c.document.data(), c.document.size(),
                                        package_.model_file.data(), package_.model_file.size(), &model),
              c.status)
        << c.name;
    if (c.status != BridgeStatusOk) {
      EXPECT_EQ(last_error(runtime_),
                "official model references are not an exact supported product manifest");
      // A failed creation leaves the handle null, so there is nothing to destroy in this branch.
      EXPECT_EQ(model, nullptr);
    } else {
      EXPECT_EQ(nuvel_cubism_model_destroy(&model), BridgeStatusOk);
    }
  }

  // A document naming two textures takes exactly two descriptors.
  const auto two = document_with(R"(["a.png", "b.png"])");
  ASSERT_EQ(nuvel_cubism_model_create(runtime_, two.data(), two.size(), package_.model_file.data(),
                                      package_.model_file.size(), &model_),
            BridgeStatusOk);
  ASSERT_EQ(configure(model_, package_), BridgeStatusOk);
  const auto texture = texture_descriptor(package_.texture);
  // The same array of three good descriptors is passed with counts 1, 3 and 2. Only the count
  // changes, and only the number of textures named in the document is accepted.
  const BridgeTextureDescriptor three[3] = {texture, texture, texture};
  EXPECT_EQ(nuvel_cubism_model_create_renderer(model_, 768, 768, three, 1), BridgeStatusInvalidArgument);
  EXPECT_EQ(nuvel_cubism_model_create_renderer(model_, 768, 768, three, 3), BridgeStatusInvalidArgument);
  EXPECT_EQ(nuvel_cubism_model_create_renderer(model_, 768, 768, three, 2), BridgeStatusOk)
      << last_error(runtime_);
}

TEST_F(RendererGlTest, ModelCreationRefusesMissingInputAndForeignModelFiles) {
  const auto& json = package_.model_document;
  const auto& moc = package_.model_file;
  const std::string garbage(1024, 'x');
  EXPECT_EQ(nuvel_cubism_model_create(runtime_, json.data(), 0, moc.data(), moc.size(), &model_),
            BridgeStatusInvalidArgument);
  EXPECT_EQ(last_error(runtime_), "invalid official model creation input");
  EXPECT_EQ(nuvel_cubism_model_create(runtime_, json.data(), json.size(), nullptr, moc.size(), &model_),
            BridgeStatusInvalidArgument);
  EXPECT_EQ(nuvel_cubism_model_create(runtime_, json.data(), json.size(), moc.data(), moc.size(), nullptr),
            BridgeStatusInvalidArgument);
  // 0x100000000 is 4294967296, one more than 32 bits can hold; cut to 32 bits it would become 0.
  // The real document is far shorter, so the length has to be refused before any byte is read.
  EXPECT_EQ(nuvel_cubism_model_create(runtime_, json.data(), 0x100000000ull, moc.data(), moc.size(), &model_),
            BridgeStatusInvalidArgument);
  EXPECT_EQ(last_error(runtime_), "official model input exceeds Framework limits");
  EXPECT_EQ(
      nuvel_cubism_model_create(runtime_, json.data(), json.size(), garbage.data(), garbage.size(), &model_),
      BridgeStatusMocRejected);
  EXPECT_EQ(last_error(runtime_), "CubismMoc::Create rejected the selected official model moc");
  auto newer = moc;
  // One changed byte in an otherwise accepted file is enough for the file to be rejected.
  newer[8] = 7;
  EXPECT_EQ(
      nuvel_cubism_model_create(runtime_, json.data(), json.size(), newer.data(), newer.size(), &model_),
      BridgeStatusMocRejected);
  // None of the refused calls above wrote a handle, so the fixture has nothing to destroy until
  // the last call succeeds.
  EXPECT_EQ(model_, nullptr);
  // A buffer the caller did not align is copied into one that is.
  const std::string shifted = " " + moc;
  // The leading space moves the file one byte off the start of the string's buffer. The length
  // passed is that of the file itself, not of the longer string.
  EXPECT_EQ(
      nuvel_cubism_model_create(runtime_, json.data(), json.size(), shifted.data() + 1, moc.size(), &model_),
      BridgeStatusOk);
}

TEST_F(RendererGlTest, TwoModelsDrawEachInItsOwnUnsharedContext) {
  make_drawable_model();
  GLXContext second = display_->create_context();
  ASSERT_NE(second, nullptr);
  // The second context must be current before the second renderer is created, because a renderer
  // belongs to the context it was made in.
  ASSERT_TRUE(display_->make_current(second));
  ASSERT_EQ(create_model(package_, &other_model_), BridgeStatusOk);
  ASSERT_EQ(configure(other_model_, package_), BridgeStatusOk);
  ASSERT_EQ(create_renderer(other_model_, 256, 256), BridgeStatusOk) << last_error(runtime_);

  // The second round returns to the first context after the other model has drawn, which would
  // expose GL object names or state kept in common between the renderers.
  for (int round = 0; round < 2; ++round) {
    for (auto [context, model] : {std::pair{context_, model_}, std::pair{second, other_model_}}) {
      ASSERT_TRUE(display_->make_current(context));
      // Framebuffer objects are not shared between contexts, so each pass makes its own after the
      // switch and gives it up at the end of the pass, while the same context is still current.
      TestFramebuffer target(256, 256);
      target.bind_and_clear();
      const auto input = frame_input(0.01f);
      ASSERT_EQ(nuvel_cubism_model_update_and_draw(model, 256, 256, &input, sizeof input), BridgeStatusOk)
          << last_error(runtime_);
      const auto pixels = target.read_pixels();
      EXPECT_GT(target.alpha_at(pixels, 128, 128), 0) << "round " << round;
      EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    }
  }
  ASSERT_TRUE(display_->make_current(context_));
  // The rule for destroying holds per model: the context of the first model is no use for freeing
  // the second.
  EXPECT_EQ(nuvel_cubism_model_destroy(&other_model_), BridgeStatusWrongGlContext);
  ASSERT_TRUE(display_->make_current(second));
  EXPECT_EQ(nuvel_cubism_model_destroy(&other_model_), BridgeStatusOk);
}

TEST_F(RendererGlTest, DrawsInAnEglContextTooAndRecordsIt) {
  // The GLX context is released first, so that the renderer can only pick up the EGL context.
  display_->release_current();
  std::string why;
  auto egl = EglTestContext::create(why);
  ASSERT_NE(egl, nullptr) << why;
  make_drawable_model();
  BridgeModelIdentity identity{};
  ASSERT_EQ(nuvel_cubism_model_query_identity(model_, &identity, sizeof identity), BridgeStatusOk);
  // The recorded handle is that of the EGL context, so the current context is looked up through
  // EGL as well as GLX.
  EXPECT_EQ(identity.gl_context, reinterpret_cast<std::uintptr_t>(egl->context()));
  {
    // The inner scope ends the framebuffer's life while the EGL context is still current; after
    // the switch below its names would belong to another context.
    TestFramebuffer target(256, 256);
    target.bind_and_clear();
    ASSERT_EQ(draw(frame_input(0.01f), 256, 256), BridgeStatusOk) << last_error(runtime_);
    const auto pixels = target.read_pixels();
    EXPECT_GT(target.alpha_at(pixels, 128, 128), 0);
    EXPECT_EQ(target.alpha_at(pixels, 0, 0), 0);
  }
  // The GLX context is another one; back in the EGL context the model is destroyed where it was made.
  egl->release_current();
  ASSERT_TRUE(display_->make_current(context_));
  EXPECT_EQ(draw(frame_input(0.01f)), BridgeStatusWrongGlContext);
  display_->release_current();
  ASSERT_TRUE(egl->make_current());
  EXPECT_EQ(nuvel_cubism_model_destroy(&model_), BridgeStatusOk) << last_error(runtime_);
  egl->release_current();
}

TEST_F(RendererGlTest, ADestroyedRendererLeavesNoProgramBehindAndANewOneDrawsAgain) {
  // This test's context is fresh, so every program name in it is the renderer's.
  auto programs_in_context = [] {
    int count = 0;
    // Asking about a name that was never made is no error, so the first 63 names can simply be
    // tried in turn.
    for (GLuint name = 1; name < 64; ++name) count += glIsProgram(name) == GL_TRUE ? 1 : 0;
    return count;
  };
  make_drawable_model();
  TestFramebuffer target(64, 64);
  target.bind_and_clear();
  ASSERT_EQ(draw(frame_input(0.01f), 64, 64), BridgeStatusOk);
  EXPECT_GT(programs_in_context(), 0);
  ASSERT_EQ(nuvel_cubism_model_destroy(&model_), BridgeStatusOk);
  // OpenGL keeps a deleted program alive while it is still in use, and glIsProgram stays true for
  // it. A count of 0 therefore also shows that the renderer did not leave one of its programs
  // bound.
  EXPECT_EQ(programs_in_context(), 0);

  // The handle is null again after the destroy, so the same variable can take a second model. It
  // has to build its programs anew in this context and not rely on the names just freed.
  make_drawable_model();
  target.bind_and_clear();
  EXPECT_EQ(draw(frame_input(0.01f), 64, 64), BridgeStatusOk) << last_error(runtime_);
  const auto pixels = target.read_pixels();
  EXPECT_GT(target.alpha_at(pixels, 32, 32), 0);
}

}  // namespace
}  // namespace nuvel::cubism::testing
