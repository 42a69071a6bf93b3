/*
 * Answers which program to start for a script, either by searching fixed install locations afresh
 * on each call or by returning a command set at construction, with both kinds handed out through
 * one const interface.
 */
#include "platform/script_host/script_host.hpp"

#include <unistd.h>

#include <system_error>
#include <utility>

namespace nuvel::platform::script_host {
namespace {

namespace fs = std::filesystem;

class PowerShellHost final : public ScriptHost {
 public:
  Result<HostCommand> command() const override {
    for (std::string_view location : kPowerShellLocations) {
      const fs::path program(location);
      std::error_code error;
      // The error_code overload makes a location that cannot be examined a skipped one instead of
      // an exception. The file type is tested as well because access with X_OK also succeeds on a
      // searchable folder.
      if (!fs::is_regular_file(program, error) || ::access(program.c_str(), X_OK) != 0) continue;
      HostCommand command{program, {}};
      for (std::string_view argument : kHeadlessArguments) command.arguments.emplace_back(argument);
      return command;
    }
    return fail(std::string(kNotInstalled));
  }
};

class ProgramHost final : public ScriptHost {
 public:
  ProgramHost(fs::path program, std::vector<std::string> arguments)
      : command_{std::move(program), std::move(arguments)} {}
  Result<HostCommand> command() const override { return command_; }

 private:
  HostCommand command_;
};

}  // namespace

std::shared_ptr<const ScriptHost> system_script_host() { return std::make_shared<PowerShellHost>(); }

std::shared_ptr<const ScriptHost> make_program_host(fs::path program, std::vector<std::string> arguments) {
  return std::make_shared<ProgramHost>(std::move(program), std::move(arguments));
}

}  // namespace nuvel::platform::script_host
