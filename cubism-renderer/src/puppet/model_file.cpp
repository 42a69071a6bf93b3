/*
 * Reads and writes the binary model format: a fixed header, the parameter records, then each mesh
 * with its vertices, indices and bindings. Reading goes strictly forward through a bounds-checked
 * cursor and gives up at the first violation, so a returned file has finite numbers, unique ids
 * and indices within range. Writing lays out the same fields in the same order but checks nothing,
 * so a change to one side needs the same change in the other. Numbers are copied in the machine's
 * own byte order.
 */
#include "puppet/model_file.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace nuvel::cubism::puppet {
namespace {

// A forward cursor over borrowed bytes, which must outlive it. position_ never exceeds size_, so
// the subtractions here cannot wrap.
class Reader {
 public:
  Reader(const std::uint8_t* bytes, std::size_t size) : bytes_(bytes), size_(size) {}

  bool u32(std::uint32_t& out) { return take(&out, 4); }
  bool u64(std::uint64_t& out) { return take(&out, 8); }
  bool u16(std::uint16_t& out) { return take(&out, 2); }
  // NaN and infinities are refused here, so the range checks further on compare ordinary numbers.
  bool f32(float& out) { return take(&out, 4) && std::isfinite(out); }
  bool zero_u32() {
    std::uint32_t value = 1;
    return u32(value) && value == 0;
  }
  bool raw(void* out, std::size_t count) { return take(out, count); }
  // Moves to an absolute offset and fails if any byte passed over is not zero, or if the offset
  // lies behind the cursor or beyond the end.
  bool skip_zeros_to(std::size_t offset) {
    if (offset < position_ || offset > size_) return false;
    for (; position_ < offset; ++position_) {
      if (bytes_[position_] != 0) return false;
    }
    return true;
  }
  std::size_t position() const { return position_; }
  std::size_t remaining() const { return size_ - position_; }

 private:
  bool take(void* out, std::size_t count) {
    // Comparing with what is left avoids position_ + count, which could overflow for a huge count.
    if (count > size_ - position_) return false;
    std::memcpy(out, bytes_ + position_, count);
    position_ += count;
    return true;
  }

  const std::uint8_t* bytes_;
  std::size_t size_;
  std::size_t position_ = 0;
};

bool read_parameter(Reader& reader, ParameterInfo& out) {
  char id[kParameterIdFieldBytes];
  if (!reader.raw(id, sizeof id)) return false;
  const auto length = static_cast<std::size_t>(std::find(id, id + sizeof id, '\0') - id);
  // The id must be non-empty and leave room for at least one NUL in its field.
  if (length == 0 || length == sizeof id) return false;
  for (std::size_t i = 0; i < sizeof id; ++i) {
    const auto c = static_cast<unsigned char>(id[i]);
    // Printable ASCII without spaces before the first NUL, nothing but zeros after it.
    if (i < length ? (c < 0x21 || c > 0x7e) : c != 0) return false;
  }
  out.id.assign(id, length);
  // A default between the two bounds also proves minimum <= maximum, which clamping in Model
  // depends on.
  return reader.f32(out.minimum) && reader.f32(out.maximum) && reader.f32(out.default_value) &&
         reader.zero_u32() && out.minimum <= out.default_value && out.default_value <= out.maximum;
}

// Fills `out` piece by piece, so after a failure it is half filled and has to be discarded, as
// read_model_file does. parameter_count is the limit for the bindings' parameter indices.
bool read_mesh(Reader& reader, std::uint32_t parameter_count, Mesh& out) {
  std::uint32_t vertex_count = 0, index_count = 0, binding_count = 0;
  if (!reader.u32(vertex_count) || !reader.u32(index_count) || !reader.u32(out.texture) ||
      !reader.u32(binding_count) || !reader.f32(out.opacity) || !reader.zero_u32() || !reader.zero_u32() ||
      !reader.zero_u32()) {
    return false;
  }
  // Indices come in threes, one triple per triangle.
  if (vertex_count == 0 || vertex_count > kMaxMeshVertices || index_count == 0 || index_count % 3 != 0 ||
      index_count > kMaxMeshIndices || out.texture > kMaxTextureIndex || binding_count > kMaxMeshBindings ||
      out.opacity < 0 || out.opacity > 1) {
    return false;
  }
  // Counts are checked against what is left before anything is allocated.
  const std::uint64_t vertex_bytes = std::uint64_t{vertex_count} * 16;
  // Each vertex takes four floats, 16 bytes, so 100 vertices need 1600. The product is 64-bit and
  // cannot wrap.
  if (vertex_bytes > reader.remaining()) return false;
  out.positions.resize(std::size_t{vertex_count} * 2);
  out.uvs.resize(std::size_t{vertex_count} * 2);
  for (std::uint32_t v = 0; v < vertex_count; ++v) {
    if (!reader.f32(out.positions[2 * v]) || !reader.f32(out.positions[2 * v + 1]) ||
        !reader.f32(out.uvs[2 * v]) || !reader.f32(out.uvs[2 * v + 1])) {
      return false;
    }
  }
  if (std::uint64_t{index_count} * 2 > reader.remaining()) return false;
  out.indices.resize(index_count);
  for (auto& index : out.indices) {
    // Keeps every index within the vertex arrays, so users of the mesh need not check again.
    if (!reader.u16(index) || index >= vertex_count) return false;
  }
  // An odd number of 2-byte indices leaves the cursor between 4-byte boundaries: position 46
  // rounds up to 48, while 48 stays.
  if (!reader.skip_zeros_to((reader.position() + 3) & ~std::size_t{3})) return false;
  out.bindings.resize(binding_count);
  for (auto& binding : out.bindings) {
    if (!reader.u32(binding.parameter) || binding.parameter >= parameter_count || !reader.zero_u32())
      return false;
    // Deltas are two floats per vertex, half of what a vertex takes. Checked for each binding,
    // before its array is allocated.
    if (vertex_bytes / 2 > reader.remaining()) return false;
    binding.deltas.resize(std::size_t{vertex_count} * 2);
    for (auto& delta : binding.deltas) {
      if (!reader.f32(delta)) return false;
    }
  }
  return true;
}

void put(std::string& out, const void* data, std::size_t count) {
  out.append(static_cast<const char*>(data), count);
}
void put_u32(std::string& out, std::uint32_t value) { put(out, &value, 4); }
void put_f32(std::string& out, float value) { put(out, &value, 4); }
void pad_to(std::string& out, std::size_t multiple) {
  // The outer remainder adds nothing when the size already fits: for a multiple of 4, size 10 gets
  // 2 bytes and size 8 none.
  out.append((multiple - out.size() % multiple) % multiple, '\0');
}

}  // namespace

// Accepts any version number; Moc::create decides which ones can be used.
std::optional<ModelFile> read_model_file(const std::uint8_t* bytes, std::size_t size) {
  if (bytes == nullptr || size < kModelFileHeaderBytes || size % kModelFileAlignment != 0)
    return std::nullopt;
  Reader reader(bytes, size);
  char magic[8];
  std::uint32_t parameter_count = 0, mesh_count = 0;
  std::uint64_t total_size = 0;
  ModelFile file;
  // The || chain reads the fields in file order and stops at the first failure, so its order is
  // the layout itself.
  if (!reader.raw(magic, sizeof magic) || std::memcmp(magic, kModelFileMagic, sizeof magic) != 0 ||
      !reader.u32(file.version) || !reader.zero_u32() || !reader.f32(file.canvas_width) ||
      !reader.f32(file.canvas_height) || !reader.u32(parameter_count) || !reader.u32(mesh_count) ||
      !reader.u64(total_size) || !reader.skip_zeros_to(kModelFileHeaderBytes)) {
    return std::nullopt;
  }
  // The recorded size must match the real one, which catches files cut short or extended. The
  // canvas must be positive because ModelMatrix divides by its sides.
  if (total_size != size || file.canvas_width <= 0 || file.canvas_height <= 0 ||
      parameter_count > kMaxParameters || mesh_count == 0 || mesh_count > kMaxMeshes ||
      std::uint64_t{parameter_count} * kParameterRecordBytes > reader.remaining()) {
    return std::nullopt;
  }
  file.parameters.resize(parameter_count);
  for (auto& parameter : file.parameters) {
    if (!read_parameter(reader, parameter)) return std::nullopt;
  }
  for (std::size_t i = 0; i < file.parameters.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      // Parameters are looked up by id and the first match wins, so a second one of the same name
      // could not be reached.
      if (file.parameters[i].id == file.parameters[j].id) return std::nullopt;
    }
  }
  file.meshes.resize(mesh_count);
  for (auto& mesh : file.meshes) {
    if (!read_mesh(reader, parameter_count, mesh)) return std::nullopt;
  }
  // What remains may only be the zeros that fill the last alignment block; a whole spare block is
  // refused.
  if (size - reader.position() >= kModelFileAlignment || !reader.skip_zeros_to(size)) return std::nullopt;
  return file;
}

// Parses the entire file, so 0 stands for unreadable bytes as well as for a stored version of 0.
std::uint32_t model_file_version(const std::uint8_t* bytes, std::size_t size) {
  const auto file = read_model_file(bytes, size);
  return file ? file->version : 0;
}

std::string write_model_file(const ModelFile& file) {
  std::string out;
  put(out, kModelFileMagic, sizeof kModelFileMagic);
  put_u32(out, file.version);
  put_u32(out, 0);
  put_f32(out, file.canvas_width);
  put_f32(out, file.canvas_height);
  put_u32(out, static_cast<std::uint32_t>(file.parameters.size()));
  put_u32(out, static_cast<std::uint32_t>(file.meshes.size()));
  const std::size_t total_size_offset = out.size();
  // Holds the place of the total size, which is known only at the end and is copied in there.
  out.append(8, '\0');
  out.resize(kModelFileHeaderBytes, '\0');
  for (const auto& parameter : file.parameters) {
    std::string id = parameter.id;
    // Pads with zeros or cuts to the field's width; the reader accepts only ids shorter than the
    // field.
    id.resize(kParameterIdFieldBytes, '\0');
    out += id;
    put_f32(out, parameter.minimum);
    put_f32(out, parameter.maximum);
    put_f32(out, parameter.default_value);
    put_u32(out, 0);
  }
  for (const auto& mesh : file.meshes) {
    // The count comes from the positions alone, so uvs must hold at least as many values.
    const auto vertex_count = static_cast<std::uint32_t>(mesh.positions.size() / 2);
    put_u32(out, vertex_count);
    put_u32(out, static_cast<std::uint32_t>(mesh.indices.size()));
    put_u32(out, mesh.texture);
    put_u32(out, static_cast<std::uint32_t>(mesh.bindings.size()));
    put_f32(out, mesh.opacity);
    // The three zero words that read_mesh expects after the opacity.
    out.append(12, '\0');
    for (std::uint32_t v = 0; v < vertex_count; ++v) {
      put_f32(out, mesh.positions[2 * v]);
      put_f32(out, mesh.positions[2 * v + 1]);
      put_f32(out, mesh.uvs[2 * v]);
      put_f32(out, mesh.uvs[2 * v + 1]);
    }
    for (const auto index : mesh.indices) put(out, &index, 2);
    // Pads by the offset in the whole output, matching the reader's rounding of its position.
    pad_to(out, 4);
    for (const auto& binding : mesh.bindings) {
      put_u32(out, binding.parameter);
      put_u32(out, 0);
      for (const auto delta : binding.deltas) put_f32(out, delta);
    }
  }
  pad_to(out, kModelFileAlignment);
  const std::uint64_t total_size = out.size();
  std::memcpy(out.data() + total_size_offset, &total_size, 8);
  return out;
}

}  // namespace nuvel::cubism::puppet
