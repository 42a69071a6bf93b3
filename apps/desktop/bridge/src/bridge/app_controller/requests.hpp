// The requests a tracked command hands its job: one record per command, carrying the command's arguments as
// the job takes them (texts as UTF-8, numbers and flags as they are). Each record names the invokable it
// comes from (kName, for the log and the error texts) and says whether its job races the command's cancel
// signal (kCancellable); the operations pick the work by the record's type (std::visit), never by a name.
//
// A request whose action spends or grants something at the backend (a purchase, a wish spin, a reward claim)
// also carries where its job reports the outcome when the command was cancelled after the request had left,
// and the account session the command was given in, which that outcome belongs to: the job fills both in
// (make_operation_job). A purchase also carries its one request identifier and its hold (PurchaseHold).
//
// Threading: plain values, built on the GUI thread and moved into the job; a SessionMark may be read on any
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "bridge/app_controller/gui_thread.hpp"
#include "support/json.hpp"

namespace nuvel::desktop::app_controller {

// The signed-in session as the account service holds it, handed whole to the account deletion.
struct AccountSession {
  std::string token;
  std::string backend_base_url;
  std::string email_status;
  // As stored with the session; the local chat history keeps the account's conversations under either.
  std::string email;
  std::string account_label;
};

// The account session a command was given in. The controller counts every account session that ends (a
// sign-out, a deletion, a stored sign-in found gone); a command's mark is that count when it was given, so
// the session it belongs to still goes on exactly while the count has not moved.
struct SessionMark {
  std::shared_ptr<const std::atomic<std::uint64_t>> ended_sessions;
  std::uint64_t at_command = 0;

  bool current() const { return ended_sessions != nullptr && ended_sessions->load() == at_command; }
};

// Where the outcome of an action whose command was cancelled after its request had left is reported, and
// the session it belongs to: nothing of it is shown once that session has ended.
struct LateOutcome {
  GuiThreadHandle handle;
  SessionMark session;
};

// Held by a purchase from its command to the end of its job, its request and reply included; while one is
// held no other purchase is asked for, also once the session it was sent in has ended, since the backend
// may still be completing it. The last holder going releases it.
class PurchaseHold {
 public:
  explicit PurchaseHold(std::shared_ptr<std::atomic<bool>> unresolved) : unresolved_(std::move(unresolved)) {}
  PurchaseHold(const PurchaseHold&) = delete;
  PurchaseHold& operator=(const PurchaseHold&) = delete;
  ~PurchaseHold() { unresolved_->store(false); }

 private:
  std::shared_ptr<std::atomic<bool>> unresolved_;
};

// The controller's resource folder, where the bundled characters' launcher models and artwork are looked for.
struct RefreshRequest {
  static constexpr std::string_view kName = "refresh";
  static constexpr bool kCancellable = true;
  std::optional<std::filesystem::path> resources;
};
struct SignInRequest {
  static constexpr std::string_view kName = "signIn";
  static constexpr bool kCancellable = true;
  std::string email;
  std::string password;
};
struct CreateAccountRequest {
  static constexpr std::string_view kName = "createAccount";
  static constexpr bool kCancellable = true;
  std::string email;
  std::string password;
  std::string name;
  std::string birth_date;
};
struct RequestEmailVerificationRequest {
  static constexpr std::string_view kName = "requestEmailVerification";
  static constexpr bool kCancellable = true;
  std::string challenge_id;
};
struct ConfirmEmailVerificationRequest {
  static constexpr std::string_view kName = "confirmEmailVerification";
  static constexpr bool kCancellable = true;
  std::string challenge_id;
  std::string code;
};
struct SignOutRequest {
  static constexpr std::string_view kName = "signOut";
  static constexpr bool kCancellable = false;
};
// The session was read by the command, before it cancelled everything.
struct DeleteAccountRequest {
  static constexpr std::string_view kName = "deleteAccount";
  static constexpr bool kCancellable = true;
  AccountSession session;
};
struct RefreshAccountResourcesRequest {
  static constexpr std::string_view kName = "refreshAccountResources";
  static constexpr bool kCancellable = true;
};
struct LoadSettingsExtrasRequest {
  static constexpr std::string_view kName = "loadSettingsExtras";
  static constexpr bool kCancellable = false;
};
// The settings as the settings model holds them, in their stored JSON form (the per-character layouts
// parsed, a split ratio that is not finite as null), and the controller's resource folder for the restart
// of a running runtime.
struct SaveSettingsRequest {
  static constexpr std::string_view kName = "saveSettings";
  static constexpr bool kCancellable = false;
  json::Value settings;
  std::optional<std::filesystem::path> resources;
};
// Nothing for a ratio that is not finite.
struct PersistSplitRatioRequest {
  static constexpr std::string_view kName = "persistSplitRatio";
  static constexpr bool kCancellable = false;
  std::optional<double> split_ratio;
};
struct RecordOpenMicConsentRequest {
  static constexpr std::string_view kName = "recordOpenMicConsent";
  static constexpr bool kCancellable = false;
};
struct RemoveSpeechModelRequest {
  static constexpr std::string_view kName = "removeSpeechModel";
  static constexpr bool kCancellable = false;
};
struct SelectCharacterRequest {
  static constexpr std::string_view kName = "selectCharacter";
  static constexpr bool kCancellable = false;
  std::string character_id;
  std::optional<std::filesystem::path> resources;  // for a runtime started again on the new character
};
struct RefreshShopRequest {
  static constexpr std::string_view kName = "refreshShop";
  static constexpr bool kCancellable = true;
};
struct BuyShopItemRequest {
  static constexpr std::string_view kName = "buyShopItem";
  static constexpr bool kCancellable = true;
  std::int64_t item_id = 0;
  std::string character;
  std::optional<LateOutcome> late_outcome;
  std::string request_id;
  std::shared_ptr<PurchaseHold> hold;
};
struct BuyShopBundleRequest {
  static constexpr std::string_view kName = "buyShopBundle";
  static constexpr bool kCancellable = true;
  std::int64_t bundle_id = 0;
  std::string character;
  std::optional<LateOutcome> late_outcome;
  std::string request_id;
  std::shared_ptr<PurchaseHold> hold;
};
struct RefreshRewardsRequest {
  static constexpr std::string_view kName = "refreshRewards";
  static constexpr bool kCancellable = true;
};
struct SpinWishRequest {
  static constexpr std::string_view kName = "spinWish";
  static constexpr bool kCancellable = true;
  std::optional<LateOutcome> late_outcome;
};
struct ClaimDailyRewardRequest {
  static constexpr std::string_view kName = "claimDailyReward";
  static constexpr bool kCancellable = true;
  std::uint8_t day = 0;
  std::optional<LateOutcome> late_outcome;
};
// The scope of the local chat history: the character, the backend and the account.
struct LoadHistoryRequest {
  static constexpr std::string_view kName = "loadHistory";
  static constexpr bool kCancellable = true;
  std::string character;
  std::string backend_base_url;
  std::string account_key;
  std::uint32_t limit = 0;
};
struct DeleteHistoryRequest {
  static constexpr std::string_view kName = "deleteHistory";
  static constexpr bool kCancellable = true;
  std::string character;
  std::string backend_base_url;
  std::string account_key;
};
struct SendMessageRequest {
  static constexpr std::string_view kName = "sendMessage";
  static constexpr bool kCancellable = true;
  std::string message;
  std::string character;
  std::string language;
  bool tts = false;
  std::string backend_base_url;
  std::string account_key;
};
// The voice player's request that the download belongs to.
struct PlayTtsRequest {
  static constexpr std::string_view kName = "playTts";
  static constexpr bool kCancellable = true;
  std::string tts_url;
  std::uint64_t request_id = 0;
};
struct RefreshDiagnosticsRequest {
  static constexpr std::string_view kName = "refreshDiagnostics";
  static constexpr bool kCancellable = false;
};
struct ExportDiagnosticsRequest {
  static constexpr std::string_view kName = "exportDiagnostics";
  static constexpr bool kCancellable = false;
};
struct OpenLogsFolderRequest {
  static constexpr std::string_view kName = "openLogsFolder";
  static constexpr bool kCancellable = false;
};

using ControllerRequest =
    std::variant<RefreshRequest, SignInRequest, CreateAccountRequest, RequestEmailVerificationRequest,
                 ConfirmEmailVerificationRequest, SignOutRequest, DeleteAccountRequest,
                 RefreshAccountResourcesRequest, LoadSettingsExtrasRequest, SaveSettingsRequest,
                 PersistSplitRatioRequest, RecordOpenMicConsentRequest, RemoveSpeechModelRequest,
                 SelectCharacterRequest, RefreshShopRequest, BuyShopItemRequest, BuyShopBundleRequest,
                 RefreshRewardsRequest, SpinWishRequest, ClaimDailyRewardRequest, LoadHistoryRequest,
                 DeleteHistoryRequest, SendMessageRequest, PlayTtsRequest, RefreshDiagnosticsRequest,
                 ExportDiagnosticsRequest, OpenLogsFolderRequest>;

// The name of the invokable the request comes from.
inline std::string_view request_name(const ControllerRequest& request) {
  return std::visit([](const auto& record) { return record.kName; }, request);
}

// Whether the request's job races the command's cancel signal; the others run to their end once started.
inline bool is_cancellable(const ControllerRequest& request) {
  return std::visit([](const auto& record) { return record.kCancellable; }, request);
}

// The visitor made of one callable per alternative (std::visit(Overloaded{...}, request)).
template <class... Callables>
struct Overloaded : Callables... {
  using Callables::operator()...;
};
template <class... Callables>
Overloaded(Callables...) -> Overloaded<Callables...>;

}  // namespace nuvel::desktop::app_controller
