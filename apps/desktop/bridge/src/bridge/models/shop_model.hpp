// ShopModel: the shop page, one of the property bags through which the QML pages read the desktop's state.
// Each property has a READ accessor of its own name, a setter slot "set" + the capitalised name and a change
// signal "<name>Changed"; a setter stores and emits only when the value differs (property_value.hpp) and
// never validates. Lists and records are QVariant trees of QVariantList and QVariantMap; an initial "empty
// map" or "empty list" is a valid QVariant holding one, not a null QVariant.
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

struct ShopModelState;
class ShopModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool available READ available WRITE setAvailable NOTIFY availableChanged)
  Q_PROPERTY(QVariant items READ items WRITE setItems NOTIFY itemsChanged)
  Q_PROPERTY(QVariant bundles READ bundles WRITE setBundles NOTIFY bundlesChanged)
  Q_PROPERTY(QVariant owned READ owned WRITE setOwned NOTIFY ownedChanged)
  Q_PROPERTY(bool signedIn READ signedIn WRITE setSignedIn NOTIFY signedInChanged)
  Q_PROPERTY(QString warning READ warning WRITE setWarning NOTIFY warningChanged)

 public:
  explicit ShopModel(QObject* parent = nullptr);
  ~ShopModel() override;

  bool available() const;
  QVariant items() const;
  QVariant bundles() const;
  QVariant owned() const;
  bool signedIn() const;
  QString warning() const;

 signals:
  void availableChanged();
  void itemsChanged();
  void bundlesChanged();
  void ownedChanged();
  void signedInChanged();
  void warningChanged();

 public slots:
  void setAvailable(bool value);
  void setItems(const QVariant& value);
  void setBundles(const QVariant& value);
  void setOwned(const QVariant& value);
  void setSignedIn(bool value);
  void setWarning(const QString& value);

 private:
  std::unique_ptr<ShopModelState> state_;
};

}  // namespace nuvel::desktop::models
