// The process-wide speaker choice: the output device name the handoff configuration names, which the speech
// output copies each time its thread starts. Any thread; a reader-writer lock guards it.
#pragma once

#include <optional>
#include <string>

namespace nuvel::runtime::speaker {

void set_speaker_choice(std::optional<std::string> device_name);
std::optional<std::string> speaker_choice();

}  // namespace nuvel::runtime::speaker
