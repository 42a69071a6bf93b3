// The objects behind the C interface's handles, the list of live handles they are checked against, the
// last-error texts, and the checks every exported function runs first.
//
// Handles are checked by looking them up among the live ones (under a short lock), never by reading a tag
// through a pointer that may already be freed: a stale handle gives its status instead of touching freed
// memory. Runtimes and models are used only by their owner thread, which the checks enforce.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nuvel_cubism_renderer.h"
#include "puppet/animation.hpp"
#include "puppet/matrix.hpp"
#include "puppet/model.hpp"
#include "puppet/model_setting.hpp"
#include "puppet/renderer.hpp"

// The handle types of the C interface, defined here in the global namespace where the header declares them.
struct BridgeRuntime {
  std::uint64_t tag = 0;
  std::uint64_t owner_thread_id = 0;
  std::string last_error;
  std::uint32_t armed_disposal_failure_stage = 0;
  std::uint32_t live_model_count = 0;
  std::uint32_t live_renderer_count = 0;
};

struct BridgeModel {
  std::uint64_t tag = 0;
  BridgeRuntime* runtime = nullptr;
  std::uint64_t owner_thread_id = 0;
  std::uint64_t gl_context = 0;
  std::unique_ptr<nuvel::cubism::puppet::ModelSetting> setting;
  std::unique_ptr<nuvel::cubism::puppet::Moc> moc;
  std::unique_ptr<nuvel::cubism::puppet::Model> model;
  std::unique_ptr<nuvel::cubism::puppet::Physics> physics;
  std::unique_ptr<nuvel::cubism::puppet::Breath> breath;
  std::unique_ptr<nuvel::cubism::puppet::MotionManager> motion_manager;
  std::unique_ptr<nuvel::cubism::puppet::Motion> idle_motion;
  std::unique_ptr<nuvel::cubism::puppet::ExpressionManager> expression_manager;
  std::array<std::unique_ptr<nuvel::cubism::puppet::ExpressionMotion>, 7> expressions;
  std::uint32_t active_expression_slot = 0;
  float sway_clock = 0;
  float idle_timer = 0;
  std::uint32_t frame_counter = 0;
  std::unique_ptr<nuvel::cubism::puppet::ModelMatrix> model_matrix;
  std::unique_ptr<nuvel::cubism::puppet::Renderer> renderer;
  bool renderer_counted = false;
  std::array<std::uint32_t, 6> textures{};
  std::uint32_t texture_count = 0;
  std::uint32_t required_texture_dimension = 0;
  std::uint32_t last_target_width = 0;
  std::uint32_t last_target_height = 0;
  // Where the last frame drew, in target pixels (x, y, width, height); all 0 before the first frame.
  std::array<std::uint32_t, 4> drawn_bounds{};
  // BridgePhysicsQuality; 0 follows the target's size.
  std::uint32_t physics_quality = 0;
  // The frame the last update animated and no draw has drawn yet, with its projection and target size.
  bool frame_pending = false;
  nuvel::cubism::puppet::Matrix44 pending_matrix;
  std::uint32_t pending_width = 0;
  std::uint32_t pending_height = 0;
  // Every vertex in target pixels (x, y): as the last update left them, and as the last drawn frame put
  // them in a target of `drawn_width` × `drawn_height` (0 before the first frame).
  std::vector<float> animated_positions;
  std::vector<float> drawn_positions;
  std::uint32_t drawn_width = 0;
  std::uint32_t drawn_height = 0;

  bool available() const { return model != nullptr && moc != nullptr && model_matrix != nullptr; }
  bool configured() const { return physics && breath && motion_manager && idle_motion && expression_manager; }
};

namespace nuvel::cubism::bridge {

inline constexpr std::uint64_t kRuntimeTag = 0x4E5556454C435542ull;  // "NUVELCUB"
inline constexpr std::uint64_t kModelTag = 0x4E5556454C4D4F44ull;    // "NUVELMOD"

// The largest buffer an interface function takes.
inline constexpr std::uint64_t kMaxInputBytes = 0xFFFFFFFFull;

// The parameters every model looks up, in this order.
inline constexpr std::array<std::string_view, 7> kParameterIds = {
    "ParamAngleX", "ParamAngleY",     "ParamAngleZ",   "ParamBodyAngleX",
    "ParamBreath", "ParamMouthOpenY", "ParamMouthForm"};

std::uint64_t current_thread_id();

// The list of live handles.
void register_runtime(BridgeRuntime* runtime);
void unregister_runtime(BridgeRuntime* runtime);
void register_model(BridgeModel* model);
void unregister_model(BridgeModel* model);

// The calling thread's last error.
const std::string& thread_last_error();

// Records a failure: the thread's text, and the runtime's too when `runtime` is live and owned by the
// calling thread. Never fails; returns `status`.
std::int32_t record(BridgeRuntime* runtime, BridgeStatus status, std::string_view text);
// Records only for the thread.
std::int32_t record_thread(BridgeStatus status, std::string_view text);
// Records the exception being handled (inside a catch) and returns BridgeStatusExceptionCaught.
std::int32_t record_current_exception(BridgeRuntime* runtime);

// 0, or 1 / 5 with their texts (thread only).
std::int32_t check_runtime(BridgeRuntime* runtime);
// 0, or the first failing step's status with its text.
std::int32_t check_model(BridgeModel* model);
// The runtime of a live model, for recording errors; null when the model is not live.
BridgeRuntime* runtime_of_live_model(BridgeModel* model);
// The model check, then 9 without a current GL context, 10 with one other than the model's recorded one.
std::int32_t check_gl_context(BridgeModel* model);

// Runtime counters; each runs the runtime check first.
std::int32_t add_model(BridgeRuntime* runtime);
void remove_model(BridgeRuntime* runtime);
std::int32_t add_renderer(BridgeRuntime* runtime);
std::uint32_t remove_renderer(BridgeRuntime* runtime);

}  // namespace nuvel::cubism::bridge
