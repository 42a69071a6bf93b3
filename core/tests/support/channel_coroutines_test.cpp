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

TEST(AsyncChannel, ReceivesWhatAnotherThreadSendsUntilTheLastSenderGoes) {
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

asio::awaitable<std::vector<bool>> send_three(const Sender<int>& sender) {
  std::vector<bool> sent;
  for (int i = 0; i < 3; ++i) sent.push_back(co_await async_send(sender, i));
  co_return sent;
}

TEST(AsyncChannel, SendWaitsForRoomAndFailsOnceTheReceiverGoes) {
  auto channel = make_channel<int>(1);
  Sender<int> sender = std::move(channel.first);
  std::thread consumer([receiver = std::move(channel.second)]() mutable {
    // Takes one value after a while, then goes, so the third send finds the receiver gone.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(receiver.receive(), 0);
    std::this_thread::sleep_for(30ms);
  });
  auto sent = run_coroutine(send_three(sender));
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

TEST(AsyncChannel, AWaitingReceiveCanBeCancelled) {
  auto [sender, receiver] = make_channel<int>(1);
  auto timed_out = run_coroutine(receive_or_time_out(receiver));
  ASSERT_TRUE(timed_out);
  EXPECT_TRUE(*timed_out);
  EXPECT_EQ(sender.try_send(1), TrySendResult::sent);
}

asio::awaitable<void> drain(Receiver<int>& receiver) {
  for (;;) {
    const std::optional<int> value = co_await async_receive(receiver);
    if (!value) co_return;
  }
}

TEST(AsyncChannel, ARuntimeDroppedWhileWaitingLeavesTheSendersWorking) {
  auto [sender, receiver] = make_channel<int>(16);
  std::atomic<bool> stop{false};
  std::thread producer([&stop, sender = std::move(sender)] {
    while (!stop) {
      (void)sender.try_send(1);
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
}

}  // namespace
}  // namespace nuvel::util
