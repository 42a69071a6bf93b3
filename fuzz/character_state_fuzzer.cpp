// The character state's reader on any bytes: whatever it reads must survive the writers and the value form,
// and its validation must give the same verdict on the record read back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "runtime_protocol/character_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace rc = nuvel::runtime_control;
  namespace json = nuvel::json;
  const std::string_view text = nuvel::fuzz::as_text(data, size);

  auto state = json::read<rc::CharacterState>(text);
  if (!state) return 0;
  const auto verdict = state->validate();
  NUVEL_FUZZ_EXPECT(rc::validation_code(*state) ==
                    (verdict ? static_cast<std::uint8_t>(*verdict) : rc::kCharacterStateValidCode));
  nuvel::fuzz::expect_round_trip(text, *state);
  if (nuvel::records::check_writable(*state)) {
    auto again = json::read<rc::CharacterState>(json::write_compact(*state));
    NUVEL_FUZZ_EXPECT(again && again->validate() == verdict);
  }
  return 0;
}
