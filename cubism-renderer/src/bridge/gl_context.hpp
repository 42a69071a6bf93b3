// The OpenGL rendering context current on the calling thread, as a number: the GLX context when one is
// current, else the EGL one (Qt uses either on X11), 0 when none is.
#pragma once

#include <cstdint>

namespace nuvel::cubism::bridge {

std::uint64_t current_gl_context();
// Whether the current context is an EGL one (GLEW's GLX-only initialisation then reports no GLX display).
bool current_context_is_egl();

}  // namespace nuvel::cubism::bridge
