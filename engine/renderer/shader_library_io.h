#pragma once

#include "engine/renderer/shader_library.h"

namespace tundra {

class InputArchive;
class OutputArchive;

// The stored form of a shader library: the format version, the compiled shaders, their programs
// (one list per shader, one program per pass) and then the templates. Numbers are little-endian
// 32-bit words except a render state's one-byte kind; a vector is its count and its elements;
// names are stored as ids only. Writer and reader share one routine per record, so both always
// agree on the field order.
constexpr u32 SHADER_LIBRARY_VERSION = 12;

// Writes the library.
void serialize(OutputArchive& archive, const ShaderLibrary& library);

// Reads a library into `library`, whose vectors must be empty; everything read lives on their
// allocator. A wrong version is the resource-version assertion. Nothing in the data is trusted:
// a count larger than the bytes left, programs that do not match the shaders and their passes,
// more than seven passes, a resource kind without a slot or a binding outside the shader's
// resources is fatal, naming `name` (the resource being read). Where the reporter returns, the
// library is left empty and false is returned.
bool serialize(InputArchive& archive, ShaderLibrary& library, const char* name);

}  // namespace tundra
