#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include "engine/renderer/shader_library.h"

namespace tundra::test {

// Builds a small shader library in memory, as the loader would leave it: compiled shaders with
// their resources and constant-buffer layouts (laid out by the engine's own rules), templates
// with contexts and variants whose render-caps conditions are given as simplified JSON.
class ShaderLibraryBuilder {
public:
  explicit ShaderLibraryBuilder(Allocator& a) : _allocator(a), _library(a) {}

  // A compiled shader with `passes` passes, each drawing in a layer of that name (empty: none).
  CompiledShader& shader(const char* name, std::initializer_list<const char*> layers = {"default"});
  void texture(CompiledShader& shader, const char* name);
  // A constant buffer; a name that begins "global_" makes it a global one.
  ConstantBufferLayout& buffer(CompiledShader& shader, const char* name);
  void variable(ConstantBufferLayout& buffer, const char* name, u32 type, u32 elements = 0);

  // A template with one context per (context name, variants); a variant is a compiled shader's
  // name and a condition text ("" for none).
  using Variant = std::pair<const char*, const char*>;
  void templ(const char* name, std::initializer_list<std::pair<const char*, std::initializer_list<Variant>>> contexts);

  // Lays every buffer and block out and returns the library.
  ShaderLibrary& finish();

private:
  Allocator& _allocator;
  ShaderLibrary _library;
};

// A library's stored bytes, and a library read back from them (false where the reporter returns
// from a refusal).
std::string stored_bytes(const ShaderLibrary& library, Allocator& a);
bool read_stored(const std::string& bytes, ShaderLibrary& library, Allocator& a, const char* name = "lib");

}  // namespace tundra::test
