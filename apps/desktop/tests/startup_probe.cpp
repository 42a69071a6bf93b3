// The desktop's start-up as nuvel-desktop runs it, with two things a test chooses on the command line:
//   --root=<url>           the root document (default: the one compiled into the program)
//   --fail-job=<step>      a process job that fails at "create", "configure" or "assign"
//   --spawn-child <program> [arguments...]
//                          join the real process job first, start the program through it and print
//                          "child <pid>" on standard output before the start-up runs
// Everything else is the real start-up, down to the event loop and the exit code.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "doubles/platform/process_job/failing_process_job.hpp"
#include "platform/process_job/process_job.hpp"
#include "shell/startup.hpp"

namespace {

using nuvel::Result;
using nuvel::platform::process_job::FailingProcessJob;
using nuvel::platform::process_job::ProcessJob;
using nuvel::platform::process_job::SpawnOptions;

}  // namespace

int main(int argc, char** argv) {
  QString root = QString::fromLatin1(nuvel::desktop::shell::kRootDocumentUrl);
  std::string fail_step;
  std::vector<std::string> child;
  // Qt sees the program name only: the probe's own options are not Qt's.
  int qt_argc = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument.starts_with("--root=")) {
      root = QString::fromUtf8(argument.substr(7));
    } else if (argument.starts_with("--fail-job=")) {
      fail_step = argument.substr(11);
    } else if (argument == "--spawn-child") {
      child.assign(argv + i + 1, argv + argc);
      break;
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }

  ProcessJob& real_job = nuvel::platform::process_job::process_job();
  if (!child.empty()) {
    if (const auto joined = real_job.join(); !joined) {
      std::fprintf(stderr, "%s\n", joined.error().message.c_str());
      return 2;
    }
    SpawnOptions options;
    options.program = child.front();
    options.arguments.assign(child.begin() + 1, child.end());
    const Result<pid_t> pid = real_job.spawn(options);
    if (!pid) {
      std::fprintf(stderr, "%s\n", pid.error().message.c_str());
      return 2;
    }
    std::printf("child %d\n", static_cast<int>(*pid));
    std::fflush(stdout);
  }

  FailingProcessJob failing_job(fail_step);
  ProcessJob& job = fail_step.empty() ? real_job : failing_job;
  return nuvel::desktop::shell::run_desktop(qt_argc, argv, job, QUrl(root));
}
