// The jobs of the chat and voice commands: loading a character's history (the local cache standing in when
// the backend cannot be reached), deleting it, sending a typed message (recorded in the local cache), and
// downloading and playing a spoken reply. ChatOperations runs these four commands and hands every other
// command to the operations it wraps, so that it sits in front of whatever serves the rest. After an account
// deletion it removes what these commands kept of the account.
//
// Also the voice player service of the controller over the real player (TtsVoicePlayer): the controller
// reads the player's state and mouth values through VoicePlayer::status_snapshot.
//
// Threading: run() is awaited on the shared asynchronous runtime under the command's cancel signal (it may
// be abandoned at any suspension point); the local cache and the player take their own locks. The voice
// player service is called on the GUI thread.
#pragma once

#include <memory>
#include <optional>

#include "bridge/app_controller/request_table.hpp"
#include "bridge/app_controller/services.hpp"
#include "features/conversation/tts_player.hpp"

namespace nuvel::desktop::conversation {

// The controller's voice player over nuvel::conversation::TtsPlayer; the handle is shared with the voice job.
class TtsVoicePlayer final : public app_controller::VoicePlayer {
 public:
  explicit TtsVoicePlayer(nuvel::conversation::TtsPlayer player) : player_(std::move(player)) {}
  Result<std::uint64_t> begin_request() override { return nuvel::conversation::begin_request(player_); }
  void cancel_request(std::uint64_t request_id) override {
    (void)nuvel::conversation::cancel_request(player_, request_id);
  }
  Result<tasks::TtsStatus> stop_playback() override { return nuvel::conversation::stop_playback(player_); }
  tasks::TtsStatus status_snapshot() override { return nuvel::conversation::status_snapshot(player_); }
  Result<void> shutdown() override { return nuvel::conversation::shutdown_player(player_); }
  const nuvel::conversation::TtsPlayer& player() const { return player_; }

 private:
  nuvel::conversation::TtsPlayer player_;
};

class ChatOperations final : public app_controller::ChainedOperations {
 public:
  struct Parts {
    std::shared_ptr<app_controller::CommandOperations> next;  // every command but the four of this class
    std::shared_ptr<app_controller::LocalStore> store;        // the active character and the speaker setting
    nuvel::conversation::TtsPlayer player;
    // The supervised runtime, whose status is shown with a chat reply; none leaves the status out.
    std::shared_ptr<app_controller::RuntimeSupervisor> runtime;
  };

  explicit ChatOperations(Parts parts)
      : app_controller::ChainedOperations(parts.next), parts_(std::move(parts)) {}

  // The requests this class serves, its entries in the request table.
  static app_controller::RequestTypes served_requests() {
    return app_controller::request_types<
        app_controller::LoadHistoryRequest, app_controller::DeleteHistoryRequest,
        app_controller::SendMessageRequest, app_controller::PlayTtsRequest>();
  }

  boost::asio::awaitable<Result<tasks::DesktopSnapshot>> run(
      app_controller::ControllerRequest request) override;
  // The deleted account's conversations in the local chat history and the cached voice replies go, then
  // the operations it wraps remove theirs. Errors: "Could not remove the deleted account's local chat
  // history: " + why, "Could not remove the deleted account's voice replies: " + why (both, joined by a
  // space, when both fail), or the next operations'.
  Result<void> remove_account_caches(const app_controller::AccountSession& session) override;

 private:
  boost::asio::awaitable<Result<tasks::DesktopSnapshot>> load_history(
      app_controller::LoadHistoryRequest request);
  boost::asio::awaitable<Result<tasks::DesktopSnapshot>> delete_history(
      app_controller::DeleteHistoryRequest request);
  boost::asio::awaitable<Result<tasks::DesktopSnapshot>> send_message(
      app_controller::SendMessageRequest request);
  boost::asio::awaitable<Result<tasks::DesktopSnapshot>> play_tts(app_controller::PlayTtsRequest request);
  // The speaker of the launcher settings; nothing for the system default.
  Result<std::optional<std::string>> playback_speaker();

  Parts parts_;
};

}  // namespace nuvel::desktop::conversation
