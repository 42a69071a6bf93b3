/*
 * Reads pendulum chains from a JSON document and swings them by position-based (Verlet)
 * integration, where velocity is the difference between a vertex's current and previous position.
 * create refuses a document with a malformed setting as a whole, so the stepping code can index
 * vertices without checks. A caller hangs the chains with stabilize, then calls evaluate once per
 * frame; both sum the input parameters into a root position and a tilt, place the vertices and
 * write segment angles back to the model. Unspent time is kept between frames and shared by the
 * chains.
 */
#include "puppet/physics.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>

#include "puppet/document_numbers.hpp"
#include "support/json.hpp"

namespace nuvel::cubism::puppet {
namespace {

constexpr float kGravity = 9.8f;  // model units per s²; a 0.15-unit strand then swings about once a second
constexpr float kDegrees = 180.0f / std::numbers::pi_v<float>;

struct QualitySettings {
  float rate;              // steps per second
  float damping_exponent;  // 1 keeps the document's mobility; more damps harder
};

// The exponent works per 1/60 s whatever the rate. With mobility 0.9, high keeps 0.9 of the
// velocity over that time, balanced about 0.845 (0.9^1.6) and battery_saver about 0.656 (0.9^4).
QualitySettings settings_of(PhysicsQuality quality) {
  switch (quality) {
    case PhysicsQuality::high:
      return {120.0f, 1.0f};
    case PhysicsQuality::battery_saver:
      return {30.0f, 4.0f};
    case PhysicsQuality::balanced:
      break;
  }
  return {60.0f, 1.6f};
}

std::optional<std::string> id_of(const json::Value& entry) {
  const auto* id = entry.find("Id");
  if (id == nullptr || !id->is_string() || id->as_string().empty()) return std::nullopt;
  return id->as_string();
}

// An absent key gives the fallback and leaves ok alone; a key whose value finite_number rejects
// also gives the fallback but clears ok. The caller can so read many numbers and test ok once.
float number_or(const json::Value& entry, const char* key, float fallback, bool& ok) {
  const auto* value = entry.find(key);
  if (value == nullptr) return fallback;
  const auto number = finite_number(value);
  if (!number) ok = false;
  return number.value_or(fallback);
}

}  // namespace

std::unique_ptr<Physics> Physics::create(std::string_view text) {
  const auto document = json::parse(text);
  if (!document || !document->is_object()) return nullptr;
  auto physics = std::make_unique<Physics>();
  const auto* settings = document->find("PhysicsSettings");
  // No settings is a valid document: the result has no chains, and evaluate returns at once.
  if (settings == nullptr) return physics;
  if (!settings->is_array()) return nullptr;
  for (const auto& setting : settings->as_array()) {
    if (!setting.is_object()) return nullptr;
    const auto* inputs = setting.find("Input");
    const auto* vertices = setting.find("Vertices");
    const auto* outputs = setting.find("Output");
    // Two vertices are the least that make a segment: the root and one vertex hanging from it.
    if (inputs == nullptr || !inputs->is_array() || vertices == nullptr || !vertices->is_array() ||
        vertices->as_array().size() < 2 || outputs == nullptr || !outputs->is_array()) {
      return nullptr;
    }
    Chain chain;
    bool ok = true;
    for (const auto& entry : inputs->as_array()) {
      const auto id = entry.is_object() ? id_of(entry) : std::nullopt;
      const auto* type = entry.is_object() ? entry.find("Type") : nullptr;
      if (!id || type == nullptr || !type->is_string() ||
          (type->as_string() != "X" && type->as_string() != "Angle")) {
        return nullptr;
      }
      chain.inputs.push_back({*id, type->as_string() == "Angle", number_or(entry, "Weight", 1.0f, ok)});
    }
    for (const auto& entry : vertices->as_array()) {
      if (!entry.is_object()) return nullptr;
      Vertex vertex;
      vertex.length = number_or(entry, "Length", 0.0f, ok);
      vertex.mobility = number_or(entry, "Mobility", 1.0f, ok);
      vertex.acceleration = number_or(entry, "Acceleration", 1.0f, ok);
      if (vertex.length < 0 || vertex.mobility < 0 || vertex.mobility > 1) return nullptr;
      chain.vertices.push_back(vertex);
    }
    // Starts at 1 because the root hangs from nothing and may have length 0. Elsewhere a zero
    // length would put a vertex on its parent and leave the segment without a direction.
    for (std::size_t i = 1; i < chain.vertices.size(); ++i) {
      if (chain.vertices[i].length <= 0) return nullptr;
    }
    for (const auto& entry : outputs->as_array()) {
      const auto id = entry.is_object() ? id_of(entry) : std::nullopt;
      if (!id || entry.find("Vertex") == nullptr) return nullptr;
      const float vertex = number_or(entry, "Vertex", 0.0f, ok);
      // Checked as a float before the cast to an index. With three vertices, 1 and 2 pass while 0,
      // 3 and 1.5 are refused, so write_outputs can read both vertex and vertex - 1.
      if (vertex < 1 || vertex >= static_cast<float>(chain.vertices.size()) || vertex != std::floor(vertex)) {
        return nullptr;
      }
      chain.outputs.push_back({*id, static_cast<std::size_t>(vertex), number_or(entry, "Scale", 1.0f, ok)});
    }
    // Catches the numbers that number_or rejected anywhere in this setting, before the chain is
    // kept.
    if (!ok) return nullptr;
    physics->chains_.push_back(std::move(chain));
  }
  return physics;
}

// Sums the weighted inputs by kind, then turns the tilt from degrees to radians: an angle
// parameter at 10 with weight 0.5 gives 5 degrees, about 0.087.
void Physics::drive(const Chain& chain, const Model& model, float& root_x, float& tilt) {
  root_x = 0;
  tilt = 0;
  for (const auto& input : chain.inputs) {
    const float value = model.parameter_value(input.parameter) * input.weight;
    (input.angle ? tilt : root_x) += value;
  }
  tilt /= kDegrees;
}

// Setting the previous position equal to the current one leaves no velocity, and dropping the
// pending time keeps earlier frames out of the next evaluate. For tilts within half a turn the
// segments lie along the hanging direction, so the outputs come out at about zero.
void Physics::stabilize(Model& model) {
  pending_ = 0;
  for (auto& chain : chains_) {
    float root_x = 0, tilt = 0;
    drive(chain, model, root_x, tilt);
    // Hanging straight down the tilted frame.
    float x = root_x, y = 0;
    for (std::size_t i = 0; i < chain.vertices.size(); ++i) {
      auto& vertex = chain.vertices[i];
      if (i > 0) {
        x += std::sin(tilt) * vertex.length;
        y -= std::cos(tilt) * vertex.length;
      }
      vertex.x = vertex.previous_x = x;
      vertex.y = vertex.previous_y = y;
    }
    write_outputs(chain, tilt, model);
  }
}

// One fixed step of h seconds. The vertices go from the root outwards because each is held at its
// length from its parent's new position, not the old one.
void Physics::step(Chain& chain, float root_x, float tilt, float h) const {
  const auto settings = settings_of(quality_);
  const float gravity_x = std::sin(tilt) * kGravity, gravity_y = -std::cos(tilt) * kGravity;
  auto& root = chain.vertices.front();
  root.previous_x = root.x;
  root.previous_y = root.y;
  root.x = root_x;
  root.y = 0;
  for (std::size_t i = 1; i < chain.vertices.size(); ++i) {
    auto& vertex = chain.vertices[i];
    const auto& parent = chain.vertices[i - 1];
    // Mobility is given per 1/60 s; the quality's exponent damps the lower settings harder.
    const float keep = std::pow(vertex.mobility, h * 60.0f * settings.damping_exponent);
    const float velocity_x = (vertex.x - vertex.previous_x) * keep;
    const float velocity_y = (vertex.y - vertex.previous_y) * keep;
    vertex.previous_x = vertex.x;
    vertex.previous_y = vertex.y;
    float x = vertex.x + velocity_x + gravity_x * vertex.acceleration * h * h;
    float y = vertex.y + velocity_y + gravity_y * vertex.acceleration * h * h;
    // The segment keeps its length: the vertex is put back on the circle around its parent.
    const float dx = x - parent.x, dy = y - parent.y;
    const float distance = std::hypot(dx, dy);
    if (distance > 1e-6f) {
      x = parent.x + dx / distance * vertex.length;
      y = parent.y + dy / distance * vertex.length;
    } else {
      // On top of its parent the vertex has no direction to keep, and dividing by the distance
      // would blow up, so it hangs straight down the tilted frame.
      x = parent.x + std::sin(tilt) * vertex.length;
      y = parent.y - std::cos(tilt) * vertex.length;
    }
    // The previous position stays the one from before the step, so the pull of the length
    // constraint becomes part of the next step's velocity.
    vertex.x = x;
    vertex.y = y;
  }
}

// Straight down gives atan2(0, length) = 0. A segment reaching 0.1 sideways and 0.1 down stands at
// 45 degrees; with no tilt and scale 0.5 the parameter is set to 22.5.
void Physics::write_outputs(const Chain& chain, float tilt, Model& model) {
  for (const auto& output : chain.outputs) {
    const auto& end = chain.vertices[output.vertex];
    const auto& start = chain.vertices[output.vertex - 1];
    // The angle from the hanging direction, positive when the strand swings towards +x.
    const float angle = std::atan2(end.x - start.x, start.y - end.y) - tilt;
    model.set_parameter_value(output.parameter, angle * kDegrees * output.scale);
  }
}

void Physics::evaluate(Model& model, float dt) {
  if (chains_.empty()) return;
  const float h = 1.0f / settings_of(quality_).rate;
  // A negative dt counts as zero, and the backlog is capped at a quarter of a second, so a long
  // pause costs at most about 30 steps at the high rate instead of a burst that grows with the
  // pause.
  pending_ = std::min(pending_ + std::max(dt, 0.0f), 0.25f);
  const int steps = static_cast<int>(pending_ / h);
  // The remainder waits for the next frame: at 60 Hz a dt of 0.02 s runs one step and leaves about
  // 0.0033 s. It is settled before the loop so that the chains take the same number of steps.
  pending_ -= static_cast<float>(steps) * h;
  for (auto& chain : chains_) {
    float root_x = 0, tilt = 0;
    drive(chain, model, root_x, tilt);
    for (int i = 0; i < steps; ++i) step(chain, root_x, tilt, h);
    // Written even when no step ran, because the tilt that the angles are measured against may
    // have changed since the last frame.
    write_outputs(chain, tilt, model);
  }
}

}  // namespace nuvel::cubism::puppet
