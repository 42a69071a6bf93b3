// The two JSON documents of a content package that the package checks read, on any text read as each. The
// manifest `package.json`: what reads writes back (the staged file's pretty text among the writers) and reads
// to the same manifest, and the package rules give the same answer for it; a manifest the rules take names
// only safe paths: exactly the speech model's five files with their digests, or a character's entrypoint,
// idle motion and six expressions, one per emotion. The model3 document: a clear refusal, or the format
// version and the moc, texture and physics references, which write back and read to the same document.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "content/model_document.hpp"
#include "content/package_manifest.hpp"
#include "features/content/catalog_verification.hpp"
#include "features/content/package_archive.hpp"
#include "fuzz_support.hpp"

namespace {

namespace content = nuvel::content;

void expect_rules_hold(const content::PackageManifest& manifest) {
  NUVEL_FUZZ_EXPECT(manifest.schema_version == 1 && manifest.package_format == "zip-v1");
  NUVEL_FUZZ_EXPECT(content::is_valid_content_id(manifest.package_id));
  if (manifest.package_kind == content::PackageKind::speech_model) {
    std::set<std::string_view> paths;
    for (const content::PackageFile& file : manifest.files) {
      NUVEL_FUZZ_EXPECT(content::check_declared_file(file));
      paths.insert(file.path);
    }
    NUVEL_FUZZ_EXPECT(paths == std::set<std::string_view>(std::begin(content::kSpeechModelFiles),
                                                          std::end(content::kSpeechModelFiles)));
    NUVEL_FUZZ_EXPECT(manifest.files.size() == paths.size());
    NUVEL_FUZZ_EXPECT(!manifest.character_id && !manifest.entrypoint && !manifest.idle_motion);
    NUVEL_FUZZ_EXPECT(manifest.expressions.empty());
    return;
  }
  NUVEL_FUZZ_EXPECT(manifest.character_id && manifest.package_id == "character." + *manifest.character_id);
  NUVEL_FUZZ_EXPECT(manifest.entrypoint && content::validate_package_path(*manifest.entrypoint));
  NUVEL_FUZZ_EXPECT(manifest.idle_motion && content::validate_package_path(*manifest.idle_motion));
  std::set<int> emotions;
  for (const content::CharacterExpression& expression : manifest.expressions) {
    NUVEL_FUZZ_EXPECT(content::validate_package_path(expression.path));
    emotions.insert(expression.emotion);
  }
  NUVEL_FUZZ_EXPECT(emotions == (std::set<int>{1, 2, 3, 4, 5, 6}) && manifest.expressions.size() == 6);
  NUVEL_FUZZ_EXPECT(manifest.files.empty());
}

void expect_manifest(std::string_view text) {
  auto manifest = content::read_package_manifest(text);
  if (!manifest) {
    NUVEL_FUZZ_EXPECT(!manifest.error().message.empty());
    return;
  }
  nuvel::fuzz::expect_round_trip(text, *manifest);
  const std::string staged = content::write_package_manifest(*manifest);
  auto again = content::read_package_manifest(staged);
  NUVEL_FUZZ_EXPECT(again && *again == *manifest);

  const auto valid = content::validate_manifest(*manifest);
  NUVEL_FUZZ_EXPECT(bool(content::validate_manifest(*again)) == bool(valid));
  if (valid) expect_rules_hold(*manifest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = nuvel::fuzz::as_text(data, size);
  expect_manifest(text);
  nuvel::fuzz::read_and_round_trip(text, content::read_model_document);
  return 0;
}
