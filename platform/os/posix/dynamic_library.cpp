/*
 * Wraps the dynamic loader and finds the running executable's directory through /proc/self/exe.
 */
#include "platform/os/dynamic_library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstring>

namespace tundra {

LibraryHandle load_library(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }

void* library_symbol(LibraryHandle library, const char* name) { return dlsym(library, name); }

void executable_directory(char* out, u32 out_size) {
  if (out_size == 0)
    return;
  out[0] = 0;
  char path[4096];
  // readlink adds no NUL, so one byte stays free for it.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0)
    return;
  path[n] = 0;
  char* slash = strrchr(path, '/');
  if (!slash)
    return;
  // Keeps the slash: /opt/app/run gives /opt/app/, which needs an out_size of 10.
  slash[1] = 0;
  if (strlen(path) + 1 > out_size)
    return;
  memcpy(out, path, strlen(path) + 1);
}

}  // namespace tundra
