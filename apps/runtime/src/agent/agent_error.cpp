/*
 * Throws std::logic_error with the error's message when value() is called on a failed AgentResult.
 */
#include "agent/agent_error.hpp"

#include <stdexcept>

namespace nuvel::runtime::agent {

void throw_exception_from_error(const AgentError& error, const boost::source_location&) {
  throw std::logic_error("value() called on a failed voice attempt: " + error.message);
}

}  // namespace nuvel::runtime::agent
