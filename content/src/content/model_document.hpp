// The part of a character's Live2D model description (its model3 JSON file) that the package installer
// reads to check that the model refers only to files the manifest declares: the format version and the
// moc, texture and physics references. Every other member of the file is skipped. The keys begin with a
// capital letter, as the model format has them. References are kept as given.
//
// Threading: plain values and a stateless reader; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "support/result.hpp"

namespace nuvel::content {

struct ModelFiles {
  std::string moc;
  std::vector<std::string> textures;
  std::string physics;

  friend bool operator==(const ModelFiles&, const ModelFiles&) = default;
};

struct ModelDocument {
  std::uint32_t version = 0;
  ModelFiles file_references;

  friend bool operator==(const ModelDocument&, const ModelDocument&) = default;
};

// Reads the whole text of a model3 JSON file.
Result<ModelDocument> read_model_document(std::string_view text);

}  // namespace nuvel::content

namespace nuvel::json {

template <>
struct RecordDef<content::ModelFiles> {
  using R = content::ModelFiles;
  static constexpr std::string_view name = "ModelFiles";
  static constexpr bool strict = false;
  static constexpr auto fields = std::make_tuple(required("Moc", &R::moc), required("Textures", &R::textures),
                                                 required("Physics", &R::physics));
};

template <>
struct RecordDef<content::ModelDocument> {
  using R = content::ModelDocument;
  static constexpr std::string_view name = "ModelDocument";
  static constexpr bool strict = false;
  static constexpr auto fields =
      std::make_tuple(required("Version", &R::version), required("FileReferences", &R::file_references));
};

}  // namespace nuvel::json
