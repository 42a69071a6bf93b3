// AuthModel: the account view, one of the property bags through which the QML pages read the desktop's state.
// Each property has a READ accessor of its own name, a setter slot "set" + the capitalised name and a change
// signal "<name>Changed"; a setter stores and emits only when the value differs (property_value.hpp) and
// never validates. Lists and records are QVariant trees of QVariantList and QVariantMap; an initial "empty
// map" or "empty list" is a valid QVariant holding one, not a null QVariant.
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

struct AuthModelState;
class AuthModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString state READ state WRITE setState NOTIFY stateChanged)
  Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY emailChanged)
  Q_PROPERTY(QString accountLabel READ accountLabel WRITE setAccountLabel NOTIFY accountLabelChanged)
  Q_PROPERTY(QString backendBaseUrl READ backendBaseUrl WRITE setBackendBaseUrl NOTIFY backendBaseUrlChanged)
  Q_PROPERTY(QVariant resources READ resources WRITE setResources NOTIFY resourcesChanged)
  Q_PROPERTY(QVariant verification READ verification WRITE setVerification NOTIFY verificationChanged)
  Q_PROPERTY(QVariant verificationError READ verificationError WRITE setVerificationError NOTIFY
                 verificationErrorChanged)
  // Whether the backend answered the last time the program asked (the account check and the account
  // resources' refresh); true until it is known to be out of reach.
  Q_PROPERTY(
      bool backendReachable READ backendReachable WRITE setBackendReachable NOTIFY backendReachableChanged)

 public:
  explicit AuthModel(QObject* parent = nullptr);
  ~AuthModel() override;

  QString state() const;
  QString email() const;
  QString accountLabel() const;
  QString backendBaseUrl() const;
  QVariant resources() const;
  QVariant verification() const;
  QVariant verificationError() const;
  bool backendReachable() const;

 signals:
  void stateChanged();
  void emailChanged();
  void accountLabelChanged();
  void backendBaseUrlChanged();
  void resourcesChanged();
  void verificationChanged();
  void verificationErrorChanged();
  void backendReachableChanged();

 public slots:
  void setState(const QString& value);
  void setEmail(const QString& value);
  void setAccountLabel(const QString& value);
  void setBackendBaseUrl(const QString& value);
  void setResources(const QVariant& value);
  void setVerification(const QVariant& value);
  void setVerificationError(const QVariant& value);
  void setBackendReachable(bool value);

 private:
  std::unique_ptr<AuthModelState> state_;
};

}  // namespace nuvel::desktop::models
