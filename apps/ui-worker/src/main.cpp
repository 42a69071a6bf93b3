// nuvel-ui-worker: the runtime's UI automation worker. It reads the controls of desktop windows over the
// accessibility bus and acts on them, one request line at a time on standard input, one response line on
// standard output (ui_worker/line_protocol.hpp). The runtime starts it by absolute path and keeps it for
// the session; it takes no arguments and ends at the end of its input.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string_view>

#include "agent/tools/direct/direct_window/window.hpp"
#include "platform/ui_automation/ui_automation.hpp"
#include "ui_worker/line_protocol.hpp"
#include "ui_worker/ui_requests.hpp"

namespace {

// Every accessibility call is bounded, so that a hung application cannot hold a request past the walk's
// own time limit by much.
constexpr std::chrono::milliseconds kBusCallTimeout{2'000};
// Finding and joining the bus, once per worker: a bus daemon or launcher on a loaded machine may take
// longer than one call's time-out to answer a new client. Within the runtime's deadline for a request,
// beside the walk's own time limit.
constexpr std::chrono::milliseconds kBusJoinPatience{6'000};

}  // namespace

int main() {
  namespace ui = nuvel::platform::ui_automation;
  // The same rule as the window tools: the companion's own programs (this worker among them) and the hosts
  // of approval prompts are never inspected or driven.
  const nuvel::ui_worker::OwnerRefused refused = [](pid_t pid) {
    using namespace nuvel::runtime::direct_window;
    return is_refused_image_stem(process_image_stem(pid));
  };
  // The accessibility bus is looked for at the first request that needs it, and again after a failure, so
  // that a bus that comes up later is still found.
  // Why the bus was found wanting goes to standard error, for whoever reads it; the request's answer says
  // only that it is not available.
  const std::unique_ptr<ui::Automation> automation =
      ui::make_atspi_automation(kBusCallTimeout, kBusJoinPatience, [](std::string_view cause) {
        std::fprintf(stderr, "nuvel-ui-worker: %.*s\n", static_cast<int>(cause.size()), cause.data());
        std::fflush(stderr);
      });
  return nuvel::ui_worker::serve_lines(
      STDIN_FILENO, STDOUT_FILENO, [&](const nuvel::json::Value& request) -> nuvel::json::Value {
        return nuvel::ui_worker::handle_request(request, *automation, refused);
      });
}
