// OverlayPlacementModel: the overlay window placement, one of the property bags through which the QML pages
// read the desktop's state. Each property has a READ accessor of its own name, a setter slot "set" + the
// capitalised name and a change signal "<name>Changed"; a setter stores and emits only when the value differs
// (property_value.hpp) and never validates. Lists and records are QVariant trees of QVariantList and
// QVariantMap; an initial "empty map" or "empty list" is a valid QVariant holding one, not a null QVariant.
//
// Ownership and threading: QML creates one (no parent) in the root document and owns it; the controller
// holds a non-owning pointer. GUI thread only; nothing is locked.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QString>
#include <QVariant>
#include <memory>

namespace nuvel::desktop::models {

struct OverlayPlacementModelState;
class OverlayPlacementModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(qint32 schemaVersion READ schemaVersion WRITE setSchemaVersion NOTIFY schemaVersionChanged)
  Q_PROPERTY(qint32 x READ x WRITE setX NOTIFY xChanged)
  Q_PROPERTY(qint32 y READ y WRITE setY NOTIFY yChanged)
  Q_PROPERTY(quint32 width READ width WRITE setWidth NOTIFY widthChanged)
  Q_PROPERTY(quint32 height READ height WRITE setHeight NOTIFY heightChanged)
  Q_PROPERTY(double characterScale READ characterScale WRITE setCharacterScale NOTIFY characterScaleChanged)
  Q_PROPERTY(QString screenName READ screenName WRITE setScreenName NOTIFY screenNameChanged)
  Q_PROPERTY(
      double devicePixelRatio READ devicePixelRatio WRITE setDevicePixelRatio NOTIFY devicePixelRatioChanged)

 public:
  explicit OverlayPlacementModel(QObject* parent = nullptr);
  ~OverlayPlacementModel() override;

  qint32 schemaVersion() const;
  qint32 x() const;
  qint32 y() const;
  quint32 width() const;
  quint32 height() const;
  double characterScale() const;
  QString screenName() const;
  double devicePixelRatio() const;

 signals:
  void schemaVersionChanged();
  void xChanged();
  void yChanged();
  void widthChanged();
  void heightChanged();
  void characterScaleChanged();
  void screenNameChanged();
  void devicePixelRatioChanged();

 public slots:
  void setSchemaVersion(qint32 value);
  void setX(qint32 value);
  void setY(qint32 value);
  void setWidth(quint32 value);
  void setHeight(quint32 value);
  void setCharacterScale(double value);
  void setScreenName(const QString& value);
  void setDevicePixelRatio(double value);

 private:
  std::unique_ptr<OverlayPlacementModelState> state_;
};

}  // namespace nuvel::desktop::models
