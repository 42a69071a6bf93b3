// Helpers of the voice tests: the real ONNX Runtime and voice-activity model that scripts/setup.sh
// fetches (a missing file fails the test with the fix, rather than skipping it), and speech made at test
// time with espeak-ng and sox into a temporary folder. Each test uses them from its own thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/speech/local_speech/speech_records.hpp"
#include "support/result.hpp"
#include "testing/build_paths.hpp"
#include "testing/child_process.hpp"
#include "testing/temp_dir.hpp"

namespace nuvel::runtime::speech_test {

// Checks that the set-up script has fetched the library and the model, and points ORT_DYLIB_PATH at the
// library for the process-wide load.
inline ::testing::AssertionResult onnx_runtime_ready() {
  for (const char* file :
       {::nuvel::testing::build_paths::kOrtTestLibrary, ::nuvel::testing::build_paths::kSileroTestModel}) {
    if (!std::filesystem::exists(file)) {
      return ::testing::AssertionFailure()
             << file
             << " is missing: run scripts/setup.sh, which fetches ONNX Runtime and the voice-activity "
             << "model into .cache/onnxruntime/";
    }
  }
  if (::setenv("ORT_DYLIB_PATH", ::nuvel::testing::build_paths::kOrtTestLibrary, 1) != 0) {
    return ::testing::AssertionFailure() << "setenv failed";
  }
  return ::testing::AssertionSuccess();
}

inline constexpr std::size_t kMaxSpeechFileBytes = 64 << 20;

// Runs a tool to its end; an error with its output when it does not exit with 0.
inline Result<void> run_tool(const std::string& program, std::vector<std::string> arguments) {
  if (!std::filesystem::exists(program)) return fail(program + " is missing: run scripts/setup.sh");
  testing::ChildOptions options;
  options.program = program;
  options.arguments = std::move(arguments);
  options.capture_stderr = true;
  auto child = testing::ChildProcess::start(options);
  if (!child) return child.error();
  const auto status = child->wait_exit(std::chrono::seconds(60));
  if (!status || *status != testing::ExitStatus::exited(0)) {
    return fail(program + " failed: " + child->read_stderr_to_end(std::chrono::seconds(1)).value_or(""));
  }
  return {};
}

// `text` spoken by espeak-ng (in `voice`, when given), as mono 16-bit samples at `rate`.
inline Result<std::vector<std::int16_t>> spoken(const testing::TempDir& dir, const std::string& text,
                                                const std::string& name = "speech",
                                                std::uint32_t rate = 16000, const std::string& voice = "") {
  const auto wav = dir / (name + ".wav");
  const auto raw = dir / (name + ".raw");
  std::vector<std::string> espeak{"-w", wav.string()};
  if (!voice.empty()) espeak.insert(espeak.end(), {"-v", voice});
  espeak.push_back(text);
  if (auto r = run_tool("/usr/bin/espeak-ng", std::move(espeak)); !r) return r.error();
  if (auto r = run_tool("/usr/bin/sox", {wav.string(), "-r", std::to_string(rate), "-c", "1", "-b", "16",
                                         "-e", "signed-integer", "-t", "raw", raw.string()});
      !r) {
    return r.error();
  }
  std::ifstream in(raw, std::ios::binary);
  const auto size = std::filesystem::file_size(raw);
  if (size > kMaxSpeechFileBytes) return fail("speech file too large");
  std::vector<std::int16_t> samples(size / 2);
  in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
  return samples;
}

inline std::vector<std::int16_t> silence(std::size_t samples) {
  return std::vector<std::int16_t>(samples, 0);
}

inline std::vector<std::int16_t> concat(std::initializer_list<std::vector<std::int16_t>> parts) {
  std::vector<std::int16_t> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The samples cut into messages of `batch` samples, as the intake task sends 20 ms batches.
inline std::vector<std::vector<std::int16_t>> batches(const std::vector<std::int16_t>& samples,
                                                      std::size_t batch) {
  std::vector<std::vector<std::int16_t>> out;
  for (std::size_t i = 0; i < samples.size(); i += batch) {
    out.emplace_back(samples.begin() + static_cast<std::ptrdiff_t>(i),
                     samples.begin() + static_cast<std::ptrdiff_t>(std::min(samples.size(), i + batch)));
  }
  return out;
}

inline double energy(std::span<const std::int16_t> samples) {
  double sum = 0.0;
  for (const auto s : samples) sum += static_cast<double>(s) * s;
  return sum;
}

}  // namespace nuvel::runtime::speech_test
