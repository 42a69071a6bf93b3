/*
 * Holds the download's progress figures and messages for QML to bind to. Each setter updates one
 * field and emits that field's signal; there is no batch update, so a change of several figures
 * reaches readers as separate steps. No figure is computed here: speed and remaining time are
 * stored as the caller gives them.
 */
#include "bridge/models/content_model.hpp"

#include "bridge/models/property_value.hpp"

namespace nuvel::desktop::models {

struct ContentModelState {
  // A fresh model already reads "checking", so setState("checking") as the first call emits
  // nothing; readers take the initial value from the accessor.
  QString state{QStringLiteral("checking")};
  quint64 downloadedBytes{0};
  // Zero until set, so a reader that divides downloadedBytes by it has to handle zero.
  quint64 totalBytes{0};
  quint64 bytesPerSecond{0};
  quint64 etaSeconds{0};
  QString errorMessage;
  QString statusMessage{QStringLiteral("Checking required files")};
  bool speechModelOffered{false};
};

ContentModel::ContentModel(QObject* parent)
    : QObject(parent), state_(std::make_unique<ContentModelState>()) {}
ContentModel::~ContentModel() = default;

QString ContentModel::state() const { return state_->state; }
quint64 ContentModel::downloadedBytes() const { return state_->downloadedBytes; }
quint64 ContentModel::totalBytes() const { return state_->totalBytes; }
quint64 ContentModel::bytesPerSecond() const { return state_->bytesPerSecond; }
quint64 ContentModel::etaSeconds() const { return state_->etaSeconds; }
QString ContentModel::errorMessage() const { return state_->errorMessage; }
QString ContentModel::statusMessage() const { return state_->statusMessage; }
bool ContentModel::speechModelOffered() const { return state_->speechModelOffered; }

void ContentModel::setState(const QString& value) {
  if (store_if_changed(state_->state, value)) emit stateChanged();
}
// Going from 0 of 0 to 50 of 200 with this setter called first, a directly connected handler reads
// 50 of 0; calling setTotalBytes first avoids that.
void ContentModel::setDownloadedBytes(quint64 value) {
  if (store_if_changed(state_->downloadedBytes, value)) emit downloadedBytesChanged();
}
void ContentModel::setTotalBytes(quint64 value) {
  if (store_if_changed(state_->totalBytes, value)) emit totalBytesChanged();
}
void ContentModel::setBytesPerSecond(quint64 value) {
  if (store_if_changed(state_->bytesPerSecond, value)) emit bytesPerSecondChanged();
}
void ContentModel::setEtaSeconds(quint64 value) {
  if (store_if_changed(state_->etaSeconds, value)) emit etaSecondsChanged();
}
void ContentModel::setErrorMessage(const QString& value) {
  if (store_if_changed(state_->errorMessage, value)) emit errorMessageChanged();
}
void ContentModel::setStatusMessage(const QString& value) {
  if (store_if_changed(state_->statusMessage, value)) emit statusMessageChanged();
}
void ContentModel::setSpeechModelOffered(bool value) {
  if (store_if_changed(state_->speechModelOffered, value)) emit speechModelOfferedChanged();
}

}  // namespace nuvel::desktop::models
