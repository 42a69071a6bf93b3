/*
 * Reads and writes the account records as JSON. Nearly all of it hands over to the generic json
 * functions, which work from the RecordDef tables in the header, so a key is renamed or added
 * there. The token state alone is written out by hand.
 */
#include "desktop_records/account_records.hpp"

namespace nuvel::records {

// Every value of these records is a string, a boolean or a 64-bit integer, so no JSON-value form can fail.

std::string SignInRequest::to_body() const { return json::write_compact(*this); }

std::string CreateAccountRequest::to_body() const { return json::write_compact(*this); }

// The record's table holds the reply's snake_case keys, so the generic writer would give the wrong
// names here. Both keys are set even when a number is absent.
json::Value TokenStateResponse::to_json_value() const {
  json::Value out = json::Object{};
  out.set("numGems", num_gems ? json::Value(*num_gems) : json::Value());
  out.set("userEnergy", user_energy ? json::Value(*user_energy) : json::Value());
  return out;
}

Result<EmailVerificationChallenge> EmailVerificationChallenge::from_value(json::Value value) {
  return json::from_value<EmailVerificationChallenge>(value);
}

json::Value EmailVerificationChallenge::to_json_value() const { return json::to_value(*this).value(); }

Result<EmailVerificationFailure> EmailVerificationFailure::from_value(json::Value value) {
  return json::from_value<EmailVerificationFailure>(value);
}

json::Value EmailVerificationFailure::to_json_value() const { return json::to_value(*this).value(); }

json::Value AuthSnapshot::to_json_value() const { return json::to_value(*this).value(); }

Result<TokenResponse> read_token_response(std::string_view body) { return json::read<TokenResponse>(body); }

Result<UserResponse> read_user_response(std::string_view body) { return json::read<UserResponse>(body); }

// Neither key is required: a body with num_gems alone leaves user_energy empty.
Result<TokenStateResponse> read_token_state_response(std::string_view body) {
  return json::read<TokenStateResponse>(body);
}

}  // namespace nuvel::records
