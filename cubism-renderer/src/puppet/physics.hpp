// Physics of our stand-in SDK: pendulum chains that hang from the head or body and swing when the parameters
// that carry them move, written back as the angles of their segments into the parameters that bend hair and
// clothes.
//
// physics3.json, our own document:
//   {"PhysicsSettings": [{"Id": name,
//      "Input": [{"Id": parameter, "Type": "X" | "Angle", "Weight": number}],
//      "Vertices": [{"Length": units, "Mobility": 0..1, "Acceleration": number}, ...],
//      "Output": [{"Id": parameter, "Vertex": 1.., "Scale": number}]}]}
// An "X" input moves the chain's root sideways by value × Weight model units; an "Angle" input tilts the
// chain's frame by value × Weight degrees. The first vertex is the root (its own settings are ignored); each
// later vertex hangs Length units below the one before, keeps Mobility of its velocity every 1/60 s and
// falls with Acceleration times gravity. An output takes the angle in degrees between the segment that ends
// at Vertex and the chain's hanging direction, times Scale. A document without "PhysicsSettings" moves
// nothing.
//
// The quality trades how long and how finely the chains swing for cost: "high" steps at 120 Hz with the
// document's mobility, "balanced" at 60 Hz with a little more damping, "battery_saver" at 30 Hz with much
// more, so that the hair settles soonest there. One thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "puppet/model.hpp"

namespace nuvel::cubism::puppet {

enum class PhysicsQuality { battery_saver, balanced, high };

class Physics {
 public:
  // Null for a document that is not an object or whose settings are malformed.
  static std::unique_ptr<Physics> create(std::string_view json);

  void set_quality(PhysicsQuality quality) { quality_ = quality; }
  PhysicsQuality quality() const { return quality_; }
  std::size_t chain_count() const { return chains_.size(); }

  // Hangs every chain at rest under the model's current parameters.
  void stabilize(Model& model);
  // Advances the chains by `dt` seconds in fixed steps of the quality's rate and writes the outputs.
  void evaluate(Model& model, float dt);

 private:
  struct Input {
    std::string parameter;
    bool angle = false;
    float weight = 0;
  };
  struct Vertex {
    float length = 0;
    float mobility = 1;
    float acceleration = 1;
    float x = 0, y = 0, previous_x = 0, previous_y = 0;
  };
  struct Output {
    std::string parameter;
    std::size_t vertex = 1;
    float scale = 1;
  };
  struct Chain {
    std::vector<Input> inputs;
    std::vector<Vertex> vertices;
    std::vector<Output> outputs;
  };

  void step(Chain& chain, float root_x, float tilt, float h) const;
  static void drive(const Chain& chain, const Model& model, float& root_x, float& tilt);
  static void write_outputs(const Chain& chain, float tilt, Model& model);

  std::vector<Chain> chains_;
  PhysicsQuality quality_ = PhysicsQuality::balanced;
  float pending_ = 0;
};

}  // namespace nuvel::cubism::puppet
