// The shader files the library carries: served by exact path only, and each one a GLSL 1.20 source that
// Mesa compiles (the pairs the drawer uses also link).
#include "bridge/shader_files.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "gl_test_context.hpp"

namespace nuvel::cubism::bridge {
namespace {

std::string load(std::string_view path) {
  // Starts at a value no refusal should leave behind, so the check below proves that the loader
  // wrote 0 itself.
  std::uint32_t size = 12345;
  std::uint8_t* bytes = load_shader_file(path.data(), path.size(), &size);
  if (bytes == nullptr) {
    EXPECT_EQ(size, 0u) << path;
    return {};
  }
  // Copied by length, without relying on a closing zero, and before the release that ends the life
  // of the bytes.
  std::string text(reinterpret_cast<const char*>(bytes), size);
  release_shader_file(bytes);
  return text;
}

TEST(ShaderFiles, TheLoaderServesExactlyTheTwentyTwoPaths) {
  ASSERT_EQ(shader_files().size(), 22u);
  for (const auto& file : shader_files()) {
    EXPECT_EQ(load(file.path), file.source) << file.path;
    EXPECT_TRUE(file.source.starts_with("#version 120\n")) << file.path;
  }
  // Near misses of a served path: letter case, a trailing space, a missing last letter, a leading
  // slash. An empty result can only mean a refusal, since each served source begins with its
  // version line.
  EXPECT_EQ(load("FrameworkShaders/fragshadersrc.frag"), "") << "letter case counts";
  EXPECT_EQ(load("FrameworkShaders/FragShaderSrc.frag "), "");
  EXPECT_EQ(load("FrameworkShaders/FragShaderSrc.fra"), "");
  EXPECT_EQ(load("/FrameworkShaders/FragShaderSrc.frag"), "");
  EXPECT_EQ(load("FrameworkShaders/Unknown.frag"), "");
  EXPECT_EQ(load(""), "");
  // The path is right and 35 is its exact length, so the null size pointer is the only ground for
  // the refusal.
  EXPECT_EQ(load_shader_file("FrameworkShaders/FragShaderSrc.frag", 35, nullptr), nullptr);
}

TEST(ShaderFiles, EveryFileCompilesAsGlsl120) {
  if (!std::getenv("NUVEL_TEST_XVFB") || !std::getenv("DISPLAY")) {
    GTEST_SKIP()
        << "needs the private Xvfb display of scripts/services/xvfb.sh (run through scripts/test.sh)";
  }
  std::string why;
  auto display = testing::GlTestDisplay::open(why);
  ASSERT_NE(display, nullptr) << why;
  GLXContext context = display->create_context();
  ASSERT_NE(context, nullptr);
  // The GL calls below need a current context.
  ASSERT_TRUE(display->make_current(context));
  for (const auto& file : shader_files()) {
    const GLuint shader =
        glCreateShader(file.path.ends_with(".vert") ? GL_VERTEX_SHADER : GL_FRAGMENT_SHADER);
    const char* text = file.source.data();
    // Passing the length spares GL from looking for a closing zero in the source.
    const auto length = static_cast<GLint>(file.source.size());
    glShaderSource(shader, 1, &text, &length);
    glCompileShader(shader);
    GLint ok = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    char log[1024] = {};
    glGetShaderInfoLog(shader, sizeof log, nullptr, log);
    // EXPECT, so that one broken file does not hide the results of those after it.
    EXPECT_EQ(ok, GL_TRUE) << file.path << ": " << log;
    glDeleteShader(shader);
  }
}

}  // namespace
}  // namespace nuvel::cubism::bridge
