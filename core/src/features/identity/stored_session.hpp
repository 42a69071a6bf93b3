// The stored sign-in session as the programs read it back: `auth.json` in the application data folder,
// bound to one backend base URL, with the session token protected for the current user. Reading never
// fails loudly: every problem with the file makes the session absent, every problem with the token makes it
// undecryptable. Only the desktop program writes the file.
//
// Threading: current_session takes the process-wide session lock for its whole run (file reads and the
// token unprotection included, which block on the file system); the other functions take no lock and may
// run on any thread. Nothing is cached: each call reads the file anew.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_records/local_state.hpp"
#include "support/result.hpp"

namespace nuvel::auth {

// The file is a few hundred bytes; the cap only keeps a runaway file from being read whole.
inline constexpr std::size_t kMaxStoredAuthBytes = 1024 * 1024;

inline constexpr std::string_view kSessionLockBroken = "Please sign in again.";
inline constexpr std::string_view kNoStoredSession = "Sign in to send launcher messages.";
inline constexpr std::string_view kUndecryptableSession =
    "Stored session could not be decrypted. Sign in again.";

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

  friend bool operator==(const AuthSession&, const AuthSession&) = default;
};

// Overwrites every allocated byte of `secret` with zeros and empties it.
void wipe(std::string& secret) noexcept;

// %APPDATA%\Nuvel\auth.json, or the folder's error ("Could not resolve application data for Nuvel").
Result<std::filesystem::path> auth_file_path();

// The record stored for `current_base_url`, or nothing: the folder and the file are made owner-only again
// when they exist, and a file that cannot be secured, read or parsed, that belongs to another backend
// (compared without surrounding white space and trailing "/"), or that holds no token, means no session.
std::optional<records::StoredAuth> read_stored_auth(const std::filesystem::path& file,
                                                    std::string_view current_base_url);

// The session token of a record, or nothing when it cannot be decoded, unprotected or is blank. The
// protected `token_dpapi` wins; a record that holds only the older plain `token` gives that token.
std::optional<std::string> decode_stored_token(const records::StoredAuth& stored);

// Under the session lock: the current backend base URL (auth::backend_base_url) with the stored token.
// Errors: "Please sign in again." (lock broken), the base URL's error, the folder's error,
// "Sign in to send launcher messages." (no usable stored session),
// "Stored session could not be decrypted. Sign in again." (the token does not open).
Result<AuthSession> current_session();

}  // namespace nuvel::auth
