/*
 * Asks GLX first and EGL second, and gives the current context's handle as a plain integer that
 * can be stored and compared with a later one.
 */
#include "bridge/gl_context.hpp"

#include <EGL/egl.h>
#include <GL/glx.h>

namespace nuvel::cubism::bridge {

std::uint64_t current_gl_context() {
  if (GLXContext glx = glXGetCurrentContext(); glx != nullptr) return reinterpret_cast<std::uintptr_t>(glx);
  if (EGLContext egl = eglGetCurrentContext(); egl != EGL_NO_CONTEXT)
    return reinterpret_cast<std::uintptr_t>(egl);
  return 0;
}

bool current_context_is_egl() {
  return glXGetCurrentContext() == nullptr && eglGetCurrentContext() != EGL_NO_CONTEXT;
}

}  // namespace nuvel::cubism::bridge
