// SettingsModel: the launcher settings as shown and edited on the settings page, one of the property bags
// through which the QML pages read the desktop's state. Each property has a READ accessor of its own name, a
// setter slot "set" + the capitalised name and a change signal "<name>Changed"; a setter stores and emits
// only when the value differs (property_value.hpp) and never validates. Lists and records are QVariant trees
// of QVariantList and QVariantMap; an initial "empty map" or "empty list" is a valid QVariant holding one,
// not a null QVariant.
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

struct SettingsModelState;
class SettingsModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(quint32 revision READ revision WRITE setRevision NOTIFY revisionChanged)
  Q_PROPERTY(QString language READ language WRITE setLanguage NOTIFY languageChanged)
  Q_PROPERTY(QString micMode READ micMode WRITE setMicMode NOTIFY micModeChanged)
  Q_PROPERTY(bool openMicConsentAccepted READ openMicConsentAccepted WRITE setOpenMicConsentAccepted NOTIFY
                 openMicConsentAcceptedChanged)
  Q_PROPERTY(QString micDevice READ micDevice WRITE setMicDevice NOTIFY micDeviceChanged)
  Q_PROPERTY(QString speakerDevice READ speakerDevice WRITE setSpeakerDevice NOTIFY speakerDeviceChanged)
  Q_PROPERTY(QString visionMode READ visionMode WRITE setVisionMode NOTIFY visionModeChanged)
  Q_PROPERTY(bool skipAllPermissions READ skipAllPermissions WRITE setSkipAllPermissions NOTIFY
                 skipAllPermissionsChanged)
  Q_PROPERTY(bool startOverlayOnOpen READ startOverlayOnOpen WRITE setStartOverlayOnOpen NOTIFY
                 startOverlayOnOpenChanged)
  Q_PROPERTY(QString physicsQuality READ physicsQuality WRITE setPhysicsQuality NOTIFY physicsQualityChanged)
  Q_PROPERTY(QString appearance READ appearance WRITE setAppearance NOTIFY appearanceChanged)
  Q_PROPERTY(QString screenLayout READ screenLayout WRITE setScreenLayout NOTIFY screenLayoutChanged)
  Q_PROPERTY(QString layoutByCharacterJson READ layoutByCharacterJson WRITE setLayoutByCharacterJson NOTIFY
                 layoutByCharacterJsonChanged)
  Q_PROPERTY(bool rememberLayoutPerCharacter READ rememberLayoutPerCharacter WRITE
                 setRememberLayoutPerCharacter NOTIFY rememberLayoutPerCharacterChanged)
  Q_PROPERTY(bool openWithSelectedLayout READ openWithSelectedLayout WRITE setOpenWithSelectedLayout NOTIFY
                 openWithSelectedLayoutChanged)
  Q_PROPERTY(bool showCharacterControls READ showCharacterControls WRITE setShowCharacterControls NOTIFY
                 showCharacterControlsChanged)
  Q_PROPERTY(double splitRatio READ splitRatio WRITE setSplitRatio NOTIFY splitRatioChanged)
  Q_PROPERTY(bool onboardingLayoutComplete READ onboardingLayoutComplete WRITE setOnboardingLayoutComplete
                 NOTIFY onboardingLayoutCompleteChanged)
  Q_PROPERTY(QVariant audioEndpoints READ audioEndpoints WRITE setAudioEndpoints NOTIFY audioEndpointsChanged)
  Q_PROPERTY(QVariant speechModel READ speechModel WRITE setSpeechModel NOTIFY speechModelChanged)

 public:
  explicit SettingsModel(QObject* parent = nullptr);
  ~SettingsModel() override;

  quint32 revision() const;
  QString language() const;
  QString micMode() const;
  bool openMicConsentAccepted() const;
  QString micDevice() const;
  QString speakerDevice() const;
  QString visionMode() const;
  bool skipAllPermissions() const;
  bool startOverlayOnOpen() const;
  QString physicsQuality() const;
  QString appearance() const;
  QString screenLayout() const;
  QString layoutByCharacterJson() const;
  bool rememberLayoutPerCharacter() const;
  bool openWithSelectedLayout() const;
  bool showCharacterControls() const;
  double splitRatio() const;
  bool onboardingLayoutComplete() const;
  QVariant audioEndpoints() const;
  QVariant speechModel() const;

 signals:
  void revisionChanged();
  void languageChanged();
  void micModeChanged();
  void openMicConsentAcceptedChanged();
  void micDeviceChanged();
  void speakerDeviceChanged();
  void visionModeChanged();
  void skipAllPermissionsChanged();
  void startOverlayOnOpenChanged();
  void physicsQualityChanged();
  void appearanceChanged();
  void screenLayoutChanged();
  void layoutByCharacterJsonChanged();
  void rememberLayoutPerCharacterChanged();
  void openWithSelectedLayoutChanged();
  void showCharacterControlsChanged();
  void splitRatioChanged();
  void onboardingLayoutCompleteChanged();
  void audioEndpointsChanged();
  void speechModelChanged();

 public slots:
  void setRevision(quint32 value);
  void setLanguage(const QString& value);
  void setMicMode(const QString& value);
  void setOpenMicConsentAccepted(bool value);
  void setMicDevice(const QString& value);
  void setSpeakerDevice(const QString& value);
  void setVisionMode(const QString& value);
  void setSkipAllPermissions(bool value);
  void setStartOverlayOnOpen(bool value);
  void setPhysicsQuality(const QString& value);
  void setAppearance(const QString& value);
  void setScreenLayout(const QString& value);
  void setLayoutByCharacterJson(const QString& value);
  void setRememberLayoutPerCharacter(bool value);
  void setOpenWithSelectedLayout(bool value);
  void setShowCharacterControls(bool value);
  void setSplitRatio(double value);
  void setOnboardingLayoutComplete(bool value);
  void setAudioEndpoints(const QVariant& value);
  void setSpeechModel(const QVariant& value);

 private:
  std::unique_ptr<SettingsModelState> state_;
};

}  // namespace nuvel::desktop::models
