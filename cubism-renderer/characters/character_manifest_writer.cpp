/*
 * Builds the JSON records that pin each generated character file to its bytes on disk.
 * write_characters_and_manifest first writes every design, then approved_manifest matches
 * catalogue entries to designs by id and asks native_entry for the record of each match. A failed
 * step returns its error before the manifest file is opened, so an earlier manifest stays intact
 * while character files already written remain.
 */
#include "character_manifest_writer.hpp"

#include <fstream>

#include "character_builder.hpp"
#include "support/digest.hpp"
#include "support/file_read.hpp"

namespace nuvel::cubism::characters {
namespace {

constexpr std::uint64_t kLargestFile = 32u << 20;

// Adds the file's size to `total`, which the caller starts at zero and passes through every call.
// The entry keeps the relative path, so the manifest does not depend on where `folder` lies.
Result<json::Value> reference(const std::filesystem::path& folder, const std::string& path,
                              std::uint64_t& total) {
  NUVEL_TRY(bytes, util::read_file_capped(folder / path, kLargestFile));
  total += bytes.size();
  json::Value entry;
  entry.set("path", path);
  entry.set("sha256", util::sha256_hex(bytes));
  return entry;
}

}  // namespace

// Returns a wrapper holding `native` and `sizeBytes` side by side, since approved_manifest copies
// both into the character's entry as siblings.
Result<json::Value> native_entry(const std::filesystem::path& folder, const Design& design) {
  const auto paths = character_paths(design);
  std::uint64_t total = 0;
  json::Value native;
  NUVEL_TRY(model, reference(folder, paths.model, total));
  NUVEL_TRY(moc, reference(folder, paths.moc, total));
  NUVEL_TRY(physics, reference(folder, paths.physics, total));
  NUVEL_TRY(idle, reference(folder, paths.idle, total));
  native.set("model", std::move(model));
  native.set("moc", std::move(moc));
  native.set("physics", std::move(physics));
  native.set("idle", std::move(idle));
  json::Array expressions;
  // The index pairs two lists, so the expression paths must keep the order of kEmotions: 0 is
  // "anger" with the first path.
  for (std::size_t i = 0; i < 6; ++i) {
    NUVEL_TRY(entry, reference(folder, paths.expressions[i], total));
    entry.set("emotion", kEmotions[i]);
    expressions.push_back(std::move(entry));
  }
  native.set("expressions", std::move(expressions));
  json::Array textures;
  for (const auto& path : paths.textures) {
    NUVEL_TRY(entry, reference(folder, path, total));
    textures.push_back(std::move(entry));
  }
  native.set("textures", std::move(textures));
  native.set("uploadDimension", kTextureSide);
  json::Value result;
  result.set("native", std::move(native));
  result.set("sizeBytes", total);
  return result;
}

Result<std::string> approved_manifest(const std::string& catalogue,
                                      const std::filesystem::path& characters_folder) {
  auto document = json::parse(catalogue);
  if (!document || !document->is_object()) return fail("the catalogue manifest is not a JSON object");
  const auto* characters = document->find("characters");
  if (characters == nullptr || !characters->is_array())
    return fail("the catalogue manifest has no characters");
  json::Array entries;
  for (const auto& entry : characters->as_array()) {
    // Edits go to a copy that is pushed whether or not a design matches, which keeps the
    // catalogue's order and number of entries.
    json::Value copy = entry;
    const auto* id = entry.find("id");
    for (const auto& design : designs()) {
      if (id == nullptr || !id->is_string() || id->as_string() != design.id) continue;
      NUVEL_TRY(native, native_entry(characters_folder / design.id, design));
      copy.set("sizeBytes", *native.find("sizeBytes"));
      copy.set("native", *native.find("native"));
    }
    entries.push_back(std::move(copy));
  }
  document->set("characters", std::move(entries));
  return json::to_pretty(*document) + "\n";
}

Result<void> write_characters_and_manifest(const std::filesystem::path& characters_folder,
                                           const std::filesystem::path& catalogue_path,
                                           const std::filesystem::path& manifest_path) {
  // The characters must be on disk before the manifest is made, because the digests come from
  // reading them.
  for (const auto& design : designs()) {
    if (auto written = write_character(characters_folder / design.id, design); !written) return written;
  }
  NUVEL_TRY(catalogue, util::read_file_capped(catalogue_path, 1u << 20));
  NUVEL_TRY(manifest, approved_manifest(catalogue, characters_folder));
  std::error_code error;
  std::filesystem::create_directories(manifest_path.parent_path(), error);
  std::ofstream out(manifest_path, std::ios::binary | std::ios::trunc);
  out << manifest;
  // Closing flushes the stream, so the check below also catches a late write failure, or a folder
  // that could not be created.
  out.close();
  if (!out) return fail("could not write " + manifest_path.string());
  return {};
}

}  // namespace nuvel::cubism::characters
