/*
 * Keeps the account's sign-in state, identity texts and backend data for QML, with a signal sent
 * after a field has actually changed. The sign-in state also decides elsewhere whether a late shop
 * outcome may be shown. Fields don't affect one another, so a change of account takes several
 * setter calls.
 */
#include "bridge/models/auth_model.hpp"

#include "bridge/models/property_value.hpp"

namespace nuvel::desktop::models {

struct AuthModelState {
  // With this initial value, late shop outcomes are dropped until a signed-in state is set.
  QString state{QStringLiteral("signed_out")};
  QString email;
  QString accountLabel;
  QString backendBaseUrl;
  // Starts as an empty map, so QML can look up a key before data arrives and get undefined.
  QVariant resources{QVariant(QVariantMap())};
  bool backendReachable{true};
  QVariant verification{QVariant(QVariantMap())};
  QVariant verificationError{QVariant(QVariantMap())};
};

AuthModel::AuthModel(QObject* parent) : QObject(parent), state_(std::make_unique<AuthModelState>()) {}
// The state struct must be complete at this point for unique_ptr to delete it.
AuthModel::~AuthModel() = default;

QString AuthModel::state() const { return state_->state; }
QString AuthModel::email() const { return state_->email; }
QString AuthModel::accountLabel() const { return state_->accountLabel; }
QString AuthModel::backendBaseUrl() const { return state_->backendBaseUrl; }
QVariant AuthModel::resources() const { return state_->resources; }
bool AuthModel::backendReachable() const { return state_->backendReachable; }
QVariant AuthModel::verification() const { return state_->verification; }
QVariant AuthModel::verificationError() const { return state_->verificationError; }

// Changes the state alone: email, label and resources keep their old values until their own
// setters run.
void AuthModel::setState(const QString& value) {
  if (store_if_changed(state_->state, value)) emit stateChanged();
}
void AuthModel::setEmail(const QString& value) {
  if (store_if_changed(state_->email, value)) emit emailChanged();
}
void AuthModel::setAccountLabel(const QString& value) {
  if (store_if_changed(state_->accountLabel, value)) emit accountLabelChanged();
}
void AuthModel::setBackendBaseUrl(const QString& value) {
  if (store_if_changed(state_->backendBaseUrl, value)) emit backendBaseUrlChanged();
}
// Takes a whole new tree. Editing the copy returned by resources() changes nothing here until it
// is passed back.
void AuthModel::setResources(const QVariant& value) {
  if (store_if_changed(state_->resources, value)) emit resourcesChanged();
}
void AuthModel::setBackendReachable(bool value) {
  if (store_if_changed(state_->backendReachable, value)) emit backendReachableChanged();
}
void AuthModel::setVerification(const QVariant& value) {
  if (store_if_changed(state_->verification, value)) emit verificationChanged();
}
// Setting a verification leaves an earlier error in place; clearing it takes a call with an empty
// map.
void AuthModel::setVerificationError(const QVariant& value) {
  if (store_if_changed(state_->verificationError, value)) emit verificationErrorChanged();
}

}  // namespace nuvel::desktop::models
