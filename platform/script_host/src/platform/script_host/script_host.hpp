// The program that runs the script tool's scripts headless: PowerShell (pwsh) when it is installed, found
// by absolute path in its usual install locations and never through the executable search path, started
// with the runner's fixed arguments so that it reads its commands from standard input. The runner
// (agent/powershell) writes the whole input and owns the process; a host only names the program.
//
// Development builds may name a scripted host instead (the test switches): a program that takes the same
// input and runs the script it carries with /bin/sh.
//
// Threading: any thread; command() looks at the file system and may block briefly.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace nuvel::platform::script_host {

inline constexpr std::string_view kNotInstalled = "PowerShell is not installed on this computer.";

// Where PowerShell's packages and installers put pwsh, in the order they are looked at.
inline constexpr std::array<std::string_view, 5> kPowerShellLocations = {
    "/usr/bin/pwsh", "/usr/local/bin/pwsh", "/opt/microsoft/powershell/7/pwsh",
    "/opt/microsoft/powershell/7-preview/pwsh", "/snap/bin/pwsh"};

// The headless start: no banner, no profile, no prompt, no execution policy in the way, text in and out,
// the commands read from standard input.
inline constexpr std::array<std::string_view, 11> kHeadlessArguments = {"-NoLogo",
                                                                        "-NoProfile",
                                                                        "-NonInteractive",
                                                                        "-ExecutionPolicy",
                                                                        "Bypass",
                                                                        "-InputFormat",
                                                                        "Text",
                                                                        "-OutputFormat",
                                                                        "Text",
                                                                        "-Command",
                                                                        "-"};

struct HostCommand {
  std::filesystem::path program;  // absolute
  std::vector<std::string> arguments;
};

class ScriptHost {
 public:
  virtual ~ScriptHost() = default;
  // The program to start for one script, or the error "PowerShell is not installed on this computer.".
  virtual Result<HostCommand> command() const = 0;
};

// pwsh from the first of kPowerShellLocations that is an executable file, looked for at every call (an
// installation made while the program runs counts).
std::shared_ptr<const ScriptHost> system_script_host();
// A fixed program with fixed arguments (a stand-in host of the tests).
std::shared_ptr<const ScriptHost> make_program_host(std::filesystem::path program,
                                                    std::vector<std::string> arguments = {});

}  // namespace nuvel::platform::script_host
