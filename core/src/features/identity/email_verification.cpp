/*
 * Recognises a backend reply that demands e-mail verification and records that demand in the
 * stored session. require_verified_session acts only on the exact verification text and calls
 * update_stored_email_status, which rewrites the file only if stored_record_of finds the caller's
 * backend and token in it. Decrypted tokens and the text to be written are wiped after use.
 */
#include "features/identity/email_verification.hpp"

#include "capabilities/token_protection.hpp"
#include "support/base64.hpp"
#include "support/private_file.hpp"

namespace nuvel::auth {
namespace {

bool is_verification_code(const json::Value* value) {
  return value != nullptr && value->is_string() &&
         (value->as_string() == "email_verification_required" ||
          value->as_string() == "EMAIL_VERIFICATION_REQUIRED");
}

// The stored record when it belongs to `session`: the same backend and the same token.
std::optional<records::StoredAuth> stored_record_of(const AuthSession& session,
                                                    const std::filesystem::path& file) {
  std::optional<records::StoredAuth> stored = read_stored_auth(file, session.backend_base_url);
  if (!stored) return std::nullopt;
  std::optional<std::string> token = decode_stored_token(*stored);
  const bool same = token && *token == session.token;
  // The decoded copy is wiped whether or not it matched. A returned record may still hold a plain
  // token, which the caller has to wipe.
  if (token) wipe(*token);
  if (!same) {
    wipe(stored->token);
    wipe(stored->token_dpapi);
    return std::nullopt;
  }
  return stored;
}

}  // namespace

bool is_verification_required_error(const json::Value& body) {
  if (!body.is_object()) return false;
  // When `code` is present it decides alone: {"code": "other", "error_code":
  // "email_verification_required"} gives false.
  if (const json::Value* code = body.find("code")) return is_verification_code(code);
  return is_verification_code(body.find("error_code"));
}

Result<void> update_stored_email_status(const AuthSession& session, std::string_view email_status) {
  Result<std::filesystem::path> file = auth_file_path();
  if (!file) return file.error();
  std::optional<records::StoredAuth> stored = stored_record_of(session, *file);
  if (!stored) return fail(std::string(kAccountChangedText));
  stored->email_status = std::string(email_status);
  // The file is written without the plain token, so a session stored before the token was protected is
  // protected now rather than lost.
  if (stored->token_dpapi.empty()) {
    Result<std::string> sealed = protection::protect(session.token);
    if (!sealed) return sealed.error();
    stored->token_dpapi = util::base64_encode(*sealed);
  }
  std::string text = records::write_stored_auth(*stored);
  Result<void> written = private_file::write_atomic(*file, text, "session");
  wipe(text);
  wipe(stored->token);
  return written;
}

std::string require_verified_session(const AuthSession& session, std::string text) {
  if (text != kVerificationRequiredText) return text;
  Result<void> marked = update_stored_email_status(session, kUncheckedEmailStatus);
  if (marked) return text;
  // A failed mark does no harm if an earlier one is already in place. With "unchecked" stored, the
  // caller still gets the verification text; with "valid" stored, or no matching record, it gets
  // the mark's error.
  if (Result<std::filesystem::path> file = auth_file_path()) {
    if (std::optional<records::StoredAuth> stored = stored_record_of(session, *file)) {
      wipe(stored->token);
      if (stored->email_status != "valid") return text;
    }
  }
  return marked.error().message;
}

}  // namespace nuvel::auth
