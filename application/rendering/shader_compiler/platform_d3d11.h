#pragma once

#include "application/rendering/shader_compiler/platform_interface.h"

namespace tundra::shader_compiler {

// The platform of the engine's renderer: HLSL stages compiled into the GPU layer's stage blobs,
// state numbers as the renderer's device reads them.
class PlatformD3D11 final : public PlatformInterface {
public:
  explicit PlatformD3D11(Allocator& a);

  KeywordTables& keyword_tables() override { return _keyword_tables; }
  bool compile(u32 stage, Vector<u8>& bytecode, const String& code, const Vector<Define>& defines,
               Vector<Export>& exports) override;
  bool convert_library(ShaderLibrary& library, const LibraryData& data) override;
  String name() override { return String("D3D11"); }
  Allocator& allocator() const { return _allocator; }
  // The HLSL compiler's messages from the last compile that failed.
  const String& messages() const { return _messages; }

  // Converts one state entry: `key` through the key table of set 0 (render states) or set 1
  // (sampler states), and `value`, whose parts separated by "|" are ORed together: a value
  // keyword, a reference (a part containing "ref_"), a hexadecimal number (a part containing
  // "x") or a float, stored as its bits. Failures are printed on standard output.
  static bool convert_value(const KeywordTables& tables, RenderState& out, u32 set, const String& key,
                            const String& value);

private:
  Allocator& _allocator;
  KeywordTables _keyword_tables;
  String _messages;
};

}  // namespace tundra::shader_compiler
