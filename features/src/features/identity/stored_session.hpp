// The stored sign-in session: `auth.json` in the application data folder, bound to one backend base URL,
// with the session token protected for the current user (capabilities/token_protection.hpp). This unit
// owns the file: it writes it after a sign-in, rewrites it when the account's e-mail status or identity
// changes, removes it at sign-out and expiry, and turns it back into the AuthSession every authenticated
// call starts from, and into the account view (AuthSnapshot) the launcher shows.
//
// Reading never fails loudly: every problem with the file makes the session absent, every problem with the
// token makes it undecryptable. Only the desktop program writes the file; the runtime reads it with
// current_session.
//
// The session lock: one process-wide mutex over a generation counter (the session itself is never kept in
// memory; every call reads the file anew). The generation goes up whenever the stored session may have
// changed under a holder of an older AuthSession (store, sign-out, invalidation, expiry, rewrite), so an
// operation that read the session, let the lock go and talked to the backend finds out, when it comes back
// to change the stored session, that it was replaced meanwhile. A holder that fails unexpectedly (an
// exception) releases the lock cleanly, counts the generation up and reports "Could not update the stored
// session: " + why, so the lock never stays broken and no later call is told to sign in again for it.
//
// Threading: every function may be called from any thread. Those that take the lock hold it for their whole
// run, the file write and the token protection included (which block on the file system), and never while
// a network request is awaited; none of them calls another of them while holding it. read_stored_auth,
// decode_stored_token, load_stored_auth and snapshot_from_stored take no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_records/account_records.hpp"
#include "desktop_records/local_state.hpp"
#include "support/result.hpp"

namespace nuvel::identity {

// The file is a few hundred bytes; the cap only keeps a runaway file from being read whole.
inline constexpr std::size_t kMaxStoredAuthBytes = 1024 * 1024;

inline constexpr std::string_view kNoStoredSession = "Sign in to send launcher messages.";
inline constexpr std::string_view kUndecryptableSession =
    "Stored session could not be decrypted. Sign in again.";
inline constexpr std::string_view kAccountChangedText = "Your account changed. Try again.";
inline constexpr std::string_view kStoredSessionChanged = "Stored session changed.";
inline constexpr std::string_view kNoAuthStoragePath = "Could not resolve auth storage path";
inline constexpr std::string_view kSessionExpired = "Session expired. Sign in again.";
inline constexpr std::string_view kVerificationRequiredText = "Verify your email address to continue.";
inline constexpr std::string_view kUncheckedEmailStatus = "unchecked";
inline constexpr std::string_view kFileLabel = "auth token";

// The value every authenticated backend call starts from. The token is overwritten with zeros when the
// value goes away.
struct AuthSession {
  std::string backend_base_url;
  std::string token;
  std::uint64_t generation = 0;

  AuthSession() = default;
  AuthSession(std::string base_url, std::string session_token, std::uint64_t session_generation)
      : backend_base_url(std::move(base_url)),
        token(std::move(session_token)),
        generation(session_generation) {}
  AuthSession(const AuthSession&) = default;
  AuthSession(AuthSession&&) noexcept = default;
  AuthSession& operator=(const AuthSession&) = default;
  AuthSession& operator=(AuthSession&&) noexcept = default;
  ~AuthSession();

  // The same session: generation, base URL and token.
  friend bool operator==(const AuthSession&, const AuthSession&) = default;
};

// Overwrites every allocated byte of `secret` with zeros and empties it.
void wipe(std::string& secret) noexcept;

// %APPDATA%\Nuvel\auth.json, or the folder's error ("Could not resolve application data for Nuvel").
Result<std::filesystem::path> auth_file_path();

// The record stored for `current_base_url`, or nothing: the folder and the file are made owner-only again
// when they exist, and a file that cannot be secured, read or parsed, that belongs to another backend
// (compared without surrounding white space and trailing "/"), or whose `token_dpapi` is blank, means no
// session. A plain `token` alone is no session: it is never used to authenticate.
std::optional<records::StoredAuth> read_stored_auth(const std::filesystem::path& file,
                                                    std::string_view current_base_url);

// The token `token_dpapi` protects, or nothing when it cannot be decoded or unprotected, is not UTF-8 or is
// blank. Given as it was protected (not trimmed).
std::optional<std::string> decode_stored_token(const records::StoredAuth& stored);

// Under the lock, after counting the generation up (even when the write then fails): writes `auth.json`
// compact with the base URL trimmed of white space and trailing "/", the status unchanged, the e-mail and
// label trimmed (left out when empty) and the trimmed token protected. Errors:
//   "Could not resolve auth storage path"
//   "Could not create auth storage: " / "Could not secure auth storage directory: " + the system's text
//   "auth token is empty" and the protection's texts
//   the private writer's texts (label "auth token"); "Could not secure auth token file: " + text
// A failed store leaves the previous file whole.
Result<void> store_session(std::string_view backend_base_url, std::string_view token, std::string_view email,
                           const std::optional<std::string>& account_label, std::string_view email_status);

// Under the lock: the current backend base URL (identity::backend_base_url) with the stored token at the
// current generation. Errors: the base URL's error, the folder's error, "Sign in to send launcher
// messages." (no usable stored session), "Stored session could not be decrypted. Sign in again.".
Result<AuthSession> current_session();

// Counts the generation up, so results of operations still in flight with an older session are refused
// when they try to change the stored session. Called on the GUI thread when the user signs out.
void invalidate_session_cache();

// The account view of a stored record: signed_in (cached_offline when `offline`) for the status "valid",
// verification_required for any other; the e-mail and label trimmed, absent when blank; a stored token.
records::AuthSnapshot snapshot_from_stored(const records::StoredAuth& stored, bool offline);

// The account view at start-up and after account actions, without the lock: signed out (at the base URL,
// or the fall-back address when the base URL is refused) without a usable record; the error view with
// "Stored session could not be decrypted. Sign in again." when its token does not open; otherwise the
// record's view, offline (a verified session read from disk is cached_offline until the backend confirms
// it). Never fails.
records::AuthSnapshot load_stored_auth();

// Records what an account reply or a refusal says about the account held as `held`: the e-mail status,
// and from `user` (when given) the e-mail and the label (its name, else user name, trimmed; a blank one
// keeps the stored label). Writes nothing, and counts nothing up, when nothing changes and `force` is not
// set. Returns the view of the record as it now is (not offline). Errors: the errors of current_session,
// "Your account changed. Try again." (the stored session is not `held`), "Stored session changed.",
// "Could not resolve auth storage path", the private writer's texts.
Result<records::AuthSnapshot> update_stored_auth(const AuthSession& held, std::string_view email_status,
                                                 bool force,
                                                 const std::optional<records::UserResponse>& user);

// After the backend refused `held` as expired: removes `auth.json` when it still holds `held` and returns
// the error view "Session expired. Sign in again." without a stored token. Errors: the errors of
// current_session, "Your account changed. Try again.", "Could not remove expired session: " + text.
Result<records::AuthSnapshot> clear_expired_session(const AuthSession& held);

// Counts the generation up and removes `auth.json` (a missing file is fine); returns the signed-out view.
// Error: "Could not remove stored session: " + the system's text.
Result<records::AuthSnapshot> sign_out();

// After the backend deleted the account of `deleted`: removes `auth.json` when it still holds that
// account's session (the same base URL and token; a harmless change of the generation meanwhile does not
// matter) and counts the generation up, returning the signed-out view at the deleted session's address; a
// session stored by another sign-in meanwhile, or none, is left alone and its view returned
// (load_stored_auth). Error: "Account deleted, but local sign-out failed: " + the system's text.
Result<records::AuthSnapshot> remove_deleted_session(const AuthSession& deleted);

// The text a call reports for a failed backend call whose message is `text`: unchanged, except that the
// verification text "Verify your email address to continue." first marks the stored session of `held`
// "unchecked" (update_stored_auth, forced). When that mark fails and the stored session is not `held` with
// a status other than "valid" (already marked), the mark's error is reported instead.
std::string mark_verification_required(const AuthSession& held, std::string text);

}  // namespace nuvel::identity
