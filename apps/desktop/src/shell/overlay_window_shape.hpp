// The overlay window's shape where no compositing manager blends its transparent pixels with what lies
// beneath: there they would show black, a box over the user's desktop around the character. In overlay mode
// on such a desktop the window gets the bounding shape (QWindow::setMask) of what it shows: the character's
// opaque pixels as its alpha mask gives them (its hit rectangle, "characterHitRect", until the first mask
// of the overlay's frames), and the rectangles of the overlay's own controls and notes;
// everything else of the window is not drawn at all, and pointer input there reaches the windows beneath as
// well. With a compositing manager, and in launcher mode, the window has no shape. The compositing manager's
// coming and going is followed (platform/windows/compositing.hpp).
//
// The root is read by name: "overlayMode" (bool), "characterHitItem" (the character item or null, whose
// alpha mask is used) and "overlayShownShapes" (a list of {x, y, width, height, radius} objects, or of rects,
// in window logical coordinates). The shape follows
// their changes and the character's frames; it is worked out at most once per pass of the event loop and
// written only when it differs from the one the window has.
//
// Created after the root window exists and destroyed before it; destruction takes the shape away. GUI thread
// only.
#pragma once

#include <QImage>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QRectF>
#include <QRegion>
#include <memory>
#include <optional>

#include "platform/windows/compositing.hpp"

class QSocketNotifier;
class QTimer;

namespace nuvel::desktop::shell {

// The opaque part of `alpha_mask` (Alpha8; alpha above `alpha_floor`) laid over `target`: mask cell (x, y)
// covers its share of `target` on whole pixels, so that neighbouring cells meet without gap or overlap, and
// each run of opaque cells of a row is one rectangle. Empty for a null mask or target.
QRegion opaqueRegion(const QImage& alpha_mask, const QRectF& target, int alpha_floor);

// The mask alpha above which a cell is part of the shape: half covered. The mask is coarser than the
// screen, so each edge cell is partly inside the drawing and partly out; a lower floor would add a halo of
// the window's black around the character, a higher one cut more of its edge.
inline constexpr int kShapeAlphaFloor = 127;

// A control or note of the overlay: its rectangle and its corners' radius.
struct ShownShape {
  QRectF rect;
  qreal radius = 0;
  friend bool operator==(const ShownShape&, const ShownShape&) = default;
};

// The rectangle on whole pixels with its corners rounded; empty for an empty rectangle.
QRegion roundedRegion(const QRectF& rect, qreal radius);

// The root's list of shapes; an entry that is neither a shape object nor a rectangle is left out.
QList<ShownShape> rootShapes(const QObject& root, const char* property);

struct OverlayShapeParts {
  bool overlay_mode = false;
  bool compositing = true;
  QRegion character;        // the character's opaque part, window coordinates
  QList<ShownShape> shown;  // the overlay's controls and notes, window coordinates
};

// The bounding shape the window needs, or nullopt for none. A window that should show nothing gets a region
// outside itself, since an empty region would mean no shape at all.
std::optional<QRegion> overlayShape(const OverlayShapeParts& parts);

class OverlayWindowShape final : public QObject {
  Q_OBJECT

 public:
  // Without a watch (no display to ask) a compositing manager is taken to run, and the window is never
  // shaped.
  OverlayWindowShape(QQuickWindow* window, std::unique_ptr<platform::windows::CompositingWatch> watch);
  ~OverlayWindowShape() override;

  // The shape last given to the window; nullopt when it has none.
  const std::optional<QRegion>& appliedShape() const { return applied_; }

 private slots:
  void schedule();

 private:
  void follow_character();
  void apply();

  QPointer<QQuickWindow> window_;
  std::unique_ptr<platform::windows::CompositingWatch> watch_;
  QSocketNotifier* notifier_ = nullptr;
  QTimer* pending_ = nullptr;
  QPointer<QObject> character_;
  std::optional<QRegion> applied_;
};

}  // namespace nuvel::desktop::shell
