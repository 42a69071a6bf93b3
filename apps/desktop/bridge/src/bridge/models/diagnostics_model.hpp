// DiagnosticsModel: the diagnostics page, one of the property bags through which the QML pages read the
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

struct DiagnosticsModelState;
class DiagnosticsModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool logsAvailable READ logsAvailable WRITE setLogsAvailable NOTIFY logsAvailableChanged)
  // The file the latest export of this run wrote, empty before one; the page says where the report went.
  Q_PROPERTY(QString lastExportPath READ lastExportPath WRITE setLastExportPath NOTIFY lastExportPathChanged)

 public:
  explicit DiagnosticsModel(QObject* parent = nullptr);
  ~DiagnosticsModel() override;

  bool logsAvailable() const;
  QString lastExportPath() const;

 signals:
  void logsAvailableChanged();
  void lastExportPathChanged();

 public slots:
  void setLogsAvailable(bool value);
  void setLastExportPath(const QString& value);

 private:
  std::unique_ptr<DiagnosticsModelState> state_;
};

}  // namespace nuvel::desktop::models
