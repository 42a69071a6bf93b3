/*
 * Maps case and classifies characters, by plain byte arithmetic for ASCII and through one shared
 * locale object for Unicode. The Unicode path decodes a code point, maps it and encodes it again,
 * so the result may differ in byte length from the input.
 */
#include "support/unicode_case.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstdint>

#include "support/utf8.hpp"

namespace nuvel::util {

namespace {

locale_t utf8_locale() {
  static const locale_t locale = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    // Where C.UTF-8 is not installed, the "C" locale stands in. The object is made once, on first
    // use, and kept for the life of the process.
    return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
  }();
  return locale;
}

}  // namespace

std::string to_lower_unicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const locale_t locale = utf8_locale();
  for (std::size_t i = 0; i < text.size();) {
    const auto decoded = decode_utf8_at(text, i);
    if (!decoded.code_point) {
      out.push_back(text[i]);
    } else {
      append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(*decoded.code_point), locale)));
    }
    i += decoded.length;
  }
  return out;
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = to_lower_ascii(c);
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal takes its length from `a` alone and would
  // otherwise read past a shorter `b`.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return to_lower_ascii(x) == to_lower_ascii(y);
         });
}

bool is_alphanumeric(char32_t code_point) {
  return iswalnum_l(static_cast<wint_t>(code_point), utf8_locale()) != 0;
}

}  // namespace nuvel::util
