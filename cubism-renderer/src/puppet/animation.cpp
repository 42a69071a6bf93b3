/*
 * Turns motion and expression documents into lists of parameter changes and replays them on a
 * Model. A create function accepts a document whole or returns null, so the apply functions can
 * rely on what it checked. The managers hold borrowed pointers and, for motions, the elapsed time.
 * Motions set parameters outright, while breathing and additive or multiplying expression entries
 * build on the value they find: run motions first within a frame, and restore the values between
 * frames if those changes are not to pile up.
 */
#include "puppet/animation.hpp"

#include <cmath>
#include <numbers>

#include "puppet/document_numbers.hpp"
#include "support/json.hpp"

namespace nuvel::cubism::puppet {
namespace {

std::optional<json::Value> parse_object(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

std::unique_ptr<Motion> Motion::create(std::string_view json) {
  const auto document = parse_object(json);
  if (!document) return nullptr;
  auto motion = std::make_unique<Motion>();
  std::optional<float> duration;
  if (const auto* meta = document->find("Meta"); meta != nullptr) {
    if (!meta->is_object()) return nullptr;
    if (const auto* value = meta->find("Duration"); value != nullptr) {
      // An explicit duration, even 0, takes precedence over the length found from the curves
      // below.
      duration = finite_number(value);
      if (!duration || *duration < 0) return nullptr;
    }
    if (const auto* value = meta->find("Loop"); value != nullptr) {
      if (!value->is_bool()) return nullptr;
      motion->loop_ = value->as_bool();
    }
  }
  float last_time = 0;
  if (const auto* curves = document->find("Curves"); curves != nullptr) {
    if (!curves->is_array()) return nullptr;
    for (const auto& entry : curves->as_array()) {
      const auto* target = entry.find("Target");
      const auto* id = entry.find("Id");
      const auto* segments = entry.find("Segments");
      if (!entry.is_object() || target == nullptr || !target->is_string() || id == nullptr ||
          !id->is_string() || id->as_string().empty() || segments == nullptr || !segments->is_array()) {
        return nullptr;
      }
      const auto& numbers = segments->as_array();
      // The first point, then (type, time, value) per linear segment.
      if (numbers.size() < 2 || (numbers.size() - 2) % 3 != 0) return nullptr;
      Curve curve{id->as_string(), {}};
      // With [0, 5, 0, 2, 9] the first pass reads the point (0, 5), the second skips the type at
      // index 2 and reads (2, 9). The size check above keeps i + 1 inside the array.
      for (std::size_t i = 0; i < numbers.size();) {
        if (i > 0) {
          const auto type = finite_number(&numbers[i]);
          if (!type || *type != 0.0f) return nullptr;
          ++i;
        }
        const auto time = finite_number(&numbers[i]);
        const auto value = finite_number(&numbers[i + 1]);
        // Equal times are allowed and make a step; going back in time is refused, because apply
        // searches the points in order.
        if (!time || !value || *time < 0 || (!curve.points.empty() && *time < curve.points.back().time)) {
          return nullptr;
        }
        curve.points.push_back({*time, *value});
        i += 2;
      }
      // Curves of other targets are checked and count towards the length too, though they are not
      // kept. This has to come before the curve is moved away.
      last_time = std::max(last_time, curve.points.back().time);
      if (target->as_string() == "Parameter") motion->curves_.push_back(std::move(curve));
    }
  }
  motion->duration_ = duration.value_or(last_time);
  return motion;
}

void Motion::apply(Model& model, float time) const {
  for (const auto& curve : curves_) {
    const auto& points = curve.points;
    // Past the last point its value is held. create stores no curve without points, so front and
    // back exist.
    float value = points.back().value;
    if (time <= points.front().time) {
      value = points.front().value;
    } else {
      for (std::size_t i = 1; i < points.size(); ++i) {
        // The first point not before `time` ends the segment. Where two points share a time, the
        // earlier value holds at exactly that time and the later one after it.
        if (time <= points[i].time) {
          const float span = points[i].time - points[i - 1].time;
          const float share = span > 0 ? (time - points[i - 1].time) / span : 1.0f;
          // Between (0, 0) and (2, 10), time 0.5 gives a share of 0.25 and a value of 2.5.
          value = points[i - 1].value + (points[i].value - points[i - 1].value) * share;
          break;
        }
      }
    }
    model.set_parameter_value(curve.parameter, value);
  }
}

// Nothing reaches the model until the next update_motion. The motion must stay alive while it
// plays, as only its pointer is kept.
void MotionManager::start_motion_priority(const Motion* motion, int priority) {
  playing_ = motion;
  priority_ = priority;
  time_ = 0;
  ++start_count_;
}

void MotionManager::update_motion(Model& model, float dt) {
  if (playing_ == nullptr) return;
  time_ += dt;
  const float duration = playing_->duration();
  float local = time_;
  // A looping motion of 2 s at time 5 is sampled at 1. A zero duration is left out because fmod by
  // zero gives NaN.
  if (playing_->loop() && duration > 0) local = std::fmod(time_, duration);
  // The cap makes a late last frame land exactly on the end pose, which is applied before the
  // motion is dropped below.
  playing_->apply(model, std::min(local, duration));
  if (!playing_->loop() && time_ >= duration) playing_ = nullptr;
}

std::unique_ptr<ExpressionMotion> ExpressionMotion::create(std::string_view json) {
  const auto document = parse_object(json);
  if (!document) return nullptr;
  auto expression = std::make_unique<ExpressionMotion>();
  if (const auto* parameters = document->find("Parameters"); parameters != nullptr) {
    if (!parameters->is_array()) return nullptr;
    for (const auto& entry : parameters->as_array()) {
      const auto* id = entry.find("Id");
      const auto value = finite_number(entry.find("Value"));
      if (!entry.is_object() || id == nullptr || !id->is_string() || id->as_string().empty() || !value) {
        return nullptr;
      }
      // An unknown blend name, or one in other letter case, rejects the whole document.
      Blend blend = Blend::add;
      if (const auto* name = entry.find("Blend"); name != nullptr) {
        if (!name->is_string()) return nullptr;
        if (name->as_string() == "Multiply") {
          blend = Blend::multiply;
        } else if (name->as_string() == "Overwrite") {
          blend = Blend::overwrite;
        } else if (name->as_string() != "Add") {
          return nullptr;
        }
      }
      expression->entries_.push_back({id->as_string(), *value, blend});
    }
  }
  return expression;
}

// Entries run in document order, which matters when one parameter appears twice: from 0.5, adding
// 0.2 and then doubling gives 1.4, the reverse 1.2, before clamping.
void ExpressionMotion::apply(Model& model) const {
  for (const auto& entry : entries_) {
    switch (entry.blend) {
      case Blend::add:
        model.add_parameter_value(entry.parameter, entry.value);
        break;
      case Blend::multiply:
        model.multiply_parameter_value(entry.parameter, entry.value);
        break;
      case Blend::overwrite:
        model.set_parameter_value(entry.parameter, entry.value);
        break;
    }
  }
}

void ExpressionManager::update_motion(Model& model, float /*dt*/) {
  if (current_ != nullptr) current_->apply(model);
}

void Breath::update_parameters(Model& model, float dt) {
  time_ += dt;
  constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;
  for (const auto& row : parameters_) {
    // With a cycle of 4, time 1 is the crest: offset + peak, times the weight. The cycle divides,
    // so it must not be zero.
    model.add_parameter_value(row.id, row.offset + row.peak * std::sin(kTwoPi * time_ / row.cycle),
                              row.weight);
  }
}

}  // namespace nuvel::cubism::puppet
