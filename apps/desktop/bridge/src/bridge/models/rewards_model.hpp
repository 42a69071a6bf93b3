// RewardsModel: the wish-spin and daily rewards, one of the property bags through which the QML pages read
// the desktop's state. Each property has a READ accessor of its own name, a setter slot "set" + the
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

struct RewardsModelState;
class RewardsModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool loaded READ loaded WRITE setLoaded NOTIFY loadedChanged)
  Q_PROPERTY(QVariant wish READ wish WRITE setWish NOTIFY wishChanged)
  Q_PROPERTY(QVariant daily READ daily WRITE setDaily NOTIFY dailyChanged)

 public:
  explicit RewardsModel(QObject* parent = nullptr);
  ~RewardsModel() override;

  bool loaded() const;
  QVariant wish() const;
  QVariant daily() const;

 signals:
  void loadedChanged();
  void wishChanged();
  void dailyChanged();

 public slots:
  void setLoaded(bool value);
  void setWish(const QVariant& value);
  void setDaily(const QVariant& value);

 private:
  std::unique_ptr<RewardsModelState> state_;
};

}  // namespace nuvel::desktop::models
