// ChatModel: the conversation: its history (a list once loaded; a map at first) and the last reply, one of
// the property bags through which the QML pages read the desktop's state. Each property has a READ accessor
// of its own name, a setter slot "set" + the capitalised name and a change signal "<name>Changed"; a setter
// stores and emits only when the value differs (property_value.hpp) and never validates. Lists and records
// are QVariant trees of QVariantList and QVariantMap; an initial "empty map" or "empty list" is a valid
// QVariant holding one, not a null QVariant.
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

struct ChatModelState;
class ChatModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QVariant history READ history WRITE setHistory NOTIFY historyChanged)
  Q_PROPERTY(QString answer READ answer WRITE setAnswer NOTIFY answerChanged)
  Q_PROPERTY(QString ttsUrl READ ttsUrl WRITE setTtsUrl NOTIFY ttsUrlChanged)

 public:
  explicit ChatModel(QObject* parent = nullptr);
  ~ChatModel() override;

  QVariant history() const;
  QString answer() const;
  QString ttsUrl() const;

 signals:
  void historyChanged();
  void answerChanged();
  void ttsUrlChanged();

 public slots:
  void setHistory(const QVariant& value);
  void setAnswer(const QString& value);
  void setTtsUrl(const QString& value);

 private:
  std::unique_ptr<ChatModelState> state_;
};

}  // namespace nuvel::desktop::models
