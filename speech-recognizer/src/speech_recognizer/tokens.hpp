// The recogniser's vocabulary file "vocab.txt": one token a line, its text, one space and its decimal id.
// The word-boundary mark U+2581 of the model's tokens becomes a plain space, so a token that begins a word
// begins with a space.
//
// Threading: load_vocabulary blocks on the file system; any thread. A Vocabulary is a plain value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace nuvel::speech_recognizer {

// U+2581, the mark a vocabulary piece starts with when it begins a word.
inline constexpr std::string_view kWordMark = "\u2581";

// The real vocabulary is about 100 KB; anything near this size is not a vocabulary.
inline constexpr std::size_t kMaxVocabularyFileBytes = 16 * 1024 * 1024;
// Token ids index a list that grows to the highest id, so an id is refused past this bound rather than
// letting one corrupt line allocate gigabytes. The real model has 8,193 tokens.
inline constexpr std::uint64_t kMaxVocabularyTokens = std::uint64_t{1} << 20;

inline constexpr std::string_view kBlankToken = "<blk>";

struct Vocabulary {
  // Token texts indexed by id; ids that no line names hold empty texts.
  std::vector<std::string> tokens;
  std::optional<std::uint64_t> blank_id;
};

// Parses the file's text. Lines split at "\n" (a "\r" before it belongs to the break) and lose trailing
// white space; each splits at its last space into text and id, and the id is an unsigned decimal number
// with an optional "+". Lines without a space or with an unreadable id are skipped; a later line with the
// same id replaces the text, and the last "<blk>" line names the blank. Errors: text that is not UTF-8
// ("vocabulary is not valid UTF-8"), and an id of kMaxVocabularyTokens or more ("vocabulary token id <id>
// is above the limit of <kMaxVocabularyTokens - 1>").
Result<Vocabulary> parse_vocabulary(std::string_view text);

// Reads and parses the file; failures carry the system's text (or the cap's) or parse_vocabulary's.
Result<Vocabulary> load_vocabulary(const std::filesystem::path& path);

}  // namespace nuvel::speech_recognizer
