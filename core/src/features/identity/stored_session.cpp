#include "features/identity/stored_session.hpp"

#include <sodium.h>

#include <system_error>

#include "capabilities/token_protection.hpp"
#include "features/identity/backend_url.hpp"
#include "support/app_dirs.hpp"
#include "support/base64.hpp"
#include "support/file_read.hpp"
#include "support/poison_mutex.hpp"
#include "support/private_file.hpp"
#include "support/utf8.hpp"

namespace nuvel::auth {
namespace {

// The session lock guards the generation counter; the session itself is never kept in memory. A holder
// that left by an exception marks it broken for the rest of the process.
struct SessionLock {
  util::PoisonMutex mutex;
  std::uint64_t generation = 0;
};

SessionLock& session_lock() {
  static SessionLock lock;
  return lock;
}

std::string_view without_trailing_slashes(std::string_view url) {
  url = util::trim_unicode_whitespace(url);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

Result<AuthSession> session_from_storage(std::uint64_t generation) {
  auto base_url = backend_base_url();
  if (!base_url) return base_url.error();
  auto file = auth_file_path();
  if (!file) return file.error();
  auto stored = read_stored_auth(*file, *base_url);
  if (!stored) return fail(std::string(kNoStoredSession));
  auto token = decode_stored_token(*stored);
  wipe(stored->token);
  wipe(stored->token_dpapi);
  if (!token) return fail(std::string(kUndecryptableSession));
  return AuthSession(std::move(*base_url), std::move(*token), generation);
}

}  // namespace

AuthSession::~AuthSession() { wipe(token); }

void wipe(std::string& secret) noexcept {
  // Growing to the capacity reaches every byte the buffer holds, the short-string buffer included.
  secret.resize(secret.capacity());
  sodium_memzero(secret.data(), secret.size());
  secret.clear();
}

Result<std::filesystem::path> auth_file_path() {
  auto folder = util::roaming_data_dir();
  if (!folder) return folder.error();
  return *folder / "auth.json";
}

std::optional<records::StoredAuth> read_stored_auth(const std::filesystem::path& file,
                                                    std::string_view current_base_url) {
  // Reading repairs the access lists each time, so a file or folder opened up by hand is private again.
  std::error_code error;
  const std::filesystem::path folder = file.parent_path();
  if (std::filesystem::is_directory(folder, error) && !private_file::secure_path(folder, true))
    return std::nullopt;
  if (std::filesystem::exists(file, error) && !private_file::secure_path(file, false)) return std::nullopt;
  auto bytes = util::read_file_capped(file, kMaxStoredAuthBytes);
  if (!bytes) return std::nullopt;
  auto stored = records::read_stored_auth(*bytes);
  wipe(*bytes);
  if (!stored) return std::nullopt;
  if (without_trailing_slashes(stored->backend_base_url) != without_trailing_slashes(current_base_url))
    return std::nullopt;
  if (util::is_blank(stored->token_dpapi) && util::is_blank(stored->token)) return std::nullopt;
  return std::move(*stored);
}

std::optional<std::string> decode_stored_token(const records::StoredAuth& stored) {
  const std::string_view protected_text = util::trim_unicode_whitespace(stored.token_dpapi);
  std::string token;
  if (!protected_text.empty()) {
    auto protected_bytes = util::base64_decode(protected_text);
    if (!protected_bytes || protected_bytes->empty()) return std::nullopt;
    auto opened = protection::unprotect(*protected_bytes);
    wipe(*protected_bytes);
    if (!opened) return std::nullopt;
    token = std::move(*opened);
  } else {
    // Files written before the token was protected still authenticate until the desktop rewrites them.
    token = stored.token;
  }
  if (token.empty() || !util::is_valid_utf8(token) || util::is_blank(token)) {
    wipe(token);
    return std::nullopt;
  }
  return token;
}

Result<AuthSession> current_session() {
  SessionLock& lock = session_lock();
  auto guard = lock.mutex.lock();
  if (guard.was_poisoned()) return fail(std::string(kSessionLockBroken));
  return session_from_storage(lock.generation);
}

}  // namespace nuvel::auth
