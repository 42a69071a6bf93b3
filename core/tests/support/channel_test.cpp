#include "support/channel.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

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

}  // namespace
}  // namespace nuvel::util
