// TtsStatusModel: voice playback, one of the property bags through which the QML pages read the desktop's
// state. Each property has a READ accessor of its own name, a setter slot "set" + the capitalised name and a
// change signal "<name>Changed"; a setter stores and emits only when the value differs (property_value.hpp)
// and never validates. Lists and records are QVariant trees of QVariantList and QVariantMap; an initial
// "empty map" or "empty list" is a valid QVariant holding one, not a null QVariant.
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

struct TtsStatusModelState;
class TtsStatusModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString state READ state WRITE setState NOTIFY stateChanged)
  Q_PROPERTY(QString message READ message WRITE setMessage NOTIFY messageChanged)

 public:
  explicit TtsStatusModel(QObject* parent = nullptr);
  ~TtsStatusModel() override;

  QString state() const;
  QString message() const;

 signals:
  void stateChanged();
  void messageChanged();

 public slots:
  void setState(const QString& value);
  void setMessage(const QString& value);

 private:
  std::unique_ptr<TtsStatusModelState> state_;
};

}  // namespace nuvel::desktop::models
