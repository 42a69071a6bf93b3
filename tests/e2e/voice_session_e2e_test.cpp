// nuvel-runtime's voice session through the real program: turns spoken, shown, played, interrupted and
// carrying a shared screen.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/base64.hpp"
#include "support/json.hpp"
#include "voice_session_fixture.hpp"

namespace nuvel::e2e {
namespace {

using VoiceSessionEndToEndTest = VoiceSessionFixture;

// The next turn.start answered with `seconds` of speech.
std::vector<VoiceStep> answered_aloud(double seconds) {
  // The first step consumes the turn.start. No audio.end or turn.completed follows, so the turn
  // stays open and the caller decides how it goes on.
  return std::vector<VoiceStep>{
             receive(),
             send(turn_message("audio.start", R"("format":"s16le","sampleRate":24000,"channels":1)"))} +
         speech(seconds);
}

// Local time, to match the messageDateLocal field of turn.start. The date takes ten characters, so
// it fits the buffer with its terminator, and strftime returns the length without that terminator.
std::string today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d", &local));
}

// The backend may send far more caption text than an event carries: the controller cuts it to 4,000 bytes
// at a character boundary, and the event still goes out.
TEST_F(VoiceSessionEndToEndTest, AnOverlongCaptionIsCutAtACharacterBoundaryAndStillPublished) {
  // 3,999 bytes of letters, then two-byte characters: byte 4,000 begins one.
  std::string caption = std::string(3'999, 'a');
  // 300 characters of two bytes bring the text to 4,599 bytes. A cut at exactly 4,000 would keep
  // half of the first one, so the expected caption ends at 3,999.
  for (int i = 0; i < 300; ++i) caption += "\xc3\xa9";
  backend_->add_reply("GET", kConfigPath, config_reply());
  backend_->add_voice_session(
      kVoicePath, ready_then({receive(), send(turn_message("turn.accepted")),
                              send(turn_message("assistant.delta", R"("text":")" + caption + R"(")"))}));
  start_runtime();
  user("final tell me a long story\n");

  // The size limit skips short captions; the long one is then compared in full below.
  auto published = event_where(
      [](const json::Value& e) { return type_of(e) == "caption" && text_member(e, "text").size() > 1'000; });
  ASSERT_TRUE(published) << log();
  EXPECT_EQ(text_member(*published, "text"), caption.substr(0, 3'999));
  // The runtime is still there and answers.
  send_command(command_line(2, R"({"type":"ping"})"));
  EXPECT_TRUE(event_where([](const json::Value& e) { return type_of(e) == "ack"; }));
  shut_down();
}

// The script plays a complete turn: its first receive() takes the turn.start and its last one the
// playback.completed. The 300 ms pause between the two deltas gives "Hello" time to be published
// before the caption grows to "Hello there!".
TEST_F(VoiceSessionEndToEndTest, ASpokenHelloIsAnsweredShownSpokenAndCompleted) {
  backend_->add_reply("GET", kConfigPath, config_reply());
  backend_->add_voice_session(
      kVoicePath,
      ready_then(
          std::vector<VoiceStep>{
              receive(), send(turn_message("turn.accepted")),
              send(turn_message("assistant.delta", R"("text":"Hello")")), pause(300ms),
              send(turn_message("assistant.delta", R"("text":" there!")")),
              send(turn_message("audio.start", R"("format":"s16le","sampleRate":24000,"channels":1)"))} +
          speech(1.0) +
          std::vector<VoiceStep>{
              send(turn_message("audio.end", R"("status":"success")")),
              send(turn_message("turn.completed",
                                R"("text":"Hello there!","completionStatus":"completed",)"
                                R"("emotion":"joy","messageId":"m2","userMessageId":"m1")")),
              receive()}));
  start_runtime();
  user("final hello\n");

  // Everything the desktop is told until the turn has ended and the character is idle again.
  const std::size_t first = events_.size();
  ASSERT_TRUE(event_where([](const json::Value& e) { return type_of(e) == "turn_completed"; }));
  ASSERT_TRUE(event_where(phase_is("idle")));
  const std::vector<json::Value> seen(events_.begin() + static_cast<long>(first), events_.end());
  // Returns the position of the first match at or after `from`. Without a match it records a
  // failure listing the events and returns seen.size(), so the checks go on; a later search
  // starting from that value finds nothing either.
  const auto index_of = [&](const std::function<bool(const json::Value&)>& wanted, std::size_t from = 0) {
    for (std::size_t i = from; i < seen.size(); ++i) {
      if (wanted(seen[i])) return i;
    }
    std::string all;
    for (const auto& e : seen) all += json::to_compact(e) + "\n";
    ADD_FAILURE() << "not among the events:\n" << all;
    return seen.size();
  };
  const auto caption_is = [](std::string text) {
    return [text](const json::Value& e) { return type_of(e) == "caption" && text_member(e, "text") == text; };
  };
  // Within one publication cycle the status goes out before the caption, so only the order across cycles
  // is checked.
  const std::size_t transcript = index_of(
      [](const json::Value& e) { return type_of(e) == "transcript" && text_member(e, "text") == "hello"; });
  const std::size_t thinking = index_of(phase_is("thinking"));
  // The comparison is with the whole text, so this is the caption after the first delta alone, and
  // the search for the grown one starts from it.
  const std::size_t caption = index_of(caption_is("Hello"), thinking);
  const std::size_t grown = index_of(caption_is("Hello there!"), caption);
  // Searched from the first caption, not from the grown one: the order of the grown caption and
  // the speaking status is left open.
  const std::size_t speaking = index_of(phase_is("speaking"), caption);
  // The mouth follows the played audio and the phase the session's state: on a loaded machine both can
  // change within one publication cycle, and then the open mouth may go out just before the status.
  const std::size_t mouth_open = index_of(
      [](const json::Value& e) {
        return type_of(e) == "character_state" &&
               e.find("state")->find("mouth")->find("open")->as_f64() > 0.3;
      },
      caption);
  const std::size_t completed = index_of([](const json::Value& e) { return type_of(e) == "turn_completed"; });
  EXPECT_LT(transcript, caption);
  EXPECT_LT(grown, seen.size()) << "the caption grows with each delta";
  EXPECT_LT(speaking, seen.size()) << "the reply is spoken";
  EXPECT_LT(mouth_open, seen.size()) << "the mouth opens while the speech plays";
  // Fatal, because the next line indexes the event at this position.
  ASSERT_LT(completed, seen.size());
  const json::Value& turn = *seen[completed].find("turn");
  EXPECT_EQ(text_member(turn, "userText"), "hello");
  EXPECT_EQ(text_member(turn, "assistantText"), "Hello there!");
  // The emotion arrives with turn.completed and has to show up in the character's state.
  EXPECT_LT(index_of([](const json::Value& e) {
              return type_of(e) == "character_state" && text_member(*e.find("state"), "emotion") == "joy";
            }),
            seen.size());

  // Three texts are due on the socket: the opening message, the turn.start and the
  // playback.completed.
  ASSERT_TRUE(received(3));
  const json::Value start = parsed(texts()[1]);
  // The id is random, so it is read from the message and then put into the expected text.
  // Comparing the whole compact form also catches a missing or additional field.
  const std::string turn_id = text_member(start, "turnId");
  EXPECT_EQ(json::to_compact(start), R"({"messageDateLocal":")" + today() +
                                         R"(","transcript":"hello","turnId":")" + turn_id +
                                         R"(","type":"turn.start","visionImage":null})");
  EXPECT_EQ(text_member(turn, "turnId"), turn_id);
  // A UUID in text form has 32 hex digits and 4 hyphens. The version digit opens the third group,
  // at index 8 + 1 + 4 + 1 = 14.
  EXPECT_EQ(turn_id.size(), 36u);
  EXPECT_EQ(turn_id[14], '4') << "a random (version 4) UUID";
  EXPECT_EQ(texts()[2], R"({"turnId":")" + turn_id + R"(","type":"playback.completed"})");
  shut_down();
}

// Four seconds of speech keep the first answer playing when the user interrupts. The backend holds
// turn.cancelled back for 500 ms, and the second utterance arrives within that time, so a runtime
// that did not wait would send its turn.start too early.
TEST_F(VoiceSessionEndToEndTest, TalkingOverTheAnswerCancelsItAndTheNextUtteranceWaitsForTheAcknowledgement) {
  backend_->add_reply("GET", kConfigPath, config_reply());
  backend_->add_voice_session(
      kVoicePath,
      ready_then(answered_aloud(4.0) +
                 std::vector<VoiceStep>{
                     receive(), pause(500ms), send(turn_message("turn.cancelled")), receive(),
                     send(turn_message("turn.completed",
                                       R"("text":"Second answer","completionStatus":"completed")"))}));
  start_runtime();
  user("final first\n");
  ASSERT_TRUE(event_where(phase_is("speaking")));
  // Both lines go in together, so the utterance is complete while the cancellation is still
  // unacknowledged.
  user("speech_started\nfinal second\n");

  // The opening message, the first turn.start, the turn.cancel and the second turn.start, in that
  // order.
  ASSERT_TRUE(received(4));
  const std::string first_turn = text_member(parsed(texts()[1]), "turnId");
  EXPECT_EQ(texts()[2],
            R"({"reason":"user_interrupted","turnId":")" + first_turn + R"(","type":"turn.cancel"})");
  const json::Value second = parsed(texts()[3]);
  EXPECT_EQ(text_member(second, "type"), "turn.start");
  EXPECT_EQ(text_member(second, "transcript"), "second");
  auto completed = event_where([](const json::Value& e) { return type_of(e) == "turn_completed"; });
  ASSERT_TRUE(completed);
  EXPECT_EQ(text_member(*completed->find("turn"), "userText"), "second");

  const std::string lines = log();
  const auto cancelled = lines.find("zo_ruda_trace event=turn_cancelled turn_id=" + first_turn);
  // "second" has six characters and "first" has five, so this text cannot match the log line of
  // the first turn. Positions in the log then stand for the order of events.
  const auto second_started = lines.find("transcript_chars=6 vision_frame=false");
  ASSERT_NE(cancelled, std::string::npos) << lines;
  ASSERT_NE(second_started, std::string::npos) << lines;
  EXPECT_LT(cancelled, second_started) << "the second turn goes only after turn.cancelled";
  shut_down();
}

// The backend's last receive() takes the turn.cancel and nothing answers it. The reconnect starts
// over from the configuration request, so two configuration replies and two voice sessions are
// scripted.
TEST_F(VoiceSessionEndToEndTest, AnUnacknowledgedCancellationEndsTheSessionAfterTwoSecondsAndItReconnects) {
  backend_->add_reply("GET", kConfigPath, config_reply());
  backend_->add_reply("GET", kConfigPath, config_reply());
  backend_->add_voice_session(kVoicePath,
                              ready_then(answered_aloud(4.0) + std::vector<VoiceStep>{receive()}));
  backend_->add_voice_session(kVoicePath, ready_then({}));
  start_runtime();
  user("final first\n");
  ASSERT_TRUE(event_where(phase_is("speaking")));
  user("speech_started\n");

  // Waiting for a text on the second connection shows that the new session has begun to talk, not
  // merely that a socket was opened.
  ASSERT_TRUE(backend_->wait_for_voice(
      [](const auto& all) { return all.size() == 2 && !all[1].texts.empty(); }, kTimeout));
  {
    // The times are shared with the fixture's recording, so they are read under its lock, which is
    // released before the log is read and the program shut down.
    std::lock_guard lock(times_mutex_);
    ASSERT_TRUE(cancel_at_);
    ASSERT_EQ(upgrades_at_.size(), 2u);
    // The one-second back-off comes on top of the two-second timeout, so the real gap is nearer
    // three seconds; the bound only rules out giving up early.
    EXPECT_GE(upgrades_at_[1] - *cancel_at_, 1900ms) << "two seconds of waiting for turn.cancelled";
  }
  EXPECT_NE(
      log().find("Voice connection failed; retrying in 1s: turn cancellation acknowledgement timed out"),
      std::string::npos)
      << log();
  shut_down();
}

// The backend scripts a single configuration reply but two voice sessions, because a change of
// character opens a new socket without asking for the configuration again.
TEST_F(VoiceSessionEndToEndTest, AnotherCharacterMidSessionReconnectsWithItAndCancelsNothing) {
  backend_->add_reply("GET", kConfigPath, config_reply());
  backend_->add_voice_session(kVoicePath, ready_then(answered_aloud(4.0)));
  backend_->add_voice_session(kVoicePath, ready_then({}));
  start_runtime();
  user("final hello\n");
  ASSERT_TRUE(event_where(phase_is("speaking")));
  send_command(command_line(2, R"({"type":"set_character","characterId":"mika"})"));

  // The second argument picks the connection: one text on the second socket, its opening message,
  // which names the new character.
  ASSERT_TRUE(received(1, 1));
  EXPECT_EQ(text_member(parsed(texts(1)[0]), "character"), "mika");
  EXPECT_TRUE(event_where(phase_is("idle")));
  shut_down();
  // Checked after the shutdown, so that a turn.cancel sent late on the first socket would be seen
  // too.
  for (const std::string& text : texts(0)) EXPECT_NE(text_member(parsed(text), "type"), "turn.cancel");
  std::size_t config_requests = 0;
  for (const auto& request : backend_->requests()) config_requests += request.target == kConfigPath ? 1 : 0;
  EXPECT_EQ(config_requests, 1u) << "the socket is replaced in place";
  EXPECT_NE(log().find("Voice session switched to character=mika"), std::string::npos);
}

struct FrameCase {
  // Also the suffix of the generated test name, so it must be unique and made of letters, digits
  // or underscores.
  std::string name;
  std::string vision;  // the fake vision's kind
  std::uint64_t max_image_bytes;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in
// failures; without it the struct would appear as raw bytes.
void PrintTo(const FrameCase& c, std::ostream* out) { *out << c.name; }

class SharedScreenTest : public VoiceSessionEndToEndTest, public ::testing::WithParamInterface<FrameCase> {};

// Both cases must end the same way: one small JPEG in the turn.start and a session that stays
// open, however large the captured frame was.
TEST_P(SharedScreenTest, ATurnCarriesOneFittedFrameAndTheSessionGoesOn) {
  const FrameCase& c = GetParam();
  backend_->add_reply("GET", kConfigPath, config_reply(c.max_image_bytes, true));
  backend_->add_voice_session(
      kVoicePath, ready_then({receive(),
                              send(turn_message("turn.completed",
                                                R"("text":"A desktop.","completionStatus":"completed")")),
                              receive()}));
  start_runtime(true, c.vision);
  user("final what do you see\n");
  ASSERT_TRUE(event_where([](const json::Value& e) { return type_of(e) == "turn_completed"; }));
  ASSERT_TRUE(received(2));
  const std::string image = text_member(parsed(texts()[1]), "visionImage");
  // Fatal, because the decoding below skips exactly this prefix, which is 23 characters long.
  ASSERT_TRUE(image.starts_with("data:image/jpeg;base64,")) << image.substr(0, 64);
  auto jpeg = util::base64_decode(std::string_view(image).substr(23));
  ASSERT_TRUE(jpeg);
  // A JPEG file begins with the bytes FF D8 and ends with FF D9, so a truncated image fails here.
  EXPECT_TRUE(jpeg->starts_with("\xff\xd8") && jpeg->ends_with("\xff\xd9"));
  // The same bound holds for the frame of about 3 MB, so that one passes only if it was reduced
  // before sending.
  EXPECT_LT(jpeg->size(), 1024u) << "the fitted frame";
  EXPECT_NE(log().find("screen self-test: "), std::string::npos) << "the frame taken at the session's start";
  EXPECT_NE(log().find("vision_frame=true"), std::string::npos);
  shut_down();
  // A message too large for the socket would have ended the session and led to a second
  // connection.
  EXPECT_EQ(backend_->voice_connections().size(), 1u) << "the session never ended";
}

// The large frame is about 3 MB: within a 4 MiB image limit, but 4 MB once Base64-encoded, more than a voice
// message may hold.
INSTANTIATE_TEST_SUITE_P(Frames, SharedScreenTest,
                         ::testing::Values(FrameCase{"SmallFrame", "fake", 0},
                                           FrameCase{"LargeFrameUnderA4MiBLimit", "large", 4'194'304}),
                         [](const ::testing::TestParamInfo<FrameCase>& info) { return info.param.name; });

}  // namespace
}  // namespace nuvel::e2e
