// The numbers of the model's JSON documents (motions, expressions, physics) as the drawer uses them: any
// JSON number narrowed to a float, refused when it is no number or does not fit one.
//
// Threading: a pure function; any thread.
#pragma once

#include <optional>

#include "support/json.hpp"

namespace nuvel::cubism::puppet {

// The value as a finite float; nothing for a missing value, one that is no number, or one out of a float's
// range.
std::optional<float> finite_number(const json::Value* value);

}  // namespace nuvel::cubism::puppet
