// The interlock between the input tools and the confirmations: no key or click of the assistant may reach
// an approval window of ours (a confirmation of page opening, file opening or application control, the
// computer-use consent, or an approval request of the outside helper), and a confirmation that opened
// under the assistant's typing would take the keys (Tab, blank and Enter answer it). The rule, for the
// whole process:
//   - a confirmation opens only once no input call runs; from the moment it asks to open until it is
//     answered, no input call starts (it is refused before it sends anything), and a running one stops
//     before its next key, button or pointer step, releasing what it holds;
//   - input calls never wait for a confirmation, and confirmations wait for input only as long as a
//     running call takes to reach its next step (its pauses are well under a second).
// Several input calls, and several confirmations, may hold the interlock side by side.
//
// Threading: the counts are behind a mutex, so any thread may begin or end a turn; a confirmation's wait
// runs on the io_context of the coroutine that awaits it (the agent thread's), and is woken from whichever
// thread ends the last input turn.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/prompts/confirmation_prompt.hpp"

namespace nuvel::runtime::confirmation {

// The refusal of an input call that would start while a confirmation is open or about to open.
inline constexpr std::string_view kConfirmationOpen =
    "A Nuvel confirmation is waiting for the user's answer; no input is sent until it is answered.";
// The end of an input call that a confirmation stopped.
inline constexpr std::string_view kStoppedForConfirmation =
    "Input stopped because a Nuvel confirmation is waiting for the user's answer.";

class InputInterlock {
 public:
  // Held by an input call from before its first check to after its last release.
  class InputTurn {
   public:
    InputTurn() = default;  // holds nothing
    InputTurn(InputTurn&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    InputTurn& operator=(InputTurn&& other) noexcept {
      InputTurn old(std::move(*this));
      owner_ = std::exchange(other.owner_, nullptr);
      return *this;
    }
    ~InputTurn();

   private:
    friend class InputInterlock;
    explicit InputTurn(InputInterlock* owner) : owner_(owner) {}
    InputInterlock* owner_ = nullptr;
  };

  // Held by a confirmation from its request to open until it has been answered or closed.
  class ConfirmationTurn {
   public:
    ConfirmationTurn() = default;  // holds nothing
    ConfirmationTurn(ConfirmationTurn&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    ConfirmationTurn& operator=(ConfirmationTurn&& other) noexcept {
      ConfirmationTurn old(std::move(*this));
      owner_ = std::exchange(other.owner_, nullptr);
      return *this;
    }
    ~ConfirmationTurn();

   private:
    friend class InputInterlock;
    explicit ConfirmationTurn(InputInterlock* owner) : owner_(owner) {}
    InputInterlock* owner_ = nullptr;
  };

  // A turn for one input call; nothing while a confirmation is open or waiting to open.
  std::optional<InputTurn> begin_input();
  // Whether a confirmation is open or waiting to open: a running input call stops before its next step.
  bool confirmation_waiting();
  // Keeps new input out at once, then completes when no input call runs (or when `stop` is requested,
  // whose question the prompt then closes at once). A cancelled wait gives its turn back.
  boost::asio::awaitable<ConfirmationTurn> begin_confirmation(std::stop_token stop);

 private:
  void end_input();
  void end_confirmation();

  std::mutex mutex_;
  int inputs_ = 0;
  int confirmations_ = 0;  // open or waiting to open
  // The waits of confirmations for the last input turn to end.
  std::vector<std::pair<boost::asio::any_io_executor, std::weak_ptr<boost::asio::steady_timer>>> waiting_;
};

// The interlock of the process (created on first use, safely against concurrent first use).
InputInterlock& input_interlock();

// Asks the question through the prompt under the interlock: once no input call runs, and with new input
// kept out until the question is closed. Outcomes as ConfirmationPrompt::ask gives them.
boost::asio::awaitable<platform::prompts::PromptOutcome> ask_between_input(
    platform::prompts::ConfirmationPrompt& prompt, platform::prompts::PromptQuestion question,
    std::chrono::milliseconds limit, std::stop_token stop);

}  // namespace nuvel::runtime::confirmation
