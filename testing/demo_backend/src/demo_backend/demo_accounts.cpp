/*
 * Keeps the demo backend's accounts and sign-in tokens in memory, answers the account requests
 * over HTTP and writes the state to one JSON file. Opening reads that file and makes sure the demo
 * account exists; installing then routes the requests to the handlers here. A handler resolves the
 * Authorization header to an e-mail address, which is the key of the account map. Accounts, tokens
 * and pending verification codes share one mutex: the public entry points and handlers take it,
 * while the helpers for saving, issuing and looking up tokens expect it to be held already.
 */
#include "demo_backend/demo_accounts.hpp"

#include <sodium.h>

#include <algorithm>
#include <cctype>

#include "support/digest.hpp"
#include "support/file_read.hpp"
#include "support/private_file.hpp"

namespace nuvel::demo {

namespace {

using testing::RecordedRequest;
using testing::ScriptedReply;

// Upper bound handed to the read of the state file, 16 MiB.
constexpr std::size_t kMaxStateBytes = 16 * 1024 * 1024;
// Compared with the string's size, so it counts bytes: 128 bytes hold only 64 letters of two bytes
// each. Sign-in and account creation both check it before any hashing.
constexpr std::size_t kMaxPasswordChars = 128;

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  // The cast matters because tolower is undefined for negative values, which bytes above 127 have
  // where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return std::string(text);
}

// Returns a copy, so the text can outlive the parsed body.
std::string member(const json::Value& body, std::string_view key) {
  return std::string(body.string_or_empty(key));
}

// Builds a refusal tied to one input field, with the messages as a list, such as {"name": ["This
// field may not be blank."]}.
json::Value field_errors(std::string_view field, std::string_view message) {
  json::Value body(json::Object{});
  json::Value list(json::Array{});
  list.push(std::string(message));
  body.set(std::string(field), std::move(list));
  return body;
}

// The resulting text carries its own random salt and cost settings, so hashing one password twice
// gives different texts. Compare with password_matches, never by equality.
Result<std::string> hash_password(std::string_view password) {
  std::string hash(crypto_pwhash_STRBYTES, '\0');
  if (crypto_pwhash_str(hash.data(), password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    return fail("password hashing ran out of memory");
  // libsodium ends the text with a zero byte inside the fixed-size buffer; cutting there keeps the
  // padding out of the saved JSON.
  hash.resize(hash.find('\0'));
  return hash;
}

bool password_matches(const std::string& hash, std::string_view password) {
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

// The random part runs from 0 to 899999, so codes run from 100000 to 999999 and need no zero
// padding.
std::string six_digit_code() { return std::to_string(100'000 + randombytes_uniform(900'000)); }

// Holds only what a client may see of the account; the password hash stays out. The verified flag
// appears twice, in opposite senses.
json::Value user_json(const DemoAccount& account) {
  json::Value user(json::Object{});
  user.set("email", account.email);
  user.set("name", account.name);
  user.set("email_status", account.verified ? "valid" : "unverified");
  user.set("email_verification_required", !account.verified);
  return user;
}

}  // namespace

ScriptedReply json_reply(unsigned status, const json::Value& body) {
  return testing::scripted_reply(status, json::to_compact(body), {{"Content-Type", "application/json"}});
}

// A body that does not parse or is not an object, such as [1], is treated as {}. Handlers thus
// need no separate path for malformed input: their own field checks refuse it.
json::Value request_json(const RecordedRequest& request) {
  auto parsed = json::parse(request.body);
  if (parsed && parsed->is_object()) return std::move(*parsed);
  return json::Value(json::Object{});
}

ScriptedReply unauthorized() {
  json::Value body(json::Object{});
  body.set("detail", "Invalid token.");
  return json_reply(401, body);
}

// Gives two digits per byte, high half first: the byte 0x3f becomes "3f", and 20 bytes become 40
// digits.
std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Reading each byte as unsigned keeps both table indexes within 0 to 15.
  for (unsigned char byte : raw) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0xf]);
  }
  return out;
}

DemoAccounts::DemoAccounts(std::filesystem::path file, Announce announce)
    : file_(std::move(file)), announce_(std::move(announce)) {}

// Loads the saved state, then brings the demo account in line with the given password and saves at
// once. A failure at any step before that returns an error and no object.
Result<std::unique_ptr<DemoAccounts>> DemoAccounts::open(const std::filesystem::path& folder,
                                                         std::string_view demo_password, Announce announce) {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  if (sodium_init() < 0) return fail("libsodium could not start");
  std::unique_ptr<DemoAccounts> accounts(new DemoAccounts(folder / "accounts.json", std::move(announce)));
  auto text = util::read_file_if_present(accounts->file_, kMaxStateBytes);
  if (!text) return text.error();
  // With no saved text both maps stay empty and the code below creates the demo account.
  if (*text) {
    auto parsed = json::parse(**text);
    // Stops here because the save at the end would otherwise replace the unreadable file and lose
    // its contents.
    if (!parsed || !parsed->is_object())
      return fail(accounts->file_.string() + " is not a demo state file; remove it to start afresh");
    if (const json::Value* list = parsed->find("accounts"); list && list->is_array()) {
      for (const json::Value& item : list->as_array()) {
        DemoAccount account;
        account.email = member(item, "email");
        account.name = member(item, "name");
        account.birth_date = member(item, "birth_date");
        account.password_hash = member(item, "password_hash");
        account.verified = item.bool_or("verified", false);
        // A missing value or one of another kind leaves the account's default in place, and the
        // kind is checked before the number is read. The same goes for energy below.
        if (const json::Value* gems = item.find("gems");
            gems && gems->kind() == json::Value::Kind::unsigned_int)
          account.gems = gems->as_u64();
        if (const json::Value* energy = item.find("energy");
            energy && energy->kind() == json::Value::Kind::unsigned_int)
          account.energy = energy->as_u64();
        if (const json::Value* owned = item.find("owned_items"); owned && owned->is_array()) {
          for (const json::Value& id : owned->as_array()) {
            // Ids are held as signed 64-bit numbers, but the parser reports a number as either
            // kind, so both are accepted and other kinds are skipped.
            if (id.kind() == json::Value::Kind::unsigned_int)
              account.owned_items.push_back(static_cast<std::int64_t>(id.as_u64()));
            if (id.kind() == json::Value::Kind::signed_int) account.owned_items.push_back(id.as_i64());
          }
        }
        if (const json::Value* rewards = item.find("rewards"); rewards && rewards->is_object())
          account.rewards = reward_record_from_json(*rewards);
        // An entry without an address has no key and is dropped; of two with the same address the
        // later wins. std::move only casts, so the key is still read from an intact account.
        if (!account.email.empty()) accounts->accounts_[account.email] = std::move(account);
      }
    }
    if (const json::Value* tokens = parsed->find("tokens"); tokens && tokens->is_object()) {
      // The keys are digests of tokens, not the tokens. Loading them keeps clients signed in
      // across a restart.
      for (const auto& [digest, email] : tokens->as_object())
        if (email.is_string()) accounts->tokens_[digest] = email.as_string();
    }
  }
  // The demo account always signs in with the demo password of this set-up.
  auto hash = hash_password(demo_password);
  if (!hash) return hash.error();
  // The lookup creates the entry if it is missing, and an empty address then marks it as new. A
  // demo account that was loaded keeps its name, gems and other values, and only its password and
  // verified flag are set again.
  DemoAccount& demo = accounts->accounts_[std::string(kDemoEmail)];
  if (demo.email.empty()) {
    demo.email = std::string(kDemoEmail);
    demo.name = "Demo";
    demo.birth_date = "2000-01-01";
  }
  demo.password_hash = std::move(*hash);
  demo.verified = true;
  // save leaves locking to its callers, so the lock is taken here too, although no other thread
  // can reach the object yet.
  std::lock_guard lock(accounts->mutex_);
  accounts->save();
  return accounts;
}

// Writes the whole state again on every change; the caller must hold the mutex. Pending
// verification codes are left out, so a restart ends them. If writing fails, the change stays in
// memory and the failure is only announced.
void DemoAccounts::save() {
  json::Value state(json::Object{});
  json::Value list(json::Array{});
  for (const auto& [email, account] : accounts_) {
    json::Value item(json::Object{});
    item.set("email", account.email);
    item.set("name", account.name);
    item.set("birth_date", account.birth_date);
    item.set("password_hash", account.password_hash);
    item.set("verified", account.verified);
    item.set("gems", account.gems);
    item.set("energy", account.energy);
    json::Value owned(json::Array{});
    for (std::int64_t id : account.owned_items) owned.push(id);
    item.set("owned_items", std::move(owned));
    item.set("rewards", reward_record_json(account.rewards));
    list.push(std::move(item));
  }
  state.set("accounts", std::move(list));
  json::Value tokens(json::Object{});
  for (const auto& [digest, email] : tokens_) tokens.set(digest, email);
  state.set("tokens", std::move(tokens));
  if (auto written = private_file::write_atomic(file_, json::to_compact(state), "demo state"); !written)
    announce_("could not save the demo accounts: " + written.error().message);
}

// Only the digest is stored, so the returned text is the one copy of the token. The save here also
// writes account changes made just before the call, which create relies on. The caller must hold
// the mutex.
std::string DemoAccounts::issue_token(const std::string& email) {
  const std::string token = random_hex(20);
  tokens_[util::sha256_hex(token)] = email;
  save();
  return token;
}

// Takes a header such as "Token 3fa0", hashes what follows the scheme and looks the digest up. The
// scheme must match exactly, including its case and the space. The caller must hold the mutex.
std::optional<std::string> DemoAccounts::email_of_token(std::string_view header) const {
  constexpr std::string_view kScheme = "Token ";
  if (!header.starts_with(kScheme)) return std::nullopt;
  const std::string token = trimmed(header.substr(kScheme.size()));
  if (token.empty()) return std::nullopt;
  const auto found = tokens_.find(util::sha256_hex(token));
  // A token whose account is gone counts as unknown. This is what lets handlers call accounts_.at
  // with the result without it throwing.
  if (found == tokens_.end() || !accounts_.contains(found->second)) return std::nullopt;
  return found->second;
}

// Takes the mutex itself, so code in this class that already holds it must call email_of_token
// instead.
std::optional<std::string> DemoAccounts::signed_in_email(const RecordedRequest& request) const {
  const std::optional<std::string_view> header = request.header("authorization");
  if (!header) return std::nullopt;
  std::lock_guard lock(mutex_);
  return email_of_token(*header);
}

// Runs the change under the mutex and then saves. The callback must not call back into methods
// that lock, and it should leave the address alone, as the map key would not follow. For an
// unknown address it returns false without running the callback.
bool DemoAccounts::update(const std::string& email, const std::function<void(DemoAccount&)>& change) {
  std::lock_guard lock(mutex_);
  auto found = accounts_.find(email);
  if (found == accounts_.end()) return false;
  change(found->second);
  save();
  return true;
}

// Returns a copy, which the caller can read without the lock; later updates do not show in it.
std::optional<DemoAccount> DemoAccounts::account(const std::string& email) const {
  std::lock_guard lock(mutex_);
  auto found = accounts_.find(email);
  if (found == accounts_.end()) return std::nullopt;
  return found->second;
}

// The handlers capture this, so the object must outlive every request the backend passes to them.
// Starting and resending a verification share one handler, told apart by the flag.
void DemoAccounts::install(testing::TestBackend& backend) {
  backend.set_handler("POST", "/api/user/token/", [this](const RecordedRequest& r) { return sign_in(r); });
  backend.set_handler("GET", "/api/user/me/", [this](const RecordedRequest& r) { return me(r); });
  backend.set_handler("POST", "/api/user/create/", [this](const RecordedRequest& r) { return create(r); });
  backend.set_handler("POST", "/api/user/verification/start/",
                      [this](const RecordedRequest& r) { return start_verification(r, false); });
  backend.set_handler("POST", "/api/user/verification/resend/",
                      [this](const RecordedRequest& r) { return start_verification(r, true); });
  backend.set_handler("POST", "/api/user/verification/verify/",
                      [this](const RecordedRequest& r) { return verify(r); });
  backend.set_handler("GET", "/api/token/tokens/", [this](const RecordedRequest& r) { return resources(r); });
  backend.set_handler("DELETE", "/bot/delete_account/",
                      [this](const RecordedRequest& r) { return delete_account(r); });
}

// A new observer replaces the earlier one. It is called with the mutex held, so it must not call
// methods here that lock.
void DemoAccounts::on_deleted(std::function<void(const std::string& email)> observer) {
  std::lock_guard lock(mutex_);
  deleted_ = std::move(observer);
}

ScriptedReply DemoAccounts::sign_in(const RecordedRequest& request) {
  const json::Value body = request_json(request);
  const std::string email = lower_ascii(trimmed(member(body, "email")));
  const std::string password = member(body, "password");
  std::lock_guard lock(mutex_);
  auto found = accounts_.find(email);
  // The order matters: the account must exist before its hash is read, and an overlong password is
  // turned away before the costly check. All three cases give the same reply, so it does not tell
  // whether the address is known.
  if (found == accounts_.end() || password.size() > kMaxPasswordChars ||
      !password_matches(found->second.password_hash, password)) {
    json::Value refusal(json::Object{});
    json::Value list(json::Array{});
    list.push("Unable to log in with provided credentials.");
    refusal.set("non_field_errors", std::move(list));
    return json_reply(400, refusal);
  }
  json::Value reply(json::Object{});
  // Each sign-in adds a token; earlier ones stay valid, so several clients can be signed in at
  // once.
  reply.set("token", issue_token(email));
  return json_reply(200, reply);
}

ScriptedReply DemoAccounts::me(const RecordedRequest& request) {
  const std::optional<std::string_view> header = request.header("authorization");
  // One lock covers both the token lookup and the read of the account, so the account cannot be
  // deleted in between.
  std::lock_guard lock(mutex_);
  const std::optional<std::string> email = header ? email_of_token(*header) : std::nullopt;
  if (!email) return unauthorized();
  return json_reply(200, user_json(accounts_.at(*email)));
}

ScriptedReply DemoAccounts::create(const RecordedRequest& request) {
  const json::Value body = request_json(request);
  DemoAccount account;
  account.email = lower_ascii(trimmed(member(body, "email")));
  account.name = trimmed(member(body, "name"));
  account.birth_date = trimmed(member(body, "birth_date"));
  const std::string password = member(body, "password");
  const std::size_t at = account.email.find('@');
  if (at == std::string::npos || at == 0 || account.email.find('.', at) == std::string::npos)
    return json_reply(400, field_errors("email", "Enter a valid email address."));
  if (password.size() < 8) return json_reply(400, field_errors("password", "This password is too short."));
  if (password.size() > kMaxPasswordChars)
    return json_reply(400, field_errors("password", "This password is too long."));
  if (account.name.empty()) return json_reply(400, field_errors("name", "This field may not be blank."));
  // Hashing is slow by design, so it is done before the mutex is taken and other requests need not
  // wait for it.
  auto hash = hash_password(password);
  if (!hash) return json_reply(500, field_errors("detail", hash.error().message));
  account.password_hash = std::move(*hash);
  std::lock_guard lock(mutex_);
  // Checked under the same lock as the insertion, so two requests for one address cannot both
  // succeed.
  if (accounts_.contains(account.email))
    return json_reply(400, field_errors("email", "An account with this email address already exists."));
  // Copied first because the next line moves the account away, and the address is still needed for
  // the token and the announcement.
  const std::string email = account.email;
  accounts_[email] = std::move(account);
  json::Value reply(json::Object{});
  // Also saves the new account, which is why there is no separate save here.
  reply.set("token", issue_token(email));
  announce_("account created: " + email + " (its e-mail address is not verified yet)");
  return json_reply(201, reply);
}

ScriptedReply DemoAccounts::start_verification(const RecordedRequest& request, bool resend) {
  const std::optional<std::string_view> header = request.header("authorization");
  const json::Value body = request_json(request);
  std::lock_guard lock(mutex_);
  const std::optional<std::string> email = header ? email_of_token(*header) : std::nullopt;
  if (!email) return unauthorized();
  if (resend) {
    // A resend must name a pending request of the same account. That request is erased, so its old
    // code stops working; a plain start leaves earlier requests in place.
    auto old = challenges_.find(member(body, "challenge_id"));
    if (old == challenges_.end() || old->second.email != *email) {
      json::Value refusal(json::Object{});
      refusal.set("code", "CHALLENGE_NOT_FOUND");
      refusal.set("message", "That code request has ended. Ask for a new code.");
      return json_reply(400, refusal);
    }
    challenges_.erase(old);
  }
  const std::string id = random_hex(12);
  const std::string code = six_digit_code();
  // The steady clock keeps the lifetime right even if the system time is changed meanwhile.
  challenges_[id] = {*email, code,
                     std::chrono::steady_clock::now() + std::chrono::seconds(kCodeLifetimeSeconds)};
  // The demo sends no mail: the code is shown where the person running the demo reads it.
  announce_("verification code for " + *email + ": " + code);
  json::Value reply(json::Object{});
  reply.set("challenge_id", id);
  reply.set("email", *email);
  reply.set("expires_in", kCodeLifetimeSeconds);
  reply.set("resend_after", kResendAfterSeconds);
  return json_reply(202, reply);
}

ScriptedReply DemoAccounts::verify(const RecordedRequest& request) {
  const std::optional<std::string_view> header = request.header("authorization");
  const json::Value body = request_json(request);
  std::lock_guard lock(mutex_);
  const std::optional<std::string> email = header ? email_of_token(*header) : std::nullopt;
  if (!email) return unauthorized();
  auto challenge = challenges_.find(member(body, "challenge_id"));
  const auto refuse = [](std::string_view code, std::string_view message) {
    json::Value refusal(json::Object{});
    refusal.set("code", std::string(code));
    refusal.set("message", std::string(message));
    return json_reply(400, refusal);
  };
  // An unknown request, one of another account and an expired one all get the same answer. The end
  // check comes first because the other two read the entry.
  if (challenge == challenges_.end() || challenge->second.email != *email ||
      challenge->second.expires < std::chrono::steady_clock::now())
    return refuse("OTP_EXPIRED", "That code has expired. Ask for a new code.");
  // A wrong code leaves the request in place, so the user can try again until it expires.
  if (challenge->second.code != member(body, "code")) return refuse("OTP_INVALID", "That code is wrong.");
  // Erased on success, so a code works only once.
  challenges_.erase(challenge);
  DemoAccount& account = accounts_.at(*email);
  account.verified = true;
  save();
  announce_("e-mail address verified: " + *email);
  json::Value reply = user_json(account);
  // The six characters skipped are "Token "; email_of_token has already accepted the header, so it
  // is at least that long. The client gets back the token it sent, not a new one.
  reply.set("token", trimmed(header->substr(6)));
  return json_reply(200, reply);
}

ScriptedReply DemoAccounts::resources(const RecordedRequest& request) {
  const std::optional<std::string_view> header = request.header("authorization");
  std::lock_guard lock(mutex_);
  const std::optional<std::string> email = header ? email_of_token(*header) : std::nullopt;
  if (!email) return unauthorized();
  const DemoAccount& account = accounts_.at(*email);
  json::Value reply(json::Object{});
  reply.set("num_gems", account.gems);
  reply.set("user_energy", account.energy);
  return json_reply(200, reply);
}

ScriptedReply DemoAccounts::delete_account(const RecordedRequest& request) {
  const std::optional<std::string_view> header = request.header("authorization");
  std::lock_guard lock(mutex_);
  const std::optional<std::string> email = header ? email_of_token(*header) : std::nullopt;
  if (!email) return unauthorized();
  // Refused before anything is changed; open would create this account again at the next start
  // anyway.
  if (*email == kDemoEmail) {
    json::Value refusal(json::Object{});
    refusal.set("detail", "The demo account cannot be deleted.");
    return json_reply(400, refusal);
  }
  accounts_.erase(*email);
  // Without this, old tokens would become valid again as soon as someone created an account with
  // the same address.
  std::erase_if(tokens_, [&](const auto& entry) { return entry.second == *email; });
  save();
  deleted_(*email);
  announce_("account deleted: " + *email);
  json::Value reply(json::Object{});
  reply.set("detail", "Account deleted successfully");
  return json_reply(200, reply);
}

}  // namespace nuvel::demo
