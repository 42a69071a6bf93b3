#include "support/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <thread>

#include "doubles/support/counting_waker.hpp"

namespace nuvel::util {
namespace {

using namespace std::chrono_literals;

TEST(Channel, KeepsOrderAndReportsAFullBoundedQueue) {
  auto [sender, receiver] = make_channel<int>(2);
  EXPECT_EQ(sender.try_send(1), TrySendResult::sent);
  EXPECT_EQ(sender.try_send(2), TrySendResult::sent);
  EXPECT_EQ(sender.try_send(3), TrySendResult::full);
  EXPECT_EQ(receiver.try_receive(), 1);
  EXPECT_EQ(receiver.receive(), 2);
  EXPECT_EQ(receiver.try_receive(), std::nullopt);
  EXPECT_EQ(receiver.receive_for(10ms), std::nullopt);
  EXPECT_FALSE(receiver.is_closed());
}

TEST(Channel, ClosesForTheReceiverAfterTheLastSenderAndTheLastValue) {
  auto [sender, receiver] = make_channel<int>(kUnboundedCapacity);
  {
    Sender<int> copy = sender;
    EXPECT_TRUE(copy.send(7));
  }
  EXPECT_TRUE(sender.send(8));
  { Sender<int> gone = std::move(sender); }
  EXPECT_FALSE(receiver.is_closed());
  EXPECT_EQ(receiver.receive(), 7);
  EXPECT_EQ(receiver.receive(), 8);
  EXPECT_EQ(receiver.receive(), std::nullopt);
  EXPECT_TRUE(receiver.is_closed());
}

TEST(Channel, ClosesForTheSendersWhenTheReceiverGoes) {
  auto channel = make_channel<int>(1);
  Sender<int>& sender = channel.first;
  Receiver<int>& receiver = channel.second;
  ASSERT_TRUE(sender.send(1));
  // A sender waiting for room, or about to, is woken when the receiver goes.
  std::latch sending(1);
  std::thread blocked([&sender, &sending] {
    sending.count_down();
    EXPECT_FALSE(sender.send(2));
  });
  sending.wait();
  { Receiver<int> gone = std::move(receiver); }
  blocked.join();
  EXPECT_TRUE(sender.is_closed());
  EXPECT_EQ(sender.try_send(3), TrySendResult::closed);
}

TEST(Channel, BlockingSendWaitsForRoom) {
  auto channel = make_channel<int>(1);
  Sender<int>& sender = channel.first;
  Receiver<int>& receiver = channel.second;
  ASSERT_TRUE(sender.send(1));
  std::thread producer([&sender] { EXPECT_TRUE(sender.send(2)); });
  EXPECT_EQ(receiver.receive(), 1);
  EXPECT_EQ(receiver.receive(), 2);
  producer.join();
}

// A change made before the wait begins, or while another thread is about to wait, is never lost: the notice
// stays pending until a wait takes it, and a wait takes it only once.
TEST(BlockingWaker, KeepsANoticeUntilAWaitTakesIt) {
  auto waker = std::make_shared<BlockingWaker>();
  WakerSet watchers;
  watchers.watch(waker);
  watchers.watch(waker);  // a second watch of the same waker adds nothing
  watchers.notify();
  watchers.notify();
  EXPECT_TRUE(waker->wait_until(std::chrono::steady_clock::now()));
  EXPECT_FALSE(waker->wait_until(std::chrono::steady_clock::now() + 1ms));

  // Ping-pong with a thread that changes a value and notifies: each round needs exactly the notice it was
  // given, so a lost one leaves this thread waiting (the test then fails on its round limit, not a hang).
  constexpr int kRounds = 2000;
  std::atomic<int> value{0};
  auto back = std::make_shared<BlockingWaker>();
  std::thread writer([&] {
    for (int round = 1; round <= kRounds; ++round) {
      value.store(round);
      watchers.notify();
      if (!back->wait_until(std::chrono::steady_clock::now() + 10s)) return;
    }
  });
  int seen = 0;
  while (seen < kRounds) {
    if (!waker->wait_until(std::chrono::steady_clock::now() + 10s)) break;
    seen = value.load();
    back->notify();
  }
  writer.join();
  EXPECT_EQ(seen, kRounds);
}

TEST(WakerSet, TellsOnlyTheWakersStillAlive) {
  WakerSet watchers;
  auto kept = std::make_shared<CountingWaker>();
  auto gone = std::make_shared<CountingWaker>();
  watchers.watch(kept);
  watchers.watch(gone);
  watchers.notify();
  const std::weak_ptr<CountingWaker> weak = gone;
  gone.reset();
  watchers.notify();
  EXPECT_EQ(kept->count, 2);
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace nuvel::util
