#pragma once

#include "foundation/collection/string.h"
#include "foundation/collection/vector.h"
#include "platform/gpu/stage_blob.h"

// The HLSL shader compiler and its reflection: HLSL source in, a stage blob (GLSL 4.50 with its slot
// tables and reflection, platform/gpu/stage_blob.h) out. Compiles through glslang's HLSL front end
// to SPIR-V, legalises it, and writes GLSL with SPIRV-Cross, adjusting what GL needs to see the
// resources, varyings and constant buffers as Direct3D 11 would.
namespace tundra::hlsl {

// A preprocessor definition; the list given to compile_hlsl ends with an entry whose name is null.
struct Macro {
  const char* name;
  const char* value;
};

// Accepts the older syntax (sampler2D, tex2D, POSITION and COLOR semantics).
constexpr u32 COMPILE_BACKWARDS_COMPATIBILITY = 0x1000;

// Per-stage binding budgets: GL bindings are numbered per stage from these ranges, checked at
// compile time so that a shader the device cannot bind never reaches it.
constexpr u32 UNIFORM_BLOCKS_PER_STAGE = 15;
constexpr u32 TEXTURE_UNITS_PER_STAGE = 32;
constexpr u32 STORAGE_BLOCKS_PER_STAGE = 16;
constexpr u32 IMAGE_UNITS = 8;
constexpr u32 UNIFORM_BLOCK_BINDINGS = 90;

// Compiles the entry point `entry` of `code` for `profile` ("vs_4_0", "ps_5_0" and the like). On
// success replaces `blob` with the stage blob and returns true; on failure returns false with the
// compiler's messages (naming the source as `source_name`, with line numbers) in `messages`.
// Include directives are refused. Warnings are dropped.
bool compile_hlsl(const char* code, u32 length, const char* source_name, const Macro* macros,
                  const char* entry, const char* profile, u32 flags, Vector<u8>& blob, String& messages);

// Reads a stage blob's tables and reflection; a malformed blob is fatal, naming `stage_name`.
bool reflect(const u8* blob, u32 size, const char* stage_name, gpu::StageBlob& out);

// Joins the stages of one pass, given as blobs in the compiler's stage order (vertex, hull,
// domain, geometry, pixel, compute; empty when absent): each stage's inputs take the locations
// the previous stage gave the outputs of the same semantic, and the hull stage's tessellation
// modes go to the domain stage. Rewrites the blobs in place.
bool link_pass_stages(Vector<u8>* const* stages, String& messages);

// Parses GLSL 4.50 with the GLSL front end; messages receive what it reports.
bool check_glsl(const char* glsl, gpu::ShaderStageKind stage, String& messages);

}  // namespace tundra::hlsl
