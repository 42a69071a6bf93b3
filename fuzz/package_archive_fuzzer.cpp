// The package checks and staging on a downloaded archive. An input that begins with "PK" is the archive's
// bytes as they came (the ZIP reader's and the entry checks' defences); any other input is a list of entries
// that the target writes as a ZIP archive with libzip, as the tests make their packages, so that the
// manifest, model and file-set rules are reached past the CRC of every entry. The list is entries joined by
// a line "@@": each the entry's name, a line feed, then its bytes.
//
// A package that passes the checks declares only safe paths, and stages: every declared file is extracted
// to its place inside the stage with the archive's own bytes, the manifest is written anew and reads back to
// the same manifest, and nothing else is written; or, for a file the checks did not read, the staging ends
// at that entry with the entry reader's refusal. The archive and the stage live in a private folder made
// once for the run.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "content/package_manifest.hpp"
#include "features/content/package_archive.hpp"
#include "features/content/package_staging.hpp"
#include "fuzz_support.hpp"
#include "testing/content_fixtures.hpp"

namespace {

namespace content = nuvel::content;
namespace fs = std::filesystem;

constexpr std::string_view kSeparator = "\n@@\n";

fs::path& run_folder() {
  static fs::path folder;
  return folder;
}

// The entries of a list input; the entries after the first are deflated, as the tests' model files are.
std::vector<nuvel::testing::ZipEntry> entries_of(std::string_view text) {
  std::vector<nuvel::testing::ZipEntry> entries;
  for (;;) {
    const auto end = text.find(kSeparator);
    const std::string_view entry = text.substr(0, end);
    const auto line = entry.find('\n');
    entries.push_back({std::string(entry.substr(0, line)),
                       line == std::string_view::npos ? std::string() : std::string(entry.substr(line + 1)),
                       !entries.empty(), std::nullopt});
    if (end == std::string_view::npos) return entries;
    text.remove_prefix(end + kSeparator.size());
  }
}

// Every file below `folder`, as paths relative to it.
std::set<std::string> files_below(const fs::path& folder) {
  std::set<std::string> files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    NUVEL_FUZZ_EXPECT(entry.is_directory() || entry.is_regular_file());
    if (entry.is_regular_file()) files.insert(fs::relative(entry.path(), folder).generic_string());
  }
  return files;
}

void expect_staged(const content::ValidatedPackage& validated, const fs::path& stage) {
  const nuvel::content::PackageManifest& manifest = validated.manifest;
  std::vector<std::string> named;
  if (manifest.entrypoint) named.push_back(*manifest.entrypoint);
  if (manifest.idle_motion) named.push_back(*manifest.idle_motion);
  for (const auto& expression : manifest.expressions) named.push_back(expression.path);
  for (const auto& file : manifest.files) named.push_back(file.path);
  const std::set<std::string> files(validated.files.begin(), validated.files.end());
  for (const std::string& path : named) NUVEL_FUZZ_EXPECT(files.contains(path));

  auto archive = content::Archive::open(validated.archive_path);
  NUVEL_FUZZ_EXPECT(archive);
  for (const std::string& path : validated.files) {
    NUVEL_FUZZ_EXPECT(content::validate_package_path(path));
    NUVEL_FUZZ_EXPECT(path != "package.json");
  }

  // The checks read the manifest, the model document and the textures, or every speech file; the other
  // files are read as they are staged, so a lie in one of their headers ends the staging at that entry.
  auto staged = content::stage_package(validated, stage);
  if (!staged) {
    const std::string& message = staged.error().message;
    bool refused_entry = false;
    for (const std::string& path : validated.files) {
      auto read = content::read_entry(*archive, path);
      refused_entry = refused_entry || (!read && read.error().message == message);
    }
    NUVEL_FUZZ_EXPECT(refused_entry);
    return;
  }
  std::set<std::string> expected = files;
  expected.insert("package.json");
  NUVEL_FUZZ_EXPECT(files_below(stage) == expected);
  for (const std::string& path : validated.files) {
    auto bytes = content::read_entry(*archive, path);
    NUVEL_FUZZ_EXPECT(bytes);
    NUVEL_FUZZ_EXPECT(nuvel::fuzz::read_file(stage / path) == *bytes);
  }
  auto written = nuvel::content::read_package_manifest(nuvel::fuzz::read_file(stage / "package.json"));
  NUVEL_FUZZ_EXPECT(written && *written == manifest);
  NUVEL_FUZZ_EXPECT(content::stage_package(validated, stage).error().message ==
                    "package staging directory already exists");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  run_folder() = nuvel::fuzz::private_run_folder("package-archive");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = nuvel::fuzz::as_text(data, size);
  const fs::path archive = run_folder() / "package.zip";
  const fs::path stage = run_folder() / "stage";
  std::error_code ignored;
  fs::remove_all(stage, ignored);
  fs::remove(archive, ignored);
  if (bytes.starts_with("PK")) {
    nuvel::fuzz::write_file(archive, bytes);
  } else if (!nuvel::testing::write_zip(archive, entries_of(bytes))) {
    return 0;  // names libzip will not write (an empty one, a repeated one)
  }

  auto validated = content::open_validated_archive(archive);
  if (!validated) {
    NUVEL_FUZZ_EXPECT(!validated.error().message.empty());
    return 0;
  }
  NUVEL_FUZZ_EXPECT(content::validate_manifest(validated->manifest));
  expect_staged(*validated, stage);
  return 0;
}
