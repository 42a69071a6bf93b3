/*
 * Stops the background services in the destructor's body, while every field they use is still
 * alive.
 */
#include "bridge/app_controller/app_controller_state.hpp"

#include "bridge/app_controller/runtime_monitor.hpp"

namespace nuvel::desktop::app_controller {

AppControllerState::AppControllerState() = default;

AppControllerState::~AppControllerState() { app_controller::stop_background_services(*this); }

}  // namespace nuvel::desktop::app_controller
