/*
 * Converts the cursor from device pixels to logical coordinates once, then tests the character
 * before the controls and stops at the first hit.
 */
#include "shell/overlay_hit_test.hpp"

#include <cmath>

namespace nuvel::desktop::shell {

std::optional<QPointF> logicalPoint(QPointF client_pixels, qreal device_pixel_ratio) {
  if (!std::isfinite(device_pixel_ratio) || !(device_pixel_ratio > 0)) return std::nullopt;
  // At a ratio of 1.5, pixel (300, 150) becomes (200, 100).
  return QPointF(client_pixels.x() / device_pixel_ratio, client_pixels.y() / device_pixel_ratio);
}

bool rectContains(const QRectF& rect, QPointF point) {
  // The negated comparisons also refuse a NaN size, which `<= 0` would let through.
  if (!(rect.width() > 0) || !(rect.height() > 0)) return false;
  return point.x() >= rect.left() && point.x() <= rect.right() && point.y() >= rect.top() &&
         point.y() <= rect.bottom();
}

bool hitRegionContains(const HitRegion& region, QPointF client_pixels, qreal device_pixel_ratio) {
  const std::optional<QPointF> point = logicalPoint(client_pixels, device_pixel_ratio);
  if (!point) return false;
  // A miss on a transparent pixel of the mask is not final: a control lying there can still take
  // the point.
  const bool over_character = region.character != nullptr && region.character->hasAlphaMask()
                                  ? region.character->containsOpaqueScenePoint(*point)
                                  : rectContains(region.character_rect, *point);
  if (over_character) return true;
  for (const QRectF& control : region.control_rects) {
    if (rectContains(control, *point)) return true;
  }
  return false;
}

}  // namespace nuvel::desktop::shell
