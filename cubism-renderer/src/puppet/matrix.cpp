/*
 * Column-major matrix arithmetic, and the placement of a canvas by one uniform scale and a
 * translation. Sizes become a scale through division by the canvas size; positions go into the
 * fourth column.
 */
#include "puppet/matrix.hpp"

namespace nuvel::cubism::puppet {

void Matrix44::load_identity() {
  m_.fill(0.0f);
  // Every fifth element, 0, 5, 10 and 15, lies on the diagonal.
  for (int i = 0; i < 4; ++i) m_[i * 5] = 1.0f;
}

void Matrix44::scale(float x, float y) {
  for (int column = 0; column < 4; ++column) {
    m_[column * 4 + 0] *= x;
    m_[column * 4 + 1] *= y;
  }
}

void Matrix44::multiply_by_matrix(const Matrix44& other) {
  // Built apart from m_, because at() still reads the old values and `other` may be this very
  // matrix.
  std::array<float, 16> product{};
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 4; ++column) {
      float sum = 0;
      for (int k = 0; k < 4; ++k) sum += at(row, k) * other.at(k, column);
      product[column * 4 + row] = sum;
    }
  }
  m_ = product;
}

ModelMatrix::ModelMatrix(float canvas_width, float canvas_height)
    : canvas_width_(canvas_width), canvas_height_(canvas_height) {
  set_height(2.0f);
}

void ModelMatrix::set_scale(float scale) {
  set(0, 0, scale);
  set(1, 1, scale);
}

void ModelMatrix::set_width(float width) { set_scale(width / canvas_width_); }
void ModelMatrix::set_height(float height) { set_scale(height / canvas_height_); }

void ModelMatrix::set_center_position(float x, float y) {
  set(0, 3, x);
  set(1, 3, y);
}

void ModelMatrix::setup_from_layout(const std::map<std::string, float, std::less<>>& layout) {
  // The scale is uniform, so when both keys are present the height replaces the width's scale.
  if (auto it = layout.find("Width"); it != layout.end()) set_width(it->second);
  if (auto it = layout.find("Height"); it != layout.end()) set_height(it->second);
  // Taken after scaling, since edges are turned into centres with the final size.
  const float half_width = at(0, 0) * canvas_width_ / 2;
  const float half_height = at(1, 1) * canvas_height_ / 2;
  // The map yields its keys in sorted order and the last one on an axis wins, so "X" beats "Left"
  // and "Y" beats "Top".
  for (const auto& [key, value] : layout) {
    if (key == "CenterX" || key == "X" || key == "Left" || key == "Right") {
      const float centre = key == "CenterX" ? value
                           : key == "Right" ? value - half_width
                                            : value + half_width;
      set(0, 3, centre);
    } else if (key == "CenterY" || key == "Y" || key == "Top" || key == "Bottom") {
      // "Y" means the top edge, like "Top": a top of 1 with a half height of 0.4 puts the centre
      // at 0.6.
      const float centre = key == "CenterY"  ? value
                           : key == "Bottom" ? value + half_height
                                             : value - half_height;
      set(1, 3, centre);
    }
  }
}

}  // namespace nuvel::cubism::puppet
