// The runtime's reader of the UI worker's replies on any output of a worker, through one whole request as a
// tool makes it: a first line that is no ready line fails the start, and the reply line after it is refused
// as past the bound or cut short (also output that ends without a line feed), as no JSON, or as stale (it
// can never carry the request's fresh id), each with its own text. The worker is a shell script that prints
// the input, started as the runtime starts the real worker.
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "agent/tools/computer_use/computer_use.hpp"
#include "agent/tools/native_ui/native_ui.hpp"
#include "fuzz_support.hpp"

namespace {

namespace asio = boost::asio;
namespace json = nuvel::json;
namespace native_ui = nuvel::runtime::native_ui;
namespace fs = std::filesystem;

struct Paths {
  fs::path program;
  fs::path output;
};

Paths& paths() {
  static Paths shared;
  return shared;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const fs::path folder = nuvel::fuzz::private_run_folder("ui-worker");
  paths().program = folder / "worker.sh";
  paths().output = folder / "output";
  std::ofstream(paths().program) << "#!/bin/sh\nexec /bin/cat " << paths().output.string() << "\n";
  fs::permissions(paths().program, fs::perms::owner_all);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view output = nuvel::fuzz::as_text(data, size);
  {
    std::ofstream out(paths().output, std::ios::binary | std::ios::trunc);
    out.write(output.data(), static_cast<std::streamsize>(output.size()));
  }
  asio::io_context context;
  std::optional<nuvel::runtime::tools::ToolOutcome> outcome;
  std::unique_ptr<nuvel::runtime::computer_use::SessionWorker> worker;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        json::Value request = json::Object{};
        request.set("operation", "inspect");
        outcome = co_await native_ui::request(worker, paths().program, request);
      },
      asio::detached);
  context.run();
  worker.reset();
  NUVEL_FUZZ_EXPECT(outcome.has_value());

  // The ready line, then the reply, which can never carry the request's fresh id.
  const auto line_at = [&](std::size_t start) -> std::optional<std::string_view> {
    const std::size_t feed = output.find('\n', start);
    if (feed == std::string_view::npos || feed + 1 - start > native_ui::kMaxResponseLineBytes)
      return std::nullopt;
    return output.substr(start, feed - start);
  };
  NUVEL_FUZZ_EXPECT(!*outcome);
  const std::string& error = outcome->error().message;
  const std::optional<std::string_view> ready_line = line_at(0);
  const auto ready = ready_line ? json::parse(*ready_line) : nuvel::Result<json::Value>(nuvel::fail("none"));
  const json::Value* flag = ready ? ready->find("ready") : nullptr;
  if (!flag || !flag->is_bool() || !flag->as_bool()) {
    NUVEL_FUZZ_EXPECT(error == native_ui::kDidNotInitialize);
    return 0;
  }
  // The worker may have ended before the request reached it, and a worker that ends with the request
  // unread resets the connection under the reader.
  if (error.starts_with("UI worker write failed: ") || error.starts_with("UI worker read failed: ")) return 0;
  const std::optional<std::string_view> reply_line = line_at(ready_line->size() + 1);
  if (!reply_line) {
    NUVEL_FUZZ_EXPECT(error == native_ui::kClosedOrOversized);
  } else if (!json::parse(*reply_line)) {
    NUVEL_FUZZ_EXPECT(error == native_ui::kInvalidResponse);
  } else {
    NUVEL_FUZZ_EXPECT(error == native_ui::kStaleResponse);
  }
  return 0;
}
