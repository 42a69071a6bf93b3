// The reports other threads post for the models: a runtime status read by the runtime monitor, and the
// progress of a required-files or update download. Each is moved into a task that applies it on the GUI
// thread, posted through the handle; the outcome says whether it was queued. The monitor stops on any
// outcome but "queued"; the downloads carry on whatever the outcome.
//
// Threading: any thread.
#pragma once

#include "bridge/app_controller/gui_thread.hpp"
#include "bridge/app_controller/services.hpp"
#include "desktop_records/runtime_status.hpp"

namespace nuvel::desktop::app_controller {

QueueOutcome queue_runtime_snapshot(const GuiThreadHandle& handle, records::RuntimeStatus snapshot);
QueueOutcome queue_app_update_progress(const GuiThreadHandle& handle, AppUpdateProgress progress);
QueueOutcome queue_content_progress(const GuiThreadHandle& handle, ContentProgress progress);

}  // namespace nuvel::desktop::app_controller
