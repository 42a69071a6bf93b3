// ContentModel: the required-files download, one of the property bags through which the QML pages read the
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

struct ContentModelState;
class ContentModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString state READ state WRITE setState NOTIFY stateChanged)
  Q_PROPERTY(
      quint64 downloadedBytes READ downloadedBytes WRITE setDownloadedBytes NOTIFY downloadedBytesChanged)
  Q_PROPERTY(quint64 totalBytes READ totalBytes WRITE setTotalBytes NOTIFY totalBytesChanged)
  Q_PROPERTY(quint64 bytesPerSecond READ bytesPerSecond WRITE setBytesPerSecond NOTIFY bytesPerSecondChanged)
  Q_PROPERTY(quint64 etaSeconds READ etaSeconds WRITE setEtaSeconds NOTIFY etaSecondsChanged)
  Q_PROPERTY(QString errorMessage READ errorMessage WRITE setErrorMessage NOTIFY errorMessageChanged)
  Q_PROPERTY(QString statusMessage READ statusMessage WRITE setStatusMessage NOTIFY statusMessageChanged)
  // Whether the last verified catalog lists the speech model, so that a download of the required files
  // brings it; false until a check has verified one.
  Q_PROPERTY(bool speechModelOffered READ speechModelOffered WRITE setSpeechModelOffered NOTIFY
                 speechModelOfferedChanged)

 public:
  explicit ContentModel(QObject* parent = nullptr);
  ~ContentModel() override;

  QString state() const;
  quint64 downloadedBytes() const;
  quint64 totalBytes() const;
  quint64 bytesPerSecond() const;
  quint64 etaSeconds() const;
  QString errorMessage() const;
  QString statusMessage() const;
  bool speechModelOffered() const;

 signals:
  void stateChanged();
  void downloadedBytesChanged();
  void totalBytesChanged();
  void bytesPerSecondChanged();
  void etaSecondsChanged();
  void errorMessageChanged();
  void statusMessageChanged();
  void speechModelOfferedChanged();

 public slots:
  void setState(const QString& value);
  void setDownloadedBytes(quint64 value);
  void setTotalBytes(quint64 value);
  void setBytesPerSecond(quint64 value);
  void setEtaSeconds(quint64 value);
  void setErrorMessage(const QString& value);
  void setStatusMessage(const QString& value);
  void setSpeechModelOffered(bool value);

 private:
  std::unique_ptr<ContentModelState> state_;
};

}  // namespace nuvel::desktop::models
