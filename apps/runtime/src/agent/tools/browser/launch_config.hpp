// How the assistant's browser is started: which program (Debian's chromium unless a development build's
// test switch names another), over which DevTools transport, and the arguments a development build adds.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace nuvel::runtime::browser {

inline constexpr std::string_view kDebianChromium = "/usr/bin/chromium";

// The pipe of the browser's descriptors 3 and 4, or the loopback debugging port it reports.
enum class Transport { pipe, port };

struct LaunchConfig {
  // Tried in order; the first that names an existing file is started.
  std::vector<std::filesystem::path> candidates{std::filesystem::path(kDebianChromium)};
  Transport transport = Transport::pipe;
  // Put before the start page; only development builds fill this (headless runs for the tests).
  std::vector<std::string> extra_arguments;
};

}  // namespace nuvel::runtime::browser
