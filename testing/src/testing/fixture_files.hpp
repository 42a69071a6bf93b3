// Test helpers: the fixture files of these tests, and reader errors with their position cut off where a
// case pins only the text.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "testing/build_paths.hpp"

namespace nuvel::content::testing {

inline std::string fixture(std::string_view name) {
  const std::string path =
      std::string(::nuvel::testing::build_paths::kSourceDir) + "/content/tests/fixtures/" + std::string(name);
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing fixture " + path + ">";
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::string without_position(std::string message) {
  const auto at = message.rfind(" at line ");
  if (at != std::string::npos) message.resize(at);
  return message;
}

// "<ok>" for a success, else the error text.
template <class R>
std::string outcome(const R& result) {
  return result ? std::string("<ok>") : result.error().message;
}

}  // namespace nuvel::content::testing
