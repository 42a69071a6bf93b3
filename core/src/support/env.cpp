#include "support/env.hpp"

#include <array>
#include <string>

#include "support/utf8.hpp"

namespace nuvel::util {

bool env_flag_enabled(std::string_view value) {
  std::string word(trim_unicode_whitespace(value));
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  constexpr std::array<std::string_view, 4> kOnWords = {"1", "on", "yes", "true"};
  for (std::string_view on : kOnWords) {
    if (word == on) return true;
  }
  return false;
}

}  // namespace nuvel::util
