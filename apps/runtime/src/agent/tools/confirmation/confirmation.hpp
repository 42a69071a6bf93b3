// The local confirmations of the tool layer, put to the user through the platform's ConfirmationPrompt:
// the computer-use consent that the computer-use dispatch asks once per voice call, the approval requests
// of the outside computer-use helper, and the action prompt that page opening asks before it opens an
// address in the user's browser. Each has a time limit, No is its default answer, and a question whose
// call ends (deadline, cancellation) is closed at once, its answer discarded. Only our own wording is shown
// as written: actions, details and the helper's messages are outside texts, made safe by the prompt. Every
// question is asked through the input interlock (input_interlock.hpp): it opens only once no input tool runs.
//
// Threading: the operations are started on the agent thread's io_context and complete there; the prompt
// itself runs in a child process, so nothing here blocks the thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/prompts/confirmation_prompt.hpp"
#include "support/json.hpp"

namespace nuvel::runtime::confirmation {

using platform::prompts::PromptOutcome;

inline constexpr std::chrono::milliseconds kConsentPromptLimit{110'000};
inline constexpr std::chrono::milliseconds kActionPromptLimit{110'000};
inline constexpr std::string_view kConsentTitle = "Nuvel computer use";
inline constexpr std::string_view kActionTitle = "Nuvel confirmation";

// The prompt of this run of the program and its time limits.
struct Prompts {
  std::shared_ptr<platform::prompts::ConfirmationPrompt> prompt;
  std::chrono::milliseconds consent_limit = kConsentPromptLimit;
  std::chrono::milliseconds action_limit = kActionPromptLimit;
};

// The text shown under the title "Nuvel computer use"; within the consent limit.
boost::asio::awaitable<PromptOutcome> confirm_with_prompt(const Prompts& prompts,
                                                          platform::prompts::PromptText text,
                                                          std::stop_token stop);

// "Nuvel wants to <action>:", an empty line, the detail, an empty line and "Allow this action?"; the
// action and the detail as outside texts, each on one line.
platform::prompts::PromptText action_text(std::string_view action, std::string_view detail);
// The action prompt, titled "Nuvel confirmation", within the action limit; true only for Yes.
boost::asio::awaitable<bool> confirm_action(const Prompts& prompts, std::string action, std::string detail,
                                            std::stop_token stop);

// Puts one message on the outside helper's outgoing queue; false when the queue is closed.
using SendToHelper = std::function<bool(json::Value message)>;
// Asks the helper's message (an outside text) and sends {"type": "approval", "id", "accept"}; nothing when
// the wait was abandoned, and the answer is dropped without a word when the queue has closed.
boost::asio::awaitable<void> answer_lcu_approval(const Prompts& prompts, std::string approval_id,
                                                 std::string message, SendToHelper send,
                                                 std::stop_token stop);

}  // namespace nuvel::runtime::confirmation
