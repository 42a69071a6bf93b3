/*
 * Turns value() on an error result into a std::logic_error that carries the error's message.
 */
#include "support/result.hpp"

#include <stdexcept>

namespace nuvel {

void throw_exception_from_error(const Error& error, const boost::source_location&) {
  throw std::logic_error("value() called on an error result: " + error.message);
}

}  // namespace nuvel
