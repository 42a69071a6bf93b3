/*
 * Backs the chat properties with one private struct; a setter stores before it signals, so a
 * handler that reads the accessor gets the new value.
 */
#include "bridge/models/chat_model.hpp"

#include "bridge/models/property_value.hpp"

namespace nuvel::desktop::models {

struct ChatModelState {
  QVariant history{QVariant(QVariantMap())};
  // Null at first, which QString equality treats as equal to "", so setAnswer("") on a fresh model
  // emits nothing.
  QString answer;
  QString ttsUrl;
};

ChatModel::ChatModel(QObject* parent) : QObject(parent), state_(std::make_unique<ChatModelState>()) {}
ChatModel::~ChatModel() = default;

QVariant ChatModel::history() const { return state_->history; }
QString ChatModel::answer() const { return state_->answer; }
QString ChatModel::ttsUrl() const { return state_->ttsUrl; }

void ChatModel::setHistory(const QVariant& value) {
  if (store_if_changed(state_->history, value)) emit historyChanged();
}
void ChatModel::setAnswer(const QString& value) {
  if (store_if_changed(state_->answer, value)) emit answerChanged();
}
void ChatModel::setTtsUrl(const QString& value) {
  if (store_if_changed(state_->ttsUrl, value)) emit ttsUrlChanged();
}

}  // namespace nuvel::desktop::models
