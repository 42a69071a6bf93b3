/*
 * Returns a fresh production set, edited in place by the installed function when there is one; the
 * pointer is atomic, and while it is null the set passes through unchanged.
 */
#include "agent/session/websocket_session/services_for_run.hpp"

#include <atomic>

namespace nuvel::runtime::websocket_session {
namespace {

std::atomic<ServicesCustomiser> installed_customiser{nullptr};

}  // namespace

void install_services_customiser(ServicesCustomiser customiser) { installed_customiser.store(customiser); }

SessionServices session_services_for_run() {
  SessionServices services = production_session_services();
  if (const ServicesCustomiser customise = installed_customiser.load()) customise(services);
  return services;
}

}  // namespace nuvel::runtime::websocket_session
