#include "bridge/app_controller/app_controller_state.hpp"

#include "bridge/features/runtime_supervision/runtime_monitor.hpp"

namespace nuvel::desktop {

AppControllerState::AppControllerState() = default;

AppControllerState::~AppControllerState() { app_controller::stop_background_services(*this); }

}  // namespace nuvel::desktop
