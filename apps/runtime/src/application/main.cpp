// nuvel-runtime: the console program that the desktop starts and drives over standard input and output.

#include <cstdio>
#include <string_view>

#include "application/fault.hpp"
#include "application/startup.hpp"

namespace {

constexpr std::string_view kVersionFlag = "--version";
constexpr std::string_view kVersionLine = "2.0.0\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && argv[1] == kVersionFlag) {
    std::fwrite(kVersionLine.data(), 1, kVersionLine.size(), stdout);
    std::fflush(stdout);
    return 0;
  }
  return nuvel::runtime::control_loop::run_guarded(
      [argc, argv] { return nuvel::runtime::control_loop::run(argc, argv); });
}
