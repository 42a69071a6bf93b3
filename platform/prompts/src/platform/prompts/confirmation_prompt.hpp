// Yes/No questions put to the user on the desktop, outside the desktop program's windows, before the
// runtime acts on the user's behalf. Whatever the platform shows, No is the default answer (a stray Enter
// never approves), every question has a time limit, and a question whose caller stops waiting is closed
// at once: nothing shown outlives its call. Every text from outside in a question is made safe to show on
// the way in (prompt_text.hpp), so neither a caller nor an implementation can show one unchanged.
//
// The Linux implementation runs `zenity --question` (or a stand-in program that takes zenity's arguments)
// by absolute path, the text passed as one argument and never through a shell or as markup. Once the
// question's window is shown it is asked to stay above every other window and is made the foreground
// window (EWMH), as a topmost message box brought to the foreground is on Windows: the overlay is kept
// above the desktop, and a question under it would be hidden.
//
// Threading: ask() is started on the agent thread's io_context and completes there; it never blocks the
// thread (the question runs in a child process). Several questions may be open at the same time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/prompts/prompt_text.hpp"

namespace nuvel::platform::prompts {

enum class PromptOutcome {
  yes,        // the user chose Yes
  no,         // the user chose No or closed the question
  timed_out,  // no answer within the limit; the question was closed
  not_shown,  // the question could not be shown (no prompt program, no display, ...)
  abandoned,  // the caller stopped waiting (stop requested or the wait cancelled); the question was closed
};

std::string_view outcome_name(PromptOutcome outcome);

struct PromptQuestion {
  PromptQuestion(std::string title, PromptText text) : title(std::move(title)), text(std::move(text)) {}
  PromptQuestion(std::string title, Wording text) : title(std::move(title)), text(text) {}

  std::string title;  // shown on one line, as an outside text of at most kMaxTitleChars characters
  PromptText text;
};

// A question as it is shown: plain text, safe to show (no markup, several lines only where our wording
// has them).
struct ShownQuestion {
  std::string title;
  std::string text;
};

// The question as the platform shows it: the title and every outside text through safe_outside_text().
ShownQuestion shown_question(const PromptQuestion& question);

class ConfirmationPrompt {
 public:
  virtual ~ConfirmationPrompt() = default;
  // Shows the question, made safe, and waits at most `limit` for the answer. A stop of `stop`, or a
  // cancellation of the awaiting coroutine, closes the question and completes with `abandoned`.
  boost::asio::awaitable<PromptOutcome> ask(const PromptQuestion& question, std::chrono::milliseconds limit,
                                            std::stop_token stop) {
    return show(shown_question(question), limit, std::move(stop));
  }

 protected:
  // The platform's part: shows exactly `question`, with ask()'s limits and outcomes.
  virtual boost::asio::awaitable<PromptOutcome> show(ShownQuestion question, std::chrono::milliseconds limit,
                                                     std::stop_token stop) = 0;
};

// Debian's zenity.
inline constexpr std::string_view kZenityProgram = "/usr/bin/zenity";

// The question through `program`, which must be an absolute path and understand zenity's --question
// arguments: exit code 0 is Yes, anything else No.
std::shared_ptr<ConfirmationPrompt> make_zenity_prompt(std::filesystem::path program);

// zenity's argument vector for a question (without the program itself).
std::vector<std::string> zenity_arguments(const ShownQuestion& question);

}  // namespace nuvel::platform::prompts
