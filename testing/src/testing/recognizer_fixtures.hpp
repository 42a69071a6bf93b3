// Utterances for the generated recogniser test models (testing/models/make_recognizer_models.py): the
// samples spell out, frame by frame, which token the joint network is to pick at each decoding step, so a
// test knows the exact transcript, token times and segments to expect. Also the model folder layout the
// recogniser expects, assembled from the generated sets.
//
// The waveform after the recogniser's 4000 leading zeros is a run of frames of kFrameValues samples:
// sample 0 is the frame's id (distinct for neighbouring frames) and then come kSlots slots, each
// kVocabulary token scores and one echo weight. Step k at a frame (k tokens already emitted there) reads
// slot min(k, kSlots - 1); the highest score wins and a tie goes to the higher id, so an all-zero slot picks
// the blank, which is the last id. The echo weight is added to the score of the token fed back as
// "targets". Values are 16-bit samples, as the microphone path hands them over; scaled by 2^-15 they are
// exact floats.
//
// Threading: plain values and file copies; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>
#include <vector>

#include "support/result.hpp"
#include "testing/build_paths.hpp"

namespace nuvel::testing::recognizer {

inline constexpr std::size_t kVocabulary = 8;
inline constexpr std::int32_t kBlank = 7;
inline constexpr std::size_t kSlots = 11;
inline constexpr std::size_t kSlotValues = kVocabulary + 1;
inline constexpr std::size_t kFrameValues = 1 + kSlots * kSlotValues;
// A score or an echo weight: 0.5 once scaled.
inline constexpr std::int16_t kHigh = 16384;

// The vocabulary of the tests, "▁" marking a word start as in the real file: 0 "▁Hello", 1 ",", 2 "▁world",
// 3 ".", 4 "▁How", 5 "▁are", 6 "▁you?", 7 "<blk>".
inline std::string vocabulary_text() {
  return "\u2581Hello 0\n, 1\n\u2581world 2\n. 3\n\u2581How 4\n\u2581are 5\n\u2581you? 6\n<blk> 7\n";
}

// One encoder frame.
class Frame {
 public:
  explicit Frame(std::int16_t id) : values_(kFrameValues, 0) { values_[0] = id; }

  // Step `step` at this frame picks `token` (kBlank moves on).
  Frame& pick(std::size_t step, std::int32_t token) {
    values_[1 + step * kSlotValues + static_cast<std::size_t>(token)] = kHigh;
    return *this;
  }
  // The tokens picked by the steps 0, 1, ... in order.
  Frame& picks(std::initializer_list<std::int32_t> tokens) {
    std::size_t step = 0;
    for (const auto token : tokens) pick(step++, token);
    return *this;
  }
  // Step `step` picks whatever token the decoder feeds back (the blank before the first token).
  Frame& echo(std::size_t step) {
    values_[1 + step * kSlotValues + kVocabulary] = kHigh;
    return *this;
  }
  const std::vector<std::int16_t>& values() const { return values_; }

 private:
  std::vector<std::int16_t> values_;
};

inline std::vector<std::int16_t> utterance(std::initializer_list<Frame> frames) {
  std::vector<std::int16_t> samples;
  for (const auto& frame : frames)
    samples.insert(samples.end(), frame.values().begin(), frame.values().end());
  return samples;
}

inline std::vector<float> as_floats(const std::vector<std::int16_t>& samples) {
  std::vector<float> out;
  out.reserve(samples.size());
  for (const auto s : samples) out.push_back(static_cast<float>(s) / 32768.0f);
  return out;
}

// The generated models of a set: "standard" (all three under the int8 names), or a variant holding the one
// model that differs: "long_lengths", "renamed_features", "no_state_2", "dynamic_state", "short_state",
// "flat_state_out".
inline std::filesystem::path model_set(const std::string& name) {
  return std::filesystem::path(::nuvel::testing::build_paths::kRecognizerTestModels) / name;
}

// Fills `folder` with the standard models, then the variant's files over them, and the test vocabulary.
inline Result<void> assemble_model_folder(const std::filesystem::path& folder,
                                          const std::string& variant = "") {
  std::error_code ec;
  for (const auto& set : {std::string("standard"), variant}) {
    if (set.empty()) continue;
    for (const auto& entry : std::filesystem::directory_iterator(model_set(set), ec)) {
      std::filesystem::copy_file(entry.path(), folder / entry.path().filename(),
                                 std::filesystem::copy_options::overwrite_existing, ec);
      if (ec) return fail("copy " + entry.path().string() + ": " + ec.message());
    }
    if (ec) return fail("list " + model_set(set).string() + ": " + ec.message());
  }
  std::FILE* vocab = std::fopen((folder / "vocab.txt").c_str(), "wb");
  if (vocab == nullptr) return fail("cannot write vocab.txt");
  const std::string text = vocabulary_text();
  const bool written = std::fwrite(text.data(), 1, text.size(), vocab) == text.size();
  std::fclose(vocab);
  if (!written) return fail("cannot write vocab.txt");
  return {};
}

}  // namespace nuvel::testing::recognizer
