#include "shell/overlay_window_shape.hpp"

#include <QJSValue>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QSocketNotifier>
#include <QTimer>
#include <QVector>
#include <algorithm>
#include <cmath>
#include <utility>

#include "character/live2d_character_item.hpp"
#include "shell/root_window.hpp"

namespace nuvel::desktop::shell {
namespace {

// The root's properties the shape follows: the three it reads, and the character's hit rectangle, which
// moves with the stage the character item stands on.
constexpr const char* kFollowedRootProperties[] = {"overlayMode", "characterHitItem", "overlayShownShapes",
                                                   "characterHitRect"};
// The character item's signals after which its mask or its place may have changed.
constexpr const char* kFollowedItemSignals[] = {
    "frameAdvanced()", "contentRectChanged()", "visibleChanged()", "opacityChanged()",
    "widthChanged()",  "heightChanged()",      "xChanged()",       "yChanged()"};

// Where the edges of `cells` equal shares of [start, start + length) fall, on whole pixels.
int cell_edge(double start, double length, int cells, int index) {
  return static_cast<int>(std::lround(start + length * index / cells));
}

bool same_runs(const QVector<QRect>& rects, qsizetype first, const QVector<QRect>& row) {
  if (rects.size() - first != row.size()) return false;
  for (qsizetype i = 0; i < row.size(); ++i) {
    const QRect& above = rects[first + i];
    if (above.left() != row[i].left() || above.right() != row[i].right()) return false;
  }
  return true;
}

QMetaMethod slot_of(const QObject& object, const char* signature) {
  return object.metaObject()->method(object.metaObject()->indexOfSlot(signature));
}

}  // namespace

QRegion opaqueRegion(const QImage& alpha_mask, const QRectF& target, int alpha_floor) {
  if (alpha_mask.isNull() || !target.isValid() || target.isEmpty()) return {};
  const QImage mask = alpha_mask.format() == QImage::Format_Alpha8
                          ? alpha_mask
                          : alpha_mask.convertToFormat(QImage::Format_Alpha8);
  const int columns = mask.width();
  const int rows = mask.height();
  // Built as Qt's region wants its rectangles: in bands from the top, left to right in a band, none touching
  // another of its band; a row whose runs equal the band above only makes that band taller.
  QVector<QRect> rects;
  qsizetype band_start = 0;
  for (int y = 0; y < rows; ++y) {
    const int top = cell_edge(target.y(), target.height(), rows, y);
    const int bottom = cell_edge(target.y(), target.height(), rows, y + 1);
    if (bottom <= top) continue;
    QVector<QRect> row;
    const uchar* alpha = mask.constScanLine(y);
    for (int x = 0; x < columns;) {
      if (alpha[x] <= alpha_floor) {
        ++x;
        continue;
      }
      const int run_start = x;
      while (x < columns && alpha[x] > alpha_floor) ++x;
      const int left = cell_edge(target.x(), target.width(), columns, run_start);
      const int right = cell_edge(target.x(), target.width(), columns, x);
      if (right <= left) continue;
      // A gap of a cell narrower than a pixel leaves two runs touching: they are one rectangle.
      if (!row.isEmpty() && row.back().x() + row.back().width() >= left) {
        row.back().setRight(right - 1);
      } else {
        row.append(QRect(left, top, right - left, bottom - top));
      }
    }
    const bool continues_band = !rects.isEmpty() && rects.back().y() + rects.back().height() == top &&
                                same_runs(rects, band_start, row);
    if (continues_band) {
      for (qsizetype i = band_start; i < rects.size(); ++i) rects[i].setBottom(bottom - 1);
      continue;
    }
    band_start = rects.size();
    rects.append(row);
  }
  QRegion region;
  if (!rects.isEmpty()) region.setRects(rects.constData(), static_cast<int>(rects.size()));
  return region;
}

QRegion roundedRegion(const QRectF& rect, qreal radius) {
  if (!rect.isValid() || rect.isEmpty()) return {};
  const QRect box = rect.toAlignedRect();
  const int r = std::clamp(static_cast<int>(std::lround(radius)), 0, std::min(box.width(), box.height()) / 2);
  if (r == 0) return QRegion(box);
  // The straight middle bands, and a circle in each corner.
  QRegion region = QRegion(box.adjusted(r, 0, -r, 0)) | QRegion(box.adjusted(0, r, 0, -r));
  const int d = 2 * r;
  for (const QPoint corner :
       {box.topLeft(), QPoint(box.right() + 1 - d, box.top()), QPoint(box.left(), box.bottom() + 1 - d),
        QPoint(box.right() + 1 - d, box.bottom() + 1 - d)})
    region |= QRegion(QRect(corner, QSize(d, d)), QRegion::Ellipse);
  return region;
}

QList<ShownShape> rootShapes(const QObject& root, const char* property) {
  const QVariant value = root.property(property);
  const QVariantList entries = value.metaType() == QMetaType::fromType<QJSValue>()
                                   ? value.value<QJSValue>().toVariant().toList()
                                   : value.toList();
  QList<ShownShape> shapes;
  for (const QVariant& entry : entries) {
    const QMetaType type = entry.metaType();
    if (type == QMetaType::fromType<QRectF>() || type == QMetaType::fromType<QRect>()) {
      shapes.append({entry.toRectF(), 0});
      continue;
    }
    const QVariantMap shape = entry.toMap();
    if (shape.isEmpty()) continue;
    shapes.append(
        {QRectF(shape.value(QStringLiteral("x")).toDouble(), shape.value(QStringLiteral("y")).toDouble(),
                shape.value(QStringLiteral("width")).toDouble(),
                shape.value(QStringLiteral("height")).toDouble()),
         shape.value(QStringLiteral("radius")).toDouble()});
  }
  return shapes;
}

std::optional<QRegion> overlayShape(const OverlayShapeParts& parts) {
  if (!parts.overlay_mode || parts.compositing) return std::nullopt;
  QRegion shape = parts.character;
  for (const ShownShape& shown : parts.shown) shape |= roundedRegion(shown.rect, shown.radius);
  // Nothing to show: a rectangle outside the window leaves the whole of it undrawn.
  if (shape.isEmpty()) return QRegion(-1, -1, 1, 1);
  return shape;
}

OverlayWindowShape::OverlayWindowShape(QQuickWindow* window,
                                       std::unique_ptr<platform::windows::CompositingWatch> watch)
    : window_(window), watch_(std::move(watch)), pending_(new QTimer(this)) {
  pending_->setSingleShot(true);
  pending_->setInterval(0);
  QObject::connect(pending_, &QTimer::timeout, this, [this] { apply(); });
  if (watch_ && watch_->descriptor() >= 0) {
    notifier_ = new QSocketNotifier(watch_->descriptor(), QSocketNotifier::Read, this);
    QObject::connect(notifier_, &QSocketNotifier::activated, this, [this] {
      if (watch_->take_change()) schedule();
    });
  }
  if (window_ != nullptr) {
    const QMetaMethod reshape = slot_of(*this, "schedule()");
    const QMetaObject* meta = window_->metaObject();
    for (const char* name : kFollowedRootProperties) {
      const QMetaProperty property = meta->property(meta->indexOfProperty(name));
      if (property.hasNotifySignal()) QObject::connect(window_, property.notifySignal(), this, reshape);
    }
    QObject::connect(window_, &QWindow::widthChanged, this, &OverlayWindowShape::schedule);
    QObject::connect(window_, &QWindow::heightChanged, this, &OverlayWindowShape::schedule);
  }
  schedule();
}

OverlayWindowShape::~OverlayWindowShape() {
  if (window_ != nullptr && applied_) window_->setMask(QRegion());
}

void OverlayWindowShape::schedule() {
  if (!pending_->isActive()) pending_->start();
}

void OverlayWindowShape::follow_character() {
  QObject* item = window_ != nullptr ? rootObjectProperty(*window_, "characterHitItem") : nullptr;
  if (item == character_) return;
  if (character_ != nullptr) QObject::disconnect(character_, nullptr, this, nullptr);
  character_ = item;
  if (item == nullptr) return;
  const QMetaMethod reshape = slot_of(*this, "schedule()");
  const QMetaObject* meta = item->metaObject();
  for (const char* signature : kFollowedItemSignals) {
    const int index = meta->indexOfSignal(signature);
    if (index >= 0) QObject::connect(item, meta->method(index), this, reshape);
  }
}

void OverlayWindowShape::apply() {
  if (window_ == nullptr) return;
  follow_character();
  OverlayShapeParts parts;
  parts.overlay_mode = rootFlag(*window_, "overlayMode");
  parts.compositing = !watch_ || watch_->compositing();
  if (parts.overlay_mode && !parts.compositing) {
    if (const auto* item = qobject_cast<const Live2DCharacterItem*>(character_.data())) {
      const QRectF local = item->alphaMaskRect();
      if (!local.isNull()) {
        const QRectF scene(item->mapToScene(local.topLeft()), item->mapToScene(local.bottomRight()));
        parts.character = opaqueRegion(item->alphaMask(), scene.normalized(), kShapeAlphaFloor);
      } else if (item->loaded()) {
        // Until the first mask of the overlay's frames the input filter tests the character by its
        // rectangle; the shape holds it too, so that a click the filter takes reaches the window.
        parts.character = QRegion(rootRect(*window_, "characterHitRect").value_or(QRectF()).toAlignedRect());
      }
    }
    parts.shown = rootShapes(*window_, "overlayShownShapes");
  }
  std::optional<QRegion> shape = overlayShape(parts);
  if (shape == applied_) return;
  window_->setMask(shape.value_or(QRegion()));
  applied_ = std::move(shape);
}

}  // namespace nuvel::desktop::shell
