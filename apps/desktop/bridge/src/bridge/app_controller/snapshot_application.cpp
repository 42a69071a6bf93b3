/*
 * Writes the outcome of jobs, runtime statuses and voice player statuses onto the controller and
 * its models. apply_snapshot walks through the optional parts of a job's result in a fixed order:
 * the account comes first, because a sign-out empties what later parts may fill again, and the
 * status line and error come near the end. A missing part leaves its model as it was, and a model
 * that is not there is skipped. Runtime statuses pass a read-order check first, and the mood of
 * the last chat reply is kept in the shared state so that later runtime statuses can carry it.
 */
#include "bridge/app_controller/snapshot_application.hpp"

#include <QLoggingCategory>
#include <QVariantList>
#include <QVariantMap>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

#include "bridge/app_controller/app_controller.hpp"
#include "bridge/app_controller/app_controller_state.hpp"
#include "bridge/app_controller/character_update.hpp"
#include "bridge/app_controller/error_words.hpp"
#include "bridge/app_controller/operations.hpp"
#include "bridge/app_controller/qt_text.hpp"
#include "bridge/tasks/desktop_json.hpp"
#include "desktop_records/qvariant_forms.hpp"

namespace nuvel::desktop::app_controller {
namespace {

Q_LOGGING_CATEGORY(runtime_status_log, "nuvel.runtime")

// The runtime's last error that asks for the account to be loaded again.
constexpr const char* kAccountRecheckCode = "account_access_recheck_required";
// A mouth value must differ from the shown one by more than this to be passed on: with 0.5 shown,
// 0.5008 is held back and 0.502 goes through. The comparison is with the shown value, not the last
// reading, so a slow drift still gets through once it adds up.
constexpr double kMouthThreshold = 0.001;

// The rules for reading a member of a JSON part; a value that is not an object has no members.
QString text_of(const json::Value& part, std::string_view key) { return qt_text(part.string_or_empty(key)); }
// Whole and fractional numbers are both accepted, so 1 and 1.0 read alike. A missing member or one
// of another kind, such as the text "0.6", gives the fallback.
double number_of(const json::Value& part, std::string_view key, double fallback) {
  const json::Value* member = part.find(key);
  if (member == nullptr) return fallback;
  switch (member->kind()) {
    case json::Value::Kind::unsigned_int:
      return static_cast<double>(member->as_u64());
    case json::Value::Kind::signed_int:
      return static_cast<double>(member->as_i64());
    case json::Value::Kind::floating:
      return member->as_f64();
    default:
      return fallback;
  }
}
// Only whole numbers count: a missing member, a fraction or an unsigned value beyond the signed
// 64-bit range reads as 0.
std::int32_t signed_of(const json::Value& part, std::string_view key) {
  const json::Value* member = part.find(key);
  std::int64_t value = 0;
  if (member != nullptr && member->kind() == json::Value::Kind::signed_int) value = member->as_i64();
  if (member != nullptr && member->kind() == json::Value::Kind::unsigned_int &&
      member->as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    value = static_cast<std::int64_t>(member->as_u64());
  }
  // Keeps the low 32 bits instead of clamping: 4294967295 becomes -1 and 4294967297 becomes 1,
  // while -5 stays -5.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)));
}
// A negative or fractional number reads as 0, and a value over 32 bits keeps its low bits, so
// 4294967296 also becomes 0.
std::uint32_t unsigned_of(const json::Value& part, std::string_view key) {
  const json::Value* member = part.find(key);
  if (member == nullptr || member->kind() != json::Value::Kind::unsigned_int) return 0;
  return static_cast<std::uint32_t>(member->as_u64());
}
// Returns a copy, so the result does not depend on the lifetime of the part. A missing member,
// null or a list becomes an empty object.
json::Value object_of(const json::Value& part, std::string_view key) {
  const json::Value* member = part.find(key);
  return member != nullptr && member->is_object() ? *member : json::Value(json::Object());
}

QVariant empty_map() { return QVariant(QVariantMap()); }
QVariant empty_list() { return QVariant(QVariantList()); }

// A converted record, or the empty value when its conversion failed.
QVariant converted_or(Result<json::Value> converted, QVariant fallback) {
  return converted ? records::json_value_to_qvariant(*converted) : fallback;
}

// An account known only from the offline cache counts as signed in, so losing the network does not
// clear its data. A record without a state counts as signed out.
bool is_signed_in(const json::Value& auth) {
  const QString state = text_of(auth, "state");
  return state == QStringLiteral("signed_in") || state == QStringLiteral("cached_offline");
}

// Every account record drops the loaded resources and cancels their job, even when the user stays
// signed in. apply_snapshot sets new resources after this call, so a snapshot with both parts ends
// up showing the new ones.
void apply_auth(AppController& controller, const json::Value& auth) {
  AppControllerState& state = controller.state();
  cancel_operation(controller, OperationDomain::resources, false);
  if (state.auth != nullptr) state.auth->setResources(empty_map());
  const bool signed_in = is_signed_in(auth);
  if (!signed_in) {
    end_account_session(controller);
    // Without this, apply_runtime_status could go on laying the mood of the ended account's last
    // reply over the same character.
    state.chat_reply_character_state.reset();
    cancel_operation(controller, OperationDomain::chat, false);
    cancel_operation(controller, OperationDomain::tts, false);
    cancel_operation(controller, OperationDomain::shop, false);
    (void)state.services.voice->stop_playback();
    // What belonged to the account is not shown once it is gone.
    if (state.chat != nullptr) apply_history(controller, tasks::ChatHistory{});
    // Only the owned items are emptied; the items and bundles on offer stay shown.
    if (state.shop != nullptr) state.shop->setOwned(empty_list());
  }
  if (models::AuthModel* model = state.auth) {
    model->setState(text_of(auth, "state"));
    model->setEmail(text_of(auth, "email"));
    // Both parts are taken from the record before either becomes its QVariant form.
    const json::Value* verification_error = auth.find("verificationError");
    const json::Value verification = object_of(auth, "verification");
    // An error leaves the verification shown so far in place beside it. A record without one, or
    // with a null one, replaces the verification and clears the old error.
    if (verification_error != nullptr && verification_error->is_object()) {
      model->setVerificationError(records::json_value_to_qvariant(*verification_error));
    } else {
      model->setVerification(records::json_value_to_qvariant(verification));
      model->setVerificationError(empty_map());
    }
    model->setAccountLabel(text_of(auth, "accountLabel"));
    model->setBackendBaseUrl(text_of(auth, "backendBaseUrl"));
  }
  // The loaded flag falls together with the two maps, so empty rewards are not taken for fetched
  // ones. A later rewards, wish or first-week part raises it again.
  if (!signed_in) {
    cancel_operation(controller, OperationDomain::rewards, false);
    if (models::RewardsModel* rewards = state.rewards) {
      rewards->setLoaded(false);
      rewards->setWish(empty_map());
      rewards->setDaily(empty_map());
    }
  }
}

// The values sit one level down, under "settings". Every field is written on each call, so one
// that the record leaves out goes to its default rather than keeping its present value. Without a
// "settings" member all of them do.
void apply_settings(models::SettingsModel& model, const json::Value& part) {
  const json::Value* found = part.find("settings");
  const json::Value settings = found != nullptr ? *found : json::Value();
  const quint32 revision = model.revision();
  model.setLanguage(text_of(settings, "language"));
  model.setMicMode(text_of(settings, "micMode"));
  model.setOpenMicConsentAccepted(settings.bool_or("openMicConsentAccepted", false));
  model.setMicDevice(text_of(settings, "micDevice"));
  model.setSpeakerDevice(text_of(settings, "speakerDevice"));
  model.setVisionMode(text_of(settings, "visionMode"));
  // A settings value that does not say so never waives the action confirmations.
  model.setSkipAllPermissions(settings.bool_or("skipAllPermissions", false));
  model.setStartOverlayOnOpen(settings.bool_or("startOverlayOnOpen", false));
  model.setPhysicsQuality(text_of(settings, "physicsQuality"));
  const QString appearance = text_of(settings, "appearance");
  // Appearance and screen layout have a named default for missing or empty text; the other text
  // fields simply become empty.
  model.setAppearance(appearance.isEmpty() ? QStringLiteral("system") : appearance);
  const QString layout = text_of(settings, "screenLayout");
  model.setScreenLayout(layout.isEmpty() ? QStringLiteral("companion_focus") : layout);
  // The layouts per character reach the model as compact JSON text, not as a map; without any the
  // text is an empty object.
  model.setLayoutByCharacterJson(qt_text(json::to_compact(object_of(settings, "layoutByCharacter"))));
  // These three are on unless the record turns them off, unlike the consent and permission flags
  // above.
  model.setRememberLayoutPerCharacter(settings.bool_or("rememberLayoutPerCharacter", true));
  model.setOpenWithSelectedLayout(settings.bool_or("openWithSelectedLayout", true));
  model.setShowCharacterControls(settings.bool_or("showCharacterControls", true));
  model.setSplitRatio(number_of(settings, "splitRatio", 0.52));
  model.setOnboardingLayoutComplete(settings.bool_or("onboardingLayoutComplete", false));
  // Raised last, so whoever reacts to the revision finds the other fields already written. Being
  // unsigned, it wraps from 4294967295 to 0.
  model.setRevision(revision + 1U);
}

// The view is taken by value so that its three lists can be moved into their conversions; the
// flags and the warning are read afterwards and must not be moved. A list that fails to convert is
// shown empty without affecting the other two.
void apply_shop(models::ShopModel& model, tasks::ShopView view) {
  const QVariant items = converted_or(tasks::to_desktop_json_shop_items(std::move(view.items)), empty_list());
  const QVariant bundles =
      converted_or(tasks::to_desktop_json_shop_bundles(std::move(view.bundles)), empty_list());
  const QVariant owned =
      converted_or(tasks::to_desktop_json_owned_items(std::move(view.owned)), empty_list());
  model.setAvailable(view.available);
  model.setItems(items);
  model.setBundles(bundles);
  model.setOwned(owned);
  model.setSignedIn(view.signed_in);
  // A view without a warning clears the one shown before.
  model.setWarning(view.warning ? shown_error(qt_text(*view.warning)) : QString());
}

// The position may be negative, as on a screen left of or above the primary one, while a negative
// width or height reads as 0. Scale and pixel ratio fall back to 1.0, not 0, which would leave
// nothing to see. No range is checked here.
void apply_overlay_placement(models::OverlayPlacementModel& model, const json::Value& part) {
  model.setSchemaVersion(signed_of(part, "schemaVersion"));
  model.setX(signed_of(part, "x"));
  model.setY(signed_of(part, "y"));
  model.setWidth(unsigned_of(part, "width"));
  model.setHeight(unsigned_of(part, "height"));
  model.setCharacterScale(number_of(part, "characterScale", 1.0));
  model.setScreenName(text_of(part, "screenName"));
  model.setDevicePixelRatio(number_of(part, "devicePixelRatio", 1.0));
}

QVariant wish_value(records::WishState wish) {
  return converted_or(tasks::to_desktop_json_wish_state(std::move(wish)), empty_map());
}
QVariant daily_value(records::FirstWeekState daily) {
  return converted_or(tasks::to_desktop_json_first_week(std::move(daily)), empty_map());
}

// A finished voice turn goes into the chat history once: a later revision of the same runtime process, or
// any revision of a new one. A failed write leaves the record as it was, so the next status tries again.
void record_voice_turn(AppController& controller, const records::RuntimeStatus& status) {
  AppControllerState& state = controller.state();
  const std::uint64_t revision = status.snapshot.completed_turn_revision;
  const std::optional<std::uint32_t> pid = status.snapshot.pid;
  if (revision == 0 || !status.completed_turn) return;
  // After revision 3 of process 40 is stored, 40 with 3 is skipped, 40 with 4 is stored, and 52
  // with 1 is stored too, since the process differs. Two missing process ids compare as equal.
  if (pid == state.recorded_turn_pid && revision <= state.recorded_turn_revision) return;
  const runtime_control::RuntimeCompletedTurn& turn = *status.completed_turn;
  // A turn that names no character is filed under the one active now.
  const std::string character = turn.character_id ? *turn.character_id : state.activeCharacter.toStdString();
  const models::AuthModel* auth = state.auth;
  if (auth == nullptr) return;
  const std::string backend = auth->backendBaseUrl().toStdString();
  // The account key is the email, or the account label when the email is blank. Trimming serves
  // only the test: the key keeps the email as it stands.
  const std::string account =
      (auth->email().trimmed().isEmpty() ? auth->accountLabel() : auth->email()).toStdString();
  Result<tasks::ChatHistory> history =
      state.services.local->cache_voice_turn(character, backend, account, turn);
  if (!history) {
    controller.setErrorDomain(QStringLiteral("chat"));
    controller.setErrorMessage(qt_text(history.error().message));
    return;
  }
  // Noted only after the write has succeeded. From here the turn counts as stored even if there is
  // no chat model to show it.
  state.recorded_turn_pid = pid;
  state.recorded_turn_revision = revision;
  apply_history(controller, std::move(*history));
}

}  // namespace

QString tts_state_word(tasks::TtsState state) {
  switch (state) {
    case tasks::TtsState::idle:
      return QStringLiteral("idle");
    case tasks::TtsState::loading:
      return QStringLiteral("loading");
    case tasks::TtsState::playing:
      return QStringLiteral("playing");
    case tasks::TtsState::failed:
      return QStringLiteral("failed");
  }
  // Catches a value that no case names. The switch has no default label, so a compiler can still
  // warn when a new state is left out.
  return QStringLiteral("idle");
}

// The snapshot is taken by value and several parts are moved out as they are applied, so a moved
// part must not be read again further down.
void apply_snapshot(AppController& controller, tasks::DesktopSnapshot snapshot, OperationDomain domain) {
  AppControllerState& state = controller.state();
  if (snapshot.auth) apply_auth(controller, *snapshot.auth);
  // Must follow the account part, which empties the resources.
  if (snapshot.account_resources && state.auth != nullptr) {
    state.auth->setResources(records::json_value_to_qvariant(*snapshot.account_resources));
  }
  if (snapshot.backend_reachable && state.auth != nullptr)
    state.auth->setBackendReachable(*snapshot.backend_reachable);
  if (snapshot.settings && state.settings != nullptr) apply_settings(*state.settings, *snapshot.settings);
  if (snapshot.audio_endpoints && state.settings != nullptr) {
    const tasks::AudioEndpoints& endpoints = *snapshot.audio_endpoints;
    state.settings->setAudioEndpoints(records::qvariant_map_from_3(
        {"schemaVersion", QVariant::fromValue(static_cast<quint32>(endpoints.schema_version))},
        {"inputs", records::audio_endpoints_to_qvariant(endpoints.inputs)},
        {"outputs", records::audio_endpoints_to_qvariant(endpoints.outputs)}));
  }
  if (snapshot.speech_model && state.settings != nullptr) {
    state.settings->setSpeechModel(records::json_value_to_qvariant(*snapshot.speech_model));
  }
  if (snapshot.characters) apply_characters(controller, std::move(*snapshot.characters));
  if (snapshot.character_assets && state.characters != nullptr) {
    state.characters->setAssets(records::character_assets_to_qvariant(*snapshot.character_assets));
  }
  if (snapshot.shop && state.shop != nullptr) apply_shop(*state.shop, std::move(*snapshot.shop));
  // The pair holds the wish state first and the first week second. The single parts below come
  // later and win if a snapshot carries both forms.
  if (snapshot.rewards && state.rewards != nullptr) {
    state.rewards->setLoaded(true);
    state.rewards->setWish(wish_value(std::move(snapshot.rewards->first)));
    state.rewards->setDaily(daily_value(std::move(snapshot.rewards->second)));
  }
  // A wish or a first week alone is enough to mark the rewards as loaded; the other map keeps what
  // it had.
  if (snapshot.wish && state.rewards != nullptr) {
    state.rewards->setLoaded(true);
    state.rewards->setWish(wish_value(std::move(*snapshot.wish)));
  }
  if (snapshot.first_week && state.rewards != nullptr) {
    state.rewards->setLoaded(true);
    state.rewards->setDaily(daily_value(std::move(*snapshot.first_week)));
  }
  if (snapshot.runtime_status) apply_runtime_status(controller, std::move(*snapshot.runtime_status));
  // Comes after the runtime status, so a history in the same snapshot replaces the one that a
  // finished voice turn has just set.
  if (snapshot.history) apply_history(controller, std::move(*snapshot.history));
  if (snapshot.chat_reply) {
    if (state.chat != nullptr) {
      state.chat->setTtsUrl(text_of(*snapshot.chat_reply, "ttsUrl"));
      state.chat->setAnswer(text_of(*snapshot.chat_reply, "answer"));
    }
    // Sent after the voice address and the answer are in the model, so a directly connected slot
    // can read both. The voice status, character state and status line of this snapshot are not
    // applied yet at this point. The signal goes out even without a chat model.
    emit controller.chatResponseReady();
  }
  // Updates only the state word and message; the mouth moves through apply_tts_status.
  if (snapshot.tts_status) apply_tts_model(controller, *snapshot.tts_status);
  if (snapshot.diagnostics && state.diagnostics != nullptr) {
    state.diagnostics->setLogsAvailable(snapshot.diagnostics->logs_available);
  }
  if (snapshot.diagnostics_export && state.diagnostics != nullptr)
    state.diagnostics->setLastExportPath(qt_text(snapshot.diagnostics_export->path));
  if (snapshot.character_state) {
    // Only a chat reply sets the mood that apply_runtime_status holds on to. The copy has to be
    // taken before the next line moves the state away.
    if (domain == OperationDomain::chat) state.chat_reply_character_state = *snapshot.character_state;
    apply_character_state(controller, std::move(*snapshot.character_state));
  }
  if (snapshot.overlay_placement && state.overlayPlacement != nullptr) {
    apply_overlay_placement(*state.overlayPlacement, *snapshot.overlay_placement);
  }
  if (snapshot.active_character) controller.setActiveCharacter(qt_text(*snapshot.active_character));
  // A resources result ends here: it changes neither the status line nor the error, so it cannot
  // wipe out what another command has reported.
  if (domain == OperationDomain::resources) return;
  // An override is shown even when it is empty, whereas an empty ordinary status becomes
  // "Complete".
  if (snapshot.status_override) {
    controller.setStatus(qt_text(*snapshot.status_override));
  } else {
    controller.setStatus(snapshot.status.empty() ? QStringLiteral("Complete") : qt_text(snapshot.status));
  }
  // A result without an error clears the one shown. The domain is set before the message and
  // cleared after it, so a message does not stand without its domain in between.
  if (snapshot.error) {
    controller.setErrorDomain(qt_text(error_domain_text(domain)));
    controller.setErrorMessage(qt_text(*snapshot.error));
  } else {
    controller.setErrorMessage(QString());
    controller.setErrorDomain(QString());
  }
  // Sent last, so the final status and error are in place when the listeners act on it.
  if (snapshot.shutdown_ready) emit controller.shutdownReady();
}

// The name directory is asked by character id, and the entry's own name is the fallback, so a
// character unknown there keeps the name it came with.
void apply_characters(AppController& controller, std::vector<records::CharacterEntry> characters) {
  AppControllerState& state = controller.state();
  for (records::CharacterEntry& entry : characters) {
    entry.name = state.services.local->display_name(entry.id, entry.name);
  }
  if (state.characters != nullptr) state.characters->setItems(records::characters_to_qvariant(characters));
}

// Replaces both sides of the conversation as a whole. Passing an empty history is how apply_auth
// clears the chat at sign-out.
void apply_history(AppController& controller, tasks::ChatHistory history) {
  models::ChatModel* chat = controller.state().chat;
  if (chat == nullptr) return;
  chat->setHistory(records::qvariant_map_from_2(
      {"user", records::history_entries_to_qvariant(std::move(history.user))},
      {"companion", records::history_entries_to_qvariant(std::move(history.companion))}));
}

void apply_tts_model(AppController& controller, const tasks::TtsStatus& status) {
  models::TtsStatusModel* model = controller.state().ttsStatus;
  if (model == nullptr) return;
  model->setState(tts_state_word(status.state));
  // A status without a message clears the previous text.
  model->setMessage(status.message ? qt_text(*status.message) : QString());
}

void apply_tts_status(AppController& controller, const tasks::TtsStatus& status) {
  apply_tts_model(controller, status);
  AppControllerState& state = controller.state();
  double open = 0;
  double form = 0;
  // While a voice loads or plays, the mouth follows the player. Otherwise it follows the current
  // character state, and with neither it goes back to 0.
  if (status.state == tasks::TtsState::loading || status.state == tasks::TtsState::playing) {
    open = static_cast<double>(status.mouth_open);
    form = static_cast<double>(status.mouth_form);
  } else if (state.current_character_state) {
    open = static_cast<double>(state.current_character_state->mouth.open);
    form = static_cast<double>(state.current_character_state->mouth.form);
  }
  // Changes too small to see are not passed on at the 33 ms poll; a NaN on either side never passes.
  if (std::abs(state.mouthOpen - open) > kMouthThreshold) controller.setMouthOpen(open);
  // Tested apart from the opening, so either value can change without the other.
  if (std::abs(state.mouthForm - form) > kMouthThreshold) controller.setMouthForm(form);
  // A failure with a message is shown as a chat error. Other statuses leave the controller's error
  // alone; nothing here clears it.
  if (status.state == tasks::TtsState::failed && status.message) {
    controller.setErrorDomain(QStringLiteral("chat"));
    controller.setErrorMessage(qt_text(*status.message));
  }
}

void apply_runtime_status(AppController& controller, records::RuntimeStatus status) {
  AppControllerState& state = controller.state();
  const records::RuntimeStatusSnapshot& snapshot = status.snapshot;
  // Statuses come from the monitor and from commands, so they can arrive in another order than
  // they were read. With 7 shown, a 5 is dropped whole, including its voice turn, another 7 is
  // applied again, and an 8 becomes the new mark. A status with order 0 is applied without a check
  // and leaves the mark alone.
  if (status.read_order != 0) {
    if (status.read_order < state.shown_status_read) return;
    state.shown_status_read = status.read_order;
  }

  // One refresh per uninterrupted run of statuses that ask for it.
  if (snapshot.last_error == std::optional<std::string>(kAccountRecheckCode)) {
    // Three statuses in a row with this code cause one refresh; one without it arms the check
    // again. The flag is set before the call, so a status applied during the refresh cannot start
    // a second one.
    if (!state.account_recheck_pending) {
      state.account_recheck_pending = true;
      controller.refresh();
    }
  } else {
    state.account_recheck_pending = false;
  }

  // Stands after the order check, so a dropped status stores nothing, and outside the model block,
  // so turns are stored even without a runtime model.
  record_voice_turn(controller, status);

  if (status.restarted_after) {
    // The user is told too (the window watches the count): a session that went on without a word would
    // hide that a prompt or a reply of the ended runtime is gone.
    qCWarning(runtime_status_log, "Nuvel's runtime ended unexpectedly (%s) and was started again",
              status.restarted_after->c_str());
    if (models::RuntimeStatusModel* model = state.runtimeStatus; model != nullptr)
      model->setRestartCount(model->restartCount() + 1);
  }

  if (models::RuntimeStatusModel* model = state.runtimeStatus; model != nullptr) {
    model->setState(qt_text(json::enum_text(snapshot.state)));
    // Missing optional texts are written as empty, so a phase, transcript or caption of an earlier
    // status does not linger.
    model->setPhase(snapshot.phase ? qt_text(json::enum_text(*snapshot.phase)) : QString());
    model->setTranscript(status.transcript ? qt_text(*status.transcript) : QString());
    model->setTranscriptRevision(snapshot.transcript_revision);
    model->setCaption(status.caption ? qt_text(*status.caption) : QString());
    // Both the progress and its phase may be missing, and the next line reads through both.
    const bool task_phase = snapshot.computer_task_progress && snapshot.computer_task_progress->phase;
    model->setComputerTaskPhase(task_phase ? qt_text(*snapshot.computer_task_progress->phase) : QString());
    model->setVoiceReady(snapshot.voice_ready);
    model->setSessionActive(snapshot.session_active);
    model->setVisionEnabled(snapshot.vision_enabled);
    // Any source other than the camera is shown as the screen.
    model->setVisionSource(snapshot.vision_source == records::VisionSource::camera
                               ? QStringLiteral("camera")
                               : QStringLiteral("screen"));
  }

  // A status without a character state leaves the shown character as it is. The state is moved out
  // below, so only the other fields of the snapshot may be read after that.
  if (!status.snapshot.character_state) return;
  runtime_control::CharacterState next = std::move(*status.snapshot.character_state);
  const tasks::TtsStatus voice = state.services.voice->status_snapshot();
  // Loading counts as speaking, so the reply's mood already holds while its voice is being
  // prepared.
  const bool speaking = voice.state == tasks::TtsState::loading || voice.state == tasks::TtsState::playing;
  // During a voice session a silent player lets the runtime's own mood through, while a speaking
  // one keeps the reply's. Without a session the reply's mood stays either way. A reply from
  // another character is not used, since the ids must match.
  const std::optional<runtime_control::CharacterState>& reply = state.chat_reply_character_state;
  // The mood of the last typed reply stays while its voice plays and while no voice session runs.
  if ((speaking || !snapshot.session_active) && reply && reply->character_id == next.character_id) {
    // Only emotion and expression are taken from the reply; the rest, including the mouth, stays
    // as the runtime sent it.
    next.emotion = reply->emotion;
    next.expression = reply->expression;
  }
  apply_character_state(controller, std::move(next));
}

void update_progress_model(AppController& controller, ProgressModel model, const ProgressView& view) {
  // One generic lambda serves both models, which share these setter names. It does no arithmetic:
  // the byte counts, speed and remaining time are passed on as the view holds them.
  const auto write = [&view](auto* shown) {
    if (shown == nullptr) return;
    shown->setState(view.state);
    // Decided at compile time, so the content model needs no setter for a version.
    if constexpr (std::is_same_v<decltype(shown), models::AppUpdateModel*>)
      shown->setAvailableVersion(view.version);
    shown->setDownloadedBytes(view.downloaded);
    shown->setTotalBytes(view.total);
    shown->setBytesPerSecond(view.bytes_per_second);
    shown->setEtaSeconds(view.eta_seconds);
    shown->setErrorMessage(shown_error(view.error));
    shown->setStatusMessage(view.status_message);
  };
  // Every value other than content goes to the application-update model, so a new kind of progress
  // needs its own branch here.
  if (model == ProgressModel::content) {
    write(controller.state().content);
  } else {
    write(controller.state().appUpdate);
  }
}

}  // namespace nuvel::desktop::app_controller
