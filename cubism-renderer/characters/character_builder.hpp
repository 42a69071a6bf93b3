// Makes one character's files from its design: the model file (layered meshes that the head and body
// angles, breathing, eyes, eyebrows, mouth, the effects of the expressions and the swinging hair and
// clothes deform), its model3.json, the physics document that swings the hair and clothes, the idle motion,
// the six expressions and the textures (palettes of gradient swatches the meshes sample).
//
// Deterministic: the same design gives the same bytes. Pure functions but for write_character.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "character_design.hpp"
#include "png_image.hpp"
#include "puppet/model_file.hpp"
#include "support/result.hpp"

namespace nuvel::cubism::characters {

inline constexpr std::uint32_t kTextureSide = 2048;
// The six expressions in the manifest's emotion order, and their files' names.
inline constexpr std::array<const char*, 6> kEmotions = {"anger", "disgust", "sadness",
                                                         "joy",   "fear",    "surprise"};
inline constexpr std::array<const char*, 6> kExpressionNames = {"Angry", "Disgusted", "Sad",
                                                                "Happy", "Scared",    "Surprised"};

// The files of a character relative to its folder.
struct CharacterPaths {
  std::string model;                       // "Kessa.safe.model3.json"
  std::string moc;                         // "Kessa.moc3"
  std::string physics;                     // "Kessa.physics3.json"
  std::string idle;                        // "motions/Idle.motion3.json"
  std::array<std::string, 6> expressions;  // "expressions/Angry.exp3.json"...
  std::vector<std::string> textures;       // "Kessa.2048/texture_00.png"...
};
CharacterPaths character_paths(const Design& design);

struct CharacterFiles {
  puppet::ModelFile model;
  std::string model_document;
  std::string physics;
  std::string idle_motion;
  std::array<std::string, 6> expressions;
  std::vector<fixture::RgbaImage> textures;
};
CharacterFiles build_character(const Design& design);
// The model within the format's caps, every binding covering every vertex, every number finite.
Result<void> check_model(const puppet::ModelFile& model);

// Writes every file of the character into `folder` (created when missing).
Result<void> write_character(const std::filesystem::path& folder, const Design& design);

}  // namespace nuvel::cubism::characters
