// A character mask for tests: it answers by a rectangle of its own and remembers every point it was asked
// about.
#pragma once

#include <QPointF>
#include <QRectF>
#include <vector>

#include "shell/overlay_hit_test.hpp"

namespace nuvel::desktop::shell {

class FakeMask final : public CharacterMask {
 public:
  FakeMask(bool has_mask, QRectF opaque) : has_mask_(has_mask), opaque_(opaque) {}
  bool hasAlphaMask() const override { return has_mask_; }
  bool containsOpaqueScenePoint(QPointF point) const override {
    asked.push_back(point);
    return rectContains(opaque_, point);
  }
  mutable std::vector<QPointF> asked;

 private:
  bool has_mask_;
  QRectF opaque_;
};

}  // namespace nuvel::desktop::shell
