/*
 * Holds parameter values and turns them into deformed vertices. A Moc owns the parsed file and its
 * models only refer to it. The setters look an id up, blend by weight and go through store, which
 * clamps; the vertices change only at the next update.
 */
#include "puppet/model.hpp"

#include <algorithm>

namespace nuvel::cubism::puppet {

std::unique_ptr<Moc> Moc::create(const std::uint8_t* bytes, std::size_t size, bool /*check_consistency*/) {
  // Parsing checks the whole structure anyway; there is no cheaper unchecked path to offer.
  auto file = read_model_file(bytes, size);
  // A file of a newer format than this reader knows cannot be revived, however well-formed it looks.
  if (!file || file->version == 0 || file->version > kNewestModelFileVersion) return nullptr;
  // The constructor is private, which make_unique could not reach.
  return std::unique_ptr<Moc>(new Moc(std::move(*file)));
}

std::unique_ptr<Model> Moc::create_model() const { return std::make_unique<Model>(file_); }

Model::Model(const ModelFile& file) : file_(file) {
  values_.reserve(file.parameters.size());
  for (const auto& parameter : file.parameters) values_.push_back(parameter.default_value);
  // Loading before any save therefore brings back the defaults.
  saved_ = values_;
  deformed_.reserve(file.meshes.size());
  // Gives each buffer its mesh's size, which update relies on when it copies into it.
  for (const auto& mesh : file.meshes) deformed_.push_back(mesh.positions);
}

int Model::parameter_index(std::string_view id) const {
  for (std::size_t i = 0; i < file_.parameters.size(); ++i) {
    if (file_.parameters[i].id == id) return static_cast<int>(i);
  }
  return -1;
}

float Model::parameter_value(std::string_view id) const {
  const int index = parameter_index(id);
  return index < 0 ? 0.0f : values_[index];
}

void Model::store(int index, float value) {
  const auto& info = file_.parameters[index];
  // clamp needs minimum <= maximum, which read_model_file guarantees for the files it returns.
  values_[index] = std::clamp(value, info.minimum, info.maximum);
}

void Model::set_parameter_value(std::string_view id, float value, float weight) {
  const int index = parameter_index(id);
  // From 2 towards 10 with weight 0.25 gives 4.
  if (index >= 0) store(index, values_[index] + (value - values_[index]) * weight);
}

void Model::add_parameter_value(std::string_view id, float addend, float weight) {
  const int index = parameter_index(id);
  if (index >= 0) store(index, values_[index] + addend * weight);
}

void Model::multiply_parameter_value(std::string_view id, float factor, float weight) {
  const int index = parameter_index(id);
  // Weight fades the factor towards 1: a factor of 3 at weight 0.5 doubles the value.
  if (index >= 0) store(index, values_[index] * (1.0f + (factor - 1.0f) * weight));
}

void Model::save_parameters() { saved_ = values_; }
void Model::load_parameters() { values_ = saved_; }

void Model::update() {
  for (std::size_t m = 0; m < file_.meshes.size(); ++m) {
    const auto& mesh = file_.meshes[m];
    auto& out = deformed_[m];
    // Starting again from the rest positions keeps deformations from adding up over successive
    // updates.
    std::copy(mesh.positions.begin(), mesh.positions.end(), out.begin());
    for (const auto& binding : mesh.bindings) {
      const float value = values_[binding.parameter];
      if (value == 0.0f) continue;
      // Deltas are offsets per unit of the parameter: a delta of 0.2 at value 3 moves the
      // coordinate by 0.6. Several bindings simply add.
      for (std::size_t i = 0; i < out.size(); ++i) out[i] += value * binding.deltas[i];
    }
  }
}

}  // namespace nuvel::cubism::puppet
