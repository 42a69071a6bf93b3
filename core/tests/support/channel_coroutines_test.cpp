#include "support/channel_coroutines.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <functional>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "testing/run_coroutine.hpp"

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
  // Many short rounds: a value that comes while a runtime is being dropped finds its coroutine still
  // waiting, and now and then its wake would be queued just as the shutdown empties the context's queue,
  // which the sanitizers report (a write into a freed handler, or the wake's slot leaked at exit).
  for (int round = 0; round < 3'000; ++round) {
    asio::io_context io(1);
    asio::co_spawn(io, drain(receiver), asio::detached);
    io.run_for(200us);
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

// The wake protocol under stress. Nothing but a notice ends a wait, so a notice that falls into a window
// of the protocol (between the check for a pending notice and the start of the wait, or while the wake is
// on its way) leaves the coroutine asleep for good: the other side's wait below then runs into its limit,
// which only such a lost wake can reach, and stops the runtime so that the test fails instead of hanging.
constexpr auto kLostWakeLimit = 10s;
constexpr int kHandoffRounds = 20'000;

// A short, random pause that spreads the other thread's notices over every point of the waiter's cycle.
void jitter(std::minstd_rand& random) {
  const unsigned spins = random() % 2000;
  volatile unsigned sink = 0;
  for (unsigned i = 0; i < spins; ++i) sink = sink + 1;
}

// Each round sends one value and waits for the coroutine's answer, so every value arrives while the
// coroutine is about to wait, is waiting, or has just been woken.
struct Handoff {
  Receiver<int> requests;
  Sender<int> answers;
  asio::awaitable<void> echo() {
    while (auto value = co_await async_receive(requests)) answers.send(*value);
  }
};

// The executors a waiter is used with: the io_context's own, whose wakes use the waiter's slot, and a
// strand, whose wakes take the type-erased path.
const std::vector<std::pair<const char*, std::function<asio::any_io_executor(asio::io_context&)>>>
    kExecutors = {
        {"io_context", [](asio::io_context& io) { return asio::any_io_executor(io.get_executor()); }},
        {"strand", [](asio::io_context& io) { return asio::any_io_executor(asio::make_strand(io)); }}};

TEST(AsyncChannelWakes, NoWakeIsLostBetweenAThreadAndAWaitingCoroutine) {
  for (const auto& [name, executor_of] : kExecutors) {
    SCOPED_TRACE(name);
    auto [request_sender, request_receiver] = make_channel<int>(1);
    auto [answer_sender, answer_receiver] = make_channel<int>(kUnboundedCapacity);
    Handoff handoff{std::move(request_receiver), std::move(answer_sender)};
    asio::io_context io(1);
    asio::co_spawn(executor_of(io), handoff.echo(), asio::detached);
    int lost_at = -1;
    // Named captures: clang 14 cannot capture a structured binding implicitly.
    std::thread other([&, sender = std::move(request_sender), &answers = answer_receiver]() mutable {
      std::minstd_rand random(7);
      for (int round = 0; round < kHandoffRounds; ++round) {
        jitter(random);
        (void)sender.send(round);
        if (answers.receive_for(kLostWakeLimit) != round) {
          lost_at = round;
          io.stop();
          return;
        }
      }
    });
    io.run();
    other.join();
    EXPECT_EQ(lost_at, -1) << "the coroutine slept through the value of round " << lost_at;
  }
}

// Several threads send on one side while the coroutine forwards each value into a bounded channel that a
// slow reader drains, so the coroutine waits both for values (receiver wakes) and for room (sender
// wakes), each woken from other threads at unplanned moments.
asio::awaitable<void> forward_all(Receiver<int>& from, const Sender<int>& to) {
  while (auto value = co_await async_receive(from)) {
    if (!co_await async_send(to, *value)) co_return;
  }
}

TEST(AsyncChannelWakes, NoWakeIsLostWithSeveralSendersAndAFullChannel) {
  constexpr int kSenders = 4;
  constexpr int kValuesEach = 5'000;
  for (const auto& [name, executor_of] : kExecutors) {
    SCOPED_TRACE(name);
    auto [in_sender, in_receiver] = make_channel<int>(2);
    auto [out_sender, out_receiver] = make_channel<int>(1);
    // Dropped once it has run: with it goes the coroutine's frame and its channel ends, which sets free the
    // threads that a lost wake would leave blocked.
    std::optional<asio::io_context> io(std::in_place, 1);
    asio::co_spawn(
        executor_of(*io),
        [](Receiver<int> from, Sender<int> to) -> asio::awaitable<void> { co_await forward_all(from, to); }(
                                                   std::move(in_receiver), std::move(out_sender)),
        asio::detached);
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([s, sender = in_sender] {
        std::minstd_rand random(static_cast<unsigned>(s) + 1);
        for (int i = 0; i < kValuesEach; ++i) {
          jitter(random);
          (void)sender.send(s * kValuesEach + i);
        }
      });
    }
    { Sender<int> released = std::move(in_sender); }
    std::vector<int> seen(kSenders * kValuesEach, 0);
    int received = 0;
    bool lost = false;
    std::thread reader([&, receiver = std::move(out_receiver)]() mutable {
      std::minstd_rand random(99);
      for (;;) {
        jitter(random);
        auto value = receiver.receive_for(kLostWakeLimit);
        if (!value) {
          lost = !receiver.is_closed();
          if (lost) io->stop();
          return;
        }
        ++seen[static_cast<std::size_t>(*value)];
        ++received;
      }
    });
    io->run();
    io.reset();
    for (auto& sender : senders) sender.join();
    reader.join();
    EXPECT_FALSE(lost) << "the forwarding coroutine slept through a value or a free slot after " << received
                       << " values";
    EXPECT_EQ(received, kSenders * kValuesEach);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kSenders * kValuesEach) << "each value exactly once";
  }
}

}  // namespace
}  // namespace nuvel::util
