#include "bridge/shader_files.hpp"

#include <array>
#include <cstdlib>
#include <cstring>

namespace nuvel::cubism::bridge {
namespace {

// A textured mesh in model space.
constexpr std::string_view kVertexPlain = R"(#version 120
attribute vec2 a_position;
attribute vec2 a_texCoord;
varying vec2 v_texCoord;
uniform mat4 u_matrix;
void main() {
  gl_Position = u_matrix * vec4(a_position, 0.0, 1.0);
  v_texCoord = a_texCoord;
}
)";

// The same, with the position in the clipping mask's space for the masked fragment shaders.
constexpr std::string_view kVertexMasked = R"(#version 120
attribute vec2 a_position;
attribute vec2 a_texCoord;
varying vec2 v_texCoord;
varying vec4 v_clipPos;
uniform mat4 u_matrix;
uniform mat4 u_clipMatrix;
void main() {
  vec4 position = vec4(a_position, 0.0, 1.0);
  gl_Position = u_matrix * position;
  v_clipPos = u_clipMatrix * position;
  v_texCoord = a_texCoord;
}
)";

// Draws a mask mesh into the mask target.
constexpr std::string_view kVertexSetupMask = R"(#version 120
attribute vec2 a_position;
attribute vec2 a_texCoord;
varying vec2 v_texCoord;
varying vec4 v_myPos;
uniform mat4 u_clipMatrix;
void main() {
  vec4 position = vec4(a_position, 0.0, 1.0);
  gl_Position = u_clipMatrix * position;
  v_myPos = u_clipMatrix * position;
  v_texCoord = a_texCoord;
}
)";

// A full-target quad given in normalised device coordinates.
constexpr std::string_view kVertexCopy = R"(#version 120
attribute vec2 a_position;
attribute vec2 a_texCoord;
varying vec2 v_texCoord;
void main() {
  gl_Position = vec4(a_position, 0.0, 1.0);
  v_texCoord = a_texCoord;
}
)";

constexpr std::string_view kFragmentStraight = R"(#version 120
varying vec2 v_texCoord;
uniform sampler2D s_texture0;
uniform vec4 u_baseColor;
void main() {
  vec4 color = texture2D(s_texture0, v_texCoord) * u_baseColor;
  gl_FragColor = vec4(color.rgb * color.a, color.a);
}
)";

constexpr std::string_view kFragmentPremultiplied = R"(#version 120
varying vec2 v_texCoord;
uniform sampler2D s_texture0;
uniform vec4 u_baseColor;
void main() {
  gl_FragColor = texture2D(s_texture0, v_texCoord) * u_baseColor;
}
)";

constexpr std::string_view kFragmentMask = R"(#version 120
varying vec2 v_texCoord;
varying vec4 v_clipPos;
uniform sampler2D s_texture0;
uniform sampler2D s_texture1;
uniform vec4 u_channelFlag;
uniform vec4 u_baseColor;
void main() {
  vec4 color = texture2D(s_texture0, v_texCoord) * u_baseColor;
  color.rgb = color.rgb * color.a;
  vec4 clip = texture2D(s_texture1, v_clipPos.xy / v_clipPos.w) * u_channelFlag;
  float mask = clip.r + clip.g + clip.b + clip.a;
  gl_FragColor = color * mask;
}
)";

constexpr std::string_view kFragmentMaskInverted = R"(#version 120
varying vec2 v_texCoord;
varying vec4 v_clipPos;
uniform sampler2D s_texture0;
uniform sampler2D s_texture1;
uniform vec4 u_channelFlag;
uniform vec4 u_baseColor;
void main() {
  vec4 color = texture2D(s_texture0, v_texCoord) * u_baseColor;
  color.rgb = color.rgb * color.a;
  vec4 clip = texture2D(s_texture1, v_clipPos.xy / v_clipPos.w) * u_channelFlag;
  float mask = clip.r + clip.g + clip.b + clip.a;
  gl_FragColor = color * (1.0 - mask);
}
)";

constexpr std::string_view kFragmentMaskPremultiplied = R"(#version 120
varying vec2 v_texCoord;
varying vec4 v_clipPos;
uniform sampler2D s_texture0;
uniform sampler2D s_texture1;
uniform vec4 u_channelFlag;
uniform vec4 u_baseColor;
void main() {
  vec4 color = texture2D(s_texture0, v_texCoord) * u_baseColor;
  vec4 clip = texture2D(s_texture1, v_clipPos.xy / v_clipPos.w) * u_channelFlag;
  float mask = clip.r + clip.g + clip.b + clip.a;
  gl_FragColor = color * mask;
}
)";

constexpr std::string_view kFragmentMaskInvertedPremultiplied = R"(#version 120
varying vec2 v_texCoord;
varying vec4 v_clipPos;
uniform sampler2D s_texture0;
uniform sampler2D s_texture1;
uniform vec4 u_channelFlag;
uniform vec4 u_baseColor;
void main() {
  vec4 color = texture2D(s_texture0, v_texCoord) * u_baseColor;
  vec4 clip = texture2D(s_texture1, v_clipPos.xy / v_clipPos.w) * u_channelFlag;
  float mask = clip.r + clip.g + clip.b + clip.a;
  gl_FragColor = color * (1.0 - mask);
}
)";

constexpr std::string_view kFragmentSetupMask = R"(#version 120
varying vec2 v_texCoord;
varying vec4 v_myPos;
uniform sampler2D s_texture0;
uniform vec4 u_channelFlag;
uniform vec4 u_baseColor;
void main() {
  float inside = step(u_baseColor.x, v_myPos.x / v_myPos.w) * step(u_baseColor.y, v_myPos.y / v_myPos.w)
      * step(v_myPos.x / v_myPos.w, u_baseColor.z) * step(v_myPos.y / v_myPos.w, u_baseColor.w);
  gl_FragColor = u_channelFlag * texture2D(s_texture0, v_texCoord).a * inside;
}
)";

constexpr std::string_view kFragmentCopy = R"(#version 120
varying vec2 v_texCoord;
uniform sampler2D s_texture0;
void main() {
  gl_FragColor = texture2D(s_texture0, v_texCoord);
}
)";

// Blending with a copy of the destination: source over destination in premultiplied form.
constexpr std::string_view kFragmentBlend = R"(#version 120
varying vec2 v_texCoord;
uniform sampler2D s_texture0;
uniform sampler2D s_blendTexture;
uniform vec2 u_targetSize;
uniform vec4 u_baseColor;
void main() {
  vec4 source = texture2D(s_texture0, v_texCoord) * u_baseColor;
  vec4 destination = texture2D(s_blendTexture, gl_FragCoord.xy / u_targetSize);
  gl_FragColor = source + destination * (1.0 - source.a);
}
)";

constexpr std::string_view kFragmentColorBlend = R"(#version 120
varying vec2 v_texCoord;
uniform sampler2D s_texture0;
uniform sampler2D s_blendTexture;
uniform vec2 u_targetSize;
uniform vec4 u_baseColor;
void main() {
  vec4 source = texture2D(s_texture0, v_texCoord) * u_baseColor;
  vec4 destination = texture2D(s_blendTexture, gl_FragCoord.xy / u_targetSize);
  vec3 mixed = source.rgb * destination.rgb + source.rgb * (1.0 - destination.a) + destination.rgb * (1.0 - source.a);
  gl_FragColor = vec4(mixed, source.a + destination.a * (1.0 - source.a));
}
)";

constexpr std::string_view kFragmentAlphaBlend = R"(#version 120
varying vec2 v_texCoord;
uniform sampler2D s_texture0;
uniform sampler2D s_blendTexture;
uniform vec2 u_targetSize;
uniform vec4 u_baseColor;
void main() {
  vec4 source = texture2D(s_texture0, v_texCoord) * u_baseColor;
  vec4 destination = texture2D(s_blendTexture, gl_FragCoord.xy / u_targetSize);
  gl_FragColor = destination * source.a;
}
)";

constexpr std::string_view kFragmentMaskBlend = R"(#version 120
varying vec2 v_texCoord;
varying vec4 v_clipPos;
uniform sampler2D s_texture0;
uniform sampler2D s_texture1;
uniform sampler2D s_blendTexture;
uniform vec2 u_targetSize;
uniform vec4 u_channelFlag;
uniform vec4 u_baseColor;
void main() {
  vec4 clip = texture2D(s_texture1, v_clipPos.xy / v_clipPos.w) * u_channelFlag;
  float mask = clip.r + clip.g + clip.b + clip.a;
  vec4 source = texture2D(s_texture0, v_texCoord) * u_baseColor * mask;
  vec4 destination = texture2D(s_blendTexture, gl_FragCoord.xy / u_targetSize);
  gl_FragColor = source + destination * (1.0 - source.a);
}
)";

constexpr std::string_view kFragmentMaskInvertedBlend = R"(#version 120
varying vec2 v_texCoord;
varying vec4 v_clipPos;
uniform sampler2D s_texture0;
uniform sampler2D s_texture1;
uniform sampler2D s_blendTexture;
uniform vec2 u_targetSize;
uniform vec4 u_channelFlag;
uniform vec4 u_baseColor;
void main() {
  vec4 clip = texture2D(s_texture1, v_clipPos.xy / v_clipPos.w) * u_channelFlag;
  float mask = 1.0 - (clip.r + clip.g + clip.b + clip.a);
  vec4 source = texture2D(s_texture0, v_texCoord) * u_baseColor * mask;
  vec4 destination = texture2D(s_blendTexture, gl_FragCoord.xy / u_targetSize);
  gl_FragColor = source + destination * (1.0 - source.a);
}
)";

constexpr std::array<ShaderFile, 22> kShaderFiles = {{
    {"FrameworkShaders/FragShaderSrc.frag", kFragmentStraight},
    {"FrameworkShaders/FragShaderSrcAlphaBlend.frag", kFragmentAlphaBlend},
    {"FrameworkShaders/FragShaderSrcBlend.frag", kFragmentBlend},
    {"FrameworkShaders/FragShaderSrcColorBlend.frag", kFragmentColorBlend},
    {"FrameworkShaders/FragShaderSrcCopy.frag", kFragmentCopy},
    {"FrameworkShaders/FragShaderSrcMask.frag", kFragmentMask},
    {"FrameworkShaders/FragShaderSrcMaskBlend.frag", kFragmentMaskBlend},
    {"FrameworkShaders/FragShaderSrcMaskInverted.frag", kFragmentMaskInverted},
    {"FrameworkShaders/FragShaderSrcMaskInvertedBlend.frag", kFragmentMaskInvertedBlend},
    {"FrameworkShaders/FragShaderSrcMaskInvertedPremultipliedAlpha.frag", kFragmentMaskInvertedPremultiplied},
    {"FrameworkShaders/FragShaderSrcMaskInvertedPremultipliedAlphaBlend.frag", kFragmentMaskInvertedBlend},
    {"FrameworkShaders/FragShaderSrcMaskPremultipliedAlpha.frag", kFragmentMaskPremultiplied},
    {"FrameworkShaders/FragShaderSrcMaskPremultipliedAlphaBlend.frag", kFragmentMaskBlend},
    {"FrameworkShaders/FragShaderSrcPremultipliedAlpha.frag", kFragmentPremultiplied},
    {"FrameworkShaders/FragShaderSrcPremultipliedAlphaBlend.frag", kFragmentBlend},
    {"FrameworkShaders/FragShaderSrcSetupMask.frag", kFragmentSetupMask},
    {"FrameworkShaders/VertShaderSrc.vert", kVertexPlain},
    {"FrameworkShaders/VertShaderSrcBlend.vert", kVertexPlain},
    {"FrameworkShaders/VertShaderSrcCopy.vert", kVertexCopy},
    {"FrameworkShaders/VertShaderSrcMasked.vert", kVertexMasked},
    {"FrameworkShaders/VertShaderSrcMaskedBlend.vert", kVertexMasked},
    {"FrameworkShaders/VertShaderSrcSetupMask.vert", kVertexSetupMask},
}};

}  // namespace

std::span<const ShaderFile> shader_files() { return kShaderFiles; }

std::uint8_t* load_shader_file(const char* path, std::size_t path_length, std::uint32_t* size) noexcept {
  if (size == nullptr) return nullptr;
  *size = 0;
  if (path == nullptr) return nullptr;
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

void release_shader_file(std::uint8_t* bytes) noexcept { std::free(bytes); }

}  // namespace nuvel::cubism::bridge
