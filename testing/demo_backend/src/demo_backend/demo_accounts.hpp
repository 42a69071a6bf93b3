// The demo backend's accounts: the demo account and those made through account creation, their sign-in
// tokens, e-mail verification challenges, gem and energy balances and reward records, kept in the demo's
// state folder (accounts.json, owner-only) so that a stored session and the rewards outlive a restart of
// the demo. Passwords are kept
// only as libsodium password hashes and tokens only as SHA-256 digests. A verification code is not sent
// anywhere: it is written through the `announce` callback (the demo's console and log), which is how the
// user of the demo reads it.
//
// Threading: every member may be called from any thread; one mutex guards the accounts, and the file is
// rewritten under it after every change.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "demo_backend/demo_rewards.hpp"
#include "support/json.hpp"
#include "support/result.hpp"
#include "testing/test_backend.hpp"

namespace nuvel::demo {

inline constexpr std::string_view kDemoEmail = "demo@nuvel.test";
inline constexpr std::uint64_t kStartingGems = 1'200;
inline constexpr std::uint64_t kStartingEnergy = 100;
inline constexpr std::uint64_t kCodeLifetimeSeconds = 600;
inline constexpr std::uint64_t kResendAfterSeconds = 30;

struct DemoAccount {
  std::string email;  // lower case
  std::string name;
  std::string birth_date;
  std::string password_hash;
  bool verified = false;
  std::uint64_t gems = kStartingGems;
  std::uint64_t energy = kStartingEnergy;
  std::vector<std::int64_t> owned_items;
  RewardRecord rewards;
};

class DemoAccounts {
 public:
  using Announce = std::function<void(const std::string& line)>;

  // Reads `folder`/accounts.json when it is there and makes sure the demo account exists with
  // `demo_password`. Errors: the file's read or parse error, or the hashing's.
  static Result<std::unique_ptr<DemoAccounts>> open(const std::filesystem::path& folder,
                                                    std::string_view demo_password, Announce announce);

  // The account routes: sign-in, the account, creation, verification, resources and deletion.
  void install(testing::TestBackend& backend);

  // Called with the e-mail of each account deleted, once it is gone (under the accounts' lock: it must not
  // call back into this object). Set before install().
  void on_deleted(std::function<void(const std::string& email)> observer);

  // The e-mail of the account `request`'s "Authorization: Token ..." header signs in, if any.
  std::optional<std::string> signed_in_email(const testing::RecordedRequest& request) const;

  // Runs `change` on the account of `email` under the lock and saves; false when there is none.
  bool update(const std::string& email, const std::function<void(DemoAccount&)>& change);
  std::optional<DemoAccount> account(const std::string& email) const;

 private:
  DemoAccounts(std::filesystem::path file, Announce announce);
  testing::ScriptedReply sign_in(const testing::RecordedRequest& request);
  testing::ScriptedReply me(const testing::RecordedRequest& request);
  testing::ScriptedReply create(const testing::RecordedRequest& request);
  testing::ScriptedReply start_verification(const testing::RecordedRequest& request, bool resend);
  testing::ScriptedReply verify(const testing::RecordedRequest& request);
  testing::ScriptedReply resources(const testing::RecordedRequest& request);
  testing::ScriptedReply delete_account(const testing::RecordedRequest& request);

  // Under the lock.
  std::string issue_token(const std::string& email);
  std::optional<std::string> email_of_token(std::string_view header) const;
  void save();

  struct Challenge {
    std::string email;
    std::string code;
    std::chrono::steady_clock::time_point expires;
  };

  std::filesystem::path file_;
  Announce announce_;
  std::function<void(const std::string& email)> deleted_ = [](const std::string&) {};
  mutable std::mutex mutex_;
  std::map<std::string, DemoAccount> accounts_;  // by e-mail
  std::map<std::string, std::string> tokens_;    // SHA-256 of a token -> e-mail
  std::map<std::string, Challenge> challenges_;  // by challenge id
};

// A JSON reply with `status`.
testing::ScriptedReply json_reply(unsigned status, const json::Value& body);
// 401 {"detail": "Invalid token."}, as a backend answers a missing or unknown token.
testing::ScriptedReply unauthorized();
// The request's JSON object body, or an empty object.
json::Value request_json(const testing::RecordedRequest& request);
// `bytes` random bytes as lower-case hexadecimal.
std::string random_hex(std::size_t bytes);

}  // namespace nuvel::demo
