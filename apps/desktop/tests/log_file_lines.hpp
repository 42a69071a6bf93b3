// Reading the desktop log in tests: its lines, and each line checked to be one compact JSON object with
// exactly the string members category, level, message and timestamp, in that order.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/json.hpp"
#include "support/result.hpp"

namespace nuvel::desktop {

struct LogLine {
  std::string category;
  std::string level;
  std::string message;
  std::string timestamp;
};

// The lines of the file without their "\n"; none when it does not exist.
inline std::vector<std::string> log_file_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline Result<LogLine> parse_log_line(const std::string& text) {
  auto parsed = json::parse(text);
  if (!parsed) return fail("not JSON: " + text);
  if (!parsed->is_object() || parsed->as_object().size() != 4)
    return fail("not an object of four members: " + text);
  // The engine writes members in key order and compactly, so an identical rewrite proves both.
  if (json::to_compact(*parsed) != text) return fail("not compact or not in key order: " + text);
  LogLine line;
  const std::pair<const char*, std::string*> members[] = {{"category", &line.category},
                                                          {"level", &line.level},
                                                          {"message", &line.message},
                                                          {"timestamp", &line.timestamp}};
  for (const auto& [key, field] : members) {
    const json::Value* value = parsed->find(key);
    if (value == nullptr || !value->is_string())
      return fail(std::string("no string member ") + key + ": " + text);
    *field = value->as_string();
  }
  return line;
}

}  // namespace nuvel::desktop
