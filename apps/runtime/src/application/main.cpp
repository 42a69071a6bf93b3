// nuvel-runtime: the console program that the desktop starts and drives over standard input and output.

#include <cstdio>
#include <string_view>

#include "application/control_loop/startup.hpp"
#include "application/faults/fault.hpp"
#include "support/program_version.hpp"

#if defined(NUVEL_TEST_SWITCHES)
#include "doubles/application/test_switches/test_switches.hpp"
#endif

namespace {

constexpr std::string_view kVersionFlag = "--version";

}  // namespace

int main(int argc, char** argv) {
  // Only the first argument counts: `--version` in a later place starts the runtime as usual. The
  // answer comes before run(), so no log file is opened and no priority raised.
  if (argc > 1 && argv[1] == kVersionFlag) {
    const std::string_view version = nuvel::support::kProgramVersion;
    std::fwrite(version.data(), 1, version.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return 0;
  }
#if defined(NUVEL_TEST_SWITCHES)
  nuvel::runtime::test_switches::install();
#endif
  // The exit code is run()'s own 0 or 70, or 101 when an exception escapes it.
  return nuvel::runtime::faults::run_guarded(
      [argc, argv] { return nuvel::runtime::control_loop::run(argc, argv); });
}
