// Yes/No questions put to the user on the desktop, outside the desktop program's windows, before the
// runtime acts on the user's behalf. Whatever the platform shows, No is the default answer (a stray Enter
// never approves), every question has a time limit, and a question whose caller stops waiting is closed
// at once: nothing shown outlives its call.
//
// The Linux implementation runs `zenity --question` (or a stand-in program that takes zenity's arguments)
// by absolute path, the text passed as one argument and never through a shell or as markup.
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
#include <vector>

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
  std::string title;
  std::string text;  // plain text, any characters, several lines allowed
};

class ConfirmationPrompt {
 public:
  virtual ~ConfirmationPrompt() = default;
  // Shows the question and waits at most `limit` for the answer. A stop of `stop`, or a cancellation of
  // the awaiting coroutine, closes the question and completes with `abandoned`.
  virtual boost::asio::awaitable<PromptOutcome> ask(PromptQuestion question, std::chrono::milliseconds limit,
                                                    std::stop_token stop) = 0;
};

// Debian's zenity.
inline constexpr std::string_view kZenityProgram = "/usr/bin/zenity";

// The question through `program`, which must be an absolute path and understand zenity's --question
// arguments: exit code 0 is Yes, anything else No.
std::shared_ptr<ConfirmationPrompt> make_zenity_prompt(std::filesystem::path program);

// zenity's argument vector for a question (without the program itself).
std::vector<std::string> zenity_arguments(const PromptQuestion& question);

}  // namespace nuvel::platform::prompts
