// A confirmation prompt for unit tests of the tool layer: it answers from a queue of outcomes, or, when
// the queue is empty, stays open until its call stops or is cancelled. It records every question as shown
// and counts those its call's stop closed.
//
// Threading: used on the one thread of the test's io_context.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <vector>

#include "platform/prompts/confirmation_prompt.hpp"

namespace nuvel::runtime::test_support {

class FakePrompt final : public platform::prompts::ConfirmationPrompt {
 public:
  using Outcome = platform::prompts::PromptOutcome;

  boost::asio::awaitable<Outcome> show(platform::prompts::ShownQuestion question,
                                       std::chrono::milliseconds limit, std::stop_token stop) override {
    asked.push_back(std::move(question));
    limits.push_back(limit);
    if (while_open) while_open();
    if (stop.stop_requested()) {
      ++closed;
      co_return Outcome::abandoned;
    }
    if (!answers.empty()) {
      const Outcome answer = answers.front();
      answers.pop_front();
      co_return answer;
    }
    boost::asio::steady_timer open(co_await boost::asio::this_coro::executor,
                                   boost::asio::steady_timer::time_point::max());
    std::stop_callback close_on_stop(stop, [&open] { open.cancel(); });
    auto [error] = co_await open.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)error;
    if (stop.stop_requested()) ++closed;
    co_return Outcome::abandoned;
  }

  std::deque<Outcome> answers;
  // Runs while a question is open (before it is answered).
  std::function<void()> while_open;
  std::vector<platform::prompts::ShownQuestion> asked;
  std::vector<std::chrono::milliseconds> limits;
  // How many questions their call's stop closed.
  int closed = 0;
};

}  // namespace nuvel::runtime::test_support
