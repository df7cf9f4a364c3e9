#pragma once

#include "engine/renderer/shader_library.h"
#include "foundation/collection/map.h"
#include "foundation/collection/string.h"
#include "foundation/collection/vector.h"

// What the shader library compiler collects while it compiles one library, and the platform it
// compiles through: the platform owns the keyword tables of render and sampler states, compiles
// one shader stage at a time, and turns the collected records into a loaded ShaderLibrary.
namespace tundra::shader_compiler {

// Shader stages as the compiler numbers them: vertex, hull, domain, geometry, pixel, compute.
constexpr u32 COMPILER_STAGE_COUNT = 6;

// A preprocessor definition; the value is always empty.
struct Define {
  explicit Define(Allocator& a) : name(a), value(a) {}
  String name;
  String value;
};

// A name the editor metadata may describe: a used constant-buffer variable or a texture (value
// -1), or a vertex input semantic with its semantic index.
struct Export {
  explicit Export(Allocator& a) : name(a) {}
  String name;
  i32 value = -1;
};

struct SamplerEntry {
  explicit SamplerEntry(Allocator& a) : name(a), states(a) {}
  String name;
  Vector<RenderState> states;
};

// One compiled pass.
struct PassData {
  explicit PassData(Allocator& a) : layer(a), bytecode(a), render_states(a), samplers(a) {
    bytecode.resize(COMPILER_STAGE_COUNT);
  }
  String layer;
  Vector<Vector<u8>> bytecode;  // by compiler stage; empty when the pass has no such stage
  Vector<RenderState> render_states;
  Vector<SamplerEntry> samplers;
};

// One compiled variant of a shader in one context.
struct ShaderEntry {
  explicit ShaderEntry(Allocator& a) : passes(a) {}
  IdString32 name;
  u32 sort_flag = 1;
  Vector<PassData> passes;
};

struct LibraryData {
  explicit LibraryData(Allocator& a) : shaders(a), templates(a) {}
  Vector<ShaderEntry> shaders;       // one per variant, in compile order
  Vector<ShaderTemplate> templates;  // one per compile instruction
};

// Keyword to number, for state keys and for value keywords, of render states and of sampler
// states. Built once by the platform and never changed.
struct KeywordTables {
  explicit KeywordTables(Allocator& a)
      : render_state_keys(a), render_state_values(a), sampler_state_keys(a), sampler_state_values(a) {}
  Map<String, u32> render_state_keys;
  Map<String, u32> render_state_values;
  Map<String, u32> sampler_state_keys;
  Map<String, u32> sampler_state_values;
};

class PlatformInterface {
public:
  virtual ~PlatformInterface() = default;
  virtual KeywordTables& keyword_tables() = 0;
  // Compiles stage `stage` (compiler numbering) of `code` into `bytecode` and appends what it
  // exports; a failure prints the compiler's messages on standard output and returns false.
  virtual bool compile(u32 stage, Vector<u8>& bytecode, const String& code, const Vector<Define>& defines,
                       Vector<Export>& exports) = 0;
  virtual bool convert_library(ShaderLibrary& library, const LibraryData& data) = 0;
  // The platform's name, which is also the first define of every compile.
  virtual String name() = 0;
};

}  // namespace tundra::shader_compiler
