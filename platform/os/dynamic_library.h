#pragma once

#include "foundation/utility/types.h"

namespace tundra {

// A loaded shared library, or null.
using LibraryHandle = void*;

// Loads the shared library at path (resolving all its symbols now); null when it cannot.
LibraryHandle load_library(const char* path);

// The address of an exported symbol, or null.
void* library_symbol(LibraryHandle library, const char* name);

// The directory of the running executable, with a trailing '/', into out (cut to out_size).
void executable_directory(char* out, u32 out_size);

}  // namespace tundra
