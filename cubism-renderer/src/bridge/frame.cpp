/*
 * Turns the caller's frame input into a posed model and then into pixels. An update checks the
 * input, steps the model's clocks, writes its parameters layer by layer, and stores the matrix,
 * the target size and the projected vertices as a pending frame. A draw consumes that pending
 * frame once and keeps its bounds and vertices, against which the next update measures movement.
 * The draw needs an update before it, and both need the model's owner thread and its GL context.
 * The exported functions at the end wrap these steps and turn exceptions into statuses.
 */
#include "bridge/frame.hpp"

#include <GL/glew.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "nuvel_cubism_renderer.h"

namespace nuvel::cubism::bridge {

// The two pieces meet at 0.45, where 0.45 × 1.4 = 0.63 is also the constant the curve starts from.
// Dividing by 1 − e^−2 makes the curved part reach exactly 0.37 at 1, so the result ends at 1. For
// example 0.2 gives 0.28, −0.2 gives −0.28, and 3 is capped to 1.
float ease_mouth(float x) {
  const float sign = x < 0 ? -1.0f : 1.0f;
  const float c = std::min(1.0f, std::fabs(x));
  if (c <= 0.45f) return sign * c * 1.4f;
  return sign * (0.63f + 0.37f * (1.0f - std::exp(-2.0f * (c - 0.45f) / 0.55f)) / (1.0f - std::exp(-2.0f)));
}

// After a stall of 0.5 s the animation moves on by only 1/15 s, and a negative step stands still
// instead of running the clocks backwards.
float clamp_frame_step(float dt) { return std::max(std::min(dt, kMaxFrameStepSeconds), 0.0f); }

// Four sines with different rates, so the axes drift apart instead of moving in step: angle_x
// swings ±4 about every 8.6 s (2π / 0.73), body_angle_x ±1 about every 21.7 s. At t = 0 all four
// are 0.
Sway sway_at(float t) {
  return {4.0f * std::sin(0.73f * t), 2.5f * std::sin(0.51f * t), 1.5f * std::sin(0.37f * t),
          std::sin(0.29f * t)};
}

// The longer edge decides, so a 300 × 2048 target counts as high; edges from 513 to 2047 give
// balanced.
puppet::PhysicsQuality physics_quality_for(std::uint32_t target_width, std::uint32_t target_height) {
  const auto edge = std::max(target_width, target_height);
  if (edge <= 512) return puppet::PhysicsQuality::battery_saver;
  if (edge >= 2048) return puppet::PhysicsQuality::high;
  return puppet::PhysicsQuality::balanced;
}

// The default branch takes the model's initial 0, which leaves the choice to the target's size.
puppet::PhysicsQuality physics_quality_of(const BridgeModel& model, std::uint32_t target_width,
                                          std::uint32_t target_height) {
  switch (model.physics_quality) {
    case BridgePhysicsQualityBatterySaver:
      return puppet::PhysicsQuality::battery_saver;
    case BridgePhysicsQualityBalanced:
      return puppet::PhysicsQuality::balanced;
    case BridgePhysicsQualityHigh:
      return puppet::PhysicsQuality::high;
    default:
      return physics_quality_for(target_width, target_height);
  }
}

// The aspect factor shrinks the axis that has more pixels, so that a unit covers as many pixels
// across as up: a 1000 × 2000 target gives 1 and 0.5, a 2000 × 1000 one gives 0.5 and 1. Both
// target sides must be non-zero, which the input check ensures for update(). On a tall target the
// caller's model matrix itself is changed, not a copy.
puppet::Matrix44 projection_for(puppet::ModelMatrix& model_matrix, float canvas_width,
                                std::uint32_t target_width, std::uint32_t target_height) {
  puppet::Matrix44 projection;
  const auto width = static_cast<float>(target_width);
  const auto height = static_cast<float>(target_height);
  if (canvas_width > 1.0f && target_width < target_height) {
    model_matrix.set_width(2.0f);
    projection.scale(1.0f, width / height);
  } else {
    projection.scale(height / width, 1.0f);
  }
  projection.scale(kProjectionScale, kProjectionScale);
  projection.multiply_by_matrix(model_matrix);
  return projection;
}

// The order of the writes is the rule here: sway, idle motion, expression, breath, physics,
// overrides, mouth. Each later step works on what the earlier ones left in the parameters. The
// input must have passed the checks, since the expression slot is used as an index and the
// override pointers are read unchecked.
puppet::Matrix44 animate(BridgeModel& model, std::uint32_t target_width, std::uint32_t target_height,
                         const BridgeFrameInput& input) {
  auto& puppet_model = *model.model;
  const float dt = clamp_frame_step(input.delta_seconds);
  const float open = std::max(ease_mouth(input.mouth_open), 0.0f);
  const float form = ease_mouth(input.mouth_form);

  if (model.renderer) model.renderer->set_render_target_size(target_width, target_height);
  model.last_target_width = target_width;
  model.last_target_height = target_height;

  // The load and save enclose only the sway. What the motion, expression, breath, physics,
  // overrides and mouth write further down comes after the save, so it stays out of the saved set
  // that the next frame loads.
  puppet_model.load_parameters();
  model.sway_clock += dt;
  const Sway sway = sway_at(model.sway_clock);
  puppet_model.set_parameter_value(kParameterIds[0], sway.angle_x);
  puppet_model.set_parameter_value(kParameterIds[1], sway.angle_y);
  puppet_model.set_parameter_value(kParameterIds[2], sway.angle_z);
  puppet_model.set_parameter_value(kParameterIds[3], sway.body_angle_x);
  puppet_model.save_parameters();

  // The timer runs only while no motion plays, so each replay comes ten seconds after the last one ended.
  if (model.motion_manager->is_finished()) {
    // The timer adds limited steps, not wall time: with at most 1/15 s a call, ten seconds take
    // about 150 calls or more.
    model.idle_timer += dt;
    if (model.idle_timer >= kIdleRestartDelaySeconds) {
      model.idle_timer = 0;
      // The manager gets a plain pointer; the model keeps ownership of the motion and must stop
      // the manager before freeing it.
      model.motion_manager->start_motion_priority(model.idle_motion.get(), kIdleMotionPriority);
    }
  }
  model.motion_manager->update_motion(puppet_model, dt);

  // Acts only when the requested slot changes, so an expression held over many frames is not
  // restarted on each one. Slot 0 stops the current expression and starts none; slots 1 to 6 index
  // the expressions directly, and configuration has filled all six.
  if (input.expression_slot != model.active_expression_slot) {
    model.expression_manager->stop_all_motions();
    model.active_expression_slot = input.expression_slot;
    if (input.expression_slot != 0) {
      model.expression_manager->start_motion(model.expressions[input.expression_slot].get());
    }
  }
  model.expression_manager->update_motion(puppet_model, dt);
  model.breath->update_parameters(puppet_model, dt);
  // Set on every frame because the target's size or the model's own setting may have changed since
  // the last one.
  model.physics->set_quality(physics_quality_of(model, target_width, target_height));
  model.physics->evaluate(puppet_model, dt);

  // Overrides come after physics, so physics does not react to them in this frame and cannot
  // overwrite them.
  for (std::uint32_t i = 0; i < input.override_count; ++i) {
    const auto& entry = input.overrides[i];
    const std::string_view id(static_cast<const char*>(entry.id), static_cast<std::size_t>(entry.id_length));
    puppet_model.set_parameter_value(id, entry.value, 1.0f);
  }
  // The mouth is added after the overrides, so it also lands on top of an override of the same
  // parameter. The opening was limited to 0 and above, while the form may be negative.
  puppet_model.add_parameter_value(kParameterIds[5], open, kMouthWeight);
  puppet_model.add_parameter_value(kParameterIds[6], form, kMouthWeight);

  const auto matrix =
      projection_for(*model.model_matrix, puppet_model.canvas_width(), target_width, target_height);
  if (model.renderer) model.renderer->set_mvp_matrix(matrix);
  // Stays behind every parameter write, because the callers read the mesh positions as soon as
  // this function returns.
  puppet_model.update();
  return matrix;
}

// Vertices are flat, so the matrix's z column is left out; m[3], m[7] and m[15] give the w to
// divide by. The result runs mesh by mesh in file order, which lets two projections of one model
// be compared index by index. For example an x of 0 after the division lands at pixel 500 of a
// 1000-pixel-wide target. w is not tested here, so a value may be infinite or NaN.
void project_vertices(const puppet::Model& model, const puppet::Matrix44& matrix, std::uint32_t target_width,
                      std::uint32_t target_height, std::vector<float>& out) {
  out.clear();
  const float* m = matrix.data();
  const auto half_width = 0.5f * static_cast<float>(target_width);
  const auto half_height = 0.5f * static_cast<float>(target_height);
  for (std::size_t mesh = 0; mesh < model.file().meshes.size(); ++mesh) {
    const auto& positions = model.mesh_positions(mesh);
    for (std::size_t i = 0; i + 1 < positions.size(); i += 2) {
      const float x = positions[i], y = positions[i + 1];
      const float w = m[3] * x + m[7] * y + m[15];
      const float ndc_x = (m[0] * x + m[4] * y + m[12]) / w, ndc_y = (m[1] * x + m[5] * y + m[13]) / w;
      out.push_back((ndc_x + 1.0f) * half_width);
      out.push_back((ndc_y + 1.0f) * half_height);
    }
  }
}

// Straight-line distance in pixels: a vertex going from (0, 0) to (3, 4) counts 5. Two empty lists
// give 0.
float largest_movement(const std::vector<float>& from, const std::vector<float>& to) {
  if (from.size() != to.size()) return std::numeric_limits<float>::infinity();
  float largest = 0;
  for (std::size_t i = 0; i + 1 < from.size(); i += 2) {
    const float dx = to[i] - from[i], dy = to[i + 1] - from[i + 1];
    const float moved = std::sqrt(dx * dx + dy * dy);
    // A vertex behind the eye projects to no finite point: count it as moved.
    if (!(moved <= largest)) largest = std::isnan(moved) ? std::numeric_limits<float>::infinity() : moved;
  }
  return largest;
}

// Takes the smallest and largest projected coordinates over all mesh vertices, whether or not a
// mesh is visible. For example x from −0.5 to 0.5 on a 100-pixel-wide target gives 25 to 75, and
// with the margin 23 to 77, so x = 23 and width = 54.
std::array<std::uint32_t, 4> drawn_bounds(const puppet::Model& model, const puppet::Matrix44& matrix,
                                          std::uint32_t target_width, std::uint32_t target_height) {
  float left = 0, right = 0, bottom = 0, top = 0;
  bool any = false;
  const float* m = matrix.data();
  for (std::size_t mesh = 0; mesh < model.file().meshes.size(); ++mesh) {
    const auto& positions = model.mesh_positions(mesh);
    for (std::size_t i = 0; i + 1 < positions.size(); i += 2) {
      const float x = positions[i], y = positions[i + 1];
      const float w = m[3] * x + m[7] * y + m[15];
      if (!(w > 0)) return {0, 0, target_width, target_height};  // behind the eye: no cheap bound
      const float ndc_x = (m[0] * x + m[4] * y + m[12]) / w, ndc_y = (m[1] * x + m[5] * y + m[13]) / w;
      // The first vertex seeds all four limits; starting from 0 would pull the centre of the
      // target into every box.
      if (!any) {
        left = right = ndc_x;
        bottom = top = ndc_y;
        any = true;
      }
      left = std::min(left, ndc_x);
      right = std::max(right, ndc_x);
      bottom = std::min(bottom, ndc_y);
      top = std::max(top, ndc_y);
    }
  }
  if (!any) return {};
  const auto to_pixels = [](float ndc, std::uint32_t extent) {
    return (static_cast<double>(ndc) + 1.0) * 0.5 * static_cast<double>(extent);
  };
  const auto clip = [](double value, std::uint32_t extent) {
    return static_cast<std::int64_t>(std::clamp(value, 0.0, static_cast<double>(extent)));
  };
  // Rounds outwards, adds the margin, then clips, in that order, so the margin never reaches past
  // the target's edge.
  const std::int64_t x0 = clip(std::floor(to_pixels(left, target_width)) - kDrawnBoundsMargin, target_width);
  const std::int64_t x1 = clip(std::ceil(to_pixels(right, target_width)) + kDrawnBoundsMargin, target_width);
  const std::int64_t y0 =
      clip(std::floor(to_pixels(bottom, target_height)) - kDrawnBoundsMargin, target_height);
  const std::int64_t y1 = clip(std::ceil(to_pixels(top, target_height)) + kDrawnBoundsMargin, target_height);
  // A model wholly beyond one edge has both ends clipped to the same value. Returning zeros here
  // also keeps the unsigned differences below from wrapping.
  if (x1 <= x0 || y1 <= y0) return {};
  return {static_cast<std::uint32_t>(x0), static_cast<std::uint32_t>(y0), static_cast<std::uint32_t>(x1 - x0),
          static_cast<std::uint32_t>(y1 - y0)};
}

namespace {

// The order matters: the null test comes before any field is read, and both sizes are matched
// before the remaining fields are relied on. Non-finite times and mouth values are refused because
// they would stay in the model's clocks and parameters.
bool frame_input_valid(const BridgeModel& model, std::uint32_t width, std::uint32_t height,
                       const BridgeFrameInput* input, std::uint64_t input_size) {
  return model.renderer && model.configured() && width != 0 && height != 0 && input != nullptr &&
         input_size == sizeof(BridgeFrameInput) && input->size == sizeof(BridgeFrameInput) &&
         input->reserved == 0 && input->reserved2 == 0 && input->override_count <= kMaxParameterOverrides &&
         (input->override_count == 0 || input->overrides != nullptr) && input->expression_slot <= 6 &&
         std::isfinite(input->delta_seconds) && std::isfinite(input->mouth_open) &&
         std::isfinite(input->mouth_form);
}

// The id is given by its length and needs no terminating zero; a zero byte inside it is refused.
bool override_valid(const BridgeParameterOverride& entry) {
  return entry.size == sizeof(BridgeParameterOverride) && entry.reserved == 0 && entry.reserved2 == 0 &&
         entry.id != nullptr && entry.id_length >= 1 && entry.id_length <= kMaxOverrideIdBytes &&
         std::memchr(entry.id, 0, static_cast<std::size_t>(entry.id_length)) == nullptr &&
         std::isfinite(entry.value);
}

// Closes the off-screen frame on every way out of the draw, exceptions included.
struct OffscreenFrame {
  OffscreenFrame() {
    auto& manager = puppet::OffscreenTargetManager::instance();
    // A frame that is already open is used as it is instead of being begun a second time.
    if (!manager.in_frame()) manager.begin_frame();
  }
  ~OffscreenFrame() { puppet::OffscreenTargetManager::instance().end_frame(); }
};

// What every frame call checks first: a live, available model of the calling thread, in its own context.
std::int32_t check_frame_model(BridgeModel* handle) {
  // Runs before anything reads through the handle, since a stale one must not be dereferenced.
  if (const auto status = check_model(handle); status != BridgeStatusOk) return status;
  if (!handle->available()) {
    return record(handle->runtime, BridgeStatusInvalidArgument,
                  "Cubism model is unavailable after failed initialization");
  }
  return check_gl_context(handle);
}

// Animates without drawing, so a caller can look at moved_pixels and decide whether a draw is
// worth it. A second update before a draw replaces the pending frame, but the clocks have advanced
// for both.
std::int32_t update(BridgeModel* handle, std::uint32_t width, std::uint32_t height,
                    const BridgeFrameInput* input, std::uint64_t input_size, float* moved_pixels) {
  if (const auto status = check_frame_model(handle); status != BridgeStatusOk) return status;
  BridgeModel& model = *handle;
  if (!frame_input_valid(model, width, height, input, input_size)) {
    return record(model.runtime, BridgeStatusInvalidArgument,
                  "official Cubism renderer/animation frame input is invalid");
  }
  // All overrides are checked before animate() runs, so a refused frame leaves the parameters and
  // clocks untouched.
  for (std::uint32_t i = 0; i < input->override_count; ++i) {
    if (!override_valid(input->overrides[i])) {
      return record(model.runtime, BridgeStatusInvalidArgument,
                    "official Cubism parameter override is invalid");
    }
  }
  model.pending_matrix = animate(model, width, height, *input);
  model.pending_width = width;
  model.pending_height = height;
  model.frame_pending = true;
  project_vertices(*model.model, model.pending_matrix, width, height, model.animated_positions);
  // Compares with the last drawn frame, not the last update, so slow movement adds up over skipped
  // draws: four updates of 0.3 pixels in one direction report about 1.2. Before the first draw, or
  // after a change of target size, the answer is infinity.
  if (moved_pixels != nullptr) {
    *moved_pixels = model.drawn_width == width && model.drawn_height == height
                        ? largest_movement(model.drawn_positions, model.animated_positions)
                        : std::numeric_limits<float>::infinity();
  }
  return BridgeStatusOk;
}

std::int32_t draw(BridgeModel* handle) {
  if (const auto status = check_frame_model(handle); status != BridgeStatusOk) return status;
  BridgeModel& model = *handle;
  if (!model.renderer || !model.frame_pending) {
    return record(model.runtime, BridgeStatusInvalidArgument,
                  "no animated Cubism frame is waiting to be drawn");
  }
  // Cleared before drawing, so one update gives at most one draw, even if the draw throws.
  model.frame_pending = false;
  model.drawn_bounds =
      drawn_bounds(*model.model, model.pending_matrix, model.pending_width, model.pending_height);
  // Swapping hands over the new positions without copying; the old buffer becomes the one
  // project_vertices() clears and fills next time.
  model.drawn_positions.swap(model.animated_positions);
  model.drawn_width = model.pending_width;
  model.drawn_height = model.pending_height;
  // Opened just before the draw and closed by its destructor on return, so it lasts past the error
  // check.
  OffscreenFrame frame;
  model.renderer->draw_model();
  ++model.frame_counter;
  // Reading the error flag makes the driver synchronise, so it is read only now and then.
  if (model.frame_counter % kGlErrorCheckInterval == 0 && glGetError() != GL_NO_ERROR) {
    return record(model.runtime, BridgeStatusOpenGlError,
                  "official Cubism DrawModel produced an OpenGL error");
  }
  return BridgeStatusOk;
}

// Passes no movement output, so the vertex comparison is skipped; a failed update returns its
// status and nothing is drawn.
std::int32_t update_and_draw(BridgeModel* handle, std::uint32_t width, std::uint32_t height,
                             const BridgeFrameInput* input, std::uint64_t input_size) {
  if (const auto status = update(handle, width, height, input, input_size, nullptr); status != BridgeStatusOk)
    return status;
  return draw(handle);
}

// Needs no GL context, as it only stores the value; the next animated frame picks it up.
std::int32_t set_physics_quality(BridgeModel* handle, std::uint32_t quality) {
  if (const auto status = check_model(handle); status != BridgeStatusOk) return status;
  if (quality > BridgePhysicsQualityHigh) {
    return record(handle->runtime, BridgeStatusInvalidArgument, "physics quality is unknown");
  }
  handle->physics_quality = quality;
  return BridgeStatusOk;
}

// Reads the stored bounds of the last drawn frame, so an update without a draw does not change the
// answer and no GL context is needed.
std::int32_t query_drawn_bounds(BridgeModel* handle, BridgeDrawnBounds* out, std::uint64_t out_size) {
  if (const auto status = check_model(handle); status != BridgeStatusOk) return status;
  if (out == nullptr || out_size != sizeof(BridgeDrawnBounds)) {
    return record(handle->runtime, BridgeStatusInvalidArgument,
                  "drawn bounds output size does not match the bridge ABI");
  }
  // Clears the whole structure first, so bytes not set below reach the caller as zeros.
  std::memset(out, 0, sizeof *out);
  out->size = sizeof(BridgeDrawnBounds);
  out->x = handle->drawn_bounds[0];
  out->y = handle->drawn_bounds[1];
  out->width = handle->drawn_bounds[2];
  out->height = handle->drawn_bounds[3];
  return BridgeStatusOk;
}

}  // namespace
}  // namespace nuvel::cubism::bridge

// Exceptions must not cross the C boundary, so each exported function here catches them all. The
// runtime for the error text is found through the list of live handles, which also works for a
// stale model.
extern "C" int32_t nuvel_cubism_model_query_drawn_bounds(BridgeModel* model, BridgeDrawnBounds* out,
                                                         uint64_t out_size) {
  using namespace nuvel::cubism::bridge;
  try {
    return query_drawn_bounds(model, out, out_size);
  } catch (...) {
    return record_current_exception(runtime_of_live_model(model));
  }
}

extern "C" int32_t nuvel_cubism_model_update_and_draw(BridgeModel* model, uint32_t target_width,
                                                      uint32_t target_height, const BridgeFrameInput* input,
                                                      uint64_t input_size) {
  using namespace nuvel::cubism::bridge;
  try {
    return update_and_draw(model, target_width, target_height, input, input_size);
  } catch (...) {
    return record_current_exception(runtime_of_live_model(model));
  }
}

// moved_pixels may be null, and is written only when the update succeeds.
extern "C" int32_t nuvel_cubism_model_update(BridgeModel* model, uint32_t target_width,
                                             uint32_t target_height, const BridgeFrameInput* input,
                                             uint64_t input_size, float* moved_pixels) {
  using namespace nuvel::cubism::bridge;
  try {
    return update(model, target_width, target_height, input, input_size, moved_pixels);
  } catch (...) {
    return record_current_exception(runtime_of_live_model(model));
  }
}

extern "C" int32_t nuvel_cubism_model_draw(BridgeModel* model) {
  using namespace nuvel::cubism::bridge;
  try {
    return draw(model);
  } catch (...) {
    return record_current_exception(runtime_of_live_model(model));
  }
}

extern "C" int32_t nuvel_cubism_model_set_physics_quality(BridgeModel* model, uint32_t quality) {
  using namespace nuvel::cubism::bridge;
  try {
    return set_physics_quality(model, quality);
  } catch (...) {
    return record_current_exception(runtime_of_live_model(model));
  }
}
