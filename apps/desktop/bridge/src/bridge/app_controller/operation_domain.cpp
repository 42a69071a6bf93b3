/*
 * Gives a domain its error text, and looks up or removes its entry in the operation book. Both
 * searches walk the vector from the front, and removal hands the cancel signal to the caller, who
 * decides whether to cancel it.
 */
#include "bridge/app_controller/operation_domain.hpp"

#include <utility>

namespace nuvel::desktop::app_controller {

std::string_view error_domain_text(OperationDomain domain) {
  switch (domain) {
    case OperationDomain::auth:
      return "auth";
    case OperationDomain::settings:
      return "settings";
    case OperationDomain::runtime:
      return "runtime";
    case OperationDomain::chat:
      return "chat";
    case OperationDomain::tts:
      return "tts";
    case OperationDomain::diagnostics:
      return "diagnostics";
    case OperationDomain::shop:
      return "shop";
    case OperationDomain::rewards:
      return "rewards";
    case OperationDomain::resources:
      return "resources";
  }
  return "";
}

bool OperationBook::has_in_flight(OperationDomain domain) const {
  for (const InFlightOperation& entry : in_flight) {
    if (entry.domain == domain) return true;
  }
  return false;
}

std::shared_ptr<tasks::CancelSignal> OperationBook::take_in_flight(OperationDomain domain) {
  for (std::size_t i = 0; i < in_flight.size(); ++i) {
    if (in_flight[i].domain != domain) continue;
    // The signal is moved out first, since the next line overwrites this entry. With auth, chat
    // and shop in flight, taking auth leaves shop, chat: the order of entries is not kept.
    std::shared_ptr<tasks::CancelSignal> signal = std::move(in_flight[i].signal);
    in_flight[i] = std::move(in_flight.back());
    in_flight.pop_back();
    return signal;
  }
  return nullptr;
}

}  // namespace nuvel::desktop::app_controller
