/*
 * Turns backend replies into values the account code can act on. The JSON readers check a member's
 * type before using it, so a missing or mistyped member reads as no answer or as not confirmed
 * rather than raising an error. The other functions derive the stored status, label, sign-in state
 * and counts from records already parsed, or check a birth date against the calendar.
 */
#include "features/identity/account_replies.hpp"

#include <array>

#include "support/utf8.hpp"

namespace nuvel::identity {
namespace {

bool is_verification_code(const json::Value* value) {
  return value != nullptr && value->is_string() &&
         (value->as_string() == "email_verification_required" ||
          value->as_string() == "EMAIL_VERIFICATION_REQUIRED");
}

// 2000 and 2024 are leap years, 1900 is not.
bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must already be 1 to 12, as it indexes the table; is_valid_birth_date checks that
// first.
int days_in_month(int year, int month) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap_year(year)) return 29;
  return kDays[static_cast<std::size_t>(month - 1)];
}

}  // namespace

bool is_verification_required_error(const json::Value& body) {
  if (!body.is_object()) return false;
  // A `code` of any type or value settles the matter: {"code": "x", "error_code":
  // "email_verification_required"} gives false.
  if (const json::Value* code = body.find("code")) return is_verification_code(code);
  return is_verification_code(body.find("error_code"));
}

// Works by recursion: {"email": ["Taken"]} goes through the "email" member to the array's first
// element and gives "Taken". An empty string counts as found and ends the search.
std::optional<std::string> field_error_message(const json::Value& value) {
  if (value.is_string()) return value.as_string();
  if (value.is_array()) {
    for (const json::Value& element : value.as_array()) {
      if (auto found = field_error_message(element)) return found;
    }
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  // Tried before the password rule, so {"detail": "Bad data", "password": ["x"]} gives "Bad data".
  for (std::string_view key : {"message", "non_field_errors", "detail", "email", "name", "birth_date"}) {
    if (const json::Value* member = value.find(key)) {
      if (auto found = field_error_message(*member)) return found;
    }
  }
  // What the backend says about a password may quote it back; the user sees a fixed text instead.
  if (value.find("password") != nullptr) return std::string(kPasswordRejectedText);
  // The object keeps its members in ascending byte order of their keys.
  for (const auto& [key, member] : value.as_object()) {
    if (auto found = field_error_message(member)) return found;
  }
  return std::nullopt;
}

bool email_status_from_json(const json::Value& reply, const AuthSession& session, bool token_must_match) {
  if (!reply.is_object()) return false;
  const json::Value* status = reply.find("email_status");
  const json::Value* required = reply.find("email_verification_required");
  if (status == nullptr || !status->is_string() || status->as_string() != "valid") return false;
  // Only a real boolean counts: the string "false" or a missing member leaves the address
  // unconfirmed.
  if (required == nullptr || !required->is_bool() || required->as_bool()) return false;
  if (!token_must_match) return true;
  const json::Value* token = reply.find("token");
  return token != nullptr && token->is_string() && token->as_string() == session.token;
}

std::optional<std::string> token_from_json(const json::Value& reply) {
  if (!reply.is_object()) return std::nullopt;
  for (std::string_view key : {"token", "auth_token", "key"}) {
    const json::Value* member = reply.find(key);
    // A blank member is passed over for the next key: {"token": " ", "key": " abc "} gives "abc".
    if (member != nullptr && member->is_string() && !util::is_blank(member->as_string()))
      return util::trimmed_string(member->as_string());
  }
  return std::nullopt;
}

bool is_valid_birth_date(std::string_view text) {
  // The length test comes first so that the fixed positions read here and below exist.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  int fields[3] = {0, 0, 0};
  const std::size_t starts[3] = {0, 5, 8};
  const std::size_t lengths[3] = {4, 2, 2};
  for (int f = 0; f < 3; ++f) {
    for (std::size_t i = 0; i < lengths[f]; ++i) {
      const char c = text[starts[f] + i];
      if (c < '0' || c > '9') return false;
      fields[f] = fields[f] * 10 + (c - '0');
    }
  }
  const int year = fields[0];
  const int month = fields[1];
  const int day = fields[2];
  if (month < 1 || month > 12) return false;
  // "2024-02-29" passes with 29 days in the month; "2023-02-29" fails against 28.
  return day >= 1 && day <= days_in_month(year, month);
}

records::AuthState initial_auth_state(const records::UserResponse& user) {
  return !user.email_verification_required && user.email_status == "valid"
             ? records::AuthState::signed_in
             : records::AuthState::verification_required;
}

std::optional<std::string> account_label_from_user(const records::UserResponse& user) {
  const std::optional<std::string>& chosen = user.name ? user.name : user.username;
  if (!chosen || util::is_blank(*chosen)) return std::nullopt;
  return util::trimmed_string(*chosen);
}

std::string stored_email_status(const records::UserResponse& user) {
  // The flag outranks the status: "valid" with verification still required is stored as
  // "unchecked", so the stored value does not read as confirmed.
  return user.email_verification_required ? "unchecked" : user.email_status;
}

std::optional<std::int64_t> non_negative_count(std::optional<std::int64_t> count) {
  if (count && *count < 0) return 0;
  return count;
}

}  // namespace nuvel::identity
