/*
 * Defines the GL function pointers and fills them by asking SDL for each address in list order,
 * stopping at the first it cannot find.
 */
#include "platform/gpu/gl/gl_functions.h"

#include "platform/gpu/sdl/gl_window.h"

namespace tundra::gpu::gl {

#define TUNDRA_GL_DEFINE(type, name) type name = nullptr;
TUNDRA_GL_FUNCTIONS(TUNDRA_GL_DEFINE)
#undef TUNDRA_GL_DEFINE

bool load_functions(const char** missing) {
// After a false return, pointers resolved earlier stay set and the rest are untouched.
#define TUNDRA_GL_LOAD(type, name)                                      \
  name = reinterpret_cast<type>(sdl::gl_proc_address("gl" #name));      \
  if (!name) {                                                          \
    *missing = "gl" #name;                                              \
    return false;                                                       \
  }
  TUNDRA_GL_FUNCTIONS(TUNDRA_GL_LOAD)
#undef TUNDRA_GL_LOAD
  return true;
}

}  // namespace tundra::gpu::gl
