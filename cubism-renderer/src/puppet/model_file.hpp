// Our own binary character file, the stand-in for the proprietary model format: a 64-byte header (magic,
// format version, canvas size in model units, counts, total size), a parameter table (id, range, default)
// and textured triangle meshes whose vertices move linearly with parameter values. The whole file is padded
// with zeros to a multiple of 64 bytes, and readers are handed it in a buffer aligned to 64 bytes.
//
// Layout (little-endian):
//   header   magic "NUVPUPPT", u32 version, u32 0, f32 canvas width, f32 canvas height, u32 parameter count,
//            u32 mesh count, u64 total size, zeros to byte 64
//   parameter (64 bytes each): id (48 bytes, ASCII, NUL-padded, 1 to 47 characters), f32 minimum,
//            f32 maximum, f32 default, u32 0
//   mesh     u32 vertex count, u32 index count, u32 texture index, u32 binding count, f32 opacity, 3 × u32 0;
//            vertex count × (f32 x, f32 y, f32 u, f32 v); index count × u16, padded to 4 bytes;
//            binding count × (u32 parameter index, u32 0, vertex count × (f32 dx, f32 dy))
//   zeros    to the total size, a multiple of 64
// Positions are model units with the origin at the canvas centre and y up; texture coordinates have v = 0 at
// the top row of the image. A vertex sits at its base position plus, for each binding, the parameter's value
// times the binding's delta.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nuvel::cubism::puppet {

inline constexpr char kModelFileMagic[8] = {'N', 'U', 'V', 'P', 'U', 'P', 'P', 'T'};
// The newest format version the reader understands.
inline constexpr std::uint32_t kNewestModelFileVersion = 6;
inline constexpr std::size_t kModelFileAlignment = 64;
inline constexpr std::size_t kModelFileHeaderBytes = 64;
inline constexpr std::size_t kParameterRecordBytes = 64;
inline constexpr std::size_t kParameterIdFieldBytes = 48;
inline constexpr std::uint32_t kMaxParameters = 256;
inline constexpr std::uint32_t kMaxMeshes = 64;
inline constexpr std::uint32_t kMaxMeshVertices = 4096;
inline constexpr std::uint32_t kMaxMeshIndices = 3 * 8192;
inline constexpr std::uint32_t kMaxMeshBindings = 16;
inline constexpr std::uint32_t kMaxTextureIndex = 5;

struct ParameterInfo {
  std::string id;
  float minimum = 0;
  float maximum = 1;
  float default_value = 0;
};

struct MeshBinding {
  std::uint32_t parameter = 0;
  std::vector<float> deltas;  // dx, dy per vertex
};

struct Mesh {
  std::uint32_t texture = 0;
  float opacity = 1;
  std::vector<float> positions;  // x, y per vertex
  std::vector<float> uvs;        // u, v per vertex
  std::vector<std::uint16_t> indices;
  std::vector<MeshBinding> bindings;
};

struct ModelFile {
  std::uint32_t version = kNewestModelFileVersion;
  float canvas_width = 1;
  float canvas_height = 1;
  std::vector<ParameterInfo> parameters;
  std::vector<Mesh> meshes;
};

// The file's structure checked whole (size a multiple of 64, magic, sizes and counts within the file and the
// caps, ids, indices, finite numbers, zero padding); the version field is read but not judged.
std::optional<ModelFile> read_model_file(const std::uint8_t* bytes, std::size_t size);
// The version field of a file whose structure holds, else 0.
std::uint32_t model_file_version(const std::uint8_t* bytes, std::size_t size);
// The file's bytes, padded to a multiple of 64. The caller keeps to the caps above.
std::string write_model_file(const ModelFile& file);

}  // namespace nuvel::cubism::puppet
