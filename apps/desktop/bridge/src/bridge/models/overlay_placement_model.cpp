/*
 * Holds the overlay's position, size, scale and screen as separate fields. It moves no window and
 * derives no field from another: width and height are not multiplied by characterScale or
 * devicePixelRatio here. A diagonal move takes two setter calls, and directly connected handlers
 * run between them.
 */
#include "bridge/models/overlay_placement_model.hpp"

#include "bridge/models/property_value.hpp"

namespace nuvel::desktop::models {

struct OverlayPlacementModelState {
  qint32 schemaVersion{0};
  // Signed, unlike width and height, so a position left of or above the origin can be held.
  qint32 x{0};
  qint32 y{0};
  quint32 width{0};
  quint32 height{0};
  double characterScale{1.0};
  QString screenName;
  double devicePixelRatio{1.0};
};

OverlayPlacementModel::OverlayPlacementModel(QObject* parent)
    : QObject(parent), state_(std::make_unique<OverlayPlacementModelState>()) {}
OverlayPlacementModel::~OverlayPlacementModel() = default;

qint32 OverlayPlacementModel::schemaVersion() const { return state_->schemaVersion; }
qint32 OverlayPlacementModel::x() const { return state_->x; }
qint32 OverlayPlacementModel::y() const { return state_->y; }
quint32 OverlayPlacementModel::width() const { return state_->width; }
quint32 OverlayPlacementModel::height() const { return state_->height; }
double OverlayPlacementModel::characterScale() const { return state_->characterScale; }
QString OverlayPlacementModel::screenName() const { return state_->screenName; }
double OverlayPlacementModel::devicePixelRatio() const { return state_->devicePixelRatio; }

void OverlayPlacementModel::setSchemaVersion(qint32 value) {
  if (store_if_changed(state_->schemaVersion, value)) emit schemaVersionChanged();
}
// Going from (0, 0) to (100, 50) with this setter called first, a direct xChanged handler reads
// (100, 0); the final pair is in place by the time yChanged is emitted.
void OverlayPlacementModel::setX(qint32 value) {
  if (store_if_changed(state_->x, value)) emit xChanged();
}
void OverlayPlacementModel::setY(qint32 value) {
  if (store_if_changed(state_->y, value)) emit yChanged();
}
void OverlayPlacementModel::setWidth(quint32 value) {
  if (store_if_changed(state_->width, value)) emit widthChanged();
}
void OverlayPlacementModel::setHeight(quint32 value) {
  if (store_if_changed(state_->height, value)) emit heightChanged();
}
// The comparison has no tolerance: with 0.3 stored, the result of 0.1 + 0.2 counts as a different
// scale and emits.
void OverlayPlacementModel::setCharacterScale(double value) {
  if (store_if_changed(state_->characterScale, value)) emit characterScaleChanged();
}
void OverlayPlacementModel::setScreenName(const QString& value) {
  if (store_if_changed(state_->screenName, value)) emit screenNameChanged();
}
void OverlayPlacementModel::setDevicePixelRatio(double value) {
  if (store_if_changed(state_->devicePixelRatio, value)) emit devicePixelRatioChanged();
}

}  // namespace nuvel::desktop::models
