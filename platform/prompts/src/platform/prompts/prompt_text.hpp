// The text of a confirmation question: our own wording, fixed when the program is built, with texts from
// outside (file names, addresses, application names, the messages of other programs) between its pieces.
// The user decides from what the question shows, so an outside text may neither add lines to it, nor
// reorder it, nor hide part of it, nor push its buttons off the screen: every outside text is shown through
// safe_outside_text(), which ConfirmationPrompt::ask() applies to every question, whoever builds it.
//
// How an outside text is shown:
// - On one line. A control character shows as a visible stand-in, never as what it does: the characters
//   below U+0020 and U+007F as their Unicode control pictures ("\n" as "␊" U+240A, "\t" as "␉" U+2409,
//   ESC as "␛", DEL as "␡"); the other characters that break lines, change the direction of the text or
//   are invisible (U+0080 to U+009F, U+2028 and U+2029, the bidirectional embeddings, overrides, isolates
//   and marks such as U+202E, the zero-width space, the word joiner and the byte-order mark, and the other
//   invisible format characters that join nothing) as their code point in angle brackets, "<U+202E>".
//   Every other character, in any script, is shown as it is (the joiners U+200C and U+200D too, which
//   Persian words and emoji sequences need).
// - Bytes that are not well-formed UTF-8 show as U+FFFD "�", one for each byte.
// - At most kMaxOutsideTextChars characters (counted as shown, a stand-in as the characters it shows);
//   past the cap the text is cut after a whole character and ends with "… (shortened from N characters)".
//   Since the text is one line, the lines it fills in a box of fixed width are capped with it; and a
//   break opportunity (U+200B) is put after every kMaxUnbrokenChars characters without a space or "/",
//   so that a long name without spaces wraps instead of widening the box beyond the screen.
//
// All functions are pure and may be called from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace nuvel::platform::prompts {

// The characters of one outside text that a question shows, its cut note aside: a Windows path of the
// longest classic length (260) whole, and about eight lines in a box of 560 pixels.
inline constexpr std::size_t kMaxOutsideTextChars = 500;
// The characters of a question's title.
inline constexpr std::size_t kMaxTitleChars = 100;
// The longest run of characters without a break opportunity: under 900 pixels in zenity's font.
inline constexpr std::size_t kMaxUnbrokenChars = 100;

// An outside text as a question shows it (see above), at most `max_chars` characters before its cut note.
std::string safe_outside_text(std::string_view text, std::size_t max_chars = kMaxOutsideTextChars);

// Our own wording: a literal or a constant of the program. The constructors run when the program is
// built (as a checked format string does), so a text that is only known at run time cannot pass for our
// wording: it has to go into a PromptText as outside text.
class Wording {
 public:
  consteval Wording(const char* text) : text_(text) {}
  consteval Wording(std::string_view text) : text_(text) {}
  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

class PromptText {
 public:
  PromptText() = default;
  // A text of our wording alone.
  PromptText(Wording own) { add(own); }

  // Our wording, shown as written, line breaks included.
  PromptText& add(Wording own);
  // A text from outside, shown through safe_outside_text().
  PromptText& add_outside(std::string_view text);

  // The text as the question shows it.
  std::string shown() const;

 private:
  struct Piece {
    std::string text;
    bool outside;
  };
  std::vector<Piece> pieces_;
};

}  // namespace nuvel::platform::prompts
