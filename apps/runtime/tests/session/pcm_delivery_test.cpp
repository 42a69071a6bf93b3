// The hand-over of speech chunks to the speech output under its two-second bound, with a fake output that
// plays only when the test says so and a clock that the test moves.
#include "agent/session/websocket_session/pcm_delivery.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "doubles/agent/session/websocket_session/fake_services.hpp"

namespace nuvel::runtime::websocket_session {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using fakes::FakeSpeechOutput;

constexpr std::size_t kBound = 48'000;  // two seconds of 24 kHz mono

// Ids differ in their last byte alone, which is enough to make two turns distinct.
voice_messages::Uuid turn(unsigned char last) {
  voice_messages::Uuid id{};
  id.data[15] = last;
  return id;
}

// The tests look at how many samples are queued, not at their value.
std::vector<std::int16_t> samples(std::size_t count) { return std::vector<std::int16_t>(count, 1000); }

// Opens a stream under the text form of turn 1, the name by which a chunk's turn is matched to it.
// Time is passed to poll() as offsets from t0, so no test has to sleep.
class PcmDeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(output.begin_stream(voice_messages::uuid_text(turn(1)), 24'000, 1)); }

  FakeSpeechOutput output{FakeSpeechOutput::Pace::manual, std::nullopt};
  Clock::time_point t0 = Clock::now();
};

TEST_F(PcmDeliveryTest, AChunkOfExactlyTheBoundGoesAtOnceIntoAnEmptyStream) {
  auto delivery = deliver_pcm_chunk(samples(kBound), output, turn(1), t0);
  auto outcome = delivery.poll(t0);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(*outcome);
  EXPECT_EQ(output.queued(), kBound);
  // The stream's own counter is what the bound is measured against, so it must rise together with
  // the output's queue.
  EXPECT_EQ(output.active_stream()->queued_samples->load(), kBound);
}

// These chunks could not go out however long they waited, so the first poll fails instead of
// asking for another try, and nothing is queued.
TEST_F(PcmDeliveryTest, AChunkThatDoesNotMatchOrExceedsTheBoundFailsAtOnce) {
  struct Case {
    std::string name;
    voice_messages::Uuid turn_id;
    std::size_t count;
    bool stream_open;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"one sample over the bound", turn(1), kBound + 1, true, std::string(kChunkOverBound)},
      {"a chunk of another turn", turn(2), 100, true, std::string(kChunkNotForActiveTurn)},
      {"no stream open", turn(1), 100, false, std::string(kChunkNotForActiveTurn)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Separate from the fixture's output, whose open stream would spoil the case without one.
    FakeSpeechOutput fresh(FakeSpeechOutput::Pace::manual, std::nullopt);
    if (c.stream_open) {
      ASSERT_TRUE(fresh.begin_stream(voice_messages::uuid_text(turn(1)), 24'000, 1));
    }
    auto delivery = deliver_pcm_chunk(samples(c.count), fresh, c.turn_id, t0);
    auto outcome = delivery.poll(t0);
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().message, c.error);
    EXPECT_EQ(fresh.queued(), 0u);
  }
}

TEST_F(PcmDeliveryTest, AChunkWaitsUntilThePlayedSamplesMakeRoomCheckingEveryFiveMilliseconds) {
  ASSERT_TRUE(*deliver_pcm_chunk(samples(45'600), output, turn(1), t0).poll(t0));  // 1.9 s queued
  // Together 45,600 + 4,800 = 50,400 samples, which is 2,400 over the bound.
  auto delivery = deliver_pcm_chunk(samples(4'800), output, turn(1), t0);          // 0.2 s more
  EXPECT_FALSE(delivery.poll(t0));
  EXPECT_EQ(delivery.next_try(), t0 + 5ms);
  output.play(2'399);  // just under 0.1 s played: still no room
  // 45,600 - 2,399 + 4,800 = 48,001, still one sample too many.
  EXPECT_FALSE(delivery.poll(t0 + 5ms));
  output.play(1);
  // There is room by now, but the failed check at 5 ms set the next one to 10 ms, and an earlier
  // poll does not look.
  EXPECT_FALSE(delivery.poll(t0 + 7ms)) << "not before the next 5 ms check";
  auto outcome = delivery.poll(t0 + 10ms);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(*outcome);
  EXPECT_EQ(output.active_stream()->queued_samples->load(), kBound);
}

TEST_F(PcmDeliveryTest, AFullBoundChunkWaitsUntilTheQueueIsEmpty) {
  ASSERT_TRUE(*deliver_pcm_chunk(samples(10), output, turn(1), t0).poll(t0));
  auto delivery = deliver_pcm_chunk(samples(kBound), output, turn(1), t0);
  // One sample remains, and 1 + 48,000 is over the bound, so a chunk of the full bound needs an
  // empty queue.
  output.play(9);
  EXPECT_FALSE(delivery.poll(t0 + 5ms));
  output.play(1);
  ASSERT_TRUE(delivery.poll(t0 + 10ms));
}

// The replacing stream has the same name and an empty queue, so neither the turn nor the room
// would stop the chunk. The delivery has to hold on to the stream it began with and notice that it
// is no longer the active one.
TEST_F(PcmDeliveryTest, AStreamStoppedOrReplacedDuringTheWaitCancelsTheDelivery) {
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced by a new stream of the same turn" : "stopped");
    FakeSpeechOutput fresh(FakeSpeechOutput::Pace::manual, std::nullopt);
    const std::string name = voice_messages::uuid_text(turn(1));
    ASSERT_TRUE(fresh.begin_stream(name, 24'000, 1));
    ASSERT_TRUE(*deliver_pcm_chunk(samples(kBound), fresh, turn(1), t0).poll(t0));
    auto delivery = deliver_pcm_chunk(samples(100), fresh, turn(1), t0);
    // The full queue keeps the chunk waiting, so the stream changes in the middle of the delivery
    // and not before it.
    EXPECT_FALSE(delivery.poll(t0));
    if (replaced) {
      ASSERT_TRUE(fresh.begin_stream(name, 24'000, 1));
    } else {
      ASSERT_TRUE(fresh.stop_stream(name));
    }
    auto outcome = delivery.poll(t0 + 5ms);
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().message, kStreamCancelledDuringBackpressure);
  }
}

TEST_F(PcmDeliveryTest, AGoneOutputThreadGivesTheReservationBack) {
  ASSERT_TRUE(*deliver_pcm_chunk(samples(1000), output, turn(1), t0).poll(t0));
  // The stream stays active and has room, so the chunk passes the earlier checks and fails just at
  // the hand-over.
  output.close_queue();
  auto delivery = deliver_pcm_chunk(samples(500), output, turn(1), t0);
  auto outcome = delivery.poll(t0);
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().message, "audio output queue closed: output thread stopped");
  // The 500 samples counted for the failed chunk are taken off again: 1,000 + 500 - 500. Otherwise
  // they would take up room for good, as nothing would ever play them.
  EXPECT_EQ(output.active_stream()->queued_samples->load(), 1000u);
}

}  // namespace
}  // namespace nuvel::runtime::websocket_session
