/*
 * Draws characters offscreen through EGL, OpenGL and the renderer's bridge, and writes the
 * pictures as PNG files. write_art creates one ArtRenderer, builds and checks each design,
 * collects its entries from art_files and passes them to draw, which loads one model and calls
 * draw_one for each picture. draw_one settles the animation in small frames, renders one large
 * square, reads it back, reduces it with area_scaled and lays it on its background. All of this
 * relies on the context that create makes current, and a context is current for one thread only,
 * so draw must run on the thread that called create.
 */
#include "character_art.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/glew.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "character_builder.hpp"
#include "nuvel_cubism_renderer.h"

namespace nuvel::cubism::characters {
namespace {

// How the bridge places the canvas in a square target: model units times this are clip coordinates.
constexpr float kProjectionScale = 0.88f;
// Side in pixels of the frames that only advance the animation and are never read back.
constexpr std::uint32_t kSettleSide = 256;
constexpr std::uint32_t kLargestSide = 4096;
// At the 1/20 second step used in draw_one, 40 frames make two seconds of animation.
constexpr int kSettleFrames = 40;

// Averages the premultiplied pixels of `source` (side × side, rows bottom up) over each output pixel's area.
std::vector<float> area_scaled(const std::vector<std::uint8_t>& source, std::uint32_t side, double x0,
                               double y0, double x1, double y1, std::uint32_t width, std::uint32_t height) {
  // Across first: each output column takes the source columns it covers, partly covered ones by their share.
  auto weights = [](double from, double to, std::uint32_t count, std::uint32_t limit) {
    // For each output pixel, the source indices it covers and their weights. The weights add up to
    // 1 when the pixel's stretch lies wholly inside the source.
    std::vector<std::vector<std::pair<std::uint32_t, double>>> out(count);
    // For example, 0 to 5 over 2 pixels gives a step of 2.5: the first pixel takes sources 0 and 1
    // at 0.4 each and half of source 2 at 0.2.
    const double step = (to - from) / count;
    for (std::uint32_t i = 0; i < count; ++i) {
      const double a = from + step * i, b = a + step;
      // The index is signed because a framing may reach past the target's edge, where it starts
      // below zero.
      for (auto k = static_cast<std::int64_t>(std::floor(a)); k < static_cast<std::int64_t>(std::ceil(b));
           ++k) {
        const double share =
            std::min<double>(b, static_cast<double>(k + 1)) - std::max<double>(a, static_cast<double>(k));
        // Shares outside the source are dropped without scaling up the rest, so an area beyond the
        // target counts as transparent black.
        if (share > 0 && k >= 0 && k < static_cast<std::int64_t>(limit))
          out[i].push_back({static_cast<std::uint32_t>(k), share / step});
      }
    }
    return out;
  };
  const auto columns = weights(x0, x1, width, side);
  const auto rows = weights(y0, y1, height, side);
  std::vector<float> out(std::size_t{width} * height * 4, 0.0f);
  // One source row reduced across, reused for every row. Working in two passes means each output
  // pixel's weights are a product of one column weight and one row weight.
  std::vector<float> row_sum(std::size_t{width} * 4);
  for (std::uint32_t oy = 0; oy < height; ++oy) {
    for (const auto& [sy, wy] : rows[oy]) {
      std::fill(row_sum.begin(), row_sum.end(), 0.0f);
      // The output's rows run top down; the framebuffer's bottom up.
      const std::uint8_t* line = &source[std::size_t{side - 1 - sy} * side * 4];
      for (std::uint32_t ox = 0; ox < width; ++ox) {
        for (const auto& [sx, wx] : columns[ox]) {
          for (int c = 0; c < 4; ++c) row_sum[ox * 4 + c] += static_cast<float>(line[sx * 4 + c] * wx);
        }
      }
      for (std::size_t i = 0; i < row_sum.size(); ++i)
        out[std::size_t{oy} * width * 4 + i] += row_sum[i] * static_cast<float>(wy);
    }
  }
  return out;
}

}  // namespace

// The handles create fills in one by one. Their initial null values tell the destructor how far it
// got.
struct ArtRenderer::State {
  EGLDisplay display = EGL_NO_DISPLAY;
  EGLContext context = EGL_NO_CONTEXT;
  BridgeRuntime* runtime = nullptr;
};

// On failure `why` is set and null is returned; the half-built renderer is then destroyed, which
// releases whatever had been created by that point.
std::unique_ptr<ArtRenderer> ArtRenderer::create(std::string& why) {
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<ArtRenderer> renderer(new ArtRenderer);
  renderer->state_ = std::make_unique<State>();
  auto& s = *renderer->state_;
  const auto platform_display =
      reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
  if (platform_display == nullptr) {
    why = "EGL has no platform displays";
    return nullptr;
  }
  s.display = platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  EGLint major = 0, minor = 0;
  if (s.display == EGL_NO_DISPLAY || eglInitialize(s.display, &major, &minor) != EGL_TRUE) {
    why = "no surfaceless EGL display";
    // Keeps the destructor from making calls on a display that was never initialised.
    s.display = EGL_NO_DISPLAY;
    return nullptr;
  }
  // A pbuffer config is asked for because EGL otherwise looks for window support, which a
  // surfaceless display has no use for.
  const EGLint attributes[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT,
                               EGL_NONE};
  EGLConfig config = nullptr;
  EGLint count = 0;
  // The API must be bound before eglCreateContext, which makes a context for the bound one; EGL's
  // default is OpenGL ES. eglChooseConfig succeeds even when nothing matches, hence the test of
  // the count.
  if (eglBindAPI(EGL_OPENGL_API) != EGL_TRUE ||
      eglChooseConfig(s.display, attributes, &config, 1, &count) != EGL_TRUE || count == 0) {
    why = "the EGL display offers no desktop OpenGL";
    return nullptr;
  }
  s.context = eglCreateContext(s.display, config, EGL_NO_CONTEXT, nullptr);
  // The context is made current without any surface, so it has no default framebuffer to draw
  // into: draw supplies its own.
  if (s.context == EGL_NO_CONTEXT ||
      eglMakeCurrent(s.display, EGL_NO_SURFACE, EGL_NO_SURFACE, s.context) != EGL_TRUE) {
    why = "no EGL context could be made current";
    return nullptr;
  }
  // Must be set before glewInit, which reads it when deciding which entry points to load.
  glewExperimental = GL_TRUE;
  // Debian's GLEW is built for GLX: it reports that there is no GLX display once it has loaded the entry
  // points.
  const GLenum status = glewInit();
  // Since one error status is let through, an entry point that draw needs is tested as proof that
  // loading took place.
  if ((status != GLEW_OK && status != GLEW_ERROR_NO_GLX_DISPLAY) || glGenFramebuffers == nullptr) {
    why = "GLEW could not load the GL entry points";
    return nullptr;
  }
  if (nuvel_cubism_runtime_create(&s.runtime) != BridgeStatusOk) {
    why = "the renderer's runtime could not be created";
    return nullptr;
  }
  return renderer;
}

ArtRenderer::~ArtRenderer() {
  // The state is null only if its allocation in create threw.
  if (!state_) return;
  // The runtime goes while the context is still current, the reverse of the order in create.
  if (state_->runtime != nullptr) nuvel_cubism_runtime_destroy(&state_->runtime);
  // The display stays initialised to the end of the process: terminating it unloads Mesa's driver, whose
  // once-only start-up blocks are then left unreachable (the leak checker would blame them on us).
  if (state_->display != EGL_NO_DISPLAY) {
    // A context that is still current is only marked for deletion, so it is released first.
    eglMakeCurrent(state_->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    if (state_->context != EGL_NO_CONTEXT) eglDestroyContext(state_->display, state_->context);
  }
}

// The images come back in the order of `pictures`. The first failure ends the call, and the images
// already drawn are discarded.
Result<std::vector<fixture::RgbaImage>> ArtRenderer::draw(const Design& design, const CharacterFiles& files,
                                                          const std::vector<Picture>& pictures) {
  BridgeRuntime* runtime = state_->runtime;
  const std::string moc = puppet::write_model_file(files.model);
  BridgeModel* model = nullptr;
  if (nuvel_cubism_model_create(runtime, files.model_document.data(), files.model_document.size(), moc.data(),
                                moc.size(), &model) != BridgeStatusOk)
    return fail("the character " + design.id + " could not be loaded: " + bridge_error(runtime));
  // Destroys the model on every return path. Release below is declared later and so runs first:
  // the framebuffer goes before the model.
  struct Destroy {
    BridgeModel*& model;
    ~Destroy() { nuvel_cubism_model_destroy(&model); }
  } destroy{model};
  if (configure_animation(model, files) != BridgeStatusOk)
    return fail("the character " + design.id + " could not be animated: " + bridge_error(runtime));
  // The descriptors point into these inner vectors. When the outer vector grows it moves them,
  // which keeps their buffers in place, so the pointers stay valid.
  std::vector<std::vector<std::uint8_t>> premultiplied;
  std::vector<BridgeTextureDescriptor> textures;
  for (const auto& texture : files.textures) {
    auto& pixels = premultiplied.emplace_back(texture.pixels);
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
      // Adding 127 before dividing rounds to the nearest value: colour 150 at alpha 200 gives
      // 30127 / 255 = 118, where plain division would give 117.
      for (int c = 0; c < 3; ++c)
        pixels[i + c] = static_cast<std::uint8_t>((pixels[i + c] * pixels[i + 3] + 127) / 255);
    }
    BridgeTextureDescriptor descriptor{};
    descriptor.size = sizeof descriptor;
    descriptor.width = texture.width;
    descriptor.height = texture.height;
    descriptor.stride = texture.width * 4;
    descriptor.pixels = pixels.data();
    descriptor.byte_length = pixels.size();
    // Must agree with the loop above, or the colours would be multiplied by alpha twice.
    descriptor.premultiplied = 1;
    textures.push_back(descriptor);
  }
  // Each picture is drawn large enough that each of its pixels averages at least four across, within the
  // renderer's reach.
  auto side_for = [](const Framing& framing) {
    // The share of the target's side that the framing covers. A framing from -0.44 to 0.44 covers
    // 0.3872, so 160 pixels at four samples each need a side of 1653. One from -0.62 to 0.62 at
    // 640 pixels would need 4693 and is held at 4096, about 3.5 samples a pixel.
    const double span = (framing.right - framing.left) * kProjectionScale / 2;
    return static_cast<std::uint32_t>(
        std::clamp(std::ceil(4.0 * framing.width / span), 1024.0, static_cast<double>(kLargestSide)));
  };
  // One target serves all the pictures and the settling frames, so it takes the largest side;
  // smaller frames use its lower left corner.
  std::uint32_t largest = kSettleSide;
  for (const auto& picture : pictures) largest = std::max(largest, side_for(picture.framing));
  if (nuvel_cubism_model_create_renderer(model, largest, largest, textures.data(),
                                         static_cast<std::uint32_t>(textures.size())) != BridgeStatusOk)
    return fail("the character " + design.id + " has no renderer: " + bridge_error(runtime));
  GLuint colour = 0, framebuffer = 0;
  glGenTextures(1, &colour);
  glBindTexture(GL_TEXTURE_2D, colour);
  // Storage only, without pixels: draw_one clears the part it uses before each frame.
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(largest), static_cast<GLsizei>(largest), 0,
               GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glGenFramebuffers(1, &framebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, colour, 0);
  struct Release {
    GLuint& colour;
    GLuint& framebuffer;
    ~Release() {
      glBindFramebuffer(GL_FRAMEBUFFER, 0);
      glDeleteFramebuffers(1, &framebuffer);
      glDeleteTextures(1, &colour);
    }
  } release{colour, framebuffer};

  std::vector<fixture::RgbaImage> images;
  for (const auto& [pose, framing] : pictures) {
    auto image = draw_one(design, model, pose, framing, side_for(framing));
    if (!image) return image.error();
    images.push_back(std::move(*image));
  }
  return images;
}

Result<fixture::RgbaImage> ArtRenderer::draw_one(const Design& design, BridgeModel* model, const Pose& pose,
                                                 const Framing& framing, std::uint32_t side) {
  BridgeRuntime* runtime = state_->runtime;
  // The entries point at the identifier strings inside `pose`, which must stay unchanged until the
  // last frame is drawn.
  std::vector<BridgeParameterOverride> overrides;
  for (const auto& [id, value] : pose.parameters) {
    BridgeParameterOverride entry{};
    entry.size = sizeof entry;
    entry.id = id.data();
    entry.id_length = id.size();
    entry.value = value;
    overrides.push_back(entry);
  }
  BridgeFrameInput input{};
  input.size = sizeof input;
  input.expression_slot = pose.expression_slot;
  input.overrides = overrides.empty() ? nullptr : overrides.data();
  input.override_count = static_cast<std::uint32_t>(overrides.size());
  // The expression eases in and the hair settles over a couple of seconds of frames, drawn small.
  auto frame = [&](std::uint32_t size, float dt) {
    // The frames of a picture differ only in size and time step; the expression and overrides are
    // given again with each one.
    input.delta_seconds = dt;
    glViewport(0, 0, static_cast<GLsizei>(size), static_cast<GLsizei>(size));
    // Only the part drawn into is cleared: the settling frames are small.
    glEnable(GL_SCISSOR_TEST);
    // glClear ignores the viewport, so the scissor rectangle is what limits it. The test is
    // switched off again before the bridge draws.
    glScissor(0, 0, static_cast<GLsizei>(size), static_cast<GLsizei>(size));
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    glDisable(GL_SCISSOR_TEST);
    return nuvel_cubism_model_update_and_draw(model, size, size, &input, sizeof input) == BridgeStatusOk;
  };
  // The model is shared by all the pictures of a draw call and not reset here, so these frames
  // also have to carry it over from the previous picture's expression and pose.
  for (int i = 0; i < kSettleFrames; ++i) {
    if (!frame(kSettleSide, 1.0f / 20))
      return fail("the character " + design.id + " was not drawn: " + bridge_error(runtime));
  }
  // A time step of zero draws the settled state at full size without moving it on.
  if (!frame(side, 0)) return fail("the character " + design.id + " was not drawn: " + bridge_error(runtime));
  // At the largest side this is 4096 × 4096 × 4 bytes, 64 MiB.
  std::vector<std::uint8_t> pixels(std::size_t{side} * side * 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, static_cast<GLsizei>(side), static_cast<GLsizei>(side), GL_RGBA, GL_UNSIGNED_BYTE,
               pixels.data());
  // GL keeps an error until it is asked for, so this also catches one raised by an earlier call,
  // not only by the read.
  if (glGetError() != GL_NO_ERROR) return fail("the picture of " + design.id + " could not be read");

  // Model units to target pixels, with 0 at the middle: at a side of 1653, -0.44 falls at about
  // 506.5.
  auto to_pixel = [&](float model_units) { return (kProjectionScale * model_units + 1) / 2 * side; };
  // Heights are turned to count from the top, as area_scaled expects: at that side a top of 0.84
  // lies at 1437.5 from below and so at 215.5 from above. The result is still premultiplied, in
  // floats from 0 to 255.
  const auto scaled =
      area_scaled(pixels, side, to_pixel(framing.left), side - to_pixel(framing.top), to_pixel(framing.right),
                  side - to_pixel(framing.bottom), framing.width, framing.height);
  fixture::RgbaImage image{framing.width, framing.height, std::vector<std::uint8_t>(scaled.size())};
  for (std::uint32_t y = 0; y < framing.height; ++y) {
    const Rgb bg = mix(framing.background_top, framing.background_bottom,
                       static_cast<float>(y) / static_cast<float>(framing.height));
    const float back[3] = {static_cast<float>(bg.r), static_cast<float>(bg.g), static_cast<float>(bg.b)};
    for (std::uint32_t x = 0; x < framing.width; ++x) {
      const std::size_t i = (std::size_t{y} * framing.width + x) * 4;
      const float alpha = scaled[i + 3] / 255.0f;
      for (int c = 0; c < 3; ++c) {
        // The drawn colour already contains its alpha, so over a background only the background is
        // weighted; without one the colour is divided by alpha to make it straight. With colour 60
        // at alpha 0.5, a background of 200 gives 160, and a clear picture stores 120. The test
        // for zero avoids dividing by it where nothing was drawn.
        const float value = framing.opaque ? scaled[i + c] + back[c] * (1 - alpha)
                                           : (alpha > 0 ? scaled[i + c] / alpha : 0.0f);
        // Dividing by a small alpha or rounding can pass 255 slightly, which the cast would wrap
        // round to a dark value.
        image.pixels[i + c] = static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
      }
      image.pixels[i + 3] =
          framing.opaque ? 255 : static_cast<std::uint8_t>(std::clamp(std::lround(scaled[i + 3]), 0L, 255L));
    }
  }
  return image;
}

std::vector<ArtFile> art_files() {
  std::vector<ArtFile> files;
  // A slight turn and tilt of the head, which reads warmer than a straight stare.
  const std::vector<std::pair<std::string, float>> turned = {{"ParamAngleX", 8},
                                                             {"ParamAngleY", 2},
                                                             {"ParamAngleZ", 3},
                                                             {"ParamBodyAngleX", 2},
                                                             {"ParamMouthForm", 0.35f}};
  // Width and height are scaled independently, so each framing must have its picture's proportions
  // or the figure is stretched: 0.88 × 0.88 units go to 160 × 160 pixels, and 1.3334 × 2 units to
  // 1024 × 1536.
  for (const auto& design : designs()) {
    const auto& p = design.palette;
    const Rgb light = mix(p.accent, {255, 255, 255}, 0.78f), deeper = mix(p.accent, {255, 255, 255}, 0.5f);
    // The round and rounded-square profile pictures: the face and a little of the shoulders.
    files.push_back({"home-profile-" + design.id + (design.id == "ozhena" ? "-card" : "") + ".png",
                     design.id,
                     {0, turned},
                     {-0.44f, 0.84f, 0.44f, -0.04f, 160, 160, true, light, deeper}});
    // The roster card's cut-out: head and shoulders on a clear background.
    files.push_back({"home-profile-" + design.id + "-cutout.png",
                     design.id,
                     {0, turned},
                     {-0.62f, 0.94f, 0.62f, -0.30f, 640, 640, false, {}, {}}});
    // The first-week welcome: the whole figure, smiling and waving.
    files.push_back(
        {"first-week-" + design.id + "-wave.png",
         design.id,
         {4, {{"ParamAngleX", 6}, {"ParamAngleZ", 5}, {"ParamBodyAngleX", 3}, {"ParamArmWave", 1}}},
         {-0.6667f, 1.0f, 0.6667f, -1.0f, 1024, 1536, false, {}, {}}});
  }
  return files;
}

// Stops at the first failure; files written before it remain in the folder.
Result<void> write_art(const std::filesystem::path& folder) {
  std::string why;
  auto renderer = ArtRenderer::create(why);
  if (!renderer) return fail("cannot draw the character art: " + why);
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  for (const auto& design : designs()) {
    const CharacterFiles files = build_character(design);
    // Checked before draw turns the model into file bytes, so that a breach of the format's caps
    // is reported by mesh rather than as a failed load.
    if (auto checked = check_model(files.model); !checked)
      return fail(design.id + ": " + checked.error().message);
    std::vector<std::string> names;
    std::vector<ArtRenderer::Picture> pictures;
    // Names and pictures are filled in step, so that image i belongs to name i when they are
    // written below.
    for (const auto& file : art_files()) {
      if (file.character != design.id) continue;
      names.push_back(file.name);
      pictures.push_back({file.pose, file.framing});
    }
    auto images = renderer->draw(design, files, pictures);
    if (!images) return images.error();
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (auto written = fixture::write_png(folder / names[i], (*images)[i]); !written) return written;
    }
  }
  return {};
}

// Asks twice: first with no buffer, where the expected "too small" answer brings the size, then
// with a buffer of that size. Any other answer gives "unknown".
std::string bridge_error(BridgeRuntime* runtime) {
  std::uint64_t required = 0;
  if (nuvel_cubism_copy_last_error(runtime, nullptr, 0, &required) != BridgeStatusBufferTooSmall)
    return "unknown";
  std::string text(required, '\0');
  if (nuvel_cubism_copy_last_error(runtime, text.data(), required, nullptr) != BridgeStatusOk)
    return "unknown";
  // The size includes the terminating NUL, which the string must not keep.
  text.pop_back();
  return text;
}

std::int32_t configure_animation(BridgeModel* model, const CharacterFiles& files) {
  std::vector<BridgeExpressionDescriptor> expressions;
  for (std::uint32_t slot = 1; slot <= 6; ++slot) {
    // Slots count from 1 and the array from 0; slot 0 is the neutral face and has no file. The
    // descriptor borrows the bytes, so `files` must outlive the call below.
    const std::string& bytes = files.expressions[slot - 1];
    expressions.push_back({sizeof(BridgeExpressionDescriptor), slot, bytes.data(), bytes.size()});
  }
  return nuvel_cubism_model_configure_animation(
      model, files.physics.data(), files.physics.size(), files.idle_motion.data(), files.idle_motion.size(),
      expressions.data(), static_cast<std::uint32_t>(expressions.size()));
}

}  // namespace nuvel::cubism::characters
