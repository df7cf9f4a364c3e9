#pragma once

#include "application/rendering/shader_compiler/platform_d3d11.h"

namespace tundra {

class DataCompileParams;
class DynamicConfigValue;

namespace shader_compiler {

// Compiles a "shaders" source descriptor into a stored shader library.
//
// The descriptor names the library source ("source") and lists the compile instructions
// ("compile": a shader and its defines). The library source, merged with the sources it
// "includes", holds HLSL code entries, render-state and sampler-state blocks and shader
// definitions: each shader has contexts, each context its passes and, under "compile", the
// variants to build with their defines and render-caps conditions. Objects may hold conditional
// sections, keys beginning "defined_" or "ndefined_", merged only when a define is (or is not)
// named in the key. Every variant of every context becomes a compiled shader, every instruction
// a template; the editor metadata (the variables and vertex semantics that the code annotates
// with "exports") goes next to the descriptor with the extension "editor".
//
// Every malformed input is a fatal error; where the reporter returns, compile returns null.
class LibraryCompiler {
public:
  // Flags of merge: strings concatenate (1), arrays append (2), objects merge member by member
  // (4), data concatenates with the source's bytes first (8). Any other case copies the source.
  enum MergeFlags : u32 { MERGE_STRINGS = 1, MERGE_ARRAYS = 2, MERGE_OBJECTS = 4, MERGE_DATA = 8 };

  explicit LibraryCompiler(Allocator& a);

  // The stored library in a block of the compiler's allocator (alignment 4); size gets its bytes.
  void* compile(DataCompileParams& params, u32& size);

  static void merge(DynamicConfigValue& dst, const DynamicConfigValue& src, u32 flags);
  // Merges the members of the object src into dst: plain members with merge, conditional
  // sections (with flags 0) when their condition holds. A section keyed "defined_" followed by
  // text holds when, for some define d, the key contains "defined_" followed by d; a section
  // keyed "ndefined_..." when none does. It is a substring test: a define that is a prefix of
  // another also matches the longer one.
  static void merge_conditional(DynamicConfigValue& dst, const DynamicConfigValue& src,
                                const Vector<Define>& defines, u32 flags);

  // The shader's name, then a colon and a define for each define after the platform's.
  static IdString32 template_name(const String& shader, const Vector<Define>& defines);
  // The shader's name, a colon and the context's name, then the defines as above.
  static IdString32 shader_name(const String& shader, const String& context, const Vector<Define>& defines);

  PlatformD3D11& platform() { return _platform; }

private:
  bool compile_states(Vector<RenderState>& states, const char* section, const String& name,
                      const DynamicConfigValue& library, const Vector<Define>& defines, u32 depth);
  bool compile_pass(PassData& pass, const DynamicConfigValue& library, const DynamicConfigValue& p,
                    const Vector<Define>& defines, DynamicConfigValue& variables, DynamicConfigValue& semantics);
  void scan_exports(const String& code, const Vector<Export>& exports, DynamicConfigValue& variables,
                    DynamicConfigValue& semantics);

  // "path:line" of the first place a source file holds the text (of the library source and the
  // files it includes, in that order), into out; the library source's path alone when none does.
  void where(const char* text, char* out, u32 size) const;
  // Appends a block's HLSL code after a line directive naming the file and line it is written at
  // (or the block, when its text is not found as it stands), so the compiler's messages point
  // into the library's sources.
  void append_code(String& code, const String& text, const String& block) const;

  // A file of the library's text, kept by the compile parameters.
  struct SourceFile {
    const char* path;
    const char* text;
  };

  Allocator& _allocator;
  PlatformD3D11 _platform;
  Vector<SourceFile> _files;
  // The pass being compiled and, once it failed, why; for messages.
  const char* _shader = "";
  const char* _context = "";
  u32 _pass = 0;
  String _failure;
};

}  // namespace shader_compiler
}  // namespace tundra
