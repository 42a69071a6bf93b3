/*
 * Builds the titled questions for the local confirmations and turns each prompt outcome into what
 * its caller needs: the outcome itself, a yes-or-no, or a message for the helper. Both kinds of
 * question go through ask_between_input, so input tools are held off while one is open. The
 * helper's approvals take the consent path and so share its title and its 110-second default
 * limit.
 */
#include "agent/tools/confirmation/confirmation.hpp"

#include <utility>

#include "agent/tools/confirmation/input_interlock.hpp"
#include "asio/coroutine_frames.hpp"

namespace nuvel::runtime::confirmation {

namespace asio = boost::asio;

// The coroutine keeps only a reference to prompts, so the caller must keep it alive, with a
// non-null prompt, until the answer arrives.
asio::awaitable<PromptOutcome> confirm_with_prompt(const Prompts& prompts, platform::prompts::PromptText text,
                                                   std::stop_token stop) {
  platform::prompts::PromptQuestion question{std::string(kConsentTitle), std::move(text)};
  co_return co_await ask_between_input(*prompts.prompt, std::move(question), prompts.consent_limit,
                                       std::move(stop));
}

platform::prompts::PromptText action_text(std::string_view action, std::string_view detail) {
  platform::prompts::PromptText text;
  text.add("Nuvel wants to ")
      .add_outside(action)
      .add(":\n\n")
      .add_outside(detail)
      .add("\n\nAllow this action?");
  return text;
}

asio::awaitable<bool> confirm_action(const Prompts& prompts, std::string action, std::string detail,
                                     std::stop_token stop) {
  platform::prompts::PromptQuestion question{std::string(kActionTitle), action_text(action, detail)};
  const PromptOutcome outcome =
      co_await ask_between_input(*prompts.prompt, std::move(question), prompts.action_limit, std::move(stop));
  // An abandoned question counts as a refusal here.
  co_return outcome == PromptOutcome::yes;
}

asio::awaitable<void> answer_lcu_approval(const Prompts& prompts, std::string approval_id,
                                          std::string message, SendToHelper send, std::stop_token stop) {
  platform::prompts::PromptText text;
  text.add_outside(message);
  const PromptOutcome outcome = co_await confirm_with_prompt(prompts, std::move(text), stop);
  // Checked before the answer is built, because below this point anything but yes becomes accept
  // false, a real refusal.
  if (outcome == PromptOutcome::abandoned) co_return;
  json::Value answer = json::Object{};
  answer.set("type", "approval");
  answer.set("id", std::move(approval_id));
  answer.set("accept", outcome == PromptOutcome::yes);
  (void)send(std::move(answer));
}

}  // namespace nuvel::runtime::confirmation
