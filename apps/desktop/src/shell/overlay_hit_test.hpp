// The overlay's hit test as a pure function: whether the cursor is over the character or over one of the
// overlay's own controls, in the window's logical coordinates. Everything unusable (a ratio that is not a
// positive finite number, an empty rectangle) gives the safe answer "not inside", which in overlay mode lets
// the click through.
#pragma once

#include <QList>
#include <QPointF>
#include <QRectF>
#include <optional>

namespace nuvel::desktop::shell {

// The character item's pixel-exact test, once the item holds an alpha mask.
class CharacterMask {
 public:
  virtual ~CharacterMask() = default;
  virtual bool hasAlphaMask() const = 0;
  // Whether the character is opaque at `scene_point` (window logical coordinates).
  virtual bool containsOpaqueScenePoint(QPointF scene_point) const = 0;
};

struct HitRegion {
  QRectF character_rect;                     // empty when there is no character
  const CharacterMask* character = nullptr;  // null when there is no character item
  QList<QRectF> control_rects;               // the overlay's own controls, in their order
};

// Client-area device pixels to logical coordinates: divided by the ratio, unrounded; nullopt for a ratio
// that is not finite or not above 0.
std::optional<QPointF> logicalPoint(QPointF client_pixels, qreal device_pixel_ratio);

// Edges included; a rectangle without width or height contains nothing.
bool rectContains(const QRectF& rect, QPointF point);

// The character decides by its mask when it has one (its rectangle is then not consulted), else by its
// rectangle; any control rectangle containing the point makes it inside as well.
bool hitRegionContains(const HitRegion& region, QPointF client_pixels, qreal device_pixel_ratio);

}  // namespace nuvel::desktop::shell
