// The controller's runtime supervisor service over the supervision library: the runtime program started
// beside the desktop (or from the resource folder in development builds), configured from the signed-in
// session, the active character and the stored settings.
//
// Threading: any thread; the supervision library serialises the calls under its own lock.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "bridge/app_controller/services.hpp"
#include "support/time_format.hpp"

namespace nuvel::desktop::runtime_supervision {

// `account` gives the backend of the signed-in session, `local` the active character and the settings, and
// `speech_model_dir` the folder of the installed local speech model (none: not installed), all read at each
// launch; without `speech_model_dir` no model folder is handed over.
std::shared_ptr<app_controller::RuntimeSupervisor> make_runtime_supervisor(
    std::shared_ptr<app_controller::AccountService> account,
    std::shared_ptr<app_controller::LocalStore> local, util::WallClock clock = util::system_wall_clock,
    std::function<std::optional<std::filesystem::path>()> speech_model_dir = {});

}  // namespace nuvel::desktop::runtime_supervision
