// The character as our stand-in for the proprietary SDK sees it: `Moc` is a checked, parsed model file; a
// `Model` made from it holds the current parameter values, a saved copy of them, and the mesh vertices
// deformed from the parameters by `update`.
//
// Parameter values are kept within their ranges; an id the model does not have is ignored, so callers may
// pass any name. A Moc must outlive the models made from it. One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "puppet/model_file.hpp"

namespace nuvel::cubism::puppet {

class Model;

class Moc {
 public:
  // Null when the bytes are no model file (the structural check of read_model_file, which the caller may
  // switch off only for bytes it has checked already).
  static std::unique_ptr<Moc> create(const std::uint8_t* bytes, std::size_t size,
                                     bool check_consistency = true);
  std::unique_ptr<Model> create_model() const;
  const ModelFile& file() const { return file_; }

 private:
  explicit Moc(ModelFile file) : file_(std::move(file)) {}
  ModelFile file_;
};

class Model {
 public:
  explicit Model(const ModelFile& file);

  float canvas_width() const { return file_.canvas_width; }
  float canvas_height() const { return file_.canvas_height; }
  const ModelFile& file() const { return file_; }

  // The index of a parameter, or -1.
  int parameter_index(std::string_view id) const;
  bool has_parameter(std::string_view id) const { return parameter_index(id) >= 0; }
  // The value of a parameter, 0 for an id the model does not have.
  float parameter_value(std::string_view id) const;

  // value := value + (target - value) × weight
  void set_parameter_value(std::string_view id, float value, float weight = 1.0f);
  // value := value + addend × weight
  void add_parameter_value(std::string_view id, float addend, float weight = 1.0f);
  // value := value × (1 + (factor - 1) × weight)
  void multiply_parameter_value(std::string_view id, float factor, float weight = 1.0f);

  void save_parameters();
  void load_parameters();

  // Deforms every mesh from the current parameter values.
  void update();
  // x, y per vertex of mesh `index` as of the last update.
  const std::vector<float>& mesh_positions(std::size_t index) const { return deformed_[index]; }

 private:
  void store(int index, float value);

  const ModelFile& file_;
  std::vector<float> values_;
  std::vector<float> saved_;
  std::vector<std::vector<float>> deformed_;
};

}  // namespace nuvel::cubism::puppet
