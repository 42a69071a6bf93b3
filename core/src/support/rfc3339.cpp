#include "support/rfc3339.hpp"

#include <cstddef>

namespace nuvel::util {
namespace {

// The value of `count` decimal digits at `pos`, or -1 when one of them is no digit.
int digits_at(std::string_view text, std::size_t pos, std::size_t count) {
  if (pos + count > text.size()) return -1;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap_year(year)) return 29;
  return kDays[month - 1];
}

}  // namespace

bool is_rfc3339_date_time(std::string_view text) {
  // YYYY-MM-DD?hh:mm:ss is 19 characters; the shortest offset is "Z".
  if (text.size() < 20) return false;
  const int year = digits_at(text, 0, 4);
  const int month = digits_at(text, 5, 2);
  const int day = digits_at(text, 8, 2);
  if (year < 0 || text[4] != '-' || month < 1 || month > 12 || text[7] != '-' || day < 1 ||
      day > days_in_month(year, month)) {
    return false;
  }
  const char separator = text[10];
  if (separator != 'T' && separator != 't' && separator != ' ') return false;
  const int hour = digits_at(text, 11, 2);
  const int minute = digits_at(text, 14, 2);
  const int second = digits_at(text, 17, 2);
  if (hour < 0 || hour > 23 || text[13] != ':' || minute < 0 || minute > 59 || text[16] != ':' ||
      second < 0 || second > 60) {
    return false;
  }
  std::size_t pos = 19;
  if (text[pos] == '.') {
    const std::size_t first_digit = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos == first_digit) return false;
  }
  if (pos >= text.size()) return false;
  const char zone = text[pos];
  if (zone == 'Z' || zone == 'z') return pos + 1 == text.size();
  if (zone != '+' && zone != '-') return false;
  if (pos + 6 != text.size()) return false;
  const int offset_hour = digits_at(text, pos + 1, 2);
  const int offset_minute = digits_at(text, pos + 4, 2);
  return offset_hour >= 0 && offset_hour <= 23 && text[pos + 3] == ':' && offset_minute >= 0 &&
         offset_minute <= 59;
}

}  // namespace nuvel::util
