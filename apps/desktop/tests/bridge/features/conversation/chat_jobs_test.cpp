// The chat and voice commands through the controller with their real jobs, against the test backend: a
// sent message reaching the chat model and the local history, failed turns, the history's fallback to the
// local cache, deletion, and spoken replies through the player (on a scripted sound system whose samples
// the test pulls).
#include <gmock/gmock.h>

#include <QSignalSpy>

#include "chat_controller_fixture.hpp"
#include "features/conversation/conversation_recording.hpp"
#include "features/conversation/history_cache.hpp"
#include "gui_test_application.hpp"
#include "testing/wav_files.hpp"

namespace nuvel::desktop {
namespace {

using ::testing::HasSubstr;
using testing::process_events_until;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// The character id the tests pass in their calls is made the active one in the store. Most tests
// script a backend reply, give the controller one command, let settle() run the event loop until
// no job is in flight, and then read the controller, the models and the files on disk. Voice tests
// go on pumping after that, since playback outlasts the job that started it.
class ChatJobsTest : public ChatControllerFixture {
 protected:
  void SetUp() override {
    ChatControllerFixture::SetUp();
    // The store is reached through a pointer that the chat operations were also given, so a value
    // set after the base set-up has built the controller still reaches the jobs.
    fakes_.store->active.id = "amy";
    fakes_.store->active.version = "1.0.0";
  }
  // This origin is both the address handed to the controller and part of the key under which
  // history is cached, so lookups must use the same string as the command did.
  std::string base() const { return backend_->origin(); }
};

TEST_F(ChatJobsTest, ASentMessageReachesTheChatModelAndTheLocalHistory) {
  // The spaces around the answer, and around the message sent below, are deliberate: the model and
  // the cache must both hold the trimmed text, "Hello!" and "hi".
  reply("POST", "/api/zo-ruda/turn/", 200,
        R"({"answer":" Hello! ","tts_url":"/media/r.wav","single_emotion":"joy"})");
  // A spy records only what is emitted after it is made, so it has to exist before the command.
  QSignalSpy ready(controller_.get(), &app_controller::AppController::chatResponseReady);
  controller_->sendMessage(QStringLiteral(" hi "), QStringLiteral("amy"), QStringLiteral("en"), true,
                           QString::fromStdString(base()), QStringLiteral("ada@example.com"));
  ASSERT_TRUE(settle());
  EXPECT_EQ(ready.count(), 1);
  EXPECT_EQ(controller_->status(), QStringLiteral("Message received"))
      << controller_->errorMessage().toStdString();
  EXPECT_EQ(chat_.answer(), QStringLiteral("Hello!"));
  EXPECT_EQ(chat_.ttsUrl(), QStringLiteral("/media/r.wav"));
  const auto turn = backend_->requests().at(0);
  EXPECT_EQ(turn.target, "/api/zo-ruda/turn/");
  // A missing header becomes an empty string and fails the prefix check instead of reading an
  // empty optional. Only the prefix is compared.
  EXPECT_THAT(std::string(turn.header("idempotency-key").value_or("")), StartsWith("launcher-turn-"));

  // Looked up with the same character, origin and account that sendMessage was given; another
  // account would be another key.
  auto cached = nuvel::conversation::cached_history("amy", base(), "ada@example.com", std::nullopt);
  ASSERT_TRUE(cached) << cached.error().message;
  ASSERT_EQ(cached->user.size(), 1u);
  EXPECT_EQ(cached->user[0].text, "hi");
  EXPECT_EQ(cached->companion.at(0).text, "Hello!");
  // Must hold before the next line dereferences it. The emotion comes from the reply's
  // "single_emotion".
  ASSERT_NE(controller_->state().current_character_state, std::nullopt);
  EXPECT_EQ(controller_->state().current_character_state->emotion, runtime_control::Emotion::joy);
}

TEST_F(ChatJobsTest, FailedTurnsAreShownAndNothingIsCached) {
  // With an empty body the message follows from the HTTP status alone. In the 400 case the code in
  // the body selects the message, and the status text becomes "Message not sent" rather than
  // "Error".
  struct Case {
    unsigned status;
    std::string body;
    QString message;
    QString status_text;
  } cases[] = {
      {503, "", QStringLiteral("Nuvel returned 503 Service Unavailable."), QStringLiteral("Error")},
      {401, "", QStringLiteral("Session expired. Sign in again."), QStringLiteral("Error")},
      {400, R"({"code":"email_verification_required"})",
       QStringLiteral("Verify your email address to continue."), QStringLiteral("Message not sent")},
  };
  for (const Case& c : cases) {
    reply("POST", "/api/zo-ruda/turn/", c.status, c.body);
    // Made anew for each case because the controller is shared by all three: a count of 1 then
    // belongs to this case alone.
    QSignalSpy failed(controller_.get(), &app_controller::AppController::chatFailed);
    controller_->sendMessage(QStringLiteral("hi"), QStringLiteral("amy"), QStringLiteral("en"), false,
                             QString::fromStdString(base()), QString());
    ASSERT_TRUE(settle());
    ASSERT_EQ(failed.count(), 1) << c.status;
    EXPECT_EQ(failed.at(0).at(0).toString(), c.message);
    EXPECT_EQ(controller_->errorMessage(), c.message);
    EXPECT_EQ(controller_->status(), c.status_text);
  }
  // Checked after all three failures: not even the user's own "hi" may be written when no answer
  // came.
  EXPECT_FALSE(fs::exists(cache_file()));
}

TEST_F(ChatJobsTest, HistoryFallsBackToTheLocalCacheWhenTheBackendIsDown) {
  // Stored under base() and an empty account, the values loadHistory gets below. The entry is
  // therefore found although the environment names another backend.
  ASSERT_TRUE(
      nuvel::conversation::cache_text_exchange("amy", base(), "", "cached question", "cached answer"));
  // Nothing listens on the discard port: the backend is down.
  const std::string down = "http://127.0.0.1:9";
  env_.set("NUVEL_BACKEND_BASE_URL", down);
  // The session is stored per origin, so it is written again whenever the variable changes, here
  // and on the return to base() below.
  ASSERT_TRUE(nuvel::testing::store_signed_in_session(*dir_ / "roaming", down, nuvel::testing::kToken));
  controller_->loadHistory(QStringLiteral("amy"), QString::fromStdString(base()), QString(), 40);
  ASSERT_TRUE(settle());
  // A load served from the cache counts as a success: the backend's failure leaves no error
  // message.
  EXPECT_EQ(controller_->status(), QStringLiteral("Messages loaded"));
  EXPECT_TRUE(controller_->errorMessage().isEmpty());
  const QVariantMap history = chat_.history().toMap();
  ASSERT_EQ(history.value(QStringLiteral("user")).toList().size(), 1);
  EXPECT_EQ(history.value(QStringLiteral("companion")).toList().at(0).toMap().value(QStringLiteral("text")),
            QStringLiteral("cached answer"));

  // With the cache unreadable too, both reasons are shown.
  env_.unset("LOCALAPPDATA");
  QSignalSpy failed(controller_.get(), &app_controller::AppController::chatFailed);
  controller_->loadHistory(QStringLiteral("amy"), QString::fromStdString(base()), QString(), 40);
  ASSERT_TRUE(settle());
  const std::string shown = controller_->errorMessage().toStdString();
  // The client's detail is in the log; what the user reads is plain.
  EXPECT_THAT(shown, StartsWith("Could not load chat history. Check your connection and try again."));
  EXPECT_THAT(shown, HasSubstr(" Local cache: Could not resolve local history cache path."));
  // Two failures, of the backend and of the cache, are joined into one message and signalled once.
  EXPECT_EQ(failed.count(), 1);

  // A backend that answers with an error falls back the same way.
  env_.set("LOCALAPPDATA", (*dir_ / "local").string()).set("NUVEL_BACKEND_BASE_URL", base());
  ASSERT_TRUE(nuvel::testing::store_signed_in_session(*dir_ / "roaming", base(), nuvel::testing::kToken));
  reply("POST", "/bot/history/", 502, "");
  // A limit of 0 still brings back the one cached exchange.
  controller_->loadHistory(QStringLiteral("amy"), QString::fromStdString(base()), QString(), 0);
  ASSERT_TRUE(settle());
  EXPECT_EQ(controller_->status(), QStringLiteral("Messages loaded"));
  EXPECT_EQ(chat_.history().toMap().value(QStringLiteral("user")).toList().size(), 1);
}

TEST_F(ChatJobsTest, LoadedHistoryIsMergedIntoTheCacheAndDeletionClearsIt) {
  // Each row holds text, time and id. The companion's rows come under the character's own id, a
  // null time is accepted, and the numeric id 2 is cached as the string "2".
  reply("POST", "/bot/history/", 200,
        R"({"user":[["hello","2024-01-01T00:00:00Z",1]],"amy":[["hi there",null,2]]})");
  controller_->loadHistory(QStringLiteral("amy"), QString::fromStdString(base()), QStringLiteral("a@b.c"),
                           10);
  ASSERT_TRUE(settle());
  EXPECT_EQ(backend_->requests().at(0).body, R"({"nbr_history":10,"character":"amy"})");
  EXPECT_EQ(chat_.history().toMap().value(QStringLiteral("user")).toList().size(), 1);
  EXPECT_EQ(nuvel::conversation::cached_history("amy", base(), "a@b.c", std::nullopt)->companion.at(0).id,
            "2");

  reply("POST", "/bot/delete_all/", 200, "{}");
  // Deletion names the same character, origin and account as the load, and must empty both the
  // model and the cached entry.
  controller_->deleteHistory(QStringLiteral("amy"), QString::fromStdString(base()), QStringLiteral("a@b.c"));
  ASSERT_TRUE(settle());
  EXPECT_EQ(controller_->status(), QStringLiteral("History deleted"));
  EXPECT_TRUE(chat_.history().toMap().value(QStringLiteral("user")).toList().isEmpty());
  EXPECT_TRUE(nuvel::conversation::cached_history("amy", base(), "a@b.c", std::nullopt)->companion.empty());
}

TEST_F(ChatJobsTest, ASpokenReplyPlaysAndMovesTheMouth) {
  reply("GET", "/media/r.wav", 200, nuvel::testing::tone_wav(200, 0.5), "audio/wav");
  controller_->playTts(QStringLiteral("/media/r.wav"));
  // Read before any event is processed, so the state has to change within the call itself.
  EXPECT_EQ(tts_.state(), QStringLiteral("loading"));
  ASSERT_TRUE(settle());
  EXPECT_EQ(controller_->status(), QStringLiteral("Voice playing"));
  // The model follows the player only when refreshTts() is called, hence the polling.
  ASSERT_TRUE(process_events_until([&] {
    controller_->refreshTts();
    return tts_.state() == QStringLiteral("playing");
  }));
  // Playback advances only as samples are pulled: 480 at the speaker's 24000 Hz mono are 20 ms.
  // The peak is kept along the way because the mouth's value at the end says nothing about the
  // movement before it.
  double highest = 0;
  ASSERT_TRUE(process_events_until([&] {
    audio_->pull_playback(480);
    controller_->refreshTts();
    highest = std::max(highest, controller_->mouthOpen());
    return tts_.state() == QStringLiteral("idle");
  }));
  EXPECT_GT(highest, 0.0);
  // The downloaded file is gone once playback has ended.
  EXPECT_EQ(std::distance(fs::directory_iterator(voice_folder()), fs::directory_iterator()), 0);
}

TEST_F(ChatJobsTest, OfTwoSpokenRepliesInARowOnlyTheSecondPlays) {
  nuvel::testing::ScriptedReply slow;
  slow.body = nuvel::testing::tone_wav(200, 0.5);
  slow.headers.emplace_back("Content-Type", "audio/wav");
  // Keeps the first download unanswered while the second is requested.
  slow.delay = std::chrono::milliseconds(300);
  backend_->add_reply("GET", "/media/first.wav", slow);
  reply("GET", "/media/second.wav", 200, nuvel::testing::tone_wav(200, 0.5), "audio/wav");
  controller_->playTts(QStringLiteral("/media/first.wav"));
  // Without this wait the second call could replace the first before its request was ever sent.
  ASSERT_TRUE(backend_->wait_for_requests(1, std::chrono::seconds(10)));
  controller_->playTts(QStringLiteral("/media/second.wav"));
  // The first job, once abandoned, may end its request before the second begins: the second's id is the
  // player's from here on.
  const std::uint64_t second = nuvel::conversation::status_snapshot(player_).request_id;
  ASSERT_TRUE(settle());
  ASSERT_TRUE(process_events_until([&] {
    controller_->refreshTts();
    return tts_.state() == QStringLiteral("playing");
  }));
  // The id is unchanged, so what is playing is the second reply.
  EXPECT_EQ(nuvel::conversation::status_snapshot(player_).request_id, second);
  ASSERT_TRUE(process_events_until([&] {
    audio_->pull_playback(480);
    controller_->refreshTts();
    return tts_.state() == QStringLiteral("idle");
  }));
  // The first download was abandoned or its file deleted unplayed: nothing stays in the cache.
  ASSERT_TRUE(process_events_until(
      [&] { return std::distance(fs::directory_iterator(voice_folder()), fs::directory_iterator()) == 0; }));
  // The speaker was opened once for two requests: the first reply never reached it.
  EXPECT_EQ(audio_->opened_device_ids().size(), 1u);
}

TEST_F(ChatJobsTest, AVoiceAddressOffTheAllowedOriginsFailsTheRequest) {
  controller_->playTts(QStringLiteral("https://elsewhere.test/r.mp3"));
  ASSERT_TRUE(settle());
  EXPECT_EQ(controller_->errorMessage(), QStringLiteral("Voice URL origin is not allowed."));
  EXPECT_EQ(controller_->errorDomain(), QStringLiteral("tts"));
  EXPECT_EQ(nuvel::conversation::status_snapshot(player_).state, nuvel::conversation::TtsState::idle);
  // The address is refused before any request goes out, and the player stays idle.
  EXPECT_TRUE(backend_->requests().empty());
}

}  // namespace
}  // namespace nuvel::desktop
