// RuntimeStatusModel: the supervised runtime program, one of the property bags through which the QML pages
// read the desktop's state. Each property has a READ accessor of its own name, a setter slot "set" + the
// capitalised name and a change signal "<name>Changed"; a setter stores and emits only when the value differs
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

struct RuntimeStatusModelState;
class RuntimeStatusModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString state READ state WRITE setState NOTIFY stateChanged)
  Q_PROPERTY(QString phase READ phase WRITE setPhase NOTIFY phaseChanged)
  Q_PROPERTY(QString transcript READ transcript WRITE setTranscript NOTIFY transcriptChanged)
  Q_PROPERTY(quint32 transcriptRevision READ transcriptRevision WRITE setTranscriptRevision NOTIFY
                 transcriptRevisionChanged)
  Q_PROPERTY(QString caption READ caption WRITE setCaption NOTIFY captionChanged)
  Q_PROPERTY(QString computerTaskPhase READ computerTaskPhase WRITE setComputerTaskPhase NOTIFY
                 computerTaskPhaseChanged)
  Q_PROPERTY(bool voiceReady READ voiceReady WRITE setVoiceReady NOTIFY voiceReadyChanged)
  Q_PROPERTY(bool sessionActive READ sessionActive WRITE setSessionActive NOTIFY sessionActiveChanged)
  Q_PROPERTY(bool visionEnabled READ visionEnabled WRITE setVisionEnabled NOTIFY visionEnabledChanged)
  Q_PROPERTY(QString visionSource READ visionSource WRITE setVisionSource NOTIFY visionSourceChanged)
  // How often the runtime was started again after it ended unexpectedly, in this run of the program.
  Q_PROPERTY(int restartCount READ restartCount WRITE setRestartCount NOTIFY restartCountChanged)

 public:
  explicit RuntimeStatusModel(QObject* parent = nullptr);
  ~RuntimeStatusModel() override;

  QString state() const;
  QString phase() const;
  QString transcript() const;
  quint32 transcriptRevision() const;
  QString caption() const;
  QString computerTaskPhase() const;
  bool voiceReady() const;
  bool sessionActive() const;
  bool visionEnabled() const;
  QString visionSource() const;
  int restartCount() const;

 signals:
  void stateChanged();
  void phaseChanged();
  void transcriptChanged();
  void transcriptRevisionChanged();
  void captionChanged();
  void computerTaskPhaseChanged();
  void voiceReadyChanged();
  void sessionActiveChanged();
  void visionEnabledChanged();
  void visionSourceChanged();
  void restartCountChanged();

 public slots:
  void setState(const QString& value);
  void setPhase(const QString& value);
  void setTranscript(const QString& value);
  void setTranscriptRevision(quint32 value);
  void setCaption(const QString& value);
  void setComputerTaskPhase(const QString& value);
  void setVoiceReady(bool value);
  void setSessionActive(bool value);
  void setVisionEnabled(bool value);
  void setVisionSource(const QString& value);
  void setRestartCount(int value);

 private:
  std::unique_ptr<RuntimeStatusModelState> state_;
};

}  // namespace nuvel::desktop::models
