// OpenGL contexts for the renderer's tests, made with GLX directly on the X display of the test services
// (DISPLAY), each with a tiny pbuffer to be current on, and a 32-bit RGBA framebuffer object to draw into.
#pragma once

#include <EGL/egl.h>
#include <GL/glew.h>
#include <GL/glx.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace nuvel::cubism::testing {

class GlTestDisplay {
 public:
  // Null, with the reason in `why`, when there is no X display with GLX.
  static std::unique_ptr<GlTestDisplay> open(std::string& why);
  ~GlTestDisplay();

  // A new context (null on failure); contexts are destroyed with the display.
  GLXContext create_context();
  bool make_current(GLXContext context);
  void release_current();
  Display* display() const { return display_; }

 private:
  Display* display_ = nullptr;
  GLXFBConfig config_ = nullptr;
  GLXPbuffer pbuffer_ = 0;
  std::vector<GLXContext> contexts_;
};

// An EGL context with a tiny pbuffer on the default EGL display, made current on creation, as Qt uses on X11
// with its EGL integration; released and destroyed with the object.
class EglTestContext {
 public:
  static std::unique_ptr<EglTestContext> create(std::string& why);
  ~EglTestContext();
  EGLContext context() const { return context_; }
  bool make_current() { return eglMakeCurrent(display_, surface_, surface_, context_) == EGL_TRUE; }
  // A thread must let go of its EGL context before GLX can make one of its own current.
  void release_current() { eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT); }

 private:
  EGLDisplay display_ = EGL_NO_DISPLAY;
  EGLSurface surface_ = EGL_NO_SURFACE;
  EGLContext context_ = EGL_NO_CONTEXT;
};

// A bound framebuffer of `width` × `height` RGBA8 pixels, cleared to transparent, with the viewport set as
// the desktop's character item does before each frame; with `depth_stencil`, a combined depth and stencil
// buffer too, cleared with it, as the desktop's framebuffers have. Needs a current context with GLEW
// initialised.
class TestFramebuffer {
 public:
  TestFramebuffer(std::uint32_t width, std::uint32_t height, bool depth_stencil = false);
  ~TestFramebuffer();
  void bind_and_clear();
  // RGBA bytes, bottom row first as OpenGL reads them.
  std::vector<std::uint8_t> read_pixels() const;
  std::uint8_t alpha_at(const std::vector<std::uint8_t>& pixels, std::uint32_t x, std::uint32_t y) const {
    return pixels[(std::size_t{y} * width_ + x) * 4 + 3];
  }

 private:
  std::uint32_t width_;
  std::uint32_t height_;
  GLuint framebuffer_ = 0;
  GLuint colour_ = 0;
  GLuint depth_stencil_ = 0;
};

}  // namespace nuvel::cubism::testing
