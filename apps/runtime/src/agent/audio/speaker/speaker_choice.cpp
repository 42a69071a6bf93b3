/*
 * Keeps one optional device name for the whole process behind a reader-writer lock; the setter
 * replaces it, and readers get a copy, so no reference outlives the lock.
 */
#include "agent/audio/speaker/speaker_choice.hpp"

#include <mutex>
#include <shared_mutex>

namespace nuvel::runtime::speaker {

namespace {
std::shared_mutex& choice_mutex() {
  static std::shared_mutex mutex;
  return mutex;
}
std::optional<std::string>& choice() {
  static std::optional<std::string> value;
  return value;
}
}  // namespace

void set_speaker_choice(std::optional<std::string> device_name) {
  std::unique_lock lock(choice_mutex());
  choice() = std::move(device_name);
}

std::optional<std::string> speaker_choice() {
  std::shared_lock lock(choice_mutex());
  return choice();
}

}  // namespace nuvel::runtime::speaker
