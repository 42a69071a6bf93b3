// The operation book: every piece of background work the controller starts is entered here, as one of two
// kinds. A slow command belongs to an operation domain; a domain has at most one operation in flight and a
// generation counter that cancellation and new commands count up, so that a late result of an older
// operation is recognised and dropped. A drive is work no command waits for (the required files, the
// application update with its installer, the character names): it runs at most once at a time and is never
// cancelled, neither by cancelling every operation nor when the controller goes, since a download or an
// installer's hand-over left half done would do more harm than its end arriving for nobody. GUI thread only,
// except the cancel signals the domains' entries share with their jobs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/tasks/cancel_signal.hpp"

namespace nuvel::desktop::app_controller {

enum class OperationDomain : std::uint8_t {
  auth,
  settings,
  runtime,
  chat,
  tts,
  diagnostics,
  shop,
  rewards,
  resources
};

inline constexpr std::array<OperationDomain, 9> kAllDomains = {
    OperationDomain::auth, OperationDomain::settings, OperationDomain::runtime,
    OperationDomain::chat, OperationDomain::tts,      OperationDomain::diagnostics,
    OperationDomain::shop, OperationDomain::rewards,  OperationDomain::resources};

enum class Drive : std::uint8_t { content, app_update, character_names };

inline constexpr std::array<Drive, 3> kAllDrives = {Drive::content, Drive::app_update,
                                                    Drive::character_names};

// The text shown in errorDomain for a failure of the domain.
std::string_view error_domain_text(OperationDomain domain);

struct InFlightOperation {
  OperationDomain domain;
  std::shared_ptr<tasks::CancelSignal> signal;
};

struct OperationBook {
  std::vector<InFlightOperation> in_flight;  // at most one entry per domain
  std::array<std::uint64_t, kAllDomains.size()> generations{};
  std::array<bool, kAllDrives.size()> drives_in_flight{};

  std::uint64_t& generation(OperationDomain domain) { return generations[static_cast<std::size_t>(domain)]; }
  bool has_in_flight(OperationDomain domain) const;
  // Removes the first entry of the domain by moving the last entry into its place; its signal, or null.
  std::shared_ptr<tasks::CancelSignal> take_in_flight(OperationDomain domain);

  bool has_in_flight(Drive drive) const { return drives_in_flight[static_cast<std::size_t>(drive)]; }
  // Enters the drive; false, and nothing changes, when it is in flight already.
  bool enter(Drive drive) { return !std::exchange(drives_in_flight[static_cast<std::size_t>(drive)], true); }
  void take_in_flight(Drive drive) { drives_in_flight[static_cast<std::size_t>(drive)] = false; }
};

}  // namespace nuvel::desktop::app_controller
