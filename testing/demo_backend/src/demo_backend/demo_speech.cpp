/*
 * Turns text into audio by running two installed command-line programs in turn: espeak-ng writes a
 * wave file into a temporary folder, then ffmpeg converts it and sends the result to its standard
 * output, which becomes the return value. Both programs are looked for before the folder is
 * created, and the first step to fail ends the call with its error.
 */
#include "demo_backend/demo_speech.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "testing/child_process.hpp"
#include "testing/temp_dir.hpp"

namespace nuvel::demo {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: on a loaded machine a long sentence may take a few seconds.
constexpr auto kProgramTimeout = 60s;

// The first match wins, the two fixed folders before PATH. The error_code overload makes a folder
// that cannot be read count as no match instead of throwing.
std::optional<fs::path> find_program(std::string_view name) {
  for (const fs::path& folder : {fs::path("/usr/bin"), fs::path("/usr/local/bin")}) {
    std::error_code error;
    if (fs::is_regular_file(folder / name, error)) return folder / name;
  }
  if (const char* path = std::getenv("PATH")) {
    std::istringstream folders(path);
    for (std::string folder; std::getline(folders, folder, ':');) {
      std::error_code error;
      if (!folder.empty() && fs::is_regular_file(fs::path(folder) / name, error))
        return fs::path(folder) / name;
    }
  }
  return std::nullopt;
}

// Runs the program to its end and gives its standard output.
Result<std::string> run(const fs::path& program, std::vector<std::string> arguments, std::string_view input) {
  testing::ChildOptions options;
  options.program = program;
  options.arguments = std::move(arguments);
  auto child = testing::ChildProcess::start(options);
  if (!child) return child.error();
  if (!input.empty()) {
    if (auto written = child->write_stdin(input); !written) return written.error();
  }
  // End of input is what lets espeak-ng finish: with --stdin it reads until then.
  child->close_stdin();
  // Output is read before the exit is awaited, since a program blocks once its pipe is full and
  // could then never end.
  std::optional<std::string> output = child->read_to_end(kProgramTimeout);
  const std::optional<testing::ExitStatus> status = child->wait_exit(kProgramTimeout);
  const std::string name = program.filename().string();
  if (!status) return fail(name + " did not finish");
  if (*status != testing::ExitStatus::exited(0)) {
    std::ostringstream text;
    text << name << " failed (" << *status << ")";
    return fail(text.str());
  }
  if (!output) return fail(name + ": its output could not be read");
  return *output;
}

}  // namespace

Result<std::string> synthesize(std::string_view text, SpeechFormat format) {
  const std::optional<fs::path> espeak = find_program("espeak-ng");
  if (!espeak) return fail("espeak-ng is not installed");
  const std::optional<fs::path> ffmpeg = find_program("ffmpeg");
  if (!ffmpeg) return fail("ffmpeg is not installed");
  auto folder = testing::TempDir::create("nuvel-demo-speech");
  if (!folder) return folder.error();
  const fs::path wave = *folder / "speech.wav";

  // espeak-ng reads the text from standard input when it is given no text argument.
  const std::string spoken(text.substr(0, kMaxSpokenChars));
  auto spoke = run(*espeak, {"--stdin", "-v", "en-us", "-s", "165", "-w", wave.string()}, spoken + "\n");
  if (!spoke) return spoke.error();

  // -nostdin keeps ffmpeg from taking commands from its input; both formats come out mono at
  // kVoiceSampleRate.
  std::vector<std::string> arguments = {
      "-nostdin",    "-hide_banner", "-loglevel", "error", "-i",
      wave.string(), "-ac",          "1",         "-ar",   std::to_string(kVoiceSampleRate)};
  // pipe:1 is standard output, which has no file name to tell the format by, so -f must name it:
  // bare 16-bit little-endian samples without a header, or Ogg Vorbis.
  if (format == SpeechFormat::pcm_24k) {
    arguments.insert(arguments.end(), {"-f", "s16le", "-acodec", "pcm_s16le", "pipe:1"});
  } else {
    arguments.insert(arguments.end(), {"-c:a", "libvorbis", "-q:a", "4", "-f", "ogg", "pipe:1"});
  }
  return run(*ffmpeg, std::move(arguments), {});
}

}  // namespace nuvel::demo
