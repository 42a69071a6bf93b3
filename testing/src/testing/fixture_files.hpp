// Test helpers for readers tested against files: a fixture file of the tree, and reader errors with their
// position cut off where a case pins only the text. Pure helpers for test code; any thread.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "testing/build_paths.hpp"

namespace nuvel::testing {

// The whole file at `path_in_tree` (from the root of the source tree, as
// "content/tests/fixtures/registry-unsorted.json"); a text naming the file when it is missing, so that the
// case fails on a comparison that shows which.
inline std::string fixture(std::string_view path_in_tree) {
  const std::string path = std::string(build_paths::kSourceDir) + "/" + std::string(path_in_tree);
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

}  // namespace nuvel::testing
