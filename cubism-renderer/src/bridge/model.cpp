// Models: creation from the model document and the model file, the animation set-up, the renderer with its
// texture upload, the identity record, and the release of everything again.
#include <GL/glew.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "bridge/bridge_objects.hpp"
#include "bridge/gl_context.hpp"
#include "nuvel_cubism_renderer.h"

namespace nuvel::cubism::bridge {
namespace {

namespace puppet = nuvel::cubism::puppet;

// Equals the length of BridgeModel's texture array, which glGenTextures fills; raising one needs
// the other raised too.
inline constexpr int kMaxTextures = 6;
// Both sides of every texture the caller hands in must have exactly this size; reduction happens
// only afterwards.
inline constexpr std::uint32_t kRequiredTextureDimension = 2048;
// Slots run from 1 to this number. BridgeModel keeps seven entries because slot 0 stands for no
// expression and its entry stays empty.
inline constexpr std::uint32_t kExpressionCount = 6;
inline constexpr std::uint32_t kIdentityConstant = 20200;
inline constexpr float kTextureLodBias = -0.65f;
// How far, in levels of a channel, a reduced texture may give another value than the whole one.
inline constexpr int kReducedTextureTolerance = 2;
// The reductions of a texture's sides tried, the smallest texture first.
inline constexpr std::array<std::uint32_t, 2> kTextureReductions{4, 2};

constexpr const char* kUnavailable = "Cubism model is unavailable after failed initialization";

// The first four rows name the same parameters animate() sets the sway on, and breath runs later
// in the frame, so the two settings act together on head and body.
std::vector<puppet::Breath::Parameter> breathing_table() {
  return {
      {"ParamAngleX", 0.0f, 15.0f, 6.5345f, 0.25f}, {"ParamAngleY", 0.0f, 8.0f, 3.5345f, 0.25f},
      {"ParamAngleZ", 0.0f, 10.0f, 5.5345f, 0.25f}, {"ParamBodyAngleX", 0.0f, 4.0f, 15.5345f, 0.25f},
      {"ParamBreath", 0.5f, 0.5f, 3.2345f, 1.0f},
  };
}

// A view, not a copy: the caller's buffer must stay valid while it is used, and it need not end in
// a zero.
std::string_view as_text(const void* bytes, std::uint64_t size) {
  return {static_cast<const char*>(bytes), static_cast<std::size_t>(size)};
}

// Every object of the stand-in SDK that the model holds, in the order they depend on each other.
void release_sdk_objects(BridgeModel& model) {
  // The managers were given plain pointers to motions the model owns, so they are stopped and
  // freed before those motions.
  if (model.motion_manager) model.motion_manager->stop_all_motions();
  model.motion_manager.reset();
  model.idle_motion.reset();
  if (model.expression_manager) model.expression_manager->stop_all_motions();
  model.expression_manager.reset();
  for (auto& expression : model.expressions) expression.reset();
  model.physics.reset();
  model.breath.reset();
  // The model was created from the moc, so it goes first. With both gone available() is false, and
  // the handle then serves for little more than destruction.
  model.model.reset();
  model.moc.reset();
  model.model_matrix.reset();
  model.setting.reset();
}

// Looks at the names themselves, not at the renderer, because an upload that fails halfway leaves
// textures without a renderer.
bool holds_texture(const BridgeModel& model) {
  for (const auto name : model.textures) {
    if (name != 0) return true;
  }
  return false;
}

// The renderer, its textures and its share of the runtime's renderer count; the last renderer of the
// process takes the shared shader programs with it. Runs in the model's GL context.
void release_renderer_resources(BridgeModel& model) {
  // Zeroing each name makes a second run harmless and lets holds_texture() tell that nothing is
  // left.
  for (auto& name : model.textures) {
    if (name != 0) glDeleteTextures(1, &name);
    name = 0;
  }
  model.renderer.reset();
  // The flag is set only after add_renderer() succeeded, so the runtime's count drops exactly once
  // for each time it rose. The model's renderer is already gone here, before the shared programs
  // may be released.
  if (model.renderer_counted) {
    model.renderer_counted = false;
    if (remove_renderer(model.runtime) == 0) puppet::Renderer::release_shared_objects();
  }
  // Back to the values of a model without a renderer, so a later create_renderer() can start over.
  model.gl_context = 0;
  model.last_target_width = 0;
  model.last_target_height = 0;
}

// Builds the whole model under a unique_ptr and hands it out only at the end, so every refusal or
// exception on the way frees it. The output variable must hold null on entry, which keeps a live
// handle from being overwritten and lost.
std::int32_t model_create(BridgeRuntime* runtime, const void* model_json, std::uint64_t model_json_size,
                          const void* moc, std::uint64_t moc_size, BridgeModel** out) {
  if (const auto status = check_runtime(runtime); status != BridgeStatusOk) return status;
  if (model_json == nullptr || moc == nullptr || model_json_size == 0 || moc_size == 0 || out == nullptr ||
      *out != nullptr) {
    return record(runtime, BridgeStatusInvalidArgument, "invalid official model creation input");
  }
  // Besides limiting the input, this keeps the rounding of the moc's size below from overflowing.
  if (model_json_size > kMaxInputBytes || moc_size > kMaxInputBytes) {
    return record(runtime, BridgeStatusInvalidArgument, "official model input exceeds Framework limits");
  }
  auto model = std::make_unique<BridgeModel>();
  model->tag = kModelTag;
  model->runtime = runtime;
  model->owner_thread_id = current_thread_id();

  model->setting = puppet::ModelSetting::create(as_text(model_json, model_json_size));
  const auto* setting = model->setting.get();
  // Between one and six textures are accepted, each with a file name; the loop stops at the first
  // empty one. The null test comes first because creation may give no setting.
  bool references_ok = setting != nullptr && setting->has_textures() && setting->texture_count() >= 1 &&
                       setting->texture_count() <= kMaxTextures;
  for (int i = 0; references_ok && i < setting->texture_count(); ++i) {
    references_ok = !setting->texture_file_name(i).empty();
  }
  if (!references_ok) {
    return record(runtime, BridgeStatusContentRejected,
                  "official model references are not an exact supported product manifest");
  }
  // Kept on the model so create_renderer() can demand exactly this many descriptors.
  model->texture_count = static_cast<std::uint32_t>(setting->texture_count());
  model->required_texture_dimension = kRequiredTextureDimension;

  // The model file wants 64-byte alignment, which a caller's buffer need not have.
  std::unique_ptr<std::uint8_t[], void (*)(void*)> aligned(
      static_cast<std::uint8_t*>(std::aligned_alloc(
          puppet::kModelFileAlignment, (moc_size + puppet::kModelFileAlignment - 1) /
                                           puppet::kModelFileAlignment * puppet::kModelFileAlignment)),
      &std::free);
  // aligned_alloc wants a size that is a multiple of the alignment, hence the rounding up: with 64
  // bytes, a file of 100 takes 128. Its memory belongs to free, which is why the pointer carries
  // that deleter. The exception becomes a status in the exported function.
  if (!aligned) throw std::bad_alloc();
  std::memcpy(aligned.get(), moc, moc_size);
  model->moc = puppet::Moc::create(aligned.get(), moc_size, true);
  if (!model->moc) {
    return record(runtime, BridgeStatusMocRejected,
                  "CubismMoc::Create rejected the selected official model moc");
  }
  model->model = model->moc->create_model();
  if (!model->model) {
    return record(runtime, BridgeStatusInternalFailure,
                  "CubismMoc::CreateModel failed for the selected official model");
  }
  // Gives the first load_parameters() of animate() a saved set to start from.
  model->model->save_parameters();
  model->model_matrix =
      std::make_unique<puppet::ModelMatrix>(model->model->canvas_width(), model->model->canvas_height());
  model->model_matrix->setup_from_layout(setting->layout_map());
  // Counted and listed only when the model is complete: earlier refusals have no count to undo,
  // and no other call can find a half-built model in the list.
  if (const auto status = add_model(runtime); status != BridgeStatusOk) return status;
  register_model(model.get());
  *out = model.release();
  return BridgeStatusOk;
}

// Builds physics, breath, the idle motion, both managers and all six expressions, or leaves none
// of them. Refusals before the first descriptor is read leave the model as it was, so the caller
// may try again.
std::int32_t configure_animation(BridgeModel* handle, const void* physics_json, std::uint64_t physics_size,
                                 const void* motion_json, std::uint64_t motion_size,
                                 const BridgeExpressionDescriptor* descriptors, std::uint32_t count) {
  if (const auto status = check_model(handle); status != BridgeStatusOk) return status;
  BridgeModel& model = *handle;
  BridgeRuntime* runtime = model.runtime;
  if (!model.available()) return record(runtime, BridgeStatusInvalidArgument, kUnavailable);
  // One existing part is enough to refuse, since replacing a motion would leave a manager pointing
  // at freed memory.
  if (model.physics || model.breath || model.motion_manager || model.idle_motion ||
      model.expression_manager) {
    return record(runtime, BridgeStatusAlreadyExists, "official Cubism animation is already configured");
  }
  if (physics_json == nullptr || physics_size == 0 || motion_json == nullptr || motion_size == 0 ||
      descriptors == nullptr || count != kExpressionCount || physics_size > kMaxInputBytes ||
      motion_size > kMaxInputBytes) {
    return record(runtime, BridgeStatusInvalidArgument,
                  "official animation requires bounded physics, idle motion, and six expressions");
  }
  // From here on a refusal leaves the model unavailable: only destroy remains.
  auto refuse = [&](BridgeStatus status, std::string_view text) {
    release_sdk_objects(model);
    return record(runtime, status, text);
  };
  // Descriptors may come in any order. Six of them, each with a slot from 1 to 6 and no slot
  // twice, must fill every slot: 3, 1, 2, 6, 5, 4 passes, while a second 3 is refused.
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto& descriptor = descriptors[i];
    // The slot's range is tested before the slot indexes the array, so these conditions must keep
    // their order.
    if (descriptor.size != sizeof(BridgeExpressionDescriptor) || descriptor.slot < 1 ||
        descriptor.slot > kExpressionCount || model.expressions[descriptor.slot] != nullptr ||
        descriptor.bytes == nullptr || descriptor.length == 0 || descriptor.length > kMaxInputBytes) {
      return refuse(BridgeStatusInvalidArgument, "official expression descriptor is invalid or duplicated");
    }
    model.expressions[descriptor.slot] =
        puppet::ExpressionMotion::create(as_text(descriptor.bytes, descriptor.length));
    if (!model.expressions[descriptor.slot]) {
      return refuse(BridgeStatusContentRejected,
                    "CubismExpressionMotion::Create rejected an official expression");
    }
  }
  model.physics = puppet::Physics::create(as_text(physics_json, physics_size));
  model.breath = puppet::Breath::create();
  model.idle_motion = puppet::Motion::create(as_text(motion_json, motion_size));
  model.motion_manager = std::make_unique<puppet::MotionManager>();
  model.expression_manager = std::make_unique<puppet::ExpressionManager>();
  // One test for all the objects created above: a null physics or idle motion ends here too.
  if (!model.configured()) {
    return refuse(BridgeStatusInternalFailure, "official Cubism animation object allocation failed");
  }
  // A looping motion would not finish, and animate() counts towards the next replay only while the
  // manager reports that it has finished.
  model.idle_motion->set_loop(false);
  // Only the two mouth parameters are demanded, because the caller's mouth values act through
  // them; the sway and breath ids are not checked.
  if (!model.model->has_parameter("ParamMouthOpenY") || !model.model->has_parameter("ParamMouthForm")) {
    return refuse(BridgeStatusContentRejected, "official model is missing required mouth parameters");
  }
  model.breath->set_parameters(breathing_table());
  // Physics is settled before the first frame, and the save after it makes that result the set
  // which animate() loads first.
  model.physics->stabilize(*model.model);
  model.model->save_parameters();
  return BridgeStatusOk;
}

// Works in three stages: it checks every descriptor before touching GL, uploads the textures at
// the smallest size that suffices, then creates the renderer and binds them. The GL context that
// is current here is recorded and becomes the one later frames and the destruction must run in.
std::int32_t create_renderer(BridgeModel* handle, std::uint32_t target_width, std::uint32_t target_height,
                             const BridgeTextureDescriptor* descriptors, std::uint32_t count) {
  if (const auto status = check_model(handle); status != BridgeStatusOk) return status;
  BridgeModel& model = *handle;
  BridgeRuntime* runtime = model.runtime;
  if (!model.available()) return record(runtime, BridgeStatusInvalidArgument, kUnavailable);
  if (const auto status = check_gl_context(handle); status != BridgeStatusOk) return status;
  if (model.renderer)
    return record(runtime, BridgeStatusAlreadyExists, "official Cubism renderer is already initialized");
  if (target_width == 0 || target_height == 0 || descriptors == nullptr || count != model.texture_count) {
    return record(runtime, BridgeStatusInvalidArgument,
                  "official model renderer requires a target and its exact classified texture count");
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto& d = descriptors[i];
    // The pixels must be premultiplied already; nothing here converts them, and the renderer is
    // told so at the end.
    if (d.size != sizeof(BridgeTextureDescriptor) || d.pixels == nullptr ||
        d.width != model.required_texture_dimension || d.height != model.required_texture_dimension ||
        d.premultiplied != 1 || d.reserved != 0) {
      return record(runtime, BridgeStatusInvalidArgument,
                    "official model texture descriptor is invalid or not premultiplied RGBA");
    }
    // Rows must be packed without padding, which the upload relies on. A 2048 × 2048 texture has a
    // stride of 8192 and 16,777,216 bytes; the products are formed in 64 bits.
    if (d.stride != std::uint64_t{d.width} * 4 || d.byte_length != std::uint64_t{d.height} * d.stride) {
      return record(runtime, BridgeStatusInvalidArgument,
                    "official model texture byte length or row stride is invalid");
    }
  }
  // Makes GLEW load entry points even if the driver does not advertise their extensions. The error
  // flag is read and dropped after the initialisation, so that an error left by it is not blamed
  // on the texture upload.
  glewExperimental = GL_TRUE;
  const GLenum glew_status = glewInit();
  // Debian's GLEW is built for GLX: in an EGL context it reports that there is no GLX display after it has
  // loaded the GL entry points, which is all the renderer needs.
  if (glew_status != GLEW_OK && !(glew_status == GLEW_ERROR_NO_GLX_DISPLAY && current_context_is_egl())) {
    return record(runtime, BridgeStatusOpenGlError,
                  reinterpret_cast<const char*>(glewGetErrorString(glew_status)));
  }
  (void)glGetError();

  try {
    if (const auto status = add_renderer(runtime); status != BridgeStatusOk) return status;
    // Set right after the count rose, so that each failure from here on gives the count back
    // through release_renderer_resources().
    model.renderer_counted = true;
    // Each texture at the size its picture needs: one that is gradients and flat colours wherever the meshes
    // sample it shows the same at a quarter or half its width and height, in a sixteenth or a quarter of the
    // memory (the driver's copy of a 2048² texture and its mipmap level is 20 MiB).
    std::vector<std::vector<std::uint8_t>> reduced(count);
    // These entries only point at texels, either the caller's or those in `reduced`. Both must
    // stay alive until the upload and the opaque_margins() call below are done.
    std::vector<puppet::TexturePixels> pixels;
    for (std::uint32_t i = 0; i < count; ++i) {
      const auto& d = descriptors[i];
      const puppet::TexturePixels whole{static_cast<const std::uint8_t*>(d.pixels), d.width, d.height,
                                        d.stride};
      pixels.push_back(whole);
      // The first reduction that suffices wins: a side of 2048 becomes 512 with factor 4 (1 MiB of
      // texels), else 1024 with factor 2 (4 MiB). If neither suffices, the whole texture stays (16
      // MiB).
      for (const std::uint32_t factor : kTextureReductions) {
        std::vector<std::uint8_t> texels = puppet::reduced_texture(whole, factor);
        const puppet::TexturePixels smaller{texels.data(), d.width / factor, d.height / factor,
                                            std::uint64_t{d.width / factor} * 4};
        // An empty result means there is no reduced texture at this factor, and the test keeps its
        // pointer from being used.
        if (!texels.empty() && puppet::reduced_texture_suffices(model.model->file(), i, whole, smaller,
                                                                factor, kReducedTextureTolerance)) {
          // Moving a vector hands over its storage, so the pointer in `smaller` stays valid after
          // this line.
          reduced[i] = std::move(texels);
          pixels.back() = smaller;
          break;
        }
      }
    }
    // The names go straight into the model, so that cleanup finds them however far the upload
    // gets.
    glGenTextures(static_cast<GLsizei>(count), model.textures.data());
    for (std::uint32_t i = 0; i < count; ++i) {
      const auto& d = pixels[i];
      glBindTexture(GL_TEXTURE_2D, model.textures[i]);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
      // Limits the texture to levels 0 and 1, so it is complete without the rest of the chain.
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 0);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 1);
      glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_LOD_BIAS, kTextureLodBias);
      // Tells GL that rows carry no padding, which holds for the caller's pixels as checked above
      // and for the reduced ones by their stride.
      glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
      // Storage for exactly the two levels where the driver has it: given level 0 alone, Mesa allocates the
      // whole chain of twelve once the mipmap is generated, 2.3 MiB more for each texture that nothing
      // samples.
      if (glTexStorage2D != nullptr) {
        // Fixes the size and both levels at once without filling them; the texels of level 0
        // follow in a separate call.
        glTexStorage2D(GL_TEXTURE_2D, 2, GL_RGBA8, static_cast<GLsizei>(d.width),
                       static_cast<GLsizei>(d.height));
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(d.width), static_cast<GLsizei>(d.height),
                        GL_RGBA, GL_UNSIGNED_BYTE, d.pixels);
      } else {
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(d.width),
                     static_cast<GLsizei>(d.height), 0, GL_RGBA, GL_UNSIGNED_BYTE, d.pixels);
      }
      // Either function fills level 1 from level 0. With neither, a texture made by glTexImage2D
      // has no level 1 and is refused by the size check below.
      if (glGenerateMipmap != nullptr) {
        glGenerateMipmap(GL_TEXTURE_2D);
      } else if (glGenerateMipmapEXT != nullptr) {
        glGenerateMipmapEXT(GL_TEXTURE_2D);
      }
      // Reads back what the driver really allocated. Level 1 must be half of level 0, so 2048
      // needs 1024 and a texture reduced to 512 needs 256.
      GLint sizes[4] = {};
      glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &sizes[0]);
      glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &sizes[1]);
      glGetTexLevelParameteriv(GL_TEXTURE_2D, 1, GL_TEXTURE_WIDTH, &sizes[2]);
      glGetTexLevelParameteriv(GL_TEXTURE_2D, 1, GL_TEXTURE_HEIGHT, &sizes[3]);
      if (glGetError() != GL_NO_ERROR || sizes[0] != static_cast<GLint>(d.width) ||
          sizes[1] != static_cast<GLint>(d.height) || sizes[2] != sizes[0] / 2 || sizes[3] != sizes[1] / 2) {
        // Every failure after this point unbinds or has unbound the texture, then drops all
        // textures made so far, not just this one.
        glBindTexture(GL_TEXTURE_2D, 0);
        release_renderer_resources(model);
        return record(
            runtime, BridgeStatusOpenGlError,
            "official Cubism GPU texture allocation dimensions did not match the verified upload descriptor");
      }
    }
    glBindTexture(GL_TEXTURE_2D, 0);
    if (glGetError() != GL_NO_ERROR) {
      release_renderer_resources(model);
      return record(runtime, BridgeStatusOpenGlError, "OpenGL rejected an official model texture upload");
    }
    model.renderer = puppet::Renderer::create(target_width, target_height);
    if (!model.renderer) {
      release_renderer_resources(model);
      return record(runtime, BridgeStatusInternalFailure,
                    "official Cubism OpenGL renderer allocation failed");
    }
    // The renderer is initialised from the model before textures and triangle data are given to
    // it. It receives only texture names; the model keeps them and deletes them.
    model.renderer->initialize(*model.model);
    for (std::uint32_t i = 0; i < count; ++i) model.renderer->bind_texture(i, model.textures[i]);
    // Uses the pixels as uploaded, so for a reduced texture the margins come from the reduced
    // picture.
    model.renderer->set_opaque_triangles(puppet::opaque_margins(model.model->file(), pixels));
    model.renderer->set_premultiplied_alpha(true);
    // Recorded only after everything else worked; until then the model counts as bound to no
    // context.
    model.gl_context = current_gl_context();
    model.last_target_width = target_width;
    model.last_target_height = target_height;
    return BridgeStatusOk;
  } catch (...) {
    // Gives back textures, renderer and count, then passes the exception on, so that the exported
    // function can record it.
    release_renderer_resources(model);
    throw;
  }
}

// Reports stored values only, so it needs the owner thread but no GL context. Before a renderer
// exists, renderer_ready and gl_context are 0.
std::int32_t query_identity(BridgeModel* handle, BridgeModelIdentity* out, std::uint64_t out_size) {
  if (const auto status = check_model(handle); status != BridgeStatusOk) return status;
  BridgeModel& model = *handle;
  if (!model.available()) return record(model.runtime, BridgeStatusInvalidArgument, kUnavailable);
  // The size must match exactly, so a caller built with another layout is refused before anything
  // is written to its memory.
  if (out == nullptr || out_size != sizeof(BridgeModelIdentity)) {
    return record(model.runtime, BridgeStatusInvalidArgument,
                  "model identity output size does not match ABI 4");
  }
  std::memset(out, 0, sizeof *out);
  out->size = sizeof(BridgeModelIdentity);
  out->texture_count = model.texture_count;
  out->renderer_ready = model.renderer ? 1 : 0;
  out->constant_20200 = kIdentityConstant;
  out->owner_thread_id = model.owner_thread_id;
  out->gl_context = model.gl_context;
  out->canvas_width = model.model->canvas_width();
  out->canvas_height = model.model->canvas_height();
  return BridgeStatusOk;
}

// Takes the address of the caller's variable so that it can be set to null, which makes a second
// call with that variable report that the model is already disposed.
std::int32_t model_destroy(BridgeModel** variable) {
  // Neither of these two cases has a model to find a runtime through, so the text is recorded for
  // the thread alone.
  if (variable == nullptr) return record_thread(BridgeStatusInvalidArgument, "model pointer is null");
  if (*variable == nullptr)
    return record_thread(BridgeStatusAlreadyDisposed, "Cubism model is already disposed");
  BridgeModel* handle = *variable;
  if (const auto status = check_model(handle); status != BridgeStatusOk) return status;
  BridgeModel& model = *handle;
  // Only a model that holds GL objects needs its context current; one without a renderer can be
  // destroyed with no context at all. When the context is wrong the model stays alive and the call
  // can be repeated.
  if (model.renderer || model.renderer_counted || holds_texture(model)) {
    if (const auto status = check_gl_context(handle); status != BridgeStatusOk) return status;
    release_renderer_resources(model);
  }
  // Checks again after the release, and keeps the handle alive if something remains rather than
  // losing track of it.
  if (model.renderer || model.renderer_counted || holds_texture(model)) {
    return record(model.runtime, BridgeStatusInternalFailure,
                  "official renderer cleanup did not clear every texture handle");
  }
  release_sdk_objects(model);
  // Taken off the list before the memory is freed, so that a copy of the handle used later is
  // refused by the lookup.
  unregister_model(handle);
  model.tag = 0;
  *variable = nullptr;
  // Needs the runtime pointer stored in the model, so it must run before the delete.
  remove_model(model.runtime);
  delete handle;
  return BridgeStatusOk;
}

}  // namespace
}  // namespace nuvel::cubism::bridge

using namespace nuvel::cubism::bridge;

extern "C" {

int32_t nuvel_cubism_model_create(BridgeRuntime* runtime, const void* model_json, uint64_t model_json_size,
                                  const void* moc, uint64_t moc_size, BridgeModel** model) {
  try {
    return model_create(runtime, model_json, model_json_size, moc, moc_size, model);
  } catch (...) {
    // The half-built model is a unique_ptr inside model_create and is already freed.
    return record_current_exception(runtime);
  }
}

// The runtime for the error text is looked up only when an exception arrives, through the live
// list, because the model pointer itself may be stale.
int32_t nuvel_cubism_model_configure_animation(BridgeModel* model, const void* physics_json,
                                               uint64_t physics_json_size, const void* idle_motion_json,
                                               uint64_t idle_motion_json_size,
                                               const BridgeExpressionDescriptor* expressions,
                                               uint32_t expression_count) {
  try {
    return configure_animation(model, physics_json, physics_json_size, idle_motion_json,
                               idle_motion_json_size, expressions, expression_count);
  } catch (...) {
    return record_current_exception(runtime_of_live_model(model));
  }
}

int32_t nuvel_cubism_model_create_renderer(BridgeModel* model, uint32_t target_width, uint32_t target_height,
                                           const BridgeTextureDescriptor* textures, uint32_t texture_count) {
  try {
    return create_renderer(model, target_width, target_height, textures, texture_count);
  } catch (...) {
    return record_current_exception(runtime_of_live_model(model));
  }
}

int32_t nuvel_cubism_model_query_identity(BridgeModel* model, BridgeModelIdentity* out, uint64_t out_size) {
  try {
    return query_identity(model, out, out_size);
  } catch (...) {
    return record_current_exception(runtime_of_live_model(model));
  }
}

int32_t nuvel_cubism_model_destroy(BridgeModel** model) {
  try {
    return model_destroy(model);
  } catch (...) {
    // The outer pointer is tested before it is read, as the exception path must not fail on a null
    // argument.
    return record_current_exception(model != nullptr ? runtime_of_live_model(*model) : nullptr);
  }
}

}  // extern "C"
