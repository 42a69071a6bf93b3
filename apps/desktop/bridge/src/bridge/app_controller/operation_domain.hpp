// Operation domains: every slow command belongs to one; a domain has at most one operation in flight and
// a generation counter that cancellation and new commands count up, so that a late result of an older
// operation is recognised and dropped. GUI thread only, except the cancel signals the entries share with
// their jobs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "bridge/tasks/cancel_signal.hpp"

namespace nuvel::desktop {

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

// The text shown in errorDomain for a failure of the domain.
std::string_view error_domain_text(OperationDomain domain);

struct InFlightOperation {
  OperationDomain domain;
  std::shared_ptr<tasks::CancelSignal> signal;
};

struct OperationBook {
  std::vector<InFlightOperation> in_flight;  // at most one entry per domain
  std::array<std::uint64_t, kAllDomains.size()> generations{};

  std::uint64_t& generation(OperationDomain domain) { return generations[static_cast<std::size_t>(domain)]; }
  bool has_in_flight(OperationDomain domain) const;
  // Removes the first entry of the domain by moving the last entry into its place; its signal, or null.
  std::shared_ptr<tasks::CancelSignal> take_in_flight(OperationDomain domain);
};

}  // namespace nuvel::desktop
