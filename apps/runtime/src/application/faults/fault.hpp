// Internal faults of the runtime ("must not happen" states) and their report.
//
// fault() stands where a broken invariant leaves no way on: once the panic hook is installed it reports
// "PANIC at <file>:<line>; payload omitted" (the error log line and the crash report) and then unwinds by
// throwing Fault, which only the top-level guard of a thread catches. The text passed to fault() is the
// payload: it is kept in the Fault for a debugger and is never logged or written to the crash report,
// because it may carry user text.
//
// Locations are boost::source_location taken with BOOST_CURRENT_LOCATION, which, unlike
// std::source_location, clang 14 with libstdc++ can build.
//
// Threading: every function may be called from any thread. The crash-report writer is called on the
// faulting thread and must not log.
#pragma once

#include <boost/assert/source_location.hpp>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace nuvel::runtime::faults {

// Thrown by fault(); `reported()` says whether the panic hook has already run for it.
class Fault : public std::exception {
 public:
  Fault(std::string payload, boost::source_location where, bool reported)
      : payload_(std::move(payload)), where_(where), reported_(reported) {}
  const char* what() const noexcept override { return "internal fault"; }
  const boost::source_location& where() const { return where_; }
  bool reported() const { return reported_; }
  // Never log this: see above.
  const std::string& payload() const { return payload_; }

 private:
  std::string payload_;
  boost::source_location where_;
  bool reported_;
};

[[noreturn]] void fault(std::string_view what, boost::source_location where = BOOST_CURRENT_LOCATION);

// The process exit code when a fault or an exception escapes the main thread or any other thread.
inline constexpr int kPanicExitCode = 101;

// "PANIC at <file>:<line>; payload omitted".
std::string panic_text(const boost::source_location& where);

// Logs panic_text at error level with the target "nuvel_runtime::control_loop" and hands it to the
// crash-report writer.
void panic_hook(boost::source_location where);

// Replaces the crash-report writer; an empty function writes nothing, which is the default.
void set_crash_report_writer(std::function<void(std::string_view)> writer);

// Makes panic_hook the process-wide hook: fault() reports through it from now on, and an exception that
// escapes any thread (std::terminate) is reported and ends the process with kPanicExitCode.
void install_panic_hook();

// Reports a crash that a thread contains instead of ending the process (the agent's body, the trace
// writer): a Fault that fault() has already reported is not reported again; any other exception is
// reported at `where`, the containing site, since exceptions carry no location. Never throws.
void report_contained(const std::exception_ptr& escaped,
                      boost::source_location where = BOOST_CURRENT_LOCATION);

// Runs `body` on the calling thread and returns its result; a Fault or any other exception that escapes it
// is reported through the panic hook (once) and gives kPanicExitCode. Exceptions carry no location, so
// those are reported at `where`, the guard's own call site.
int run_guarded(const std::function<int()>& body, boost::source_location where = BOOST_CURRENT_LOCATION);

}  // namespace nuvel::runtime::faults
