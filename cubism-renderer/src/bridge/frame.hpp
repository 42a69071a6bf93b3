// One frame of a configured model: the time step, the sway of head and body on the model's own clock, the
// idle motion replayed ten seconds after it last ended, the requested expression, breathing, physics, the
// caller's overrides and the eased mouth values, then the projection and the draw.
//
// The pieces are exposed for tests; the C interface's update-and-draw checks its input and calls animate()
// and then draws. Owner thread only.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "bridge/bridge_objects.hpp"
#include "puppet/matrix.hpp"
#include "puppet/physics.hpp"

namespace nuvel::cubism::bridge {

inline constexpr float kMaxFrameStepSeconds = 1.0f / 15.0f;
inline constexpr float kIdleRestartDelaySeconds = 10.0f;
inline constexpr int kIdleMotionPriority = 1;
inline constexpr float kMouthWeight = 0.8f;
inline constexpr float kProjectionScale = 0.88f;
inline constexpr std::uint32_t kGlErrorCheckInterval = 120;
inline constexpr std::uint32_t kMaxParameterOverrides = 128;
inline constexpr std::uint64_t kMaxOverrideIdBytes = 256;

// The mouth easing: linear (× 1.4) up to 0.45, then easing out to exactly 1 at 1; odd; |x| capped at 1.
float ease_mouth(float x);
// The time step limited to 1/15 s and then to at least 0.
float clamp_frame_step(float dt);

struct Sway {
  float angle_x;
  float angle_y;
  float angle_z;
  float body_angle_x;
};
Sway sway_at(float t);

// The physics quality for a target: the item's quality reaches the bridge only as the size the render
// service draws at, at most 512 pixels on the longer edge for "battery_saver" and at least 2048 for "high".
puppet::PhysicsQuality physics_quality_for(std::uint32_t target_width, std::uint32_t target_height);

// The projection for a target (it may widen the model matrix to 2 units on a tall target), multiplied by
// the model matrix.
puppet::Matrix44 projection_for(puppet::ModelMatrix& model_matrix, float canvas_width,
                                std::uint32_t target_width, std::uint32_t target_height);

// The pixels of a `target_width` × `target_height` target that the model's meshes cover under `matrix`, as
// x, y (OpenGL's bottom-left origin), width and height, widened by kDrawnBoundsMargin on every side and
// clipped to the target; all 0 when nothing lies within it.
inline constexpr std::uint32_t kDrawnBoundsMargin = 2;
std::array<std::uint32_t, 4> drawn_bounds(const puppet::Model& model, const puppet::Matrix44& matrix,
                                          std::uint32_t target_width, std::uint32_t target_height);

// Every vertex of the model under `matrix` in pixels of a `target_width` × `target_height` target (x, y,
// OpenGL's bottom-left origin), into `out`.
void project_vertices(const puppet::Model& model, const puppet::Matrix44& matrix, std::uint32_t target_width,
                      std::uint32_t target_height, std::vector<float>& out);
// How far the vertex that moved most lies between two projections of the same model; infinity when their
// lengths differ.
float largest_movement(const std::vector<float>& from, const std::vector<float>& to);

// The physics quality of a frame: the model's own when it has one, else the one the target's size implies.
puppet::PhysicsQuality physics_quality_of(const BridgeModel& model, std::uint32_t target_width,
                                          std::uint32_t target_height);

// Everything of a frame but the draw, on a model and input that passed the checks; returns the matrix it
// handed to the renderer (the model may have no renderer in tests).
puppet::Matrix44 animate(BridgeModel& model, std::uint32_t target_width, std::uint32_t target_height,
                         const BridgeFrameInput& input);

}  // namespace nuvel::cubism::bridge
