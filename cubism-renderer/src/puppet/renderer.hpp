// The OpenGL 2.1 drawer of the stand-in SDK: draws a Model's meshes in file order with their textures,
// blended as premultiplied alpha, through shader programs built from the files the start-up loader serves.
// Every mesh's texture coordinates and indices sit in one static buffer each; the deformed positions of all
// meshes go to the driver in one upload per frame, made before the first draw, since a buffer rewritten
// after a draw has used it makes a software rasteriser finish that draw first (a stall per mesh).
// Each renderer builds its own programs in its own context (contexts of different renderers need not share
// objects) and deletes them with itself; release_shared_objects() releases what is process-wide.
//
// Every call needs the OpenGL context in which the renderer was initialised to be current, with the GL
// entry points loaded (GLEW). draw_model saves and restores the GL state it changes, except the contents
// of the bound framebuffer. Failures to build a shader throw std::runtime_error. One thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "puppet/matrix.hpp"
#include "puppet/model.hpp"

namespace nuvel::cubism::puppet {

// A texture as the renderer is given it: RGBA rows, `stride` bytes apart, top row first.
struct TexturePixels {
  const std::uint8_t* pixels = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t stride = 0;
};

// The meshes that hide whatever lies behind them: drawn fully opaque, and every texel their triangles'
// texture coordinates reach, with the neighbours a linear filter blends in, of alpha 255. A mesh whose
// texture is missing from `textures` is not opaque.
std::vector<bool> opaque_meshes(const ModelFile& file, const std::vector<TexturePixels>& textures);
// The same triangle by triangle: for each mesh, whether each of its triangles hides what lies behind it.
std::vector<std::vector<bool>> opaque_triangles(const ModelFile& file,
                                                const std::vector<TexturePixels>& textures);
// How far, in texture coordinates, a fragment of an opaque triangle may read past the triangle's own
// coordinates and still find only opaque texels; none for a triangle that is not opaque.
struct OpaqueMargin {
  float u = 0;
  float v = 0;
  bool opaque() const { return u > 0 && v > 0; }
};
// For each mesh, each triangle's margin: opaque_triangles with the slack each one has.
std::vector<std::vector<OpaqueMargin>> opaque_margins(const ModelFile& file,
                                                      const std::vector<TexturePixels>& textures);

// A texture at a `factor`th of its width and height (`factor` at least 2), each texel the mean of a
// factor × factor block (rounded), `width / factor * 4` bytes a row; empty when a side is not a multiple of
// `factor`.
std::vector<std::uint8_t> reduced_texture(const TexturePixels& texture, std::uint32_t factor);
// Whether the texture at index `texture` of `file`, drawn from `reduced` (its reduced_texture by `factor`)
// with a linear filter, shows the same picture as the whole texture: at every texel that a linear filter
// reads for a mesh's texture coordinates (their bounding box), the whole texture's value is within
// `tolerance` in each channel of what the reduced one gives there. Gradients and flat colours pass; an edge
// or a line finer than `factor` texels does not. A texture no mesh samples passes.
bool reduced_texture_suffices(const ModelFile& file, std::uint32_t texture, const TexturePixels& whole,
                              const TexturePixels& reduced, std::uint32_t factor, int tolerance);

class Renderer {
 public:
  static std::unique_ptr<Renderer> create(std::uint32_t width, std::uint32_t height);
  Renderer(std::uint32_t width, std::uint32_t height) : width_(width), height_(height) {}
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // Builds the shader programs and this model's buffers; throws when a shader does not build.
  void initialize(const Model& model);
  void bind_texture(std::uint32_t model_texture_index, std::uint32_t gl_texture);
  void set_premultiplied_alpha(bool on) { premultiplied_alpha_ = on; }
  // The triangles known to be opaque (opaque_triangles). Into a framebuffer with a depth buffer, which the
  // caller has cleared to the far plane with the colours, each run of opaque triangles of a mesh is drawn
  // first, nearest first and without blending, and every other run after them in file order, so that no
  // pixel is shaded for a layer that an opaque one covers: the picture is the same as in file order, for a
  // fraction of the pixels on a software rasteriser. Runs rather than whole meshes, since a shape with a soft
  // rim is opaque but for the rim, and the shapes over each other are such shapes.
  // A triangle goes first only in frames where it is wide enough on the screen that no pixel the rasteriser
  // gives it reads past its margin.
  void set_opaque_triangles(const std::vector<std::vector<OpaqueMargin>>& margins);
  void set_render_target_size(std::uint32_t width, std::uint32_t height);
  void set_mvp_matrix(const Matrix44& matrix) { mvp_ = matrix; }
  const Matrix44& mvp_matrix() const { return mvp_; }
  void draw_model();

  // Releases the process-wide drawing state once the last renderer has gone.
  static void release_shared_objects();

  struct Program {
    std::uint32_t name = 0;
    std::int32_t position = -1;
    std::int32_t tex_coord = -1;
    std::int32_t matrix = -1;
    std::int32_t texture = -1;
    std::int32_t base_color = -1;
  };

 private:
  // Where a mesh's data starts in the shared buffers.
  struct MeshRange {
    std::size_t first_vertex = 0;
    std::size_t first_index = 0;
    std::int32_t index_count = 0;
  };

  const Model* model_ = nullptr;
  std::uint32_t width_;
  std::uint32_t height_;
  bool premultiplied_alpha_ = false;
  Matrix44 mvp_;
  std::array<std::uint32_t, 6> textures_{};
  std::vector<MeshRange> meshes_;
  // A run of a mesh's triangles drawn as one: all opaque or all not, in file order.
  struct Layer {
    std::size_t mesh = 0;
    std::size_t first_index = 0;
    std::int32_t index_count = 0;
    bool opaque = false;
    // Where an opaque run's triangles' margins start in margins_.
    std::size_t first_margin = 0;
  };
  bool opaque_this_frame(const Layer& layer, float scale_x, float scale_y) const;
  std::vector<Layer> layers_;
  std::vector<OpaqueMargin> margins_;
  bool any_opaque_ = false;
  // How far, in pixels, the rasteriser's snapping may move a vertex, doubled for its rounding.
  double snapping_step_ = 2.0 / 16;
  // This frame's opaque layers, those of layers_ that no thin triangle keeps from going first.
  std::vector<bool> frame_opaque_;
  std::uint32_t positions_ = 0;
  std::uint32_t uvs_ = 0;
  std::uint32_t indices_ = 0;
  // The frame's positions of every mesh, end to end, as uploaded.
  std::vector<float> frame_positions_;
  // This frame's opaque layers nearest first, then the others in file order.
  std::vector<std::size_t> hiding_order_;
  Program straight_;
  Program premultiplied_;
};

// Frame bookkeeping for off-screen mask targets, shared by every renderer of the process. Our format has no
// masks, so it only records whether a frame is open.
class OffscreenTargetManager {
 public:
  static OffscreenTargetManager& instance();
  void begin_frame() { in_frame_ = true; }
  void end_frame() { in_frame_ = false; }
  bool in_frame() const { return in_frame_; }
  void release() { in_frame_ = false; }

 private:
  bool in_frame_ = false;
};

}  // namespace nuvel::cubism::puppet
