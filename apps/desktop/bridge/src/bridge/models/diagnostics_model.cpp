/*
 * Stores the log flag and the export path as independent fields; neither setter touches the other,
 * so a caller that changes both makes two calls and causes two signals.
 */
#include "bridge/models/diagnostics_model.hpp"

#include "bridge/models/property_value.hpp"

namespace nuvel::desktop::models {

struct DiagnosticsModelState {
  bool logsAvailable{false};
  QString lastExportPath;
};

DiagnosticsModel::DiagnosticsModel(QObject* parent)
    : QObject(parent), state_(std::make_unique<DiagnosticsModelState>()) {}
// Must stay below the definition of DiagnosticsModelState, which unique_ptr needs complete to
// delete.
DiagnosticsModel::~DiagnosticsModel() = default;

bool DiagnosticsModel::logsAvailable() const { return state_->logsAvailable; }
QString DiagnosticsModel::lastExportPath() const { return state_->lastExportPath; }

void DiagnosticsModel::setLogsAvailable(bool value) {
  if (store_if_changed(state_->logsAvailable, value)) emit logsAvailableChanged();
}
void DiagnosticsModel::setLastExportPath(const QString& value) {
  if (store_if_changed(state_->lastExportPath, value)) emit lastExportPathChanged();
}

}  // namespace nuvel::desktop::models
