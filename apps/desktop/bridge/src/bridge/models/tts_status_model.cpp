/*
 * Holds the playback state and its message as two independent values: setting one neither changes
 * nor signals the other, so updating both can emit two signals, with handlers of the first still
 * seeing the old second value.
 */
#include "bridge/models/tts_status_model.hpp"

#include "bridge/models/property_value.hpp"

namespace nuvel::desktop::models {

struct TtsStatusModelState {
  QString state{QStringLiteral("idle")};
  QString message;
};

TtsStatusModel::TtsStatusModel(QObject* parent)
    : QObject(parent), state_(std::make_unique<TtsStatusModelState>()) {}
TtsStatusModel::~TtsStatusModel() = default;

QString TtsStatusModel::state() const { return state_->state; }
QString TtsStatusModel::message() const { return state_->message; }

void TtsStatusModel::setState(const QString& value) {
  if (store_if_changed(state_->state, value)) emit stateChanged();
}
void TtsStatusModel::setMessage(const QString& value) {
  if (store_if_changed(state_->message, value)) emit messageChanged();
}

}  // namespace nuvel::desktop::models
