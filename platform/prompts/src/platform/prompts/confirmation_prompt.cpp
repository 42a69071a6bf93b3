/*
 * Flattens a question into two plain strings, its title capped at 100 characters, not 500.
 */
#include "platform/prompts/confirmation_prompt.hpp"

namespace nuvel::platform::prompts {

ShownQuestion shown_question(const PromptQuestion& question) {
  return {safe_outside_text(question.title, kMaxTitleChars), question.text.shown()};
}

}  // namespace nuvel::platform::prompts
