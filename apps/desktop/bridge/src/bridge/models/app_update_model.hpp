// AppUpdateModel: the application update, one of the property bags through which the QML pages read the
// desktop's state. Each property has a READ accessor of its own name, a setter slot "set" + the capitalised
// name and a change signal "<name>Changed"; a setter stores and emits only when the value differs
// (property_value.hpp) and never validates. Lists and records are QVariant trees of QVariantList and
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

struct AppUpdateModelState;
class AppUpdateModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString state READ state WRITE setState NOTIFY stateChanged)
  Q_PROPERTY(
      QString availableVersion READ availableVersion WRITE setAvailableVersion NOTIFY availableVersionChanged)
  Q_PROPERTY(
      quint64 downloadedBytes READ downloadedBytes WRITE setDownloadedBytes NOTIFY downloadedBytesChanged)
  Q_PROPERTY(quint64 totalBytes READ totalBytes WRITE setTotalBytes NOTIFY totalBytesChanged)
  Q_PROPERTY(quint64 bytesPerSecond READ bytesPerSecond WRITE setBytesPerSecond NOTIFY bytesPerSecondChanged)
  Q_PROPERTY(quint64 etaSeconds READ etaSeconds WRITE setEtaSeconds NOTIFY etaSecondsChanged)
  Q_PROPERTY(QString errorMessage READ errorMessage WRITE setErrorMessage NOTIFY errorMessageChanged)
  Q_PROPERTY(QString statusMessage READ statusMessage WRITE setStatusMessage NOTIFY statusMessageChanged)

 public:
  explicit AppUpdateModel(QObject* parent = nullptr);
  ~AppUpdateModel() override;

  QString state() const;
  QString availableVersion() const;
  quint64 downloadedBytes() const;
  quint64 totalBytes() const;
  quint64 bytesPerSecond() const;
  quint64 etaSeconds() const;
  QString errorMessage() const;
  QString statusMessage() const;

 signals:
  void stateChanged();
  void availableVersionChanged();
  void downloadedBytesChanged();
  void totalBytesChanged();
  void bytesPerSecondChanged();
  void etaSecondsChanged();
  void errorMessageChanged();
  void statusMessageChanged();

 public slots:
  void setState(const QString& value);
  void setAvailableVersion(const QString& value);
  void setDownloadedBytes(quint64 value);
  void setTotalBytes(quint64 value);
  void setBytesPerSecond(quint64 value);
  void setEtaSeconds(quint64 value);
  void setErrorMessage(const QString& value);
  void setStatusMessage(const QString& value);

 private:
  std::unique_ptr<AppUpdateModelState> state_;
};

}  // namespace nuvel::desktop::models
