/*
 * Builds GLSL 1.20 sources at compile time from shared text pieces and serves them from memory
 * under file-like paths. The pieces are joined into constant character arrays, and a table maps
 * each path to a view of one of them, with some paths sharing a source. Lookups either walk that
 * table as a span or ask for a heap copy of one entry, which must go back through the matching
 * release function. The pieces depend on each other by variable name and order, so a change to one
 * reaches every shader that joins it.
 */
#include "bridge/shader_files.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

namespace nuvel::cubism::bridge {
namespace {

// The sources are put together at compile time from the pieces they share.
template <std::size_t... N>
constexpr auto join(const char (&... parts)[N]) {
  // Every literal carries a terminating null that must not end up inside the source, so one
  // character per part is dropped: join("ab", "c") has sizes 3 and 2 and yields 5 - 2 = 3
  // characters. The result has no terminator either, so its length must travel with it.
  std::array<char, (N + ...) - sizeof...(N)> out{};
  std::size_t at = 0;
  ((std::copy_n(parts, N - 1, out.begin() + at), at += N - 1), ...);
  return out;
}

// The view points into the array, so the array must outlive it; the namespace-scope constants
// passed in the table do.
template <std::size_t N>
constexpr std::string_view view(const std::array<char, N>& text) {
  return {text.data(), text.size()};
}

// Comes first in every join, because GLSL allows only comments and white space before the version
// directive.
constexpr char kVersion[] = "#version 120\n";
constexpr char kVertexInputs[] =
    "attribute vec2 a_position;\nattribute vec2 a_texCoord;\nvarying vec2 v_texCoord;\n";
constexpr char kTextureInputs[] =
    "varying vec2 v_texCoord;\nuniform sampler2D s_texture0;\nuniform vec4 u_baseColor;\n";
// v_clipPos is written only by kVertexMasked, so a fragment shader joined with this piece has to
// be linked with that vertex shader.
constexpr char kMaskInputs[] =
    "varying vec4 v_clipPos;\nuniform sampler2D s_texture1;\nuniform vec4 u_channelFlag;\n";
constexpr char kBlendInputs[] = "uniform sampler2D s_blendTexture;\nuniform vec2 u_targetSize;\n";
constexpr char kMain[] = "void main() {\n";
constexpr char kEnd[] = "}\n";
// Declares color, which the premultiply, mask and blend pieces use, so it has to come before them.
// The base colour is applied first, so in shaders that premultiply, its alpha scales rgb too.
constexpr char kSource[] = "  vec4 color = texture2D(s_texture0, v_texCoord) * u_baseColor;\n";
constexpr char kPremultiply[] = "  color.rgb = color.rgb * color.a;\n";
// u_channelFlag selects the channel that holds the wanted mask: a sample of (0.2, 0.7, 0, 0) with
// flag (0, 1, 0, 0) gives 0.7. The divided position is used directly as a texture coordinate, so
// u_clipMatrix must map into texture space here, unlike in kVertexSetupMask, where it yields the
// clip-space position.
constexpr char kMask[] =
    "  vec4 clip = texture2D(s_texture1, v_clipPos.xy / v_clipPos.w) * u_channelFlag;\n"
    "  float mask = clip.r + clip.g + clip.b + clip.a;\n";
// Works on the value computed by kMask and so must follow it; 0.7 becomes 0.3.
constexpr char kInvertMask[] = "  mask = 1.0 - mask;\n";
// gl_FragCoord is in pixels, so dividing by the target size gives the texture coordinate of the
// same pixel: x = 100.5 in a target 200 wide reads at 0.5025.
constexpr char kDestination[] =
    "  vec4 destination = texture2D(s_blendTexture, gl_FragCoord.xy / u_targetSize);\n";
// Source over destination, both premultiplied.
constexpr char kOver[] = "  gl_FragColor = color + destination * (1.0 - color.a);\n";

// A textured mesh in model space.
constexpr auto kVertexPlain =
    join(kVersion, kVertexInputs, "uniform mat4 u_matrix;\n", kMain,
         "  gl_Position = u_matrix * vec4(a_position, 0.0, 1.0);\n", "  v_texCoord = a_texCoord;\n", kEnd);
// The same, with the position in the clipping mask's space for the masked fragment shaders.
constexpr auto kVertexMasked = join(
    kVersion, kVertexInputs, "varying vec4 v_clipPos;\nuniform mat4 u_matrix;\nuniform mat4 u_clipMatrix;\n",
    kMain, "  vec4 position = vec4(a_position, 0.0, 1.0);\n  gl_Position = u_matrix * position;\n",
    "  v_clipPos = u_clipMatrix * position;\n  v_texCoord = a_texCoord;\n", kEnd);
// Draws a mask mesh into the mask target.
constexpr auto kVertexSetupMask =
    join(kVersion, kVertexInputs, "varying vec4 v_myPos;\nuniform mat4 u_clipMatrix;\n", kMain,
         "  vec4 position = u_clipMatrix * vec4(a_position, 0.0, 1.0);\n  gl_Position = position;\n",
         "  v_myPos = position;\n  v_texCoord = a_texCoord;\n", kEnd);
// A full-target quad given in normalised device coordinates.
constexpr auto kVertexCopy =
    join(kVersion, kVertexInputs, kMain, "  gl_Position = vec4(a_position, 0.0, 1.0);\n",
         "  v_texCoord = a_texCoord;\n", kEnd);

// For textures with straight alpha: the shader multiplies rgb by alpha itself, so its output is
// premultiplied like that of the next one, which leaves the step out.
constexpr auto kFragmentStraight =
    join(kVersion, kTextureInputs, kMain, kSource, kPremultiply, "  gl_FragColor = color;\n", kEnd);
constexpr auto kFragmentPremultiplied =
    join(kVersion, kTextureInputs, kMain, kSource, "  gl_FragColor = color;\n", kEnd);
// The mask scales all four channels, which keeps the colour premultiplied.
constexpr auto kFragmentMask = join(kVersion, kTextureInputs, kMaskInputs, kMain, kSource, kPremultiply,
                                    kMask, "  gl_FragColor = color * mask;\n", kEnd);
constexpr auto kFragmentMaskInverted =
    join(kVersion, kTextureInputs, kMaskInputs, kMain, kSource, kPremultiply, kMask, kInvertMask,
         "  gl_FragColor = color * mask;\n", kEnd);
constexpr auto kFragmentMaskPremultiplied = join(kVersion, kTextureInputs, kMaskInputs, kMain, kSource, kMask,
                                                 "  gl_FragColor = color * mask;\n", kEnd);
constexpr auto kFragmentMaskInvertedPremultiplied =
    join(kVersion, kTextureInputs, kMaskInputs, kMain, kSource, kMask, kInvertMask,
         "  gl_FragColor = color * mask;\n", kEnd);
// u_baseColor is not a colour here but a rectangle: xy is the lower corner and zw the upper. With
// (-1, -1, 0, 0), the point (-0.5, -0.5) passes all four steps, while (0.5, -0.5) fails step(0.5,
// 0) and writes zero. Inside, only the texture's alpha is written, into the channels that
// u_channelFlag selects.
constexpr auto kFragmentSetupMask = join(
    kVersion, "varying vec2 v_texCoord;\nvarying vec4 v_myPos;\nuniform sampler2D s_texture0;\n",
    "uniform vec4 u_channelFlag;\nuniform vec4 u_baseColor;\n", kMain, "  vec2 p = v_myPos.xy / v_myPos.w;\n",
    "  float inside = step(u_baseColor.x, p.x) * step(u_baseColor.y, p.y) * step(p.x, u_baseColor.z)"
    " * step(p.y, u_baseColor.w);\n",
    "  gl_FragColor = u_channelFlag * texture2D(s_texture0, v_texCoord).a * inside;\n", kEnd);
constexpr auto kFragmentCopy = join(kVersion, "varying vec2 v_texCoord;\nuniform sampler2D s_texture0;\n",
                                    kMain, "  gl_FragColor = texture2D(s_texture0, v_texCoord);\n", kEnd);
constexpr auto kFragmentBlend =
    join(kVersion, kTextureInputs, kBlendInputs, kMain, kSource, kDestination, kOver, kEnd);
// Multiplies the premultiplied colours where both cover and keeps each one where the other is
// transparent. Source rgb 0.5 with alpha 0.5 over opaque 0.4 gives 0.2 + 0 + 0.2 = 0.4, so
// half-transparent white leaves the destination unchanged.
constexpr auto kFragmentColorBlend =
    join(kVersion, kTextureInputs, kBlendInputs, kMain, kSource, kDestination,
         "  vec3 mixed = color.rgb * destination.rgb + color.rgb * (1.0 - destination.a)"
         " + destination.rgb * (1.0 - color.a);\n",
         "  gl_FragColor = vec4(mixed, color.a + destination.a * (1.0 - color.a));\n", kEnd);
// Only the source's alpha counts: a destination of 0.8 under alpha 0.25 becomes 0.2, its own alpha
// scaled alike.
constexpr auto kFragmentAlphaBlend = join(kVersion, kTextureInputs, kBlendInputs, kMain, kSource,
                                          kDestination, "  gl_FragColor = destination * color.a;\n", kEnd);
// The mask is applied before the blend so that it also reduces the source's coverage; at mask 0
// the destination comes through unchanged.
constexpr auto kFragmentMaskBlend = join(kVersion, kTextureInputs, kMaskInputs, kBlendInputs, kMain, kSource,
                                         kMask, "  color = color * mask;\n", kDestination, kOver, kEnd);
constexpr auto kFragmentMaskInvertedBlend =
    join(kVersion, kTextureInputs, kMaskInputs, kBlendInputs, kMain, kSource, kMask, kInvertMask,
         "  color = color * mask;\n", kDestination, kOver, kEnd);

// Paths are matched exactly, including case and directory. The 22 entries share 17 sources, so
// editing kVertexPlain, kVertexMasked, kFragmentBlend, kFragmentMaskBlend or
// kFragmentMaskInvertedBlend changes two entries at once.
constexpr std::array<ShaderFile, 22> kShaderFiles = {{
    {"FrameworkShaders/FragShaderSrc.frag", view(kFragmentStraight)},
    {"FrameworkShaders/FragShaderSrcAlphaBlend.frag", view(kFragmentAlphaBlend)},
    {"FrameworkShaders/FragShaderSrcBlend.frag", view(kFragmentBlend)},
    {"FrameworkShaders/FragShaderSrcColorBlend.frag", view(kFragmentColorBlend)},
    {"FrameworkShaders/FragShaderSrcCopy.frag", view(kFragmentCopy)},
    {"FrameworkShaders/FragShaderSrcMask.frag", view(kFragmentMask)},
    {"FrameworkShaders/FragShaderSrcMaskBlend.frag", view(kFragmentMaskBlend)},
    {"FrameworkShaders/FragShaderSrcMaskInverted.frag", view(kFragmentMaskInverted)},
    {"FrameworkShaders/FragShaderSrcMaskInvertedBlend.frag", view(kFragmentMaskInvertedBlend)},
    {"FrameworkShaders/FragShaderSrcMaskInvertedPremultipliedAlpha.frag",
     view(kFragmentMaskInvertedPremultiplied)},
    {"FrameworkShaders/FragShaderSrcMaskInvertedPremultipliedAlphaBlend.frag",
     view(kFragmentMaskInvertedBlend)},
    {"FrameworkShaders/FragShaderSrcMaskPremultipliedAlpha.frag", view(kFragmentMaskPremultiplied)},
    {"FrameworkShaders/FragShaderSrcMaskPremultipliedAlphaBlend.frag", view(kFragmentMaskBlend)},
    {"FrameworkShaders/FragShaderSrcPremultipliedAlpha.frag", view(kFragmentPremultiplied)},
    {"FrameworkShaders/FragShaderSrcPremultipliedAlphaBlend.frag", view(kFragmentBlend)},
    {"FrameworkShaders/FragShaderSrcSetupMask.frag", view(kFragmentSetupMask)},
    {"FrameworkShaders/VertShaderSrc.vert", view(kVertexPlain)},
    {"FrameworkShaders/VertShaderSrcBlend.vert", view(kVertexPlain)},
    {"FrameworkShaders/VertShaderSrcCopy.vert", view(kVertexCopy)},
    {"FrameworkShaders/VertShaderSrcMasked.vert", view(kVertexMasked)},
    {"FrameworkShaders/VertShaderSrcMaskedBlend.vert", view(kVertexMasked)},
    {"FrameworkShaders/VertShaderSrcSetupMask.vert", view(kVertexSetupMask)},
}};

}  // namespace

std::span<const ShaderFile> shader_files() { return kShaderFiles; }

// Returns a malloc copy that the caller owns and hands to release_shader_file. On failure it
// returns null and, if size was given, leaves it at 0. The copy has no terminating null, so
// readers must go by the size.
std::uint8_t* load_shader_file(const char* path, std::size_t path_length, std::uint32_t* size) noexcept {
  if (size == nullptr) return nullptr;
  *size = 0;
  if (path == nullptr) return nullptr;
  // The length comes from the caller, so the path need not be null-terminated.
  const std::string_view wanted(path, path_length);
  for (const auto& file : kShaderFiles) {
    if (file.path != wanted) continue;
    if (file.source.empty() || file.source.size() > 0xFFFFFFFFu) return nullptr;
    auto* bytes = static_cast<std::uint8_t*>(std::malloc(file.source.size()));
    if (bytes == nullptr) return nullptr;
    std::memcpy(bytes, file.source.data(), file.source.size());
    *size = static_cast<std::uint32_t>(file.source.size());
    return bytes;
  }
  return nullptr;
}

// Must stay the counterpart of the malloc in load_shader_file; a null pointer is accepted and does
// nothing.
void release_shader_file(std::uint8_t* bytes) noexcept { std::free(bytes); }

}  // namespace nuvel::cubism::bridge
