/*
 * Holds the update's progress and texts in a private state struct and tells QML of changes through
 * signals. A setter hands the new value to store_if_changed, which updates the field and reports
 * whether it differed, and the signal follows from that answer. The properties are independent:
 * nothing here derives one from another.
 */
#include "bridge/models/app_update_model.hpp"

#include "bridge/models/property_value.hpp"

namespace nuvel::desktop::models {

// Defined only in this file, so fields can change without touching the header.
struct AppUpdateModelState {
  QString state{QStringLiteral("checking")};
  QString availableVersion;
  quint64 downloadedBytes{0};
  // Zero until a size is set, so a reader computing a percentage has to handle a zero total.
  quint64 totalBytes{0};
  quint64 bytesPerSecond{0};
  quint64 etaSeconds{0};
  QString errorMessage;
  QString statusMessage{QStringLiteral("Checking for updates")};
};

AppUpdateModel::AppUpdateModel(QObject* parent)
    : QObject(parent), state_(std::make_unique<AppUpdateModelState>()) {}
// Defaulted here rather than in the header because unique_ptr needs the complete state type to
// delete it.
AppUpdateModel::~AppUpdateModel() = default;

QString AppUpdateModel::state() const { return state_->state; }
QString AppUpdateModel::availableVersion() const { return state_->availableVersion; }
quint64 AppUpdateModel::downloadedBytes() const { return state_->downloadedBytes; }
quint64 AppUpdateModel::totalBytes() const { return state_->totalBytes; }
quint64 AppUpdateModel::bytesPerSecond() const { return state_->bytesPerSecond; }
quint64 AppUpdateModel::etaSeconds() const { return state_->etaSeconds; }
QString AppUpdateModel::errorMessage() const { return state_->errorMessage; }
QString AppUpdateModel::statusMessage() const { return state_->statusMessage; }

void AppUpdateModel::setState(const QString& value) {
  // The value is stored before the signal goes out, so a handler reading the property sees the new
  // one. A handler that writes the same value back causes no second signal.
  if (store_if_changed(state_->state, value)) emit stateChanged();
}
void AppUpdateModel::setAvailableVersion(const QString& value) {
  if (store_if_changed(state_->availableVersion, value)) emit availableVersionChanged();
}
// Byte counts change one signal at a time. Going from 50 of 100 to 150 of 200 with this setter
// first, a handler briefly sees 150 of 100.
void AppUpdateModel::setDownloadedBytes(quint64 value) {
  if (store_if_changed(state_->downloadedBytes, value)) emit downloadedBytesChanged();
}
void AppUpdateModel::setTotalBytes(quint64 value) {
  if (store_if_changed(state_->totalBytes, value)) emit totalBytesChanged();
}
void AppUpdateModel::setBytesPerSecond(quint64 value) {
  if (store_if_changed(state_->bytesPerSecond, value)) emit bytesPerSecondChanged();
}
void AppUpdateModel::setEtaSeconds(quint64 value) {
  if (store_if_changed(state_->etaSeconds, value)) emit etaSecondsChanged();
}
void AppUpdateModel::setErrorMessage(const QString& value) {
  if (store_if_changed(state_->errorMessage, value)) emit errorMessageChanged();
}
void AppUpdateModel::setStatusMessage(const QString& value) {
  if (store_if_changed(state_->statusMessage, value)) emit statusMessageChanged();
}

}  // namespace nuvel::desktop::models
