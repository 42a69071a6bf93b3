/*
 * Sets up off-screen OpenGL for tests by two routes, GLX and EGL, and offers a framebuffer to draw
 * into and read back. On the GLX route a display is opened first, then contexts are created from
 * it and made current; the EGL route does it all in one step. Both factories return null with a
 * reason on failure, and the destructor of the half-built object releases what it holds. GLEW is
 * initialised only once a context is current, and the framebuffer's GL calls rely on that having
 * happened.
 */
#include "gl_test_context.hpp"

#include <cstdlib>

namespace nuvel::cubism::testing {
namespace {

// One connection for the whole test process, never closed: Mesa's GLX teardown at XCloseDisplay leaves a
// few of its own allocations behind, which the leak checker of the sanitizer build would blame on us.
Display* shared_display() {
  // Opened on the first call only; a null result is kept as well, so a failed open is not tried
  // again in this process.
  static Display* display = XOpenDisplay(nullptr);
  return display;
}

}  // namespace

std::unique_ptr<GlTestDisplay> GlTestDisplay::open(std::string& why) {
  if (std::getenv("DISPLAY") == nullptr) {
    why = "no X display (run the tests through scripts/with-test-services.sh)";
    return nullptr;
  }
  auto display = std::make_unique<GlTestDisplay>();
  display->display_ = shared_display();
  if (display->display_ == nullptr) {
    why = "the X display could not be opened";
    return nullptr;
  }
  // Name and value pairs ended by None; the colour sizes are minimums, so a configuration with
  // more than 8 bits a channel can match too.
  const int attributes[] = {GLX_DRAWABLE_TYPE,
                            GLX_PBUFFER_BIT,
                            GLX_RENDER_TYPE,
                            GLX_RGBA_BIT,
                            GLX_RED_SIZE,
                            8,
                            GLX_GREEN_SIZE,
                            8,
                            GLX_BLUE_SIZE,
                            8,
                            GLX_ALPHA_SIZE,
                            8,
                            None};
  int count = 0;
  GLXFBConfig* configs =
      glXChooseFBConfig(display->display_, DefaultScreen(display->display_), attributes, &count);
  if (configs == nullptr || count == 0) {
    why = "the X display offers no GLX pbuffer configuration";
    return nullptr;
  }
  // GLX sorts the matches best first. XFree releases only the array, so the chosen handle stays
  // usable.
  display->config_ = configs[0];
  XFree(configs);
  const int pbuffer_attributes[] = {GLX_PBUFFER_WIDTH, 16, GLX_PBUFFER_HEIGHT, 16, None};
  display->pbuffer_ = glXCreatePbuffer(display->display_, display->config_, pbuffer_attributes);
  if (display->pbuffer_ == 0) {
    why = "no GLX pbuffer could be made";
    return nullptr;
  }
  return display;
}

// Lets go of the current context first, because GLX puts off destroying a context that is still
// current. The connection is shared by the process and stays open.
GlTestDisplay::~GlTestDisplay() {
  if (display_ == nullptr) return;
  glXMakeContextCurrent(display_, None, None, nullptr);
  for (auto context : contexts_) glXDestroyContext(display_, context);
  if (pbuffer_ != 0) glXDestroyPbuffer(display_, pbuffer_);
}

// The null share list gives each context its own textures and buffers. Only contexts that were
// really made are recorded, so the destructor never meets a null one.
GLXContext GlTestDisplay::create_context() {
  GLXContext context = glXCreateNewContext(display_, config_, GLX_RGBA_TYPE, nullptr, True);
  if (context != nullptr) contexts_.push_back(context);
  return context;
}

bool GlTestDisplay::make_current(GLXContext context) {
  if (glXMakeContextCurrent(display_, pbuffer_, pbuffer_, context) != True) return false;
  // GLEW can load entry points only with a context current, so this runs on each switch; the
  // experimental flag makes it load functions that the extension string does not announce.
  glewExperimental = GL_TRUE;
  return glewInit() == GLEW_OK;
}

void GlTestDisplay::release_current() { glXMakeContextCurrent(display_, None, None, nullptr); }

std::unique_ptr<EglTestContext> EglTestContext::create(std::string& why) {
  auto egl = std::make_unique<EglTestContext>();
  egl->display_ = eglGetDisplay(EGL_DEFAULT_DISPLAY);
  EGLint major = 0, minor = 0;
  if (egl->display_ == EGL_NO_DISPLAY || eglInitialize(egl->display_, &major, &minor) != EGL_TRUE) {
    why = "no EGL display";
    return nullptr;
  }
  const EGLint attributes[] = {EGL_SURFACE_TYPE,
                               EGL_PBUFFER_BIT,
                               EGL_RENDERABLE_TYPE,
                               EGL_OPENGL_BIT,
                               EGL_RED_SIZE,
                               8,
                               EGL_GREEN_SIZE,
                               8,
                               EGL_BLUE_SIZE,
                               8,
                               EGL_ALPHA_SIZE,
                               8,
                               EGL_NONE};
  EGLConfig config = nullptr;
  EGLint count = 0;
  // eglChooseConfig can succeed with no match, hence the count check. The API must be bound before
  // eglCreateContext, which otherwise makes an OpenGL ES context by default.
  if (eglChooseConfig(egl->display_, attributes, &config, 1, &count) != EGL_TRUE || count == 0 ||
      eglBindAPI(EGL_OPENGL_API) != EGL_TRUE) {
    why = "the EGL display offers no desktop OpenGL pbuffer configuration";
    return nullptr;
  }
  const EGLint surface_attributes[] = {EGL_WIDTH, 16, EGL_HEIGHT, 16, EGL_NONE};
  egl->surface_ = eglCreatePbufferSurface(egl->display_, config, surface_attributes);
  egl->context_ = eglCreateContext(egl->display_, config, EGL_NO_CONTEXT, nullptr);
  // The tests run left to right, so eglMakeCurrent is reached only with a real surface and
  // context.
  if (egl->surface_ == EGL_NO_SURFACE || egl->context_ == EGL_NO_CONTEXT ||
      eglMakeCurrent(egl->display_, egl->surface_, egl->surface_, egl->context_) != EGL_TRUE) {
    why = "no EGL context could be made current";
    return nullptr;
  }
  glewExperimental = GL_TRUE;
  // Debian's GLEW is built for GLX: here it reports that there is no GLX display once it has loaded the
  // GL entry points.
  const GLenum status = glewInit();
  if (status != GLEW_OK && status != GLEW_ERROR_NO_GLX_DISPLAY) {
    why = "GLEW could not load the GL entry points in the EGL context";
    return nullptr;
  }
  return egl;
}

// Each handle is checked because create() can give up before making it; eglTerminate comes last,
// as the calls before it need the display.
EglTestContext::~EglTestContext() {
  if (display_ == EGL_NO_DISPLAY) return;
  eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  if (context_ != EGL_NO_CONTEXT) eglDestroyContext(display_, context_);
  if (surface_ != EGL_NO_SURFACE) eglDestroySurface(display_, surface_);
  eglTerminate(display_);
}

TestFramebuffer::TestFramebuffer(std::uint32_t width, std::uint32_t height, bool depth_stencil)
    : width_(width), height_(height) {
  glGenTextures(1, &colour_);
  glBindTexture(GL_TEXTURE_2D, colour_);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(width), static_cast<GLsizei>(height), 0,
               GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  // The default minifying filter expects mipmaps; with level 0 alone the texture would be
  // incomplete when sampled.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glBindTexture(GL_TEXTURE_2D, 0);
  glGenFramebuffers(1, &framebuffer_);
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, colour_, 0);
  if (depth_stencil) {
    glGenRenderbuffers(1, &depth_stencil_);
    glBindRenderbuffer(GL_RENDERBUFFER, depth_stencil_);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, static_cast<GLsizei>(width),
                          static_cast<GLsizei>(height));
    glBindRenderbuffer(GL_RENDERBUFFER, 0);
    // One packed renderbuffer, 24 bits of depth and 8 of stencil, serves both attachment points.
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, depth_stencil_);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_STENCIL_ATTACHMENT, GL_RENDERBUFFER, depth_stencil_);
  }
}

// Must run while the context that made these objects is current, since GL names mean nothing
// outside it.
TestFramebuffer::~TestFramebuffer() {
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &framebuffer_);
  glDeleteTextures(1, &colour_);
  if (depth_stencil_ != 0) glDeleteRenderbuffers(1, &depth_stencil_);
}

void TestFramebuffer::bind_and_clear() {
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
  glViewport(0, 0, static_cast<GLsizei>(width_), static_cast<GLsizei>(height_));
  glClearColor(0, 0, 0, 0);
  glClear(GL_COLOR_BUFFER_BIT | (depth_stencil_ != 0 ? GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT : 0));
}

std::vector<std::uint8_t> TestFramebuffer::read_pixels() const {
  // Widening to size_t first keeps the product from wrapping in 32 bits; 4 × 2 pixels need 32
  // bytes.
  std::vector<std::uint8_t> pixels(std::size_t{width_} * height_ * 4);
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
  // Rows must be packed tightly to fit the vector: at width 3 a row is 12 bytes, but an alignment
  // of 8 would pad it to 16. The setting and the framebuffer binding remain after the call.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, static_cast<GLsizei>(width_), static_cast<GLsizei>(height_), GL_RGBA, GL_UNSIGNED_BYTE,
               pixels.data());
  return pixels;
}

}  // namespace nuvel::cubism::testing
