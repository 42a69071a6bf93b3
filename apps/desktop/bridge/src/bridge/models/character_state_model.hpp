// CharacterStateModel: the state of the displayed character, one of the property bags through which the QML
// pages read the desktop's state. Each property has a READ accessor of its own name, a setter slot "set" +
// the capitalised name and a change signal "<name>Changed"; a setter stores and emits only when the value
// differs (property_value.hpp) and never validates. Lists and records are QVariant trees of QVariantList and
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

struct CharacterStateModelState;
class CharacterStateModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString emotion READ emotion WRITE setEmotion NOTIFY emotionChanged)
  Q_PROPERTY(QString physicsQuality READ physicsQuality WRITE setPhysicsQuality NOTIFY physicsQualityChanged)
  Q_PROPERTY(double scale READ scale WRITE setScale NOTIFY scaleChanged)
  Q_PROPERTY(bool visible READ visible WRITE setVisible NOTIFY visibleChanged)

 public:
  explicit CharacterStateModel(QObject* parent = nullptr);
  ~CharacterStateModel() override;

  QString emotion() const;
  QString physicsQuality() const;
  double scale() const;
  bool visible() const;

 signals:
  void emotionChanged();
  void physicsQualityChanged();
  void scaleChanged();
  void visibleChanged();

 public slots:
  void setEmotion(const QString& value);
  void setPhysicsQuality(const QString& value);
  void setScale(double value);
  void setVisible(bool value);

 private:
  std::unique_ptr<CharacterStateModelState> state_;
};

}  // namespace nuvel::desktop::models
