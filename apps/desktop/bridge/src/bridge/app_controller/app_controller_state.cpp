#include "bridge/app_controller/app_controller_state.hpp"

#include "bridge/app_controller/runtime_monitor.hpp"

namespace nuvel::desktop {

AppControllerState::AppControllerState() = default;

AppControllerState::~AppControllerState() { app_controller::stop_background_services(*this); }

}  // namespace nuvel::desktop
