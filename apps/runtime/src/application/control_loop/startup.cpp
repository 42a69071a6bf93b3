#include "application/control_loop/startup.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "agent/tools/direct/direct_application/resolution_cache.hpp"
#include "application/control_loop/controller.hpp"
#include "application/control_loop/file_logger.hpp"
#include "application/faults/fault.hpp"
#include "application/telemetry/telemetry.hpp"
#include "support/log.hpp"
#include "support/posix_io.hpp"

namespace nuvel::runtime::control_loop {
namespace {

constexpr std::string_view kStartupLogTarget = "nuvel_runtime::control_loop";

// The nice value that stands in for the high priority class.
constexpr int kHighPriorityNice = -10;
constexpr std::string_view kShutdownReason = "runtime_shutdown";

bool has_contract_test_flag(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] != nullptr && argv[i] == kContractTestFlag) return true;
  }
  return false;
}

std::optional<std::string_view> environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

// Linux keeps the nice value per thread and new threads inherit it, so this runs on the main thread before
// the controller starts any other.
void raise_process_priority() {
  if (::setpriority(PRIO_PROCESS, 0, kHighPriorityNice) != 0) {
    const int error_number = errno;
    logging::log_warn(kStartupLogTarget, "could not set runtime high process priority: " +
                                             util::system_error_text(error_number));
  }
}

// A standard stream the program was started without would be taken by the next file it opens (the log),
// and events or stray library output would land in it. Each closed one gets /dev/null opened the wrong
// way round, so that it is occupied yet fails just as the closed descriptor would: input cannot be read
// and output cannot be written (a closed event stream is the emit's write error, never a silent success).
void occupy_closed_standard_streams() {
  for (const int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(stream, F_GETFD) != -1 || errno != EBADF) continue;
    const int flags = stream == STDIN_FILENO ? O_WRONLY : O_RDONLY;
    // The lowest free descriptor is the closed one, since the lower ones are open by now.
    const int opened = ::open("/dev/null", flags);
    if (opened != -1 && opened != stream) {
      ::dup2(opened, stream);
      ::close(opened);
    }
  }
}

}  // namespace

int run(int argc, char** argv) {
  occupy_closed_standard_streams();
  const bool contract_test = has_contract_test_flag(argc, argv);
  const logging::LogLevel level = logging::parse_log_level(environment_value(kLogLevelVariable));

  logging::install_logger(std::make_shared<FileLogSink>(set_up_log_file()), level);
  direct_application::remove_stale_cache_temporary();
  raise_process_priority();
  // Created here so that its start time is the start of the run.
  telemetry::LocalTelemetry::global();
  std::optional<telemetry::ReportClientHandle> report_client = telemetry::init();
  faults::set_crash_report_writer(telemetry::write_crash_report);
  faults::install_panic_hook();

  const Result<void> outcome = run_controller(contract_test);
  if (!outcome) logging::log_error(kStartupLogTarget, "runtime failed: " + outcome.error().message);
  telemetry::record_shutdown(kShutdownReason);
  // Sends what the client still holds, within its shutdown time.
  report_client.reset();
  return outcome ? kExitSuccess : kExitControllerFailed;
}

}  // namespace nuvel::runtime::control_loop
