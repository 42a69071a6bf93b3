/*
 * Checks the way from picking an ONNX Runtime library to running a model with it: version texts,
 * candidate file names, loading, then sessions and tensors built on the loaded runtime. Broken
 * installations are played by small fake libraries, while the working cases load the file that
 * real_library() names. Two cases change environment variables, HOME and ORT_DYLIB_PATH, which the
 * whole process shares, so the order of their steps matters.
 */
#include "onnx_runtime/ort_library.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <set>

#include "onnx_runtime/ort_objects.hpp"
#include "testing/build_paths.hpp"
#include "testing/temp_dir.hpp"

namespace nuvel::onnx_runtime {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The real library comes from the set-up script; without it these tests fail rather than pass unseen.
std::string real_library() {
  if (!std::filesystem::exists(::nuvel::testing::build_paths::kOrtTestLibrary)) {
    // ADD_FAILURE marks the test as failed without returning, so it can stand in a function with a
    // return value; the caller goes on with the path and stops at its own check of the load.
    ADD_FAILURE() << "ONNX Runtime library " << ::nuvel::testing::build_paths::kOrtTestLibrary
                  << " is missing: run scripts/setup.sh, which fetches it into .cache/onnxruntime/";
  }
  return ::nuvel::testing::build_paths::kOrtTestLibrary;
}

TEST(ParseLibraryVersion, ReadsReleaseTexts) {
  struct Case {
    std::string_view text;
    std::optional<LibraryVersion> expected;
  };
  // A missing third number counts as 0 and a suffix after "-" or "+" is dropped, but at least two
  // numbers are needed, a fourth is refused, and so are a leading space and an empty part.
  const Case cases[] = {
      {"1.30.0", LibraryVersion{1, 30, 0}},
      {"1.24", LibraryVersion{1, 24, 0}},
      {"1.24.0-dev", LibraryVersion{1, 24, 0}},
      {"2.0.1+cu12", LibraryVersion{2, 0, 1}},
      {"", std::nullopt},
      {"1", std::nullopt},
      {"1.x.0", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {" 1.24.0", std::nullopt},
      {"1..0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_library_version(c.text), c.expected) << c.text;
  // The minor number outweighs the patch: 1.23.9 is below the minimum although 9 is more than 0,
  // while 1.24.0 itself is accepted.
  EXPECT_LT(*parse_library_version("1.23.9"), kMinimumVersion);
  EXPECT_GE(*parse_library_version("1.24.0"), kMinimumVersion);
}

TEST(LibraryCandidates, TriesABareNameBesideTheExecutableFirst) {
  const std::filesystem::path exe_dir = "/opt/nuvel/bin";
  using Candidates = std::vector<std::string>;
  EXPECT_EQ(library_candidates(std::nullopt, exe_dir),
            (Candidates{"/opt/nuvel/bin/libonnxruntime.so.1", "libonnxruntime.so.1"}));
  // An empty name counts as no name at all, so the default library name is used.
  EXPECT_EQ(library_candidates("", exe_dir),
            (Candidates{"/opt/nuvel/bin/libonnxruntime.so.1", "libonnxruntime.so.1"}));
  EXPECT_EQ(library_candidates("libort.so", exe_dir), (Candidates{"/opt/nuvel/bin/libort.so", "libort.so"}));
  // A name with a slash in it is a path and is tried only as given, never beside the executable.
  EXPECT_EQ(library_candidates("/usr/lib/libort.so", exe_dir), (Candidates{"/usr/lib/libort.so"}));
  EXPECT_EQ(library_candidates("./libort.so", exe_dir), (Candidates{"./libort.so"}));
  // Without a known executable folder only the bare name is left to try.
  EXPECT_EQ(library_candidates(std::nullopt, ""), (Candidates{"libonnxruntime.so.1"}));
}

TEST(OrtLogLevel, NamesOnnxRuntimeSeverities) {
  EXPECT_EQ(parse_log_level(std::nullopt), ORT_LOGGING_LEVEL_WARNING);
  // Surrounding spaces and letter case do not matter.
  EXPECT_EQ(parse_log_level(" Verbose "), ORT_LOGGING_LEVEL_VERBOSE);
  EXPECT_EQ(parse_log_level("info"), ORT_LOGGING_LEVEL_INFO);
  EXPECT_EQ(parse_log_level("WARN"), ORT_LOGGING_LEVEL_WARNING);
  EXPECT_EQ(parse_log_level("error"), ORT_LOGGING_LEVEL_ERROR);
  EXPECT_EQ(parse_log_level("fatal"), ORT_LOGGING_LEVEL_FATAL);
  // An unknown word gives the same level as no setting, not an error.
  EXPECT_EQ(parse_log_level("loud"), ORT_LOGGING_LEVEL_WARNING);
}

TEST(LoadRuntime, ReportsEachBrokenInstallationByItsOwnText) {
  struct Case {
    std::string library;
    std::string expected;
  };
  const std::string missing = (std::filesystem::temp_directory_path() / "nuvel-no-such-ort.so").string();
  // The cases follow the order of the loader's checks. The old fake offers no API table either,
  // yet the version text is expected for it, so the version must be checked before the table is
  // asked for; 1.30.0 passes that check and fails at the table.
  const Case cases[] = {
      {missing, "ONNX Runtime library could not be loaded from " + missing + ": "},
      {::nuvel::testing::build_paths::kFakeOrtNoEntry, std::string("ONNX Runtime library ") +
                                                           ::nuvel::testing::build_paths::kFakeOrtNoEntry +
                                                           " does not export OrtGetApiBase"},
      {::nuvel::testing::build_paths::kFakeOrtOld,
       std::string("ONNX Runtime library ") + ::nuvel::testing::build_paths::kFakeOrtOld +
           " is version 1.23.2; version 1.24 or newer is required"},
      {::nuvel::testing::build_paths::kFakeOrtNoApi, std::string("ONNX Runtime library ") +
                                                         ::nuvel::testing::build_paths::kFakeOrtNoApi +
                                                         " (version 1.30.0) does not offer API version 24"},
  };
  for (const auto& c : cases) {
    const auto loaded = load_runtime(c.library, ORT_LOGGING_LEVEL_WARNING);
    ASSERT_FALSE(loaded) << c.library;
    // Only the start is compared, because the text for a missing file goes on after its colon with
    // a reason that is not fixed here.
    EXPECT_THAT(loaded.error().message, StartsWith(c.expected));
  }
}

TEST(LoadRuntime, LoadsTheRealLibraryAndRunsAModel) {
  const auto loaded = load_runtime(real_library(), ORT_LOGGING_LEVEL_WARNING);
  ASSERT_TRUE(loaded) << loaded.error().message;
  // The first star opens the result, the second the handle inside it.
  const Runtime& runtime = **loaded;
  EXPECT_GE(*parse_library_version(runtime.version_text()), kMinimumVersion);
  EXPECT_NE(runtime.append_cpu_provider(), nullptr);

  auto options = create_session_options(runtime);
  ASSERT_TRUE(options);
  ASSERT_TRUE(append_cpu_provider(runtime, **options, false));
  auto session = create_session(runtime, **options, ::nuvel::testing::build_paths::kSileroTestModel);
  ASSERT_TRUE(session) << session.error().message;
  // The order of the names is compared too, not just their presence.
  EXPECT_EQ(*input_names(runtime, **session), (std::vector<std::string>{"input", "sr", "h", "c"}));
  EXPECT_EQ(*output_names(runtime, **session), (std::vector<std::string>{"output", "hn", "cn"}));

  // The same options are used again, so the model path is the only thing that can make this
  // session fail.
  auto missing = create_session(runtime, **options, "/nonexistent/model.onnx");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message, HasSubstr("/nonexistent/model.onnx"));
}

TEST(TensorOver, RefusesDataThatDoesNotFillTheShape) {
  const auto loaded = load_runtime(real_library(), ORT_LOGGING_LEVEL_WARNING);
  ASSERT_TRUE(loaded);
  auto memory = cpu_memory_info(**loaded);
  ASSERT_TRUE(memory);
  // Six values fill a shape of 2 x 3 exactly; 4 x 2 would need eight.
  std::vector<float> data(6, 0.5f);
  const std::int64_t good[] = {2, 3};
  const std::int64_t bad[] = {4, 2};
  auto tensor = tensor_over(**loaded, **memory, std::span<float>(data), good);
  ASSERT_TRUE(tensor);
  const auto view = read_float_tensor(**loaded, **tensor);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->shape, (std::vector<std::int64_t>{2, 3}));
  // The same address means the tensor lies over the caller's buffer without a copy, so the vector
  // must outlive the tensor.
  EXPECT_EQ(view->elements.data(), data.data());
  EXPECT_EQ(tensor_over(**loaded, **memory, std::span<float>(data), bad).error().message,
            "tensor shape holds 8 elements but 6 were given");

  // An integer tensor can be made, but reading it as floats must be refused.
  std::vector<std::int64_t> integers(1, 16000);
  const std::int64_t one[] = {1};
  auto integer_tensor = tensor_over(**loaded, **memory, std::span<std::int64_t>(integers), one);
  ASSERT_TRUE(integer_tensor);
  EXPECT_THAT(read_float_tensor(**loaded, **integer_tensor).error().message, HasSubstr("not 32-bit floats"));
}

// Linux keeps one folder per thread of the process here, named by its id. The set returns the ids
// sorted, as std::set_difference needs them.
std::set<std::string> thread_ids() {
  std::set<std::string> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.insert(entry.path().filename().string());
  }
  return ids;
}

// The library's usage reporting stays off: making its environment starts no thread of its own (its
// uploader read freed memory when it woke while the process exited) and leaves nothing under the home
// folder. Alone in its suite, so that no earlier case of the same process has made the environment.
TEST(LibraryTelemetry, StaysOffWithNoThreadOrFileOfItsOwn) {
  auto home = ::nuvel::testing::TempDir::create("nuvel-ort-home");
  ASSERT_TRUE(home) << home.error().message;
  const char* previous = std::getenv("HOME");
  // The text is copied because setenv may invalidate the pointer from getenv; an absent value
  // records that HOME was not set.
  const std::optional<std::string> saved_home =
      previous ? std::optional<std::string>(previous) : std::nullopt;
  ASSERT_EQ(::setenv("HOME", home->path().c_str(), 1), 0);

  const auto before = thread_ids();
  const auto loaded = load_runtime(real_library(), ORT_LOGGING_LEVEL_WARNING);
  const auto after = thread_ids();
  // HOME is put back before the load is checked, so that a failed load does not leave later tests
  // with the temporary folder.
  if (saved_home) {
    ASSERT_EQ(::setenv("HOME", saved_home->c_str(), 1), 0);
  } else {
    ::unsetenv("HOME");
  }
  ASSERT_TRUE(loaded) << loaded.error().message;

  std::vector<std::string> started;
  // Keeps the ids found only afterwards: {10, 11} before and {10, 11, 12} after would give {12}. A
  // thread that ended meanwhile does not count.
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(started));
  EXPECT_THAT(started, IsEmpty());
  EXPECT_TRUE(std::filesystem::is_empty(home->path()));
}

// The process-wide load follows ORT_DYLIB_PATH, tries again after a failure and keeps the first success.
TEST(SharedRuntime, RetriesAfterAFailureAndKeepsTheFirstLibraryThatLoads) {
  // The failure has to come first, since a success would be kept and hide it.
  ASSERT_EQ(::setenv("ORT_DYLIB_PATH", ::nuvel::testing::build_paths::kFakeOrtOld, 1), 0);
  auto first = shared_runtime();
  ASSERT_FALSE(first);
  EXPECT_THAT(first.error().message, HasSubstr("is version 1.23.2"));

  ASSERT_EQ(::setenv("ORT_DYLIB_PATH", real_library().c_str(), 1), 0);
  auto second = shared_runtime();
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ((*second)->library_path(), ::nuvel::testing::build_paths::kOrtTestLibrary);

  // This library cannot load, so a success now can only be the runtime kept from before.
  ASSERT_EQ(::setenv("ORT_DYLIB_PATH", ::nuvel::testing::build_paths::kFakeOrtNoEntry, 1), 0);
  auto third = shared_runtime();
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, *second);
  ::unsetenv("ORT_DYLIB_PATH");
}

}  // namespace
}  // namespace nuvel::onnx_runtime
