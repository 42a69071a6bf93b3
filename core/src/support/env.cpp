/*
 * Normalises a switch's text once and compares the whole word with a short list, so " On " is on
 * and "1x" is not.
 */
#include "support/env.hpp"

#include <array>
#include <string>

#include "support/unicode_case.hpp"
#include "support/utf8.hpp"

namespace nuvel::util {

bool env_flag_enabled(std::string_view value) {
  const std::string word = to_lower_ascii(trim_unicode_whitespace(value));
  constexpr std::array<std::string_view, 4> kOnWords = {"1", "on", "yes", "true"};
  for (std::string_view on : kOnWords) {
    if (word == on) return true;
  }
  return false;
}

}  // namespace nuvel::util
