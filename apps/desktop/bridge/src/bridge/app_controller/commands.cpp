// The controller's commands: what each invokable checks and does first, which operation domain its job runs
// in and what it shows meanwhile; and the commands that act at once (the runtime's settings, the voice
// player, the overlay placement, the cancellations).
#include <QLoggingCategory>
#include <cmath>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "asio/coroutine_frames.hpp"
#include "bridge/app_controller/app_controller.hpp"
#include "bridge/app_controller/app_controller_state.hpp"
#include "bridge/app_controller/completion.hpp"
#include "bridge/app_controller/operations.hpp"
#include "bridge/app_controller/qt_text.hpp"
#include "bridge/app_controller/required_files.hpp"
#include "bridge/app_controller/runtime_jobs.hpp"
#include "bridge/app_controller/snapshot_application.hpp"
#include "bridge/tasks/cancellable.hpp"
#include "bridge/tasks/fault_guard.hpp"
#include "features/shop/shop_purchases.hpp"

namespace nuvel::desktop::app_controller {
namespace {

using app_controller::cancel_all_operations;
using app_controller::cancel_operation;

// Gives command faults a category of their own, so Qt's logging rules can filter them by this
// name.
Q_LOGGING_CATEGORY(commands_log, "nuvel.commands")

constexpr const char* kEarlierPurchaseUnresolved =
    "An earlier purchase is still being completed. Try again in a moment.";

// Unpaired surrogates become U+FFFD.
std::string utf8(const QString& text) { return text.toStdString(); }

// Runs a command body; a fault inside it is logged and shown as the command's error instead of reaching
// the event loop. A domain left busy without an operation in flight is made idle again.
template <class F>
auto guarded(AppController& controller, const char* command, std::optional<OperationDomain> domain, F body)
    -> decltype(body()) {
  using R = decltype(body());
  // Stays empty when the body runs to its end. An early return inside a body, after it has shown
  // its own error, counts as a normal end too, so the generic failure text below does not
  // overwrite that error.
  std::optional<tasks::Fault> fault;
  // A body without a result cannot fill an optional, so the two cases are split at compile time.
  // With a result, the value is built inside the guarded call, and it is returned if no fault was
  // caught.
  if constexpr (std::is_void_v<R>) {
    fault = tasks::fault_of(body);
    if (!fault) return;
  } else {
    std::optional<R> value;
    fault = tasks::fault_of([&] { value.emplace(body()); });
    if (!fault) return std::move(*value);
  }
  const std::string detail = fault->detail.value_or("unknown fault");
  qCCritical(commands_log, "Command %s failed unexpectedly: %s", command, detail.c_str());
  // If an operation is still in flight, the busy flag belongs to it and its completion clears it;
  // clearing it here would show an idle domain while the job runs. If none is, the fault struck
  // before the job was recorded and nothing else would reset the flag.
  if (domain && !controller.state().operations.has_in_flight(*domain)) {
    app_controller::set_busy(controller, *domain, false);
  }
  controller.setStatus(QStringLiteral("Error"));
  // A command without a domain writes an empty text, so the domain of an earlier error does not
  // stay beside this message.
  controller.setErrorDomain(domain ? qt_text(error_domain_text(*domain)) : QString());
  controller.setErrorMessage(QString::fromUtf8(command) + QStringLiteral(" failed unexpectedly"));
  // After a fault the caller gets a default value: the two bool commands return false, the same
  // answer as for a refused change.
  if constexpr (!std::is_void_v<R>) return R{};
}

// The tracked-command sequence for `request`: true when the job was started or its submission failed,
// false when the domain already has an operation in flight.
bool start_operation(AppController& controller, OperationDomain domain, std::optional<QString> status,
                     ControllerRequest request) {
  // The job takes this shared pointer with it, so the operations object stays alive while a worker
  // uses it, even if the controller's state goes first.
  std::shared_ptr<CommandOperations> operations = controller.state().services.operations;
  // Read before the lambda below moves the request away. Inside the call to make_operation_job the
  // order of evaluating the arguments is not fixed, so the question could be put to an emptied
  // request.
  const bool cancellable = is_cancellable(request);
  // The lambda captures locals by reference and moves from them, so it has to be called before
  // this function returns, and at most once.
  return app_controller::run_tracked_command(
      controller, domain, status, [&](app_controller::TrackedJobContext context) {
        return app_controller::make_operation_job(context, std::move(request), std::move(operations),
                                                  cancellable);
      });
}

// The runtime commands' jobs call the supervisor themselves, on a worker thread.
bool start_runtime_operation(AppController& controller, app_controller::RuntimeJob job, QString status) {
  // Unlike start_operation, this hands the job the runtime service and the resource folder
  // directly instead of a request for CommandOperations. The rule of one operation in flight per
  // domain is the same.
  const AppControllerState& state = controller.state();
  return app_controller::run_tracked_command(
      controller, OperationDomain::runtime, status, [&](app_controller::TrackedJobContext context) {
        return app_controller::make_runtime_job(job, context, state.services.runtime, state.resource_folder);
      });
}

// The result of the stop is dropped on purpose: the snapshot shown next reports the player's real
// state either way. stopTts, where the user asked for the stop, reports a failure instead.
void stop_voice_and_show(AppController& controller) {
  VoicePlayer& voice = *controller.state().services.voice;
  (void)voice.stop_playback();
  app_controller::apply_tts_status(controller, voice.status_snapshot());
}

// A purchase is given its one identifier and its hold here. While an earlier purchase still holds, its
// request may still be completing at the backend (in a session that has ended since, as a sign-out leaves
// it), so no other leaves: the user is told, and nothing is sent twice. A command while the shop is busy is
// ignored, as every shop command is then.
template <class Purchase>
void start_purchase(AppController& controller, const QString& status, Purchase request) {
  AppControllerState& state = controller.state();
  // Tested before the flag is touched. A second click during a running purchase would otherwise
  // find the flag set and show the error about an earlier purchase, although the running one is in
  // plain view.
  if (state.operations.has_in_flight(OperationDomain::shop)) return;
  // exchange sets the flag and returns its old value in one step. The first purchase reads false
  // and goes on, leaving true behind. If a sign-out then abandons the shop operation while its job
  // still runs, the next purchase reads true and stops here.
  if (state.purchase_unresolved->exchange(true)) {
    controller.setStatus(QStringLiteral("Purchase not completed"));
    controller.setErrorDomain(QStringLiteral("shop"));
    controller.setErrorMessage(QString::fromUtf8(kEarlierPurchaseUnresolved));
    return;
  }
  // Made after both checks, so a refused click gets no identifier, and each accepted click gets a
  // new one.
  request.request_id = nuvel::shop::new_purchase_request_id();
  // The hold travels inside the request, so the flag follows the life of the purchase job and not
  // that of the shop's operation record. It shares ownership of the flag and can outlast the
  // controller.
  request.hold = std::make_shared<PurchaseHold>(state.purchase_unresolved);
  // The result can be ignored: the shop domain was found idle above and nothing on the GUI thread
  // has started an operation since.
  start_operation(controller, OperationDomain::shop, status, std::move(request));
}

// A success leaves the error properties alone, so an error shown earlier by another command stays
// visible.
void show_runtime_failure(AppController& controller, const Result<void>& outcome) {
  if (outcome) return;
  controller.setErrorDomain(QStringLiteral("runtime"));
  controller.setErrorMessage(qt_text(outcome.error().message));
}

}  // namespace

// Like the other commands built on start_operation, it ignores the result: if the domain already
// has an operation in flight, the call has no effect. The resource folder is copied into the
// request and may be empty when none was found.
void AppController::refresh() {
  guarded(*this, "refresh", OperationDomain::auth, [&] {
    start_operation(*this, OperationDomain::auth, QStringLiteral("Loading"),
                    RefreshRequest{.resources = state_->resource_folder});
  });
}

// Runs as a drive and not as a tracked operation, so it takes no operation domain and does not
// compete with the user's commands.
void AppController::refreshCharacterNames() {
  guarded(*this, "refreshCharacterNames", std::nullopt, [&] {
    // The names land in the process-wide name directory, which later snapshots read; nothing is shown at
    // the end.
    app_controller::run_drive(
        *this, Drive::character_names, {},
        [operations = state_->services.operations](const app_controller::DriveContext&) {
          // Nothing else can reach this local signal, so the fetch is not cancelled and runs until
          // it finishes or fails. Its result is dropped, and an empty task is returned because the
          // GUI thread has nothing to apply.
          tasks::CancelSignal never;
          (void)tasks::block_on_cancellable(operations->fetch_character_names(), never);
          return AppControllerQueuedTask();
        },
        {});
  });
}

// Content and program updates belong to no operation domain, hence std::nullopt: a fault in them
// resets no busy flag and shows an empty error domain.
void AppController::checkContent() {
  guarded(*this, "checkContent", std::nullopt,
          [&] { app_controller::run_content_operation(*this, SyncMode::check); });
}
void AppController::downloadContent() {
  guarded(*this, "downloadContent", std::nullopt,
          [&] { app_controller::run_content_operation(*this, SyncMode::download); });
}
// A retry goes straight to the download, exactly as downloadContent does, without a separate check
// first.
void AppController::retryContent() {
  guarded(*this, "retryContent", std::nullopt,
          [&] { app_controller::run_content_operation(*this, SyncMode::download); });
}
void AppController::deferContent() {
  guarded(*this, "deferContent", std::nullopt, [&] { app_controller::defer_content(*this); });
}
void AppController::checkAppUpdate() {
  guarded(*this, "checkAppUpdate", std::nullopt,
          [&] { app_controller::run_app_update_operation(*this, SyncMode::check); });
}
void AppController::downloadAppUpdate() {
  guarded(*this, "downloadAppUpdate", std::nullopt,
          [&] { app_controller::run_app_update_operation(*this, SyncMode::download); });
}
// Differs from retryContent: a retry here starts again with the check, and the download needs its
// own command.
void AppController::retryAppUpdate() {
  guarded(*this, "retryAppUpdate", std::nullopt,
          [&] { app_controller::run_app_update_operation(*this, SyncMode::check); });
}
void AppController::deferAppUpdate() {
  guarded(*this, "deferAppUpdate", std::nullopt, [&] { app_controller::defer_app_update(*this); });
}

// The texts are converted to std::string here on the GUI thread, so the job owns its copies and
// does not depend on QML's strings. The other commands that take text do the same.
void AppController::signIn(const QString& email, const QString& password) {
  guarded(*this, "signIn", OperationDomain::auth, [&] {
    start_operation(*this, OperationDomain::auth, QStringLiteral("Signing in"),
                    SignInRequest{.email = utf8(email), .password = utf8(password)});
  });
}

// The birth date is passed on as text; its format is not examined here.
void AppController::createAccount(const QString& email, const QString& password, const QString& name,
                                  const QString& birth_date) {
  guarded(*this, "createAccount", OperationDomain::auth, [&] {
    start_operation(*this, OperationDomain::auth, QStringLiteral("Creating account"),
                    CreateAccountRequest{.email = utf8(email),
                                         .password = utf8(password),
                                         .name = utf8(name),
                                         .birth_date = utf8(birth_date)});
  });
}

// Runs in the auth domain like sign-in and confirmation, so a second click while the first request
// is in flight sends nothing more.
void AppController::requestEmailVerification(const QString& challenge_id) {
  guarded(*this, "requestEmailVerification", OperationDomain::auth, [&] {
    start_operation(*this, OperationDomain::auth, QStringLiteral("Sending verification code"),
                    RequestEmailVerificationRequest{.challenge_id = utf8(challenge_id)});
  });
}

void AppController::confirmEmailVerification(const QString& challenge_id, const QString& code) {
  guarded(*this, "confirmEmailVerification", OperationDomain::auth, [&] {
    start_operation(*this, OperationDomain::auth, QStringLiteral("Verifying email"),
                    ConfirmEmailVerificationRequest{.challenge_id = utf8(challenge_id), .code = utf8(code)});
  });
}

// The order matters: the cached session is dropped and the account session ended first, then the
// old account's operations are cancelled and the voice is stopped, and the sign-out job is started
// last. Started any earlier, it could be turned away by the auth operation still in flight.
void AppController::signOut() {
  guarded(*this, "signOut", OperationDomain::auth, [&] {
    state_->services.account->invalidate_session_cache();
    app_controller::end_account_session(*this);
    for (OperationDomain domain :
         {OperationDomain::chat, OperationDomain::tts, OperationDomain::settings, OperationDomain::runtime,
          OperationDomain::diagnostics, OperationDomain::shop, OperationDomain::resources}) {
      // The last argument is false wherever cancelling is one step of a larger command, and true
      // in cancelAuthOperation and cancelChatOperation, where cancelling is the whole command.
      cancel_operation(*this, domain, false);
    }
    // An account operation in flight (a refresh, a sign-in) would otherwise swallow the sign-out and could
    // leave the user signed in under "Loading": it is abandoned, and the sign-out goes ahead.
    cancel_operation(*this, OperationDomain::auth, false);
    stop_voice_and_show(*this);
    start_operation(*this, OperationDomain::auth, QStringLiteral("Signing out"), SignOutRequest{});
  });
}

void AppController::deleteAccount() {
  guarded(*this, "deleteAccount", OperationDomain::auth, [&] {
    // Read before the session is ended below, because the deletion still has to act for this
    // account. The session then travels inside the request, so the job does not have to look it up
    // again.
    Result<AccountSession> session = state_->services.account->current_session();
    if (!session) {
      setErrorDomain(QStringLiteral("auth"));
      setErrorMessage(qt_text(session.error().message));
      // Leaves before anything is cancelled: without a session, the running operations and the
      // voice go on undisturbed.
      return;
    }
    app_controller::end_account_session(*this);
    // Also frees the auth domain. With a refresh still in flight there, start_operation would
    // return false and the deletion would not start.
    cancel_all_operations(*this);
    stop_voice_and_show(*this);
    start_operation(*this, OperationDomain::auth, QStringLiteral("Deleting account"),
                    DeleteAccountRequest{.session = std::move(*session)});
  });
}

// Passes no status text, so this refresh brings no wording of its own to the status line, unlike
// the other operations here.
void AppController::refreshAccountResources() {
  guarded(*this, "refreshAccountResources", OperationDomain::resources, [&] {
    start_operation(*this, OperationDomain::resources, std::nullopt, RefreshAccountResourcesRequest{});
  });
}

// Shares the diagnostics domain with refreshDiagnostics, exportDiagnostics and openLogsFolder.
// Whichever starts first wins; another one called while it is in flight is ignored.
void AppController::loadSettingsExtras() {
  guarded(*this, "loadSettingsExtras", OperationDomain::diagnostics, [&] {
    start_operation(*this, OperationDomain::diagnostics, QStringLiteral("Loading devices"),
                    LoadSettingsExtrasRequest{});
  });
}

// Sends the whole settings record and not just the changed fields, so the model must hold current
// values for all of them. They are read here on the GUI thread, where the model lives, and the job
// works on the copy.
void AppController::saveSettings() {
  guarded(*this, "saveSettings", OperationDomain::settings, [&] {
    models::SettingsModel* model = state_->settings;
    if (model == nullptr) {
      setErrorMessage(QStringLiteral("Settings are unavailable"));
      return;
    }
    // The model keeps the layouts as JSON text. They are parsed so that they go into the record as
    // a nested object and not as a quoted string; text that does not parse ends the save before
    // anything is written.
    Result<json::Value> layout = json::parse(utf8(model->layoutByCharacterJson()));
    if (!layout) {
      setErrorMessage(QStringLiteral("Per-character layout preferences are invalid: ") +
                      qt_text(layout.error().message));
      return;
    }
    // Valid JSON is not enough: "[]" or "3" parses but cannot map characters to layouts, so it is
    // refused too.
    if (!layout->is_object()) {
      setErrorMessage(QStringLiteral("Per-character layout preferences must be an object"));
      return;
    }
    // JSON has no form for NaN or infinity, so a ratio that is not finite is sent as null; 0.4 is
    // sent as 0.4.
    const double split = model->splitRatio();
    // The keys are the names the desktop settings JSON uses; character_update.cpp, for one, looks
    // up "physicsQuality" there. Renaming a key here alone would cut the link between the saved
    // and the loaded value.
    json::Object settings{
        {"language", utf8(model->language())},
        {"micMode", utf8(model->micMode())},
        {"openMicConsentAccepted", model->openMicConsentAccepted()},
        {"micDevice", utf8(model->micDevice())},
        {"speakerDevice", utf8(model->speakerDevice())},
        {"visionMode", utf8(model->visionMode())},
        {"skipAllPermissions", model->skipAllPermissions()},
        {"startOverlayOnOpen", model->startOverlayOnOpen()},
        {"physicsQuality", utf8(model->physicsQuality())},
        {"appearance", utf8(model->appearance())},
        {"screenLayout", utf8(model->screenLayout())},
        {"layoutByCharacter", std::move(*layout)},
        {"rememberLayoutPerCharacter", model->rememberLayoutPerCharacter()},
        {"openWithSelectedLayout", model->openWithSelectedLayout()},
        {"showCharacterControls", model->showCharacterControls()},
        {"splitRatio", std::isfinite(split) ? json::Value(split) : json::Value()},
        {"onboardingLayoutComplete", model->onboardingLayoutComplete()},
    };
    start_operation(*this, OperationDomain::settings, QStringLiteral("Saving settings"),
                    SaveSettingsRequest{.settings = json::Value(std::move(settings)),
                                        .resources = state_->resource_folder});
  });
}

// Sends the one value and leaves the rest of the settings out of the request. NaN or infinity
// becomes an empty optional. It shares the settings domain, so a call made while another save is
// in flight is ignored.
void AppController::persistSplitRatio(double split_ratio) {
  guarded(*this, "persistSplitRatio", OperationDomain::settings, [&] {
    start_operation(*this, OperationDomain::settings, QStringLiteral("Saving layout divider"),
                    PersistSplitRatioRequest{.split_ratio = std::isfinite(split_ratio)
                                                                ? std::optional<double>(split_ratio)
                                                                : std::nullopt});
  });
}

// The request carries no value: sending it is the consent. It can therefore not withdraw consent;
// saveSettings is the command that writes the flag from the model, true or false.
void AppController::recordOpenMicConsent() {
  guarded(*this, "recordOpenMicConsent", OperationDomain::settings, [&] {
    start_operation(*this, OperationDomain::settings, QStringLiteral("Saving open microphone consent"),
                    RecordOpenMicConsentRequest{});
  });
}

void AppController::removeSpeechModel() {
  guarded(*this, "removeSpeechModel", OperationDomain::settings, [&] {
    start_operation(*this, OperationDomain::settings, QStringLiteral("Removing speech model"),
                    RemoveSpeechModelRequest{});
  });
}

// Runs in the settings domain, so a choice made while a settings save is in flight is ignored and
// not queued behind it.
void AppController::selectCharacter(const QString& character_id) {
  guarded(*this, "selectCharacter", OperationDomain::settings, [&] {
    start_operation(
        *this, OperationDomain::settings, QStringLiteral("Selecting character"),
        SelectCharacterRequest{.character_id = utf8(character_id), .resources = state_->resource_folder});
  });
}

// Shares the shop domain with the purchases: while the shop is loading, a purchase command returns
// without effect.
void AppController::refreshShop() {
  guarded(*this, "refreshShop", OperationDomain::shop, [&] {
    start_operation(*this, OperationDomain::shop, QStringLiteral("Loading shop"), RefreshShopRequest{});
  });
}

// The identifier and the hold are left empty for start_purchase to fill in, after it has made sure
// that no earlier purchase is unresolved.
void AppController::buyShopItem(qint64 item_id, const QString& character) {
  guarded(*this, "buyShopItem", OperationDomain::shop, [&] {
    start_purchase(*this, QStringLiteral("Purchasing item"),
                   BuyShopItemRequest{.item_id = static_cast<std::int64_t>(item_id),
                                      .character = utf8(character),
                                      .late_outcome = {},
                                      .request_id = {},
                                      .hold = {}});
  });
}

// Follows the same path as buyShopItem, and both use the same hold, so an unresolved item purchase
// blocks a bundle and the other way round.
void AppController::buyShopBundle(qint64 bundle_id, const QString& character) {
  guarded(*this, "buyShopBundle", OperationDomain::shop, [&] {
    start_purchase(*this, QStringLiteral("Purchasing bundle"),
                   BuyShopBundleRequest{.bundle_id = static_cast<std::int64_t>(bundle_id),
                                        .character = utf8(character),
                                        .late_outcome = {},
                                        .request_id = {},
                                        .hold = {}});
  });
}

void AppController::refreshRewards() {
  guarded(*this, "refreshRewards", OperationDomain::rewards, [&] {
    start_operation(*this, OperationDomain::rewards, QStringLiteral("Loading rewards"),
                    RefreshRewardsRequest{});
  });
}

// The rewards domain admits one operation at a time, so a double click makes one wish and not two.
void AppController::spinWish() {
  guarded(*this, "spinWish", OperationDomain::rewards, [&] {
    start_operation(*this, OperationDomain::rewards, QStringLiteral("Making a wish"), SpinWishRequest{});
  });
}

void AppController::claimDailyReward(qint32 day) {
  guarded(*this, "claimDailyReward", OperationDomain::rewards, [&] {
    // Checks that the number fits the request's one-byte field; it does not check whether that day
    // can be claimed. Without it the cast below would wrap, turning 256 into day 0 and -1 into day
    // 255.
    if (day < 0 || day > 255) {
      setErrorDomain(QStringLiteral("rewards"));
      setErrorMessage(QStringLiteral("Choose an available daily reward."));
      return;
    }
    start_operation(*this, OperationDomain::rewards, QStringLiteral("Claiming reward"),
                    ClaimDailyRewardRequest{.day = static_cast<std::uint8_t>(day), .late_outcome = {}});
  });
}

void AppController::prepareRuntime() {
  guarded(*this, "prepareRuntime", OperationDomain::runtime, [&] {
    start_runtime_operation(*this, app_controller::RuntimeJob::prepare, QStringLiteral("Preparing Nuvel"));
  });
}

// Ignored while a prepare, launch or stop is in flight, since they share the runtime domain.
void AppController::launchRuntime() {
  guarded(*this, "launchRuntime", OperationDomain::runtime, [&] {
    start_runtime_operation(*this, app_controller::RuntimeJob::launch, QStringLiteral("Starting Nuvel"));
  });
}

void AppController::stopRuntime() {
  guarded(*this, "stopRuntime", OperationDomain::runtime, [&] {
    // A prepare or launch in flight would make start_runtime_operation return false and the stop
    // would be lost, so it is cancelled first.
    cancel_operation(*this, OperationDomain::runtime, false);
    start_runtime_operation(*this, app_controller::RuntimeJob::stop, QStringLiteral("Stopping Nuvel"));
  });
}

void AppController::shutdown() {
  guarded(*this, "shutdown", OperationDomain::runtime, [&] {
    // Cancelling first also frees the runtime domain. If the shutdown job were turned away, its
    // completion would not arrive, and the root document waits for that before it quits.
    cancel_all_operations(*this);
    start_runtime_operation(*this, app_controller::RuntimeJob::shutdown, QStringLiteral("Stopping Nuvel"));
  });
}

// Calls the runtime service directly on the GUI thread, with no job and no busy flag. A refusal by
// the service is shown under the domain "runtime", whereas an unexpected fault caught by guarded
// shows an empty domain.
void AppController::setLauncherMicActive(bool active) {
  guarded(*this, "setLauncherMicActive", std::nullopt,
          [&] { show_runtime_failure(*this, state_->services.runtime->set_launcher_microphone(active)); });
}

void AppController::setGlobalPushToTalkActive(bool active) {
  guarded(*this, "setGlobalPushToTalkActive", std::nullopt,
          [&] { show_runtime_failure(*this, state_->services.runtime->set_global_push_to_talk(active)); });
}

// Returns true if the runtime service accepted the mode, so QML can tell whether its switch took
// effect. False covers an unknown mode, a refusal and a caught fault alike.
bool AppController::setRuntimeVoiceInputMode(const QString& mode) {
  return guarded(*this, "setRuntimeVoiceInputMode", std::nullopt, [&] {
    const bool open_mic = mode == QStringLiteral("open_mic");
    // The match is exact and case-sensitive: "open_mic" and "push_to_talk" pass, "Open_Mic" does
    // not. An unknown word is refused here, because the bool passed on below would otherwise
    // quietly mean push-to-talk.
    if (!open_mic && mode != QStringLiteral("push_to_talk")) {
      setErrorDomain(QStringLiteral("runtime"));
      setErrorMessage(QStringLiteral("RUNTIME_INPUT_MODE_INVALID: unsupported microphone mode"));
      return false;
    }
    const Result<void> outcome = state_->services.runtime->set_voice_input_mode(open_mic);
    show_runtime_failure(*this, outcome);
    return outcome.has_value();
  });
}

// Acts at once and returns the outcome, as setRuntimeVoiceInputMode does; after a false the error
// properties hold the reason.
bool AppController::setRuntimeVisionEnabled(bool enabled) {
  return guarded(*this, "setRuntimeVisionEnabled", std::nullopt, [&] {
    const Result<void> outcome = state_->services.runtime->set_screen_sharing(enabled);
    show_runtime_failure(*this, outcome);
    return outcome.has_value();
  });
}

// Works in three steps on the GUI thread: check the placement, store it, then copy it to the
// model. A failure in either of the first two leaves the model as it was, so the model does not
// get ahead of the store.
void AppController::saveOverlayPlacement(qint32 x, qint32 y, quint32 width, quint32 height,
                                         double character_scale, const QString& screen_name,
                                         double device_pixel_ratio) {
  guarded(*this, "saveOverlayPlacement", std::nullopt, [&] {
    records::OverlayPlacement placement;
    placement.schema_version = 1;
    placement.x = x;
    placement.y = y;
    placement.width = width;
    placement.height = height;
    placement.character_scale = character_scale;
    placement.screen_name = utf8(screen_name);
    placement.device_pixel_ratio = device_pixel_ratio;
    LocalStore& store = *state_->services.local;
    Result<void> saved = store.validate_overlay_placement(placement);
    // Skipped when the check has failed; `saved` then still carries the check's error, so one test
    // below handles both failures.
    if (saved) saved = store.save_overlay_placement(placement);
    if (!saved) {
      setErrorMessage(qt_text(saved.error().message));
      return;
    }
    // The window reopens the overlay from the model, so a placement saved during this run is where it
    // opens next, not the one loaded at start-up.
    if (models::OverlayPlacementModel* model = state_->overlayPlacement) {
      model->setSchemaVersion(static_cast<qint32>(placement.schema_version));
      model->setX(x);
      model->setY(y);
      model->setWidth(width);
      model->setHeight(height);
      model->setCharacterScale(character_scale);
      model->setScreenName(screen_name);
      model->setDevicePixelRatio(device_pixel_ratio);
    }
  });
}

// Character, backend address and account key together say whose messages are meant, and
// deleteHistory takes the same three. The limit is passed on as given.
void AppController::loadHistory(const QString& character, const QString& backend_base_url,
                                const QString& account_key, quint32 limit) {
  guarded(*this, "loadHistory", OperationDomain::chat, [&] {
    start_operation(*this, OperationDomain::chat, QStringLiteral("Loading messages"),
                    LoadHistoryRequest{.character = utf8(character),
                                       .backend_base_url = utf8(backend_base_url),
                                       .account_key = utf8(account_key),
                                       .limit = static_cast<std::uint32_t>(limit)});
  });
}

// Shares the chat domain with loading and sending, so a deletion does not start while a reply is
// still in flight.
void AppController::deleteHistory(const QString& character, const QString& backend_base_url,
                                  const QString& account_key) {
  guarded(*this, "deleteHistory", OperationDomain::chat, [&] {
    start_operation(*this, OperationDomain::chat, QStringLiteral("Deleting history"),
                    DeleteHistoryRequest{.character = utf8(character),
                                         .backend_base_url = utf8(backend_base_url),
                                         .account_key = utf8(account_key)});
  });
}

void AppController::sendMessage(const QString& message, const QString& character, const QString& language,
                                bool tts, const QString& backend_base_url, const QString& account_key) {
  guarded(*this, "sendMessage", OperationDomain::chat, [&] {
    // Clears the previous answer and its voice address before the new message goes out, so the
    // window cannot show or play the old reply as if it belonged to this one.
    if (models::ChatModel* chat = state_->chat) {
      chat->setAnswer(QString());
      chat->setTtsUrl(QString());
    }
    start_operation(*this, OperationDomain::chat, QStringLiteral("Sending message"),
                    SendMessageRequest{.message = utf8(message),
                                       .character = utf8(character),
                                       .language = utf8(language),
                                       .tts = tts,
                                       .backend_base_url = utf8(backend_base_url),
                                       .account_key = utf8(account_key)});
  });
}

void AppController::playTts(const QString& tts_url) {
  guarded(*this, "playTts", OperationDomain::tts, [&] {
    // A newer voice replaces an older one: without this, a load still in flight would keep the
    // domain and the new request would be ignored.
    cancel_operation(*this, OperationDomain::tts, false);
    VoicePlayer& voice = *state_->services.voice;
    // The player issues the number that ties the job to this request. It also allows exactly this
    // request to be taken back further down.
    const Result<std::uint64_t> request_id = voice.begin_request();
    if (!request_id) {
      setErrorMessage(qt_text(request_id.error().message));
      return;
    }
    // Shows the player's new state at once, before the job has loaded anything.
    app_controller::apply_tts_status(*this, voice.status_snapshot());
    start_operation(*this, OperationDomain::tts, QStringLiteral("Loading voice"),
                    PlayTtsRequest{.tts_url = utf8(tts_url), .request_id = *request_id});
    // Asks the operation book and not start_operation's result, which is true even when the
    // submission failed. With nothing in flight, no job will ever complete the request opened
    // above, so it is withdrawn and the display corrected; otherwise the player would be left
    // waiting.
    if (!state_->operations.has_in_flight(OperationDomain::tts)) {
      voice.cancel_request(*request_id);
      app_controller::apply_tts_status(*this, voice.status_snapshot());
    }
  });
}

void AppController::stopTts() {
  guarded(*this, "stopTts", OperationDomain::tts, [&] {
    // Comes before the stop, so that a voice still being loaded is abandoned as well and not just
    // the one playing.
    cancel_operation(*this, OperationDomain::tts, false);
    VoicePlayer& voice = *state_->services.voice;
    const Result<tasks::TtsStatus> stopped = voice.stop_playback();
    if (!stopped) {
      setErrorMessage(qt_text(stopped.error().message));
      return;
    }
    app_controller::apply_tts_status(*this, voice.status_snapshot());
  });
}

// Reads the player's state and shows it; no job is started and the player is not changed.
void AppController::refreshTts() {
  guarded(*this, "refreshTts", std::nullopt,
          [&] { app_controller::apply_tts_status(*this, state_->services.voice->status_snapshot()); });
}

// Ignored while another diagnostics-domain job, such as the loading of the device lists, is in
// flight.
void AppController::refreshDiagnostics() {
  guarded(*this, "refreshDiagnostics", OperationDomain::diagnostics, [&] {
    start_operation(*this, OperationDomain::diagnostics, QStringLiteral("Checking diagnostics"),
                    RefreshDiagnosticsRequest{});
  });
}

void AppController::exportDiagnostics() {
  guarded(*this, "exportDiagnostics", OperationDomain::diagnostics, [&] {
    start_operation(*this, OperationDomain::diagnostics, QStringLiteral("Exporting diagnostics"),
                    ExportDiagnosticsRequest{});
  });
}

void AppController::openLogsFolder() {
  guarded(*this, "openLogsFolder", OperationDomain::diagnostics, [&] {
    start_operation(*this, OperationDomain::diagnostics, QStringLiteral("Opening logs"),
                    OpenLogsFolderRequest{});
  });
}

// Reaches whatever holds the auth domain at that moment: a refresh, a sign-in, but also a sign-out
// or an account deletion.
void AppController::cancelAuthOperation() {
  guarded(*this, "cancelAuthOperation", OperationDomain::auth,
          [&] { cancel_operation(*this, OperationDomain::auth, true); });
}

// Covers loading and deleting history as well as sending, since all three run in the chat domain.
// A voice being loaded or played belongs to the tts domain and is ended by stopTts.
void AppController::cancelChatOperation() {
  guarded(*this, "cancelChatOperation", OperationDomain::chat,
          [&] { cancel_operation(*this, OperationDomain::chat, true); });
}

}  // namespace nuvel::desktop::app_controller
