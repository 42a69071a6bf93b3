// The failure of one attempt of the voice path (the configuration request, the configuration checks, the
// voice connection and the session): a message for the user and the log, and whether the voice loop may
// try again. Plain value; any thread.
#pragma once

#include <boost/assert/source_location.hpp>
#include <string>

#include "support/result.hpp"

namespace nuvel::runtime::agent {

// The backend refused the account (HTTP 401 or 403, close codes 4401 and 4403); never retried.
inline constexpr std::string_view kAccountRecheckRequired = "account_access_recheck_required";

struct AgentError {
  std::string message;
  bool retryable = false;

  friend bool operator==(const AgentError&, const AgentError&) = default;
};

// Reached only when code calls value() on a failed result, which is a programming fault.
[[noreturn]] void throw_exception_from_error(const AgentError& error, const boost::source_location& location);

template <class T>
using AgentResult = Result<T, AgentError>;

}  // namespace nuvel::runtime::agent
