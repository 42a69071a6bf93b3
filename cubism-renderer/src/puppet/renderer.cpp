/*
 * Draws a model's textured triangles with OpenGL and works out from texture pixels which of them
 * are opaque, so that they can be drawn first and hide what lies beneath. initialize links the
 * shaders and packs the meshes into shared buffers; it must precede set_opaque_triangles, which
 * cuts the meshes into runs called layers using the margins from opaque_margins. draw_model checks
 * the opaque layers against the current matrix and falls back to plain file order when none
 * qualifies or there is no depth buffer. The texture reduction functions work on pixels alone,
 * while the drawing side needs a current GL context.
 */
#include "puppet/renderer.hpp"

#include <GL/glew.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "puppet/framework.hpp"

namespace nuvel::cubism::puppet {
namespace {

// Returns a shader the caller must delete, or throws with nothing left allocated. The length is
// passed explicitly, so the source needs no terminating zero.
GLuint compile(GLenum kind, const char* path) {
  const auto source = framework::load_file(path);
  if (!source) throw std::runtime_error(std::string("renderer shader file is not available: ") + path);
  const GLuint shader = glCreateShader(kind);
  const char* text = source->data();
  const auto length = static_cast<GLint>(source->size());
  glShaderSource(shader, 1, &text, &length);
  glCompileShader(shader);
  GLint ok = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (ok != GL_TRUE) {
    glDeleteShader(shader);
    throw std::runtime_error(std::string("renderer shader did not compile: ") + path);
  }
  return shader;
}

Renderer::Program link(const char* vertex_path, const char* fragment_path) {
  const GLuint vertex = compile(GL_VERTEX_SHADER, vertex_path);
  GLuint fragment = 0;
  // The vertex shader already exists here and would leak if the fragment shader failed.
  try {
    fragment = compile(GL_FRAGMENT_SHADER, fragment_path);
  } catch (...) {
    glDeleteShader(vertex);
    throw;
  }
  Renderer::Program program;
  program.name = glCreateProgram();
  glAttachShader(program.name, vertex);
  glAttachShader(program.name, fragment);
  glLinkProgram(program.name);
  // A shader attached to a program is only marked for deletion, so the program keeps working and
  // the shaders go when it is deleted.
  glDeleteShader(vertex);
  glDeleteShader(fragment);
  GLint ok = GL_FALSE;
  glGetProgramiv(program.name, GL_LINK_STATUS, &ok);
  if (ok != GL_TRUE) {
    glDeleteProgram(program.name);
    throw std::runtime_error(std::string("renderer shader program did not link: ") + fragment_path);
  }
  program.position = glGetAttribLocation(program.name, "a_position");
  program.tex_coord = glGetAttribLocation(program.name, "a_texCoord");
  program.matrix = glGetUniformLocation(program.name, "u_matrix");
  program.texture = glGetUniformLocation(program.name, "s_texture0");
  program.base_color = glGetUniformLocation(program.name, "u_baseColor");
  // A missing uniform is harmless, as GL ignores writes to location -1. The attributes must exist:
  // draw_model casts their locations to unsigned, where -1 would become a huge index.
  if (program.position < 0 || program.tex_coord < 0) {
    glDeleteProgram(program.name);
    throw std::runtime_error(std::string("renderer shader program lacks its attributes: ") + vertex_path);
  }
  return program;
}

// Whether the bound draw framebuffer is one of ours with a depth attachment (the window's own is left to
// the painter's order).
bool draw_framebuffer_has_depth() {
  // GLEW loads this function as a pointer, which stays null when the context does not offer it;
  // drawing then keeps to file order.
  if (glGetFramebufferAttachmentParameteriv == nullptr) return false;
  GLint framebuffer = 0;
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &framebuffer);
  if (framebuffer == 0) return false;
  GLint type = GL_NONE;
  glGetFramebufferAttachmentParameteriv(GL_DRAW_FRAMEBUFFER, GL_DEPTH_ATTACHMENT,
                                        GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE, &type);
  return type != GL_NONE;
}

// The state draw_model changes, put back afterwards so the caller's scene is left as it was.
class SavedState {
 public:
  SavedState() {
    glGetIntegerv(GL_DEPTH_FUNC, &depth_func_);
    glGetBooleanv(GL_DEPTH_WRITEMASK, &depth_mask_);
    glGetIntegerv(GL_CURRENT_PROGRAM, &program_);
    glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &array_buffer_);
    glGetIntegerv(GL_ELEMENT_ARRAY_BUFFER_BINDING, &element_buffer_);
    glGetIntegerv(GL_ACTIVE_TEXTURE, &active_texture_);
    // The caller's active unit is read first, then unit 0 is selected, because the texture binding
    // belongs to the unit and draw_model binds its textures on unit 0.
    glActiveTexture(GL_TEXTURE0);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &texture_);
    glGetIntegerv(GL_BLEND_SRC_RGB, &blend_[0]);
    glGetIntegerv(GL_BLEND_DST_RGB, &blend_[1]);
    glGetIntegerv(GL_BLEND_SRC_ALPHA, &blend_[2]);
    glGetIntegerv(GL_BLEND_DST_ALPHA, &blend_[3]);
    for (std::size_t i = 0; i < kCapabilities.size(); ++i) enabled_[i] = glIsEnabled(kCapabilities[i]);
  }
  ~SavedState() {
    glDepthFunc(static_cast<GLenum>(depth_func_));
    glDepthMask(depth_mask_);
    glUseProgram(static_cast<GLuint>(program_));
    glBindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(array_buffer_));
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLuint>(element_buffer_));
    // Unit 0 is still active here, so its texture must be rebound before the caller's unit is
    // selected again.
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(texture_));
    glActiveTexture(static_cast<GLenum>(active_texture_));
    glBlendFuncSeparate(blend_[0], blend_[1], blend_[2], blend_[3]);
    for (std::size_t i = 0; i < kCapabilities.size(); ++i) {
      if (enabled_[i]) {
        glEnable(kCapabilities[i]);
      } else {
        glDisable(kCapabilities[i]);
      }
    }
  }

 private:
  // The order ties this list to enabled_, which holds the state of the capability at the same
  // index.
  static constexpr std::array<GLenum, 5> kCapabilities = {GL_BLEND, GL_DEPTH_TEST, GL_CULL_FACE,
                                                          GL_SCISSOR_TEST, GL_STENCIL_TEST};
  GLint depth_func_ = GL_LESS;
  GLboolean depth_mask_ = GL_TRUE;
  GLint program_ = 0, array_buffer_ = 0, element_buffer_ = 0, active_texture_ = GL_TEXTURE0, texture_ = 0;
  // RGB source, RGB destination, alpha source, alpha destination: the argument order of
  // glBlendFuncSeparate.
  std::array<GLint, 4> blend_{};
  std::array<GLboolean, 5> enabled_{};
};

// Whether every texel that a linear filter reads for texture coordinates within [u0, u1] × [v0, v1] of
// `texture`, widened by `margin` texels on each side, is opaque.
bool opaque_region(const TexturePixels& texture, float u0, float u1, float v0, float v1, double margin) {
  // A linear filter blends the texels whose centres lie around the coordinate, hence the half
  // texel on either side. With width 8, coordinates 0.25 to 0.5 and margin 1, the range is floor(2
  // - 1.5) = 0 to floor(4 + 1.5) = 5. Clamping keeps the range inside the image.
  const auto texel = [](float coordinate, std::uint32_t extent, double offset) {
    const double at = std::floor(static_cast<double>(coordinate) * extent + offset);
    return static_cast<std::int64_t>(std::clamp(at, 0.0, static_cast<double>(extent) - 1));
  };
  const std::int64_t x0 = texel(u0, texture.width, -0.5 - margin),
                     x1 = texel(u1, texture.width, 0.5 + margin);
  const std::int64_t y0 = texel(v0, texture.height, -0.5 - margin),
                     y1 = texel(v1, texture.height, 0.5 + margin);
  for (std::int64_t y = y0; y <= y1; ++y) {
    const std::uint8_t* row = texture.pixels + static_cast<std::uint64_t>(y) * texture.stride;
    for (std::int64_t x = x0; x <= x1; ++x) {
      // Four bytes per texel with alpha last. One texel below 255 settles the answer.
      if (row[x * 4 + 3] != 255) return false;
    }
  }
  return true;
}

}  // namespace

// Gives each triangle the widest margin, in texture coordinates, by which its footprint can grow
// and still read opaque texels. The footprint is the bounding box of its three coordinates, so a
// transparent texel in a corner of the box counts against a triangle that does not touch it.
std::vector<std::vector<OpaqueMargin>> opaque_margins(const ModelFile& file,
                                                      const std::vector<TexturePixels>& textures) {
  // Texels past the footprint, widest first; a triangle opaque only without any is taken for not opaque, as
  // the rasteriser's rounding reaches past any triangle.
  constexpr std::array<double, 6> kMargins = {4.0, 2.0, 1.0, 0.5, 0.25, 0.125};
  std::vector<std::vector<OpaqueMargin>> margins(file.meshes.size());
  for (std::size_t m = 0; m < file.meshes.size(); ++m) {
    const Mesh& mesh = file.meshes[m];
    // One entry per triangle, including the meshes skipped below: set_opaque_triangles disregards
    // a list whose length differs from the mesh's triangle count.
    margins[m].assign(mesh.indices.size() / 3, OpaqueMargin{});
    // A mesh with opacity below 1 lets the layers beneath show through even where its texels are
    // opaque.
    if (mesh.opacity < 1.0f || mesh.texture >= textures.size() || mesh.uvs.size() < 2) continue;
    const TexturePixels& texture = textures[mesh.texture];
    if (texture.pixels == nullptr || texture.width == 0 || texture.height == 0) continue;
    // Triangle by triangle: a mesh that joins shapes from several swatches spans texels between them that
    // none of its triangles reads.
    for (std::size_t t = 0; t + 2 < mesh.indices.size(); t += 3) {
      // Starting beyond the 0 to 1 range on the wrong sides lets the first corner replace both
      // ends.
      float u0 = 2, u1 = -1, v0 = 2, v1 = -1;
      bool known = true;
      for (std::size_t k = 0; k < 3; ++k) {
        const std::size_t i = std::size_t{mesh.indices[t + k]} * 2;
        if (i + 1 >= mesh.uvs.size()) {
          known = false;  // an index past the vertices: nothing to trust
          continue;
        }
        u0 = std::min(u0, mesh.uvs[i]);
        u1 = std::max(u1, mesh.uvs[i]);
        v0 = std::min(v0, mesh.uvs[i + 1]);
        v1 = std::max(v1, mesh.uvs[i + 1]);
      }
      if (!known) continue;
      for (const double margin : kMargins) {
        if (opaque_region(texture, u0, u1, v0, v1, margin)) {
          // Stored per axis as a share of the texture, the unit in which opaque_this_frame
          // measures: 2 texels of a 512-texel width are 0.0039.
          margins[m][t / 3] = {static_cast<float>(margin / texture.width),
                               static_cast<float>(margin / texture.height)};
          break;
        }
      }
    }
  }
  return margins;
}

// Reduces the margins to a yes or no per triangle, keeping the same mesh and triangle order.
std::vector<std::vector<bool>> opaque_triangles(const ModelFile& file,
                                                const std::vector<TexturePixels>& textures) {
  const std::vector<std::vector<OpaqueMargin>> margins = opaque_margins(file, textures);
  std::vector<std::vector<bool>> opaque(margins.size());
  for (std::size_t m = 0; m < margins.size(); ++m) {
    for (const OpaqueMargin& margin : margins[m]) opaque[m].push_back(margin.opaque());
  }
  return opaque;
}

std::vector<bool> opaque_meshes(const ModelFile& file, const std::vector<TexturePixels>& textures) {
  const std::vector<std::vector<bool>> triangles = opaque_triangles(file, textures);
  std::vector<bool> opaque(triangles.size(), false);
  for (std::size_t m = 0; m < triangles.size(); ++m) {
    // all_of is true for an empty range, so a mesh without triangles needs the explicit test to
    // count as not opaque.
    opaque[m] = !triangles[m].empty() &&
                std::all_of(triangles[m].begin(), triangles[m].end(), [](bool o) { return o; });
  }
  return opaque;
}

// Averages each factor by factor block of texels, channel by channel. The result is empty for null
// pixels, a factor below 2 or a size that the factor does not divide, so no block is ever partial.
std::vector<std::uint8_t> reduced_texture(const TexturePixels& texture, std::uint32_t factor) {
  if (texture.pixels == nullptr || factor < 2 || texture.width < factor || texture.height < factor ||
      texture.width % factor != 0 || texture.height % factor != 0)
    return {};
  const std::uint32_t width = texture.width / factor, height = texture.height / factor;
  const std::uint32_t block = factor * factor;
  std::vector<std::uint8_t> reduced(static_cast<std::size_t>(width) * height * 4);
  // Totals for one output row, cleared before each. They still fit 32 bits at factor 4096, where
  // 4096 × 4096 × 255 is just under 2^32.
  std::vector<std::uint32_t> sums(static_cast<std::size_t>(width) * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::fill(sums.begin(), sums.end(), 0U);
    for (std::uint32_t r = 0; r < factor; ++r) {
      const std::uint8_t* row = texture.pixels + static_cast<std::uint64_t>(y * factor + r) * texture.stride;
      // Here x counts bytes. With factor 2 an output texel takes 8 bytes of a source row, so byte
      // 13 goes to sums[1 * 4 + 1], the second channel of the second output texel.
      for (std::uint32_t x = 0; x < texture.width * 4; ++x) sums[(x / (4 * factor)) * 4 + x % 4] += row[x];
    }
    std::uint8_t* out = reduced.data() + static_cast<std::size_t>(y) * width * 4;
    // Adding half the block rounds to nearest: 10, 10, 11 and 11 sum to 42, and (42 + 2) / 4 gives
    // 11.
    for (std::size_t x = 0; x < sums.size(); ++x)
      out[x] = static_cast<std::uint8_t>((sums[x] + block / 2) / block);
  }
  return reduced;
}

// Computes what a linear filter would return from the reduced texture at the centre of each whole
// texel that the meshes can reach, and compares it with that texel. It is false when the sizes do
// not match by the factor, and true when no triangle uses the texture.
bool reduced_texture_suffices(const ModelFile& file, std::uint32_t texture, const TexturePixels& whole,
                              const TexturePixels& reduced, std::uint32_t factor, int tolerance) {
  if (whole.pixels == nullptr || reduced.pixels == nullptr || factor < 2 ||
      reduced.width * factor != whole.width || reduced.height * factor != whole.height)
    return false;
  const auto w = static_cast<std::int64_t>(whole.width), h = static_cast<std::int64_t>(whole.height);
  const auto f = static_cast<std::int64_t>(factor);
  // The texels a linear filter reads for some mesh, marked once however many meshes reach them.
  std::vector<std::uint8_t> sampled(static_cast<std::size_t>(w * h), 0);
  const auto texel = [](float coordinate, std::int64_t extent, double offset) {
    const double at = std::floor(static_cast<double>(coordinate) * static_cast<double>(extent) + offset);
    return static_cast<std::int64_t>(std::clamp(at, 0.0, static_cast<double>(extent) - 1));
  };
  // The reduced texture's filter reaches a texel of its own further, `factor` of the whole one's.
  const auto reach = static_cast<double>(f);
  // Triangle by triangle: a mesh that joins shapes from several swatches spans texels between them that
  // none of its triangles reads.
  for (const Mesh& mesh : file.meshes) {
    // Only meshes drawn with this texture decide which of its texels matter.
    if (mesh.texture != texture || mesh.uvs.size() < 2) continue;
    for (std::size_t t = 0; t + 2 < mesh.indices.size(); t += 3) {
      float u0 = 2, u1 = -1, v0 = 2, v1 = -1;
      for (std::size_t k = 0; k < 3; ++k) {
        const std::size_t i = std::size_t{mesh.indices[t + k]} * 2;
        if (i + 1 >= mesh.uvs.size()) return false;  // an index past the vertices: nothing to trust
        u0 = std::min(u0, mesh.uvs[i]);
        u1 = std::max(u1, mesh.uvs[i]);
        v0 = std::min(v0, mesh.uvs[i + 1]);
        v1 = std::max(v1, mesh.uvs[i + 1]);
      }
      // With factor 4 and a width of 1024, coordinates 0.5 to 0.75 mark columns 508 to 772.
      const std::int64_t x0 = texel(u0, w, -reach), x1 = texel(u1, w, reach);
      const std::int64_t y0 = texel(v0, h, -reach), y1 = texel(v1, h, reach);
      for (std::int64_t y = y0; y <= y1; ++y)
        std::fill_n(sampled.begin() + y * w + x0, x1 - x0 + 1, std::uint8_t{1});
    }
  }
  // A whole texel's centre lies at (x + 0.5) / factor - 0.5 in the reduced texture's texels, an odd number
  // of steps of 1 / (2 factor) past one of its centres: the pair around it, clamped at the edges as the
  // sampler is, and the weight of the second, in those steps.
  const std::int64_t steps = 2 * f;
  struct Pair {
    std::uint64_t first, second;
    std::int64_t weight;
  };
  // Worked for factor 2, where steps is 4: texel 1 has at = 1, so it mixes reduced texels 0 and 1
  // with weights 3 and 1 out of 4. Texel 0 has at = -1 and lower = -1; both its indices clamp to
  // 0, so the edge texel is simply repeated.
  const auto pairs = [&](std::int64_t extent, std::int64_t reduced_extent) {
    std::vector<Pair> out(static_cast<std::size_t>(extent));
    for (std::int64_t i = 0; i < extent; ++i) {
      const std::int64_t at = 2 * i + 1 - f;  // the centre, in steps from the reduced texture's first one
      // Integer division rounds towards zero, so negative positions need their own form to round
      // down: -1 with 4 steps must give -1, not 0.
      const std::int64_t lower = at >= 0 ? at / steps : -((steps - 1 - at) / steps);
      out[static_cast<std::size_t>(i)] = {
          static_cast<std::uint64_t>(std::clamp<std::int64_t>(lower, 0, reduced_extent - 1)),
          static_cast<std::uint64_t>(std::clamp<std::int64_t>(lower + 1, 0, reduced_extent - 1)),
          at - lower * steps};
    }
    return out;
  };
  const std::vector<Pair> columns = pairs(w, reduced.width), rows = pairs(h, reduced.height);
  // The four weights of a texel add up to steps squared, 16 for factor 2. Whole-number arithmetic
  // keeps the comparison exact.
  const std::int64_t area = steps * steps;
  for (std::int64_t y = 0; y < h; ++y) {
    const std::uint8_t* marks = sampled.data() + y * w;
    const std::uint8_t* row = whole.pixels + static_cast<std::uint64_t>(y) * whole.stride;
    const Pair& r = rows[static_cast<std::size_t>(y)];
    const std::uint8_t* upper = reduced.pixels + r.first * reduced.stride;
    const std::uint8_t* lower = reduced.pixels + r.second * reduced.stride;
    for (std::int64_t x = 0; x < w; ++x) {
      // Texels that no triangle reaches may differ by any amount.
      if (marks[x] == 0) continue;
      const Pair& c = columns[static_cast<std::size_t>(x)];
      const std::uint8_t *a = upper + c.first * 4, *b = upper + c.second * 4;
      const std::uint8_t *d = lower + c.first * 4, *e = lower + c.second * 4;
      const std::int64_t fx = c.weight, fy = r.weight;
      for (int k = 0; k < 4; ++k) {
        // Blends the four neighbours, a and b from the upper row, d and e from the lower; adding
        // half of area rounds to nearest.
        const std::int64_t filtered = ((steps - fx) * (steps - fy) * a[k] + fx * (steps - fy) * b[k] +
                                       (steps - fx) * fy * d[k] + fx * fy * e[k] + area / 2) /
                                      area;
        // The tolerance applies to each channel separately, alpha included: with a tolerance of 2,
        // 102 against 100 passes and 103 ends the search.
        if (std::abs(filtered - static_cast<std::int64_t>(row[x * 4 + k])) > tolerance) return false;
      }
    }
  }
  return true;
}

// Null for a target without area. The renderer draws nothing until initialize has set model_.
std::unique_ptr<Renderer> Renderer::create(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return nullptr;
  return std::make_unique<Renderer>(width, height);
}

// Deletes GL objects, so the context that made them must be current. A name of 0 stands for an
// object that was not created. The textures handed to bind_texture are not deleted here.
Renderer::~Renderer() {
  for (const auto* program : {&straight_, &premultiplied_}) {
    if (program->name != 0) glDeleteProgram(program->name);
  }
  for (const auto* buffer : {&positions_, &uvs_, &indices_}) {
    if (*buffer != 0) glDeleteBuffers(1, buffer);
  }
}

// Keeps a pointer to the model, which must therefore outlive the drawing. Both programs are linked
// before that pointer is set, so if a shader throws here on first use, draw_model still finds no
// model and returns.
void Renderer::initialize(const Model& model) {
  straight_ = link("FrameworkShaders/VertShaderSrc.vert", "FrameworkShaders/FragShaderSrc.frag");
  premultiplied_ =
      link("FrameworkShaders/VertShaderSrc.vert", "FrameworkShaders/FragShaderSrcPremultipliedAlpha.frag");
  model_ = &model;
  // The fewest bits the standard allows where the driver tells none.
  GLint subpixel_bits = 0;
  glGetIntegerv(GL_SUBPIXEL_BITS, &subpixel_bits);
  // Two subpixel steps, in pixels: 8 bits give 2 / 256 = 0.0078, and a reported 0 is raised to 4
  // bits, 0.125. Fewer bits mean a wider step and a stricter test in opaque_this_frame.
  snapping_step_ = std::ldexp(2.0, -std::clamp(subpixel_bits, 4, 16));
  // The caller's buffer bindings are noted here and put back at the end, as SavedState does for
  // drawing.
  GLint previous_array = 0, previous_element = 0;
  glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &previous_array);
  glGetIntegerv(GL_ELEMENT_ARRAY_BUFFER_BINDING, &previous_element);
  std::vector<float> uvs;
  std::vector<std::uint16_t> indices;
  std::size_t vertices = 0;
  for (const auto& mesh : model.file().meshes) {
    // Until set_opaque_triangles is called, a mesh is one blended layer.
    layers_.push_back({meshes_.size(), indices.size(), static_cast<GLint>(mesh.indices.size()), false});
    // The offsets are taken before this mesh is added. If the first mesh has 100 vertices, the
    // second starts at vertex 100.
    meshes_.push_back({vertices, indices.size(), static_cast<GLint>(mesh.indices.size())});
    vertices += mesh.positions.size() / 2;
    uvs.insert(uvs.end(), mesh.uvs.begin(), mesh.uvs.end());
    // Indices stay relative to their own mesh, which keeps them within 16 bits; draw_model shifts
    // the attribute pointers to the mesh's first vertex instead.
    indices.insert(indices.end(), mesh.indices.begin(), mesh.indices.end());
  }
  // Sized once here; draw_model copies positions into it without growing it, so the vertex counts
  // must not change afterwards.
  frame_positions_.resize(vertices * 2);
  glGenBuffers(1, &positions_);
  glGenBuffers(1, &uvs_);
  glBindBuffer(GL_ARRAY_BUFFER, uvs_);
  glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(uvs.size() * sizeof(float)), uvs.data(),
               GL_STATIC_DRAW);
  glGenBuffers(1, &indices_);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, indices_);
  glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(indices.size() * sizeof(std::uint16_t)),
               indices.data(), GL_STATIC_DRAW);
  glBindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(previous_array));
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLuint>(previous_element));
}

// An index past the texture slots is ignored. The GL texture remains the caller's to delete.
void Renderer::bind_texture(std::uint32_t model_texture_index, std::uint32_t gl_texture) {
  if (model_texture_index < textures_.size()) textures_[model_texture_index] = gl_texture;
}

// Replaces the layers with runs of neighbouring triangles that share the same mark, in file order.
// Marks opaque, opaque, not, opaque become layers of 2, 1 and 1 triangles. A mesh whose list is
// missing or has the wrong length becomes a single blended layer.
void Renderer::set_opaque_triangles(const std::vector<std::vector<OpaqueMargin>>& margins) {
  layers_.clear();
  margins_.clear();
  any_opaque_ = false;
  for (std::size_t m = 0; m < meshes_.size(); ++m) {
    const std::size_t triangles = static_cast<std::size_t>(meshes_[m].index_count) / 3;
    const std::vector<OpaqueMargin>* marks =
        m < margins.size() && margins[m].size() == triangles ? &margins[m] : nullptr;
    std::size_t start = 0;
    // Runs one past the last triangle so that the final run is closed by the same code; the bounds
    // test comes first, so the marks are not read there.
    for (std::size_t t = 1; t <= triangles; ++t) {
      const bool here = marks != nullptr && (*marks)[start].opaque();
      if (t < triangles && marks != nullptr && (*marks)[t].opaque() == here) continue;
      layers_.push_back({m, meshes_[m].first_index + start * 3, static_cast<std::int32_t>((t - start) * 3),
                         here, margins_.size()});
      // Margins are stored for opaque runs alone. In the example above margins_ ends up with 3
      // entries, and the last layer's first_margin is 2.
      if (here)
        margins_.insert(margins_.end(), marks->begin() + static_cast<std::ptrdiff_t>(start),
                        marks->begin() + static_cast<std::ptrdiff_t>(t));
      any_opaque_ = any_opaque_ || here;
      start = t;
    }
  }
}

// Decides whether a layer that is opaque in its texture also stays so at this frame's shape and
// size. One failing triangle, or an index outside the positions or coordinates, sends the whole
// layer back to blending.
bool Renderer::opaque_this_frame(const Layer& layer, float scale_x, float scale_y) const {
  const Mesh& mesh = model_->file().meshes[layer.mesh];
  const auto& positions = model_->mesh_positions(layer.mesh);
  // The layer counts from the start of the shared index buffer, while mesh.indices starts at the
  // mesh itself.
  const std::size_t first = layer.first_index - meshes_[layer.mesh].first_index;
  // The model-space to window-space scale of the matrix, which draws without perspective.
  const float a = mvp_.at(0, 0) * scale_x, b = mvp_.at(0, 1) * scale_x;
  const float c = mvp_.at(1, 0) * scale_y, d = mvp_.at(1, 1) * scale_y;
  for (std::size_t t = 0; t * 3 < static_cast<std::size_t>(layer.index_count); ++t) {
    std::array<std::size_t, 3> v{};
    for (std::size_t k = 0; k < 3; ++k) {
      v[k] = mesh.indices[first + t * 3 + k];
      if (v[k] * 2 + 1 >= positions.size() || v[k] * 2 + 1 >= mesh.uvs.size()) return false;
    }
    // Edges are differences from corner 0, so the matrix's translation drops out and its 2 by 2
    // part is enough.
    const auto edge = [&](std::size_t k, std::size_t axis) {
      return positions[v[k] * 2 + axis] - positions[v[0] * 2 + axis];
    };
    const auto uv_edge = [&](std::size_t k, std::size_t axis) {
      return static_cast<double>(mesh.uvs[v[k] * 2 + axis]) - mesh.uvs[v[0] * 2 + axis];
    };
    const double x1 = a * edge(1, 0) + b * edge(1, 1), y1 = c * edge(1, 0) + d * edge(1, 1);
    const double x2 = a * edge(2, 0) + b * edge(2, 1), y2 = c * edge(2, 0) + d * edge(2, 1);
    // Twice the triangle's area in pixels, without the sign, so that mirrored triangles are
    // treated alike.
    const double area = std::fabs(x1 * y2 - x2 * y1);
    // The rasteriser covers pixels up to its snapping step outside the triangle and gives them the
    // coordinates of its plane extended there: the change of the coordinates over that step, times the
    // triangle's area, must stay within the margin. A sliver's plane is steep, a flat one's is level.
    const OpaqueMargin& margin = margins_[layer.first_margin + t];
    const std::array<double, 2> reach = {margin.u, margin.v};
    for (std::size_t axis = 0; axis < 2; ++axis) {
      const double du1 = uv_edge(1, axis), du2 = uv_edge(2, axis);
      // The two terms are the coordinate's change per pixel in x and in y, both still multiplied
      // by area.
      const double slope = std::fabs(du1 * y2 - du2 * y1) + std::fabs(du2 * x1 - du1 * x2);
      // Multiplying by area avoids a division by zero for a collapsed triangle. With legs of 100
      // pixels and u rising by 0.5 along one, slope is 50 and area 10000: a step of 0.0078 gives
      // 0.39, well inside a margin of 0.0039 × 10000 = 39.
      if (slope * snapping_step_ > reach[axis] * area) return false;
    }
  }
  return true;
}

// Stores the size without touching GL; draw_model draws into the viewport that is current when it
// is called.
void Renderer::set_render_target_size(std::uint32_t width, std::uint32_t height) {
  width_ = width;
  height_ = height;
}

// Uploads the frame's vertices, chooses between plain file order and opaque-first order, then
// draws layer by layer, rebinding state only when the mesh or texture changes.
void Renderer::draw_model() {
  if (model_ == nullptr) return;
  const Program& program = premultiplied_alpha_ ? premultiplied_ : straight_;
  // Must be made before the first state change below; its destructor restores the caller's state
  // when the function returns.
  SavedState saved;
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_CULL_FACE);
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_STENCIL_TEST);
  glEnable(GL_BLEND);
  // The source factor is one, so the colour reaching the blend has to be multiplied by its alpha
  // already.
  glBlendFuncSeparate(GL_ONE, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  glUseProgram(program.name);
  glUniformMatrix4fv(program.matrix, 1, GL_FALSE, mvp_.data());
  glUniform1i(program.texture, 0);
  glEnableVertexAttribArray(static_cast<GLuint>(program.position));
  glEnableVertexAttribArray(static_cast<GLuint>(program.tex_coord));
  const auto& meshes = model_->file().meshes;
  for (std::size_t m = 0; m < meshes.size(); ++m) {
    const auto& positions = model_->mesh_positions(m);
    // Meshes land at the offsets that initialize recorded, the same ones the texture coordinates
    // use.
    std::copy(positions.begin(), positions.end(), frame_positions_.begin() + meshes_[m].first_vertex * 2);
  }
  glBindBuffer(GL_ARRAY_BUFFER, positions_);
  glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(frame_positions_.size() * sizeof(float)),
               frame_positions_.data(), GL_STREAM_DRAW);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, indices_);
  // Each layer at its own depth, later ones nearer, when the opaque ones go first and hide what they cover.
  bool hiding = any_opaque_ && draw_framebuffer_has_depth();
  if (hiding) {
    // A layer goes first only while none of its triangles is so thin this frame that the pixels next to it
    // read past its margin; otherwise it is blended in its place like the others.
    GLint viewport[4] = {};
    glGetIntegerv(GL_VIEWPORT, viewport);
    // Clip space is 2 units wide, so an 800-pixel viewport has 400 pixels per unit.
    const float scale_x = static_cast<float>(viewport[2]) / 2, scale_y = static_cast<float>(viewport[3]) / 2;
    frame_opaque_.assign(layers_.size(), false);
    hiding_order_.clear();
    // Last to first, so the topmost opaque layers fill the depth buffer before the ones they
    // cover, whose hidden pixels then fail the depth test.
    for (std::size_t l = layers_.size(); l-- > 0;) {
      frame_opaque_[l] = layers_[l].opaque && opaque_this_frame(layers_[l], scale_x, scale_y);
      if (frame_opaque_[l]) hiding_order_.push_back(l);
    }
    // If no layer qualified, the plain path is used and the depth test stays off.
    hiding = !hiding_order_.empty();
    // The remaining layers follow from first to last, because blending depends on the order.
    for (std::size_t l = 0; hiding && l < layers_.size(); ++l) {
      if (!frame_opaque_[l]) hiding_order_.push_back(l);
    }
  }
  if (hiding) {
    // The depth buffer is not cleared here, so whatever the caller left in it takes part in the
    // test.
    glEnable(GL_DEPTH_TEST);
    // Equal passes: a layer's later triangles cover its earlier ones, as in file order.
    glDepthFunc(GL_LEQUAL);
  }
  GLuint bound_texture = 0;
  // One past the last mesh matches no layer, so the first layer sets up its mesh.
  std::size_t bound_mesh = meshes.size();
  for (std::size_t i = 0; i < layers_.size(); ++i) {
    const std::size_t l = hiding ? hiding_order_[i] : i;
    const Layer& layer = layers_[l];
    const std::size_t m = layer.mesh;
    if (hiding) {
      // Opaque layers replace what they cover, as the blend would with their alpha of 1, and mark it taken;
      // the others blend over what is left of them, in file order.
      if (i == 0 || frame_opaque_[l] != frame_opaque_[hiding_order_[i - 1]]) {
        // Reached only where the kind of layer changes, which happens at most twice: at the first
        // layer and where the blended ones begin.
        if (frame_opaque_[l]) {
          glDisable(GL_BLEND);
          glDepthMask(GL_TRUE);
        } else {
          // Blended layers are still tested against the opaque ones, but write no depth, so they
          // cannot hide one another.
          glEnable(GL_BLEND);
          glDepthMask(GL_FALSE);
        }
      }
      Matrix44 placed = mvp_;
      // The depth comes from the layer's place in file order, not its place in the drawing order.
      // Three layers get 0.5, 0 and -0.5, where smaller is nearer, and the values stay strictly
      // between -1 and 1.
      placed.set(2, 3, 1.0f - 2.0f * static_cast<float>(l + 1) / static_cast<float>(layers_.size() + 1));
      glUniformMatrix4fv(program.matrix, 1, GL_FALSE, placed.data());
    }
    // Layers cut from the same mesh share opacity, texture and vertex offsets, so these are set
    // once for a run of them.
    if (m != bound_mesh) {
      bound_mesh = m;
      const float opacity = meshes[m].opacity;
      // Premultiplied colours scale every channel with the opacity; straight ones only alpha.
      if (premultiplied_alpha_) {
        glUniform4f(program.base_color, opacity, opacity, opacity, opacity);
      } else {
        glUniform4f(program.base_color, 1.0f, 1.0f, 1.0f, opacity);
      }
      // The test on i matters because bound_texture starts at 0: a first mesh whose texture is 0
      // would otherwise be drawn with whatever the caller had bound.
      if (i == 0 || textures_[meshes[m].texture] != bound_texture) {
        bound_texture = textures_[meshes[m].texture];
        glBindTexture(GL_TEXTURE_2D, bound_texture);
      }
      // One byte offset serves both buffers, since positions and texture coordinates each take two
      // floats per vertex: vertex 100 starts at byte 800.
      const auto vertex_offset = static_cast<std::uintptr_t>(meshes_[m].first_vertex * 2 * sizeof(float));
      // glVertexAttribPointer captures the buffer bound at the time of the call, so each buffer is
      // bound just before its own pointer.
      glBindBuffer(GL_ARRAY_BUFFER, positions_);
      glVertexAttribPointer(static_cast<GLuint>(program.position), 2, GL_FLOAT, GL_FALSE, 0,
                            reinterpret_cast<const void*>(vertex_offset));
      glBindBuffer(GL_ARRAY_BUFFER, uvs_);
      glVertexAttribPointer(static_cast<GLuint>(program.tex_coord), 2, GL_FLOAT, GL_FALSE, 0,
                            reinterpret_cast<const void*>(vertex_offset));
    }
    // The last argument is a byte offset into the bound index buffer: a layer starting at index 6
    // begins at byte 12.
    glDrawElements(GL_TRIANGLES, layer.index_count, GL_UNSIGNED_SHORT,
                   reinterpret_cast<const void*>(
                       static_cast<std::uintptr_t>(layer.first_index * sizeof(std::uint16_t))));
  }
  // SavedState does not cover the vertex arrays, so they are switched off here.
  glDisableVertexAttribArray(static_cast<GLuint>(program.position));
  glDisableVertexAttribArray(static_cast<GLuint>(program.tex_coord));
}

// Acts on the one manager that the whole process shares, so it affects other renderers too.
void Renderer::release_shared_objects() { OffscreenTargetManager::instance().release(); }

OffscreenTargetManager& OffscreenTargetManager::instance() {
  // Built on the first call; C++ guarantees that this happens once even when threads race to it.
  static OffscreenTargetManager manager;
  return manager;
}

}  // namespace nuvel::cubism::puppet
