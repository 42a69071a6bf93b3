#include "gl_test_context.hpp"

#include <cstdlib>

namespace nuvel::cubism::testing {

std::unique_ptr<GlTestDisplay> GlTestDisplay::open(std::string& why) {
  if (std::getenv("DISPLAY") == nullptr) {
    why = "no X display (run the tests through scripts/with-test-services.sh)";
    return nullptr;
  }
  auto display = std::make_unique<GlTestDisplay>();
  display->display_ = XOpenDisplay(nullptr);
  if (display->display_ == nullptr) {
    why = "the X display could not be opened";
    return nullptr;
  }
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

GlTestDisplay::~GlTestDisplay() {
  if (display_ == nullptr) return;
  glXMakeContextCurrent(display_, None, None, nullptr);
  for (auto context : contexts_) glXDestroyContext(display_, context);
  if (pbuffer_ != 0) glXDestroyPbuffer(display_, pbuffer_);
  XCloseDisplay(display_);
}

GLXContext GlTestDisplay::create_context() {
  GLXContext context = glXCreateNewContext(display_, config_, GLX_RGBA_TYPE, nullptr, True);
  if (context != nullptr) contexts_.push_back(context);
  return context;
}

bool GlTestDisplay::make_current(GLXContext context) {
  if (glXMakeContextCurrent(display_, pbuffer_, pbuffer_, context) != True) return false;
  glewExperimental = GL_TRUE;
  return glewInit() == GLEW_OK;
}

void GlTestDisplay::release_current() { glXMakeContextCurrent(display_, None, None, nullptr); }

TestFramebuffer::TestFramebuffer(std::uint32_t width, std::uint32_t height) : width_(width), height_(height) {
  glGenTextures(1, &colour_);
  glBindTexture(GL_TEXTURE_2D, colour_);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(width), static_cast<GLsizei>(height), 0,
               GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glBindTexture(GL_TEXTURE_2D, 0);
  glGenFramebuffers(1, &framebuffer_);
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, colour_, 0);
}

TestFramebuffer::~TestFramebuffer() {
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &framebuffer_);
  glDeleteTextures(1, &colour_);
}

void TestFramebuffer::bind_and_clear() {
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
  glViewport(0, 0, static_cast<GLsizei>(width_), static_cast<GLsizei>(height_));
  glClearColor(0, 0, 0, 0);
  glClear(GL_COLOR_BUFFER_BIT);
}

std::vector<std::uint8_t> TestFramebuffer::read_pixels() const {
  std::vector<std::uint8_t> pixels(std::size_t{width_} * height_ * 4);
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, static_cast<GLsizei>(width_), static_cast<GLsizei>(height_), GL_RGBA, GL_UNSIGNED_BYTE,
               pixels.data());
  return pixels;
}

}  // namespace nuvel::cubism::testing
