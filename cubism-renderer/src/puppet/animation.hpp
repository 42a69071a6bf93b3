// Animation of a Model in our stand-in for the proprietary SDK: a motion (a duration and linear parameter
// curves, from a motion3.json), the manager that plays one motion at a time, expressions (lists of
// parameter additions, multiplications and overwrites, from an exp3.json) with their manager, the breathing
// sine table; physics is in puppet/physics.hpp.
//
// The create functions return null for documents they cannot use. Managers never own the motions they
// play. One thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "puppet/model.hpp"
#include "puppet/physics.hpp"

namespace nuvel::cubism::puppet {

// motion3.json: {"Meta": {"Duration": s, "Loop": bool}, "Curves": [{"Target": "Parameter", "Id": name,
// "Segments": [t0, v0, 0, t1, v1, 0, t2, v2, ...]}]}; only linear segments (type 0) are understood, and
// curves of other targets are skipped. Without a duration the last point's time is the motion's length.
class Motion {
 public:
  static std::unique_ptr<Motion> create(std::string_view json);

  float duration() const { return duration_; }
  bool loop() const { return loop_; }
  void set_loop(bool loop) { loop_ = loop; }
  // Sets every curve's parameter to its value at `time` seconds into the motion.
  void apply(Model& model, float time) const;

 private:
  struct Point {
    float time;
    float value;
  };
  struct Curve {
    std::string parameter;
    std::vector<Point> points;
  };

  float duration_ = 0;
  bool loop_ = false;
  std::vector<Curve> curves_;
};

class MotionManager {
 public:
  // Replaces whatever plays with `motion`, from its start.
  void start_motion_priority(const Motion* motion, int priority);
  bool is_finished() const { return playing_ == nullptr; }
  // Advances the playing motion by `dt` seconds and applies it; a motion that is not looping ends when its
  // time has passed its duration.
  void update_motion(Model& model, float dt);
  void stop_all_motions() { playing_ = nullptr; }
  // How many motions were started; for tests of the frame's idle timing.
  std::uint32_t start_count() const { return start_count_; }

 private:
  const Motion* playing_ = nullptr;
  int priority_ = 0;
  float time_ = 0;
  std::uint32_t start_count_ = 0;
};

// exp3.json: {"Parameters": [{"Id": name, "Value": number, "Blend": "Add" | "Multiply" | "Overwrite"}]};
// "Blend" defaults to "Add".
class ExpressionMotion {
 public:
  static std::unique_ptr<ExpressionMotion> create(std::string_view json);
  void apply(Model& model) const;

 private:
  enum class Blend { add, multiply, overwrite };
  struct Entry {
    std::string parameter;
    float value;
    Blend blend;
  };
  std::vector<Entry> entries_;
};

class ExpressionManager {
 public:
  void start_motion(const ExpressionMotion* expression) { current_ = expression; }
  void stop_all_motions() { current_ = nullptr; }
  const ExpressionMotion* current() const { return current_; }
  void update_motion(Model& model, float dt);

 private:
  const ExpressionMotion* current_ = nullptr;
};

class Breath {
 public:
  struct Parameter {
    std::string id;
    float offset;
    float peak;
    float cycle;
    float weight;
  };
  static std::unique_ptr<Breath> create() { return std::make_unique<Breath>(); }
  void set_parameters(std::vector<Parameter> parameters) { parameters_ = std::move(parameters); }
  const std::vector<Parameter>& parameters() const { return parameters_; }
  // Adds offset + peak × sin(2π t / cycle) with each row's weight, t being the accumulated time.
  void update_parameters(Model& model, float dt);

 private:
  std::vector<Parameter> parameters_;
  float time_ = 0;
};

}  // namespace nuvel::cubism::puppet
