// CharactersModel: the character list and the asset paths per character, one of the property bags through
// which the QML pages read the desktop's state. Each property has a READ accessor of its own name, a setter
// slot "set" + the capitalised name and a change signal "<name>Changed"; a setter stores and emits only when
// the value differs (property_value.hpp) and never validates. Lists and records are QVariant trees of
// QVariantList and QVariantMap; an initial "empty map" or "empty list" is a valid QVariant holding one, not a
// null QVariant.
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

struct CharactersModelState;
class CharactersModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QVariant items READ items WRITE setItems NOTIFY itemsChanged)
  Q_PROPERTY(QVariant assets READ assets WRITE setAssets NOTIFY assetsChanged)

 public:
  explicit CharactersModel(QObject* parent = nullptr);
  ~CharactersModel() override;

  QVariant items() const;
  QVariant assets() const;

 signals:
  void itemsChanged();
  void assetsChanged();

 public slots:
  void setItems(const QVariant& value);
  void setAssets(const QVariant& value);

 private:
  std::unique_ptr<CharactersModelState> state_;
};

}  // namespace nuvel::desktop::models
