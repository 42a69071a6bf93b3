#include "support/channel_coroutines.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "run_coroutine.hpp"

namespace nuvel::util {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using runtime::test_support::run_coroutine;

asio::awaitable<std::vector<int>> receive_all(Receiver<int>& receiver) {
  std::vector<int> values;
  while (auto value = co_await async_receive(receiver)) values.push_back(*value);
  co_return values;
}

TEST(ChannelCoroutines, ReceivesWhatAnotherThreadSendsUntilTheLastSenderGoes) {
  auto [sender, receiver] = make_channel<int>(2);
  std::thread producer([sender = std::move(sender)] {
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(1ms);
      EXPECT_TRUE(sender.send(i));
    }
  });
  auto values = run_coroutine(receive_all(receiver));
  producer.join();
  ASSERT_TRUE(values);
  ASSERT_EQ(values->size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ((*values)[static_cast<std::size_t>(i)], i);
}

// Sends 0, 1 and 2, telling `progress` after each send how it went.
asio::awaitable<std::vector<bool>> send_three(const Sender<int>& sender, const Sender<bool>& progress) {
  std::vector<bool> sent;
  for (int i = 0; i < 3; ++i) {
    sent.push_back(co_await async_send(sender, i));
    EXPECT_TRUE(progress.send(sent.back()));
  }
  co_return sent;
}

TEST(ChannelCoroutines, SendWaitsForRoomAndFailsOnceTheReceiverGoes) {
  auto channel = make_channel<int>(1);
  Sender<int> sender = std::move(channel.first);
  auto progress_channel = make_channel<bool>(kUnboundedCapacity);
  Receiver<bool>& progress_out = progress_channel.second;
  std::thread consumer([receiver = std::move(channel.second), &progress_out]() mutable {
    // 0 fills the channel, so the send of 1 waits until 0 is taken; the receiver goes once 1 is queued, so
    // the send of 2, waiting for room or about to, fails.
    EXPECT_EQ(progress_out.receive(), true);
    EXPECT_EQ(receiver.receive(), 0);
    EXPECT_EQ(progress_out.receive(), true);
  });
  auto sent = run_coroutine(send_three(sender, progress_channel.first));
  consumer.join();
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, (std::vector<bool>{true, true, false}));
}

asio::awaitable<bool> receive_or_time_out(Receiver<int>& receiver) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
  auto outcome = co_await (async_receive(receiver) || timer.async_wait(asio::use_awaitable));
  co_return outcome.index() == 1;
}

TEST(ChannelCoroutines, AWaitingReceiveCanBeCancelled) {
  auto [sender, receiver] = make_channel<int>(1);
  auto timed_out = run_coroutine(receive_or_time_out(receiver));
  ASSERT_TRUE(timed_out);
  EXPECT_TRUE(*timed_out);
  // The cancelled receive took nothing with it: the next value is there for the next receive.
  EXPECT_EQ(sender.try_send(1), TrySendResult::sent);
  EXPECT_EQ(receiver.try_receive(), 1);
}

asio::awaitable<void> drain(Receiver<int>& receiver) {
  for (;;) {
    const std::optional<int> value = co_await async_receive(receiver);
    if (!value) co_return;
  }
}

TEST(ChannelCoroutines, ARuntimeDroppedWhileWaitingLeavesTheSendersWorking) {
  auto [sender, receiver] = make_channel<int>(16);
  std::atomic<bool> stop{false};
  std::atomic<int> closed_sends{0};
  std::thread producer([&stop, &closed_sends, sender = sender] {
    while (!stop) {
      if (sender.try_send(1) == TrySendResult::closed) ++closed_sends;
      std::this_thread::sleep_for(20us);
    }
  });
  for (int round = 0; round < 20; ++round) {
    asio::io_context io(1);
    asio::co_spawn(io, drain(receiver), asio::detached);
    io.run_for(2ms);
    // The io_context goes with the receiving coroutine in the middle of a wait or a wake.
  }
  stop = true;
  producer.join();
  EXPECT_EQ(closed_sends.load(), 0) << "the receiver outlives every runtime, so no send found it gone";
  // The channel still works both ways: a value sent now arrives, with the waiters of the dropped
  // runtimes gone, and on a fresh runtime.
  while (receiver.try_receive()) {
  }
  EXPECT_EQ(sender.try_send(7), TrySendResult::sent);
  auto received = run_coroutine(async_receive(receiver));
  ASSERT_TRUE(received);
  EXPECT_EQ(*received, 7);
}

}  // namespace
}  // namespace nuvel::util
