// The account records: the sign-in and account-creation request bodies, the backend's replies about the
// session token, the account, its resources and e-mail verification, and the JSON-value forms in which the
// account state reaches the auth model. Only JSON types are checked here; the account flow checks values.
//
// Threading: plain values and stateless readers and writers; any thread. The request records hold the
// password the user typed: they are built, written once as a body and dropped, and never logged.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.hpp"
#include "support/result.hpp"

namespace nuvel::records {

// Body of "/api/user/token/".
struct SignInRequest {
  std::string email;
  std::string password;

  std::string to_body() const;
};

// Body of "/api/user/create/".
struct CreateAccountRequest {
  std::string email;
  std::string password;
  std::string name;
  std::string birth_date;

  std::string to_body() const;
};

// Reply of "/api/user/token/".
struct TokenResponse {
  std::string token;
};

// Reply of "/api/user/me/"; every key may be absent.
struct UserResponse {
  std::optional<std::string> email;
  std::optional<std::string> name;
  std::optional<std::string> username;
  std::string email_status;
  bool email_verification_required = false;
};

// Reply of "/api/token/tokens/".
struct TokenStateResponse {
  std::optional<std::int64_t> num_gems;
  std::optional<std::int64_t> user_energy;

  // {numGems, userEnergy}: camelCase, unlike the reply.
  json::Value to_json_value() const;
};

// Reply of the verification requests when a challenge is pending. Its JSON-value form keeps these keys.
struct EmailVerificationChallenge {
  std::string challenge_id;
  std::string email;
  std::uint64_t expires_in = 0;
  std::uint64_t resend_after = 0;

  static Result<EmailVerificationChallenge> from_value(json::Value value);
  json::Value to_json_value() const;

  friend bool operator==(const EmailVerificationChallenge&, const EmailVerificationChallenge&) = default;
};

// Error reply of the verification requests. Its JSON-value form keeps these keys.
struct EmailVerificationFailure {
  std::string code;
  std::string message;
  std::optional<std::uint64_t> retry_after;

  static Result<EmailVerificationFailure> from_value(json::Value value);
  json::Value to_json_value() const;

  friend bool operator==(const EmailVerificationFailure&, const EmailVerificationFailure&) = default;
};

enum class AuthState : std::uint8_t { signed_out, signed_in, verification_required, cached_offline, error };

// The account state as the user interface sees it; a JSON-value form only. No token travels here.
struct AuthSnapshot {
  AuthState state = AuthState::signed_out;
  std::string backend_base_url;
  std::optional<std::string> email;
  std::optional<std::string> account_label;
  bool has_stored_token = false;
  std::optional<std::string> error;
  std::optional<EmailVerificationChallenge> verification;
  std::optional<EmailVerificationFailure> verification_error;

  json::Value to_json_value() const;
};

Result<TokenResponse> read_token_response(std::string_view body);
Result<UserResponse> read_user_response(std::string_view body);
Result<TokenStateResponse> read_token_state_response(std::string_view body);

}  // namespace nuvel::records

namespace nuvel::json {

template <>
struct RecordDef<records::SignInRequest> {
  using R = records::SignInRequest;
  static constexpr std::string_view name = "SignInRequest";
  static constexpr bool strict = false;
  static constexpr auto fields =
      std::make_tuple(required("email", &R::email), required("password", &R::password));
};

template <>
struct RecordDef<records::CreateAccountRequest> {
  using R = records::CreateAccountRequest;
  static constexpr std::string_view name = "CreateAccountRequest";
  static constexpr bool strict = false;
  static constexpr auto fields =
      std::make_tuple(required("email", &R::email), required("password", &R::password),
                      required("name", &R::name), required("birth_date", &R::birth_date));
};

template <>
struct RecordDef<records::TokenResponse> {
  using R = records::TokenResponse;
  static constexpr std::string_view name = "TokenResponse";
  static constexpr bool strict = false;
  static constexpr auto fields = std::make_tuple(required("token", &R::token));
};

// The optional members take a default of nothing rather than plain optional presence, so that the array
// form may end before them.
template <>
struct RecordDef<records::UserResponse> {
  using R = records::UserResponse;
  static constexpr std::string_view name = "UserResponse";
  static constexpr bool strict = false;
  static constexpr auto fields = std::make_tuple(
      defaulted("email", &R::email, [] { return std::optional<std::string>(); }),
      defaulted("name", &R::name, [] { return std::optional<std::string>(); }),
      defaulted("username", &R::username, [] { return std::optional<std::string>(); }),
      defaulted("email_status", &R::email_status, [] { return std::string(); }),
      defaulted("email_verification_required", &R::email_verification_required, [] { return false; }));
};

template <>
struct RecordDef<records::TokenStateResponse> {
  using R = records::TokenStateResponse;
  static constexpr std::string_view name = "TokenStateResponse";
  static constexpr bool strict = false;
  static constexpr auto fields = std::make_tuple(
      defaulted("num_gems", &R::num_gems, [] { return std::optional<std::int64_t>(); }),
      defaulted("user_energy", &R::user_energy, [] { return std::optional<std::int64_t>(); }));
};

template <>
struct RecordDef<records::EmailVerificationChallenge> {
  using R = records::EmailVerificationChallenge;
  static constexpr std::string_view name = "EmailVerificationChallenge";
  static constexpr bool strict = false;
  static constexpr auto fields =
      std::make_tuple(required("challenge_id", &R::challenge_id), required("email", &R::email),
                      required("expires_in", &R::expires_in), required("resend_after", &R::resend_after));
};

template <>
struct RecordDef<records::EmailVerificationFailure> {
  using R = records::EmailVerificationFailure;
  static constexpr std::string_view name = "EmailVerificationFailure";
  static constexpr bool strict = false;
  static constexpr auto fields = std::make_tuple(
      required("code", &R::code), required("message", &R::message),
      defaulted("retry_after", &R::retry_after, [] { return std::optional<std::uint64_t>(); }));
};

template <>
struct EnumDef<records::AuthState> {
  static constexpr std::array<std::string_view, 5> texts{"signed_out", "signed_in", "verification_required",
                                                         "cached_offline", "error"};
};

template <>
struct RecordDef<records::AuthSnapshot> {
  using R = records::AuthSnapshot;
  static constexpr std::string_view name = "AuthSnapshot";
  static constexpr bool strict = false;
  static constexpr auto fields = std::make_tuple(
      required("state", &R::state), required("backendBaseUrl", &R::backend_base_url),
      optional("email", &R::email), optional("accountLabel", &R::account_label),
      required("hasStoredToken", &R::has_stored_token), optional("error", &R::error),
      optional("verification", &R::verification), optional("verificationError", &R::verification_error));
};

}  // namespace nuvel::json
