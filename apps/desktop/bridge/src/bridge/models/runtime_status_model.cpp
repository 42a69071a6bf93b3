/*
 * Mirrors the runtime's status into independent fields that QML binds to. No setter checks its
 * value against another field, so consistency between them is up to the caller. Each signal is
 * emitted inside its setter, before the caller can update the next field, which makes the order of
 * calls visible to directly connected handlers. Revisions and restart counts are stored as given,
 * not counted here.
 */
#include "bridge/models/runtime_status_model.hpp"

#include "bridge/models/property_value.hpp"

namespace nuvel::desktop::models {

struct RuntimeStatusModelState {
  // State and phase start as a matching pair but are separate strings; changing one leaves the
  // other as it was.
  QString state{QStringLiteral("not_running")};
  QString phase{QStringLiteral("stopped")};
  QString transcript;
  // Repeating the same transcript text emits no transcriptChanged, so a repeat shows only through
  // a new revision: "yes" at 4, then "yes" at 5, emits just transcriptRevisionChanged.
  quint32 transcriptRevision{0};
  QString caption;
  QString computerTaskPhase;
  bool voiceReady{false};
  bool sessionActive{false};
  bool visionEnabled{false};
  // Holds a source even while visionEnabled is false, so the source alone does not tell whether
  // vision is on.
  QString visionSource{QStringLiteral("screen")};
  int restartCount{0};
};

RuntimeStatusModel::RuntimeStatusModel(QObject* parent)
    : QObject(parent), state_(std::make_unique<RuntimeStatusModelState>()) {}
RuntimeStatusModel::~RuntimeStatusModel() = default;

QString RuntimeStatusModel::state() const { return state_->state; }
QString RuntimeStatusModel::phase() const { return state_->phase; }
QString RuntimeStatusModel::transcript() const { return state_->transcript; }
quint32 RuntimeStatusModel::transcriptRevision() const { return state_->transcriptRevision; }
QString RuntimeStatusModel::caption() const { return state_->caption; }
QString RuntimeStatusModel::computerTaskPhase() const { return state_->computerTaskPhase; }
bool RuntimeStatusModel::voiceReady() const { return state_->voiceReady; }
bool RuntimeStatusModel::sessionActive() const { return state_->sessionActive; }
bool RuntimeStatusModel::visionEnabled() const { return state_->visionEnabled; }
QString RuntimeStatusModel::visionSource() const { return state_->visionSource; }
int RuntimeStatusModel::restartCount() const { return state_->restartCount; }

void RuntimeStatusModel::setState(const QString& value) {
  if (store_if_changed(state_->state, value)) emit stateChanged();
}
void RuntimeStatusModel::setPhase(const QString& value) {
  if (store_if_changed(state_->phase, value)) emit phaseChanged();
}
void RuntimeStatusModel::setTranscript(const QString& value) {
  if (store_if_changed(state_->transcript, value)) emit transcriptChanged();
}
// Tests for a difference, not for a higher number: 7 followed by 3 leaves 3 stored and emits.
void RuntimeStatusModel::setTranscriptRevision(quint32 value) {
  if (store_if_changed(state_->transcriptRevision, value)) emit transcriptRevisionChanged();
}
void RuntimeStatusModel::setCaption(const QString& value) {
  if (store_if_changed(state_->caption, value)) emit captionChanged();
}
void RuntimeStatusModel::setComputerTaskPhase(const QString& value) {
  if (store_if_changed(state_->computerTaskPhase, value)) emit computerTaskPhaseChanged();
}
void RuntimeStatusModel::setVoiceReady(bool value) {
  if (store_if_changed(state_->voiceReady, value)) emit voiceReadyChanged();
}
void RuntimeStatusModel::setSessionActive(bool value) {
  if (store_if_changed(state_->sessionActive, value)) emit sessionActiveChanged();
}
void RuntimeStatusModel::setVisionEnabled(bool value) {
  if (store_if_changed(state_->visionEnabled, value)) emit visionEnabledChanged();
}
void RuntimeStatusModel::setVisionSource(const QString& value) {
  if (store_if_changed(state_->visionSource, value)) emit visionSourceChanged();
}
// Takes the new total, not an increment: to go from 1 to 2 the caller passes 2.
void RuntimeStatusModel::setRestartCount(int value) {
  if (store_if_changed(state_->restartCount, value)) emit restartCountChanged();
}

}  // namespace nuvel::desktop::models
