// The application resolution cache's file layer on any file content: a hit is always a kept plan whose
// launch target passes the launch check; a store afterwards always leaves a readable cache of at most 256
// entries holding the stored name, and a file that was no cache object is kept aside byte for byte rather
// than lost. The cache lives in a private folder made once for the run.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "agent/tools/direct/direct_application/launch.hpp"
#include "agent/tools/direct/direct_application/resolution_cache.hpp"
#include "fuzz_support.hpp"

namespace {

namespace app = nuvel::runtime::direct_application;
namespace fs = std::filesystem;
namespace json = nuvel::json;

fs::path& cache_file() {
  static fs::path file;
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const fs::path folder = nuvel::fuzz::private_run_folder("app-cache");
  ::setenv("LOCALAPPDATA", folder.c_str(), 1);
  auto file = app::resolution_cache_path();
  if (!file) std::abort();
  cache_file() = *file;
  fs::create_directories(file->parent_path());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = nuvel::fuzz::as_text(data, size);
  const fs::path& file = cache_file();
  const fs::path damaged = file.string() + ".damaged";
  std::error_code ignored;
  fs::remove(damaged, ignored);
  nuvel::fuzz::write_file(file, bytes);

  for (std::string_view name : {"xterm", "Visual Studio Code", ""}) {
    const std::optional<json::Value> hit = app::cached_resolution(name);
    if (!hit) continue;
    NUVEL_FUZZ_EXPECT(hit->is_object());
    const json::Value* target = hit->find("launch_target");
    NUVEL_FUZZ_EXPECT(target != nullptr && target->is_string());
    NUVEL_FUZZ_EXPECT(!app::validate_launch_target(target->as_string(), "launch target"));
  }

  const auto before = json::parse(bytes);
  const bool was_cache = before && before->is_object() && bytes.size() <= app::kMaxCacheFileBytes;
  app::store_resolution("Fuzzed App", *json::parse(R"({"launch_target":"/bin/sh","launch_method":"path"})"));
  const auto after = json::parse(nuvel::fuzz::read_file(file));
  NUVEL_FUZZ_EXPECT(after && after->is_object());
  NUVEL_FUZZ_EXPECT(after->as_object().size() <= app::kMaxCacheEntries);
  NUVEL_FUZZ_EXPECT(after->find(app::resolution_cache_key("Fuzzed App")) != nullptr);
  if (!was_cache) NUVEL_FUZZ_EXPECT(nuvel::fuzz::read_file(damaged) == bytes);
  return 0;
}
