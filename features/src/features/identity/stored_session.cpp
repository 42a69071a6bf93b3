/*
 * Keeps the sign-in as one JSON file and hands it out as a session value tagged with a generation
 * number. Storing trims, seals and encodes the token before the record is written; reading secures
 * the file, parses it, decodes and unseals. Operations that act on an earlier session re-read the
 * file under the lock and compare it with the copy the caller holds, so a slow caller cannot
 * overwrite a newer sign-in. The mutex is not recursive, so code inside the lock wrapper may use
 * the reading helpers but not another locking function.
 */
#include "features/identity/stored_session.hpp"

#include <sodium.h>

#include <exception>
#include <mutex>
#include <system_error>

#include "capabilities/token_protection.hpp"
#include "features/identity/account_replies.hpp"
#include "features/identity/backend_url.hpp"
#include "support/app_dirs.hpp"
#include "support/base64.hpp"
#include "support/file_read.hpp"
#include "support/posix_io.hpp"
#include "support/private_file.hpp"
#include "support/utf8.hpp"

namespace nuvel::identity {
namespace {

// The generation counter behind the session lock; the session itself is never kept in memory.
struct SessionLock {
  std::mutex mutex;
  // Starts at 0 in each process and is not written to the file, so a generation has meaning only
  // inside the process that read it.
  std::uint64_t generation = 0;
};

SessionLock& session_lock() {
  // Built on first use; the language guarantees that this happens once even when several threads
  // arrive together.
  static SessionLock lock;
  return lock;
}

// Runs `body` with the lock held and the generation at hand. A body that throws leaves the lock released
// and the generation counted up, as if the stored session had changed: no later operation is blocked, and
// none trusts a session read before the failure.
template <class F>
auto locked(F body) -> decltype(body(std::declval<std::uint64_t&>())) {
  SessionLock& lock = session_lock();
  // The guard sits outside the try block, so the handlers below still own the mutex while they
  // raise the generation.
  std::lock_guard guard(lock.mutex);
  try {
    return body(lock.generation);
  } catch (const std::exception& fault) {
    ++lock.generation;
    return fail(std::string("Could not update the stored session: ") + fault.what());
  } catch (...) {
    ++lock.generation;
    return fail(std::string("Could not update the stored session: unexpected failure"));
  }
}

// Returns a view into the caller's text, which must outlive it. White space goes first and the
// slashes after it: " a/b// " gives "a/b", and a text of slashes alone gives an empty view.
std::string_view without_trailing_slashes(std::string_view url) {
  url = util::trim_unicode_whitespace(url);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

// Clears the two token fields and nothing else, so the address, e-mail, label and status can still
// be read afterwards.
void wipe_record(records::StoredAuth& stored) {
  wipe(stored.token);
  wipe(stored.token_dpapi);
}

// The session of the stored file at `generation`; the caller holds the lock.
Result<AuthSession> session_from_storage(std::uint64_t generation) {
  auto base_url = backend_base_url();
  if (!base_url) return base_url.error();
  auto file = auth_file_path();
  if (!file) return file.error();
  auto stored = read_stored_auth(*file, *base_url);
  if (!stored) return fail(std::string(kNoStoredSession));
  auto token = decode_stored_token(*stored);
  // The wipe comes before the check, so a token that failed to open leaves nothing in the record
  // either.
  wipe_record(*stored);
  if (!token) return fail(std::string(kUndecryptableSession));
  return AuthSession(std::move(*base_url), std::move(*token), generation);
}

records::AuthSnapshot signed_out_view(std::string base_url) {
  records::AuthSnapshot view;
  view.state = records::AuthState::signed_out;
  view.backend_base_url = std::move(base_url);
  return view;
}

// A view has to be shown even when the configured address is refused, so this falls back where
// session_from_storage reports the error.
std::string base_url_for_view() {
  Result<std::string> base_url = backend_base_url();
  return base_url ? std::move(*base_url) : fallback_backend_base_url();
}

// Removes `file`; a file that is not there counts as removed. Gives the system's text otherwise.
std::optional<std::string> remove_file(const std::filesystem::path& file) {
  std::error_code error;
  std::filesystem::remove(file, error);
  if (error && error != std::errc::no_such_file_or_directory) return util::system_error_text(error.value());
  return std::nullopt;
}

Result<void> write_record(const records::StoredAuth& stored) {
  auto file = auth_file_path();
  if (!file) return fail(std::string(kNoAuthStoragePath));
  std::string text = records::write_stored_auth(stored);
  Result<void> written = private_file::write_atomic(*file, text, kFileLabel);
  // The text repeats the record's token fields, so it is wiped whether or not the write worked.
  wipe(text);
  return written;
}

}  // namespace

// Copies of a session own separate token strings, and each one wipes its own here.
AuthSession::~AuthSession() { wipe(token); }

void wipe(std::string& secret) noexcept {
  // Growing to the capacity reaches every byte the buffer holds, the short-string buffer included.
  secret.resize(secret.capacity());
  // Resizing to the current capacity does not reallocate, so the old bytes are still in this
  // buffer: a 40-byte token in a 64-byte buffer has all 64 bytes overwritten. A plain memset could
  // be optimised away here; sodium_memzero is made not to be.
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
  // The checks that take an error code do not throw. A missing folder or file skips the securing
  // step and then fails at the read below, which ends in the same empty result.
  if (std::filesystem::is_directory(folder, error) && !private_file::secure_path(folder, true))
    return std::nullopt;
  if (std::filesystem::exists(file, error) && !private_file::secure_path(file, false)) return std::nullopt;
  auto bytes = util::read_file_capped(file, kMaxStoredAuthBytes);
  if (!bytes) return std::nullopt;
  auto stored = records::read_stored_auth(*bytes);
  wipe(*bytes);
  if (!stored) return std::nullopt;
  // Both sides are trimmed alike, so an address saved without its last slash still matches a
  // configured one that has it. A record for another backend is ignored, not deleted.
  if (without_trailing_slashes(stored->backend_base_url) != without_trailing_slashes(current_base_url) ||
      util::is_blank(stored->token_dpapi)) {
    wipe_record(*stored);
    return std::nullopt;
  }
  return std::move(*stored);
}

std::optional<std::string> decode_stored_token(const records::StoredAuth& stored) {
  const std::string_view protected_text = util::trim_unicode_whitespace(stored.token_dpapi);
  if (protected_text.empty()) return std::nullopt;
  auto protected_bytes = util::base64_decode(protected_text);
  if (!protected_bytes || protected_bytes->empty()) return std::nullopt;
  auto opened = protection::unprotect(*protected_bytes);
  wipe(*protected_bytes);
  if (!opened) return std::nullopt;
  std::string token = std::move(*opened);
  // A rejected value is wiped here because the caller gets nothing back that it could wipe.
  if (token.empty() || !util::is_valid_utf8(token) || util::is_blank(token)) {
    wipe(token);
    return std::nullopt;
  }
  return token;
}

Result<void> store_session(std::string_view backend_base_url, std::string_view token, std::string_view email,
                           const std::optional<std::string>& account_label, std::string_view email_status) {
  return locked([&](std::uint64_t& generation) -> Result<void> {
    // Raised before anything can fail. When the counter goes from 4 to 5, a caller still holding a
    // session from 4 no longer passes the comparison in update_stored_auth, even if this store
    // stops halfway.
    ++generation;
    auto file = auth_file_path();
    if (!file) return fail(std::string(kNoAuthStoragePath));
    const std::filesystem::path folder = file->parent_path();
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return fail("Could not create auth storage: " + util::system_error_text(error.value()));
    // The folder is restricted before the token file is created in it, not afterwards.
    if (Result<void> secured = private_file::secure_path(folder, true); !secured)
      return fail("Could not secure auth storage directory: " + secured.error().message);

    const std::string_view trimmed = util::trim_unicode_whitespace(token);
    if (trimmed.empty()) return fail("auth token is empty");
    Result<std::string> sealed = protection::protect(trimmed);
    if (!sealed) return sealed.error();
    records::StoredAuth stored;
    stored.backend_base_url = std::string(without_trailing_slashes(backend_base_url));
    stored.email_status = std::string(email_status);
    stored.email = util::trimmed_string(email);
    stored.account_label = account_label ? util::trimmed_string(*account_label) : std::string();
    stored.token_dpapi = util::base64_encode(*sealed);
    wipe(*sealed);
    Result<void> written = write_record(stored);
    // Wiped before the write's result is looked at, so the failure path is covered too.
    wipe_record(stored);
    if (!written) return written.error();
    if (Result<void> secured = private_file::secure_path(*file, false); !secured)
      return fail("Could not secure auth token file: " + secured.error().message);
    return {};
  });
}

Result<AuthSession> current_session() {
  // File and counter are read under the same lock, so the token and the generation belong
  // together. The lock is released on return; a later change shows only when this copy is compared
  // again.
  return locked([](std::uint64_t& generation) { return session_from_storage(generation); });
}

// Leaves the file as it is. Sessions handed out earlier stop matching, while the next
// current_session reads the same record under the new number.
void invalidate_session_cache() {
  (void)locked([](std::uint64_t& generation) -> Result<void> {
    ++generation;
    return {};
  });
}

records::AuthSnapshot snapshot_from_stored(const records::StoredAuth& stored, bool offline) {
  records::AuthSnapshot view;
  if (stored.email_status == "valid") {
    view.state = offline ? records::AuthState::cached_offline : records::AuthState::signed_in;
  } else {
    view.state = records::AuthState::verification_required;
  }
  view.backend_base_url = stored.backend_base_url;
  if (!util::is_blank(stored.email)) view.email = util::trimmed_string(stored.email);
  if (!util::is_blank(stored.account_label)) view.account_label = util::trimmed_string(stored.account_label);
  view.has_stored_token = true;
  return view;
}

// Has to stay free of the lock, because remove_deleted_session calls it from inside its locked
// body, where the same thread already owns the mutex.
records::AuthSnapshot load_stored_auth() {
  std::string base_url = base_url_for_view();
  auto file = auth_file_path();
  if (!file) return signed_out_view(std::move(base_url));
  std::optional<records::StoredAuth> stored = read_stored_auth(*file, base_url);
  if (!stored) return signed_out_view(std::move(base_url));
  std::optional<std::string> token = decode_stored_token(*stored);
  if (!token) {
    wipe_record(*stored);
    records::AuthSnapshot view = signed_out_view(std::move(base_url));
    view.state = records::AuthState::error;
    view.error = std::string(kUndecryptableSession);
    return view;
  }
  // It was opened only to prove that it opens.
  wipe(*token);
  records::AuthSnapshot view = snapshot_from_stored(*stored, true);
  wipe_record(*stored);
  return view;
}

Result<records::AuthSnapshot> update_stored_auth(const AuthSession& held, std::string_view email_status,
                                                 bool force,
                                                 const std::optional<records::UserResponse>& user) {
  return locked([&](std::uint64_t& generation) -> Result<records::AuthSnapshot> {
    Result<AuthSession> current = session_from_storage(generation);
    if (!current) return current.error();
    // A sign-in that finished meanwhile has another generation, so a late reply about the old
    // account is not written over it.
    if (!(*current == held)) return fail(std::string(kAccountChangedText));
    auto file = auth_file_path();
    if (!file) return fail(std::string(kNoAuthStoragePath));
    std::optional<records::StoredAuth> stored = read_stored_auth(*file, current->backend_base_url);
    if (!stored) return fail(std::string(kStoredSessionChanged));

    std::string email = user && user->email ? *user->email : stored->email;
    std::string label = stored->account_label;
    if (user) {
      if (std::optional<std::string> chosen = account_label_from_user(*user)) label = std::move(*chosen);
    }
    // Leaving early keeps the generation, so `held` stays usable. A reply that repeats the stored
    // status, e-mail and label ends here without a write.
    if (!force && email_status == stored->email_status && email == stored->email &&
        label == stored->account_label) {
      records::AuthSnapshot view = snapshot_from_stored(*stored, false);
      wipe_record(*stored);
      return view;
    }
    stored->email_status = std::string(email_status);
    stored->email = std::move(email);
    stored->account_label = std::move(label);
    // The sealed token goes back exactly as it was read; it is not sealed a second time.
    Result<void> written = write_record(*stored);
    if (!written) {
      wipe_record(*stored);
      return written.error();
    }
    // Counted after the write, so a write that reports failure leaves `held` matching. After a
    // success `held` is stale, and a further change needs a fresh current_session.
    ++generation;
    records::AuthSnapshot view = snapshot_from_stored(*stored, false);
    wipe_record(*stored);
    return view;
  });
}

Result<records::AuthSnapshot> clear_expired_session(const AuthSession& held) {
  return locked([&](std::uint64_t& generation) -> Result<records::AuthSnapshot> {
    Result<AuthSession> current = session_from_storage(generation);
    if (!current) return current.error();
    // The generation is part of this comparison, so a late expiry answer for an old session does
    // not delete the file of a newer sign-in.
    if (!(*current == held)) return fail(std::string(kAccountChangedText));
    if (auto file = auth_file_path()) {
      if (std::optional<std::string> failed = remove_file(*file))
        return fail("Could not remove expired session: " + *failed);
    }
    ++generation;
    records::AuthSnapshot view = signed_out_view(held.backend_base_url);
    view.state = records::AuthState::error;
    view.error = std::string(kSessionExpired);
    return view;
  });
}

Result<records::AuthSnapshot> sign_out() {
  std::string base_url = base_url_for_view();
  return locked([&](std::uint64_t& generation) -> Result<records::AuthSnapshot> {
    // No stored session is read or compared, so signing out also works when the token cannot be
    // opened. Counting first turns away operations in flight even if the removal then fails.
    ++generation;
    if (auto file = auth_file_path()) {
      if (std::optional<std::string> failed = remove_file(*file))
        return fail("Could not remove stored session: " + *failed);
    }
    return signed_out_view(std::move(base_url));
  });
}

Result<records::AuthSnapshot> remove_deleted_session(const AuthSession& deleted) {
  return locked([&](std::uint64_t& generation) -> Result<records::AuthSnapshot> {
    Result<AuthSession> current = session_from_storage(generation);
    // The generation is left out on purpose: if the deletion began at generation 5 and a status
    // rewrite made it 6, the token is still the deleted account's and the file must go.
    if (!current || current->backend_base_url != deleted.backend_base_url || current->token != deleted.token)
      return load_stored_auth();
    if (auto file = auth_file_path()) {
      if (std::optional<std::string> failed = remove_file(*file))
        return fail("Account deleted, but local sign-out failed: " + *failed);
    }
    ++generation;
    return signed_out_view(deleted.backend_base_url);
  });
}

std::string mark_verification_required(const AuthSession& held, std::string text) {
  if (text != kVerificationRequiredText) return text;
  Result<records::AuthSnapshot> marked = update_stored_auth(held, kUncheckedEmailStatus, true, std::nullopt);
  if (marked) return text;
  // Already marked by someone else counts as done.
  const bool already_marked =
      locked([&](std::uint64_t& generation) -> Result<void> {
        // Two calls can hold the same session at generation 3 and both be refused. The first marks
        // the record and moves the counter to 4, so the second fails the comparison in
        // update_stored_auth. This check ignores the generation, finds the same token with a
        // status other than "valid", and lets the original text through.
        Result<AuthSession> current = session_from_storage(generation);
        if (!current || current->backend_base_url != held.backend_base_url || current->token != held.token)
          return fail("changed");
        auto file = auth_file_path();
        if (!file) return fail("changed");
        std::optional<records::StoredAuth> stored = read_stored_auth(*file, current->backend_base_url);
        if (!stored) return fail("changed");
        const bool valid = stored->email_status == "valid";
        wipe_record(*stored);
        if (valid) return fail("valid");
        return {};
      }).has_value();
  if (already_marked) return text;
  return marked.error().message;
}

}  // namespace nuvel::identity
