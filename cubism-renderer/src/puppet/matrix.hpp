// 4×4 matrices of the stand-in SDK, column-major as OpenGL takes them, and the model matrix that places a
// model's canvas (model units, origin at its centre) in the normalised drawing space.
#pragma once

#include <array>
#include <map>
#include <string>

namespace nuvel::cubism::puppet {

class Matrix44 {
 public:
  Matrix44() { load_identity(); }
  void load_identity();
  // Scales x and y by the given factors (this := S × this).
  void scale(float x, float y);
  // this := this × other: a point goes through `other` first, then through this.
  void multiply_by_matrix(const Matrix44& other);
  float at(int row, int column) const { return m_[column * 4 + row]; }
  const float* data() const { return m_.data(); }
  void set(int row, int column, float value) { m_[column * 4 + row] = value; }

 private:
  std::array<float, 16> m_{};
};

// A uniform scale and a translation: by default the canvas height spans 2 units, centred at the origin.
class ModelMatrix : public Matrix44 {
 public:
  ModelMatrix(float canvas_width, float canvas_height);
  void set_width(float width);
  void set_height(float height);
  void set_center_position(float x, float y);
  // Honours the layout keys "Width", "Height", then "CenterX", "CenterY", "X", "Y", "Left", "Right", "Top",
  // "Bottom" (edges in the drawing space, y up).
  void setup_from_layout(const std::map<std::string, float, std::less<>>& layout);

 private:
  void set_scale(float scale);
  float canvas_width_;
  float canvas_height_;
};

}  // namespace nuvel::cubism::puppet
