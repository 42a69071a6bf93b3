// The jobs of the diagnostics commands: the summary for the diagnostics model, an allowlisted export
// written to the diagnostics folder, and the logs folder made and shown through the opener.
// DiagnosticsOperations runs these three commands and hands every other one to the operations it wraps.
//
// Threading: run() is awaited on the shared asynchronous runtime; the summary and the export block its
// thread on files and the supervisor's status lock, the opening waits for the opener program's hand-over.
#pragma once

#include <memory>
#include <string>

#include "bridge/app_controller/request_table.hpp"
#include "bridge/app_controller/services.hpp"
#include "bridge/features/settings/settings_operations.hpp"
#include "platform/shell/file_opener.hpp"
#include "support/system_words.hpp"

namespace nuvel::desktop::diagnostics {

inline constexpr const char* kNoExplorer = "Could not locate " NUVEL_SYSTEM_OPENER;

class DiagnosticsOperations final : public app_controller::ChainedOperations {
 public:
  struct Parts {
    std::shared_ptr<app_controller::CommandOperations> next;  // every command but the three of this class
    std::shared_ptr<app_controller::RuntimeSupervisor> runtime;
    std::shared_ptr<platform::shell::FileOpener> opener;  // shows the logs folder
    settings::SpeechModelSource speech_model;             // empty: not known
  };

  explicit DiagnosticsOperations(Parts parts)
      : app_controller::ChainedOperations(parts.next), parts_(std::move(parts)) {}

  // The requests this class serves, its entries in the request table.
  static app_controller::RequestTypes served_requests() {
    return app_controller::request_types<app_controller::RefreshDiagnosticsRequest,
                                         app_controller::ExportDiagnosticsRequest,
                                         app_controller::OpenLogsFolderRequest>();
  }

  boost::asio::awaitable<Result<tasks::DesktopSnapshot>> run(
      app_controller::ControllerRequest request) override;

 private:
  Result<tasks::DesktopSnapshot> refresh_diagnostics();
  Result<tasks::DesktopSnapshot> export_diagnostics();
  boost::asio::awaitable<Result<tasks::DesktopSnapshot>> open_logs_folder();

  Parts parts_;
};

// The text of a failed opening of `folder`.
std::string open_failure_text(const std::filesystem::path& folder,
                              const platform::shell::OpenFailure& failure);

}  // namespace nuvel::desktop::diagnostics
