/*
 * Serves the chat commands by calling the backend first and then bringing the local cache into
 * line with its answer. run picks a handler by the request's type, and each handler builds the
 * snapshot that the controller shows. For text, cache trouble is mostly ignored or reported beside
 * a successful result; for voice, a request id ties the download to the player, which may have
 * moved on to a newer request meanwhile. Account removal clears the local history and voice
 * replies, then calls the wrapped operations.
 */
#include "bridge/features/conversation/chat_operations.hpp"

#include <string>
#include <utility>

#include "asio/coroutine_frames.hpp"
#include "bridge/app_controller/character_update.hpp"
#include "bridge/app_controller/error_words.hpp"
#include "bridge/features/runtime_supervision/sidecar/handoff_file.hpp"
#include "bridge/tasks/desktop_json.hpp"
#include "features/conversation/chat_client.hpp"
#include "features/conversation/conversation_recording.hpp"
#include "features/conversation/history_cache.hpp"
#include "features/conversation/voice_cache.hpp"

namespace nuvel::desktop::conversation {
namespace {

namespace asio = boost::asio;

tasks::ChatHistory as_history(nuvel::conversation::HistoryLists lists) {
  return tasks::ChatHistory{std::move(lists.user), std::move(lists.companion)};
}

}  // namespace

asio::awaitable<Result<tasks::DesktopSnapshot>> ChatOperations::run(
    app_controller::ControllerRequest request) {
  // The typed handlers win over the generic one for their own requests, so the last lambda
  // receives only the rest. Each handler moves its request into a coroutine parameter, which lives
  // in that coroutine's frame across suspensions.
  const app_controller::Overloaded handlers{
      [this](app_controller::LoadHistoryRequest& load) { return load_history(std::move(load)); },
      [this](app_controller::DeleteHistoryRequest& deletion) { return delete_history(std::move(deletion)); },
      [this](app_controller::SendMessageRequest& message) { return send_message(std::move(message)); },
      [this](app_controller::PlayTtsRequest& voice) { return play_tts(std::move(voice)); },
      [](auto& other) {
        return app_controller::refuse_unserved(app_controller::ControllerRequest(std::move(other)));
      }};
  co_return co_await std::visit(handlers, request);
}

Result<void> ChatOperations::remove_account_caches(const app_controller::AccountSession& session) {
  // Failures are collected instead of returned at once, so that one cache that cannot be removed
  // does not keep the others from being tried.
  std::string failures;
  const auto note = [&failures](std::string_view what, const Error& error) {
    if (!failures.empty()) failures += ' ';
    failures += std::string(what) + error.message;
  };
  if (Result<void> removed = nuvel::conversation::remove_account_history(
          session.backend_base_url, {session.email, session.account_label});
      !removed) {
    note("Could not remove the deleted account's local chat history: ", removed.error());
  }
  Result<std::filesystem::path> cache_root = nuvel::conversation::local_cache_dir();
  // If the cache directory cannot be found, its error takes the place of the removal's and is
  // noted as a voice reply failure.
  Result<void> voices =
      cache_root ? nuvel::conversation::remove_voice_replies(*cache_root) : Result<void>(cache_root.error());
  if (!voices) note("Could not remove the deleted account's voice replies: ", voices.error());
  // The wrapped operations run even after a failure above. If both sides fail, the text collected
  // here is the one returned.
  Result<void> rest = next().remove_account_caches(session);
  if (!failures.empty()) return fail(std::move(failures));
  return rest;
}

asio::awaitable<Result<tasks::DesktopSnapshot>> ChatOperations::load_history(
    app_controller::LoadHistoryRequest scope) {
  const std::uint32_t limit = scope.limit;
  Result<nuvel::conversation::HistoryLists> fetched =
      co_await nuvel::conversation::fetch_history(scope.character, limit);
  tasks::DesktopSnapshot snapshot;
  snapshot.status = "Messages loaded";
  if (fetched) {
    // The cache follows the backend; what the merge makes of it does not change what is shown.
    (void)nuvel::conversation::merge_remote_history(scope.character, scope.backend_base_url,
                                                    scope.account_key, *fetched);
    // Moved out only after the merge above has read the lists.
    snapshot.history = as_history(std::move(*fetched));
    co_return snapshot;
  }
  // An account that must verify its address sees that, not an older copy of its history.
  if (fetched.error().message == nuvel::conversation::kVerifyEmail) co_return fetched.error();
  // The fallback for any other fetch error: the same character, account and limit, read from the
  // local cache. The status stays "Messages loaded", and if the cache fails too, both messages are
  // joined into one error.
  Result<nuvel::conversation::HistoryLists> cached =
      nuvel::conversation::cached_history(scope.character, scope.backend_base_url, scope.account_key, limit);
  if (!cached)
    co_return fail(fetched.error().message + app_controller::kLocalCacheJoin + cached.error().message);
  snapshot.history = as_history(std::move(*cached));
  co_return snapshot;
}

asio::awaitable<Result<tasks::DesktopSnapshot>> ChatOperations::delete_history(
    app_controller::DeleteHistoryRequest scope) {
  Result<void> deleted = co_await nuvel::conversation::delete_remote_history(scope.character);
  // The backend goes first: if it refuses, the cached copy is left untouched and still matches it.
  if (!deleted) co_return deleted.error();
  tasks::DesktopSnapshot snapshot;
  snapshot.status = "History deleted";
  snapshot.history = tasks::ChatHistory{};
  if (Result<void> cleared = nuvel::conversation::clear_cached_history(
          scope.character, scope.backend_base_url, scope.account_key);
      !cleared) {
    // The backend's history is already gone, so a cache failure is shown inside the successful
    // snapshot rather than failing the command.
    snapshot.error = cleared.error().message;
  }
  co_return snapshot;
}

asio::awaitable<Result<tasks::DesktopSnapshot>> ChatOperations::send_message(
    app_controller::SendMessageRequest request) {
  const std::string& message = request.message;
  // A failed turn returns here, before anything is written to the cache.
  NUVEL_CO_TRY(reply, co_await nuvel::conversation::send_turn(message, request.character, request.language,
                                                              request.tts));

  tasks::DesktopSnapshot snapshot;
  if (parts_.runtime) snapshot.runtime_status = parts_.runtime->read_status();
  // The emotion is a view into reply, so reply must stay intact until the character update has
  // been built. Without a single emotion the update is built with none.
  std::optional<std::string_view> emotion;
  if (reply.single_emotion) emotion = *reply.single_emotion;
  NUVEL_CO_TRY(character, app_controller::build_character_update(*parts_.store, request.character, emotion));
  // A cache that cannot take the exchange never fails the turn the backend answered.
  (void)nuvel::conversation::cache_text_exchange(request.character, request.backend_base_url,
                                                 request.account_key, message, reply.answer);
  // Converted last because this moves reply away, while the emotion view and the cached answer
  // above still read from it.
  NUVEL_CO_TRY(shown, tasks::to_desktop_json_chat_reply(std::move(reply)));
  snapshot.character_state = std::move(character);
  snapshot.chat_reply = std::move(shown);
  snapshot.status = "Message received";
  co_return snapshot;
}

Result<std::optional<std::string>> ChatOperations::playback_speaker() {
  // The settings are loaded for each playback rather than kept, and handoff_device turns the
  // stored speaker setting into the optional device handed to the player.
  Result<records::LauncherSettingsSnapshot> settings = parts_.store->load_settings();
  if (!settings) return settings.error();
  return sidecar::handoff_device(settings->settings.speaker_device);
}

asio::awaitable<Result<tasks::DesktopSnapshot>> ChatOperations::play_tts(
    app_controller::PlayTtsRequest request) {
  const nuvel::conversation::TtsPlayer& player = parts_.player;
  const std::uint64_t request_id = request.request_id;
  // Every way out before the hand-over ends the request, so that the player leaves its loading state; a
  // newer request is never touched, since only the current one is ended.
  auto give_up = [&](Error error) -> Result<tasks::DesktopSnapshot> {
    (void)nuvel::conversation::cancel_request(player, request_id);
    return error;
  };
  // The cache directory and speaker are settled before the download, so a failure in either costs
  // no network transfer.
  Result<std::filesystem::path> cache_root = nuvel::conversation::local_cache_dir();
  if (!cache_root) co_return give_up(cache_root.error());
  Result<std::optional<std::string>> speaker = playback_speaker();
  if (!speaker) co_return give_up(speaker.error());
  Result<nuvel::conversation::CachedVoiceAudio> downloaded =
      co_await nuvel::conversation::download_voice_audio(request.tts_url, *cache_root);
  if (!downloaded) co_return give_up(downloaded.error());
  // The player may have taken a newer request while the download was suspended. If request 7 was
  // downloading and the player now reports 8, the file fetched for 7 is released and the job ends
  // as superseded, leaving 8 alone.
  if (nuvel::conversation::status_snapshot(player).request_id != request_id) {
    (void)nuvel::conversation::release_voice_audio(*cache_root, downloaded->path);
    co_return give_up(fail(std::string(nuvel::conversation::kSuperseded)));
  }
  if (Result<void> handed = nuvel::conversation::play_downloaded(player, request_id, *cache_root,
                                                                 downloaded->path, std::move(*speaker));
      !handed) {
    // The hand-over has been attempted, so this error is returned directly, without give_up.
    co_return handed.error();
  }
  // The status is read again after the hand-over, so the snapshot carries the player's state from
  // then and not the one compared above.
  co_return tasks::DesktopSnapshot::tts_only(nuvel::conversation::status_snapshot(player));
}

}  // namespace nuvel::desktop::conversation
