#include "application/faults/fault.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "support/log.hpp"

namespace nuvel::runtime::faults {
namespace {

constexpr std::string_view kLogTarget = "nuvel_runtime::control_loop";

std::atomic<bool> hook_installed{false};

struct CrashReportSeam {
  std::mutex mutex;
  std::function<void(std::string_view)> writer;
};

// Never destroyed: a fault on a thread that outlives main may still reach it during exit.
CrashReportSeam& crash_report_seam() {
  static CrashReportSeam* const instance = new CrashReportSeam();
  return *instance;
}

// Runs when an exception escapes a thread other than a guarded one, or when the runtime library gives up.
[[noreturn]] void on_terminate() noexcept {
  bool already_reported = false;
  boost::source_location where = BOOST_CURRENT_LOCATION;
  if (const std::exception_ptr escaped = std::current_exception()) {
    try {
      std::rethrow_exception(escaped);
    } catch (const Fault& f) {
      already_reported = f.reported();
      where = f.where();
    } catch (...) {
    }
  }
  if (!already_reported) faults::panic_hook(where);
  // Other threads keep running; leave without static destructors pulling their state away.
  std::_Exit(faults::kPanicExitCode);
}

}  // namespace

void fault(std::string_view what, boost::source_location where) {
  const bool report = hook_installed.load(std::memory_order_acquire);
  if (report) faults::panic_hook(where);
  throw Fault(std::string(what), where, report);
}

std::string panic_text(const boost::source_location& where) {
  return fmt::format("PANIC at {}:{}; payload omitted", where.file_name(), where.line());
}

void panic_hook(boost::source_location where) {
  std::string text;
  try {
    text = panic_text(where);
  } catch (...) {
    return;
  }
  logging::log_error(kLogTarget, text);

  std::function<void(std::string_view)> writer;
  {
    CrashReportSeam& seam = crash_report_seam();
    std::lock_guard lock(seam.mutex);
    writer = seam.writer;
  }
  if (writer) {
    try {
      writer(text);
    } catch (...) {
      // A failing crash report must not turn one fault into two.
    }
  }
}

void set_crash_report_writer(std::function<void(std::string_view)> writer) {
  CrashReportSeam& seam = crash_report_seam();
  std::lock_guard lock(seam.mutex);
  seam.writer.swap(writer);
}

void install_panic_hook() {
  std::set_terminate(on_terminate);
  hook_installed.store(true, std::memory_order_release);
}

void report_contained(const std::exception_ptr& escaped, boost::source_location where) {
  if (!escaped) return;
  try {
    std::rethrow_exception(escaped);
  } catch (const Fault& f) {
    if (!f.reported()) panic_hook(f.where());
  } catch (...) {
    panic_hook(where);
  }
}

int run_guarded(const std::function<int()>& body, boost::source_location where) {
  try {
    return body();
  } catch (...) {
    report_contained(std::current_exception(), where);
  }
  return kPanicExitCode;
}

}  // namespace nuvel::runtime::faults
