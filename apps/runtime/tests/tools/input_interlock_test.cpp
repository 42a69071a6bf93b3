// The interlock of input calls and confirmations on its own: a confirmation waits for the running input
// to end and keeps new input out from the moment it asks, a stop ends its wait, and several of either
// kind share the interlock among themselves.
#include "agent/tools/confirmation/input_interlock.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <stop_token>

namespace nuvel::runtime::confirmation {
namespace {

namespace asio = boost::asio;
using Turn = InputInterlock::ConfirmationTurn;

// Starts a confirmation's wait on `io`; `granted` holds its turn once it has one.
void ask_on(asio::io_context& io, InputInterlock& interlock, std::optional<Turn>& granted,
            std::stop_token stop = {}) {
  asio::co_spawn(io, interlock.begin_confirmation(std::move(stop)),
                 [&granted](std::exception_ptr error, Turn turn) {
                   ASSERT_FALSE(error);
                   granted.emplace(std::move(turn));
                 });
}

TEST(InputInterlockTest, AConfirmationWaitsForRunningInputAndKeepsNewInputOut) {
  InputInterlock interlock;
  asio::io_context io(1);
  std::optional<InputInterlock::InputTurn> typing = interlock.begin_input();
  ASSERT_TRUE(typing);
  std::optional<Turn> granted;
  ask_on(io, interlock, granted);
  io.poll();
  EXPECT_FALSE(granted) << "input is still running";
  EXPECT_TRUE(interlock.confirmation_waiting()) << "the running input is told to stop";
  EXPECT_FALSE(interlock.begin_input()) << "no new input starts meanwhile";

  typing.reset();
  io.restart();
  io.poll();
  ASSERT_TRUE(granted) << "the last input turn let it through";
  EXPECT_FALSE(interlock.begin_input()) << "not while the question is open";
  granted.reset();
  EXPECT_FALSE(interlock.confirmation_waiting());
  EXPECT_TRUE(interlock.begin_input()) << "input goes on once it is closed";
}

TEST(InputInterlockTest, AStopEndsTheWaitOfAConfirmation) {
  InputInterlock interlock;
  asio::io_context io(1);
  std::optional<InputInterlock::InputTurn> typing = interlock.begin_input();
  std::stop_source stop;
  std::optional<Turn> granted;
  ask_on(io, interlock, granted, stop.get_token());
  io.poll();
  ASSERT_FALSE(granted);
  stop.request_stop();
  io.restart();
  io.poll();
  EXPECT_TRUE(granted) << "its prompt then closes the question at once";
  granted.reset();
  typing.reset();
  EXPECT_TRUE(interlock.begin_input());
}

TEST(InputInterlockTest, SeveralConfirmationsAndSeveralInputCallsShareTheirSide) {
  InputInterlock interlock;
  asio::io_context io(1);
  std::optional<InputInterlock::InputTurn> first = interlock.begin_input();
  std::optional<InputInterlock::InputTurn> second = interlock.begin_input();
  ASSERT_TRUE(first && second);
  std::optional<Turn> one, two;
  ask_on(io, interlock, one);
  ask_on(io, interlock, two);
  first.reset();
  io.poll();
  EXPECT_FALSE(one || two) << "one input call still runs";
  second.reset();
  io.restart();
  io.poll();
  EXPECT_TRUE(one && two);
  one.reset();
  EXPECT_FALSE(interlock.begin_input()) << "one question is still open";
  two.reset();
  EXPECT_TRUE(interlock.begin_input());
}

}  // namespace
}  // namespace nuvel::runtime::confirmation
