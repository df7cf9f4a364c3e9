/*
 * Compiles the sample shader library and checks the stored result from the reader's side. The
 * tests that inspect shaders read the bytes back into a ShaderLibrary, look a shader up by its
 * full name and then examine its metadata, constant buffers or compiled stages. The library keeps
 * _shaders and _programs parallel, so the index found with a shader also leads to its programs.
 * The last test compares the editor text instead, which is taken after a compile.
 */
#include <string>
#include <vector>

#include "engine/renderer/shader_library.h"
#include "platform/gpu/stage_blob.h"
#include "platform/shader_compiler/hlsl_compiler.h"
#include "tests/application/shader_compiler/sample_library.h"
#include "tests/support/shader_library_builder.h"
#include "tests/support/temp_directory.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

class SampleLibraryTest : public test::TracedTest {
protected:
  // GoogleTest builds a new fixture object for each test, so no test sees the state another test's
  // compile left in the sample.
  test::SampleLibrarySource sample;

  std::string compile() { return sample.compile(allocator); }
  std::string editor() const { return sample.editor(); }
  // A linear search that writes index only on a match. After a miss index keeps its former value,
  // so a caller has to check the returned pointer before it uses the index on library._programs.
  const CompiledShader* find(const ShaderLibrary& library, const char* name, u32* index) {
    for (u32 i = 0; i < library._shaders.size(); ++i) {
      if (library._shaders[i].name == IdString32(name)) {
        *index = i;
        return &library._shaders[i];
      }
    }
    return nullptr;
  }
};

TEST_F(SampleLibraryTest, EveryStageIsValidGlslAndTheLayoutIsWhatTheRendererExpects) {
  ShaderLibrary library(allocator);
  const std::string stored = compile();
  ASSERT_TRUE(test::read_stored(stored, library, allocator, "core/shaders/default"));
  // The compiler's output reads back and writes again to the same bytes.
  EXPECT_TRUE(test::same_bytes(test::stored_bytes(library, allocator), stored));

  // Every stage of every program parses as GLSL.
  u32 stages = 0;
  for (u32 i = 0; i < library._shaders.size(); ++i) {
    for (const ShaderProgram& program : library._programs[i]) {
      for (const ShaderStage& stage : program.stages) {
        // Every program has a slot for each stage kind, and a stage it does not use is left with
        // empty bytecode, so there is no blob to read.
        if (stage.bytecode.empty())
          continue;
        gpu::StageBlob blob(allocator);
        ASSERT_TRUE(gpu::read_stage_blob(stage.bytecode.data(), stage.bytecode.size(), "sample", blob));
        String messages(allocator);
        EXPECT_TRUE(hlsl::check_glsl(blob.glsl.c_str(), blob.stage, messages))
            << library._shaders[i].name.to_string() << ": " << messages.c_str();
        ++stages;
      }
    }
  }
  // Without a lower bound the loops above would also pass on a library with no programs or with
  // only empty stages.
  EXPECT_GT(stages, 20u);

  // The first template is the mesh: its contexts default and shadow get pass indices 0 and 1.
  const ShaderTemplate& mesh = library._templates[0];
  EXPECT_EQ(mesh.name, IdString32("mesh"));
  ASSERT_EQ(mesh._contexts.size(), 2u);
  EXPECT_EQ(mesh._contexts[0].name, IdString32("default"));
  EXPECT_EQ(mesh._contexts[1].name, IdString32("shadow"));
  // The conditional variant comes before the unconditional one.
  ASSERT_EQ(mesh._contexts[0]._variants.size(), 2u);
  EXPECT_FALSE(mesh._contexts[0]._variants[0].render_caps.empty());
  EXPECT_TRUE(mesh._contexts[0]._variants[1].render_caps.empty());

  u32 index = 0;
  const CompiledShader* gbuffer = find(library, "mesh:default", &index);
  ASSERT_NE(gbuffer, nullptr);
  EXPECT_EQ(gbuffer->_passes[0].layer, IdString32("gbuffer"));
  EXPECT_EQ(gbuffer->sort_flag, 1u);
  const CompiledShader* shadow = find(library, "mesh:shadow", &index);
  ASSERT_NE(shadow, nullptr);
  EXPECT_EQ(shadow->_passes[0].layer.id(), 0u);
  EXPECT_EQ(shadow->sort_flag, 0u);
  // The variable may be in any of the shader's constant buffers, so all of them are searched and
  // one match is enough.
  bool rt_index = false;
  for (const ConstantBufferLayout& b : shadow->_constant_buffers) {
    for (const ShaderVariable& v : b._variables)
      rt_index |= v.name == IdString32("rt_index");
  }
  EXPECT_TRUE(rt_index);
  const CompiledShader* skinned = find(library, "mesh:default:SKINNED", &index);
  ASSERT_NE(skinned, nullptr);
  bool bones = false;
  for (const ConstantBufferLayout& b : skinned->_constant_buffers) {
    for (const ShaderVariable& v : b._variables)
      bones |= v.name == IdString32("bones");
  }
  EXPECT_TRUE(bones);
  // Every shader that draws through the view binds the per-view global buffer.
  const CompiledShader* forward = find(library, "mesh_forward:default", &index);
  ASSERT_NE(forward, nullptr);
  bool global = false;
  // Name and kind have to match on the same resource: an ordinary constant buffer of that name
  // does not count.
  for (const ShaderResource& r : forward->_resources)
    global |= r.name == IdString32("global_viewport") && r.kind == SHADER_RESOURCE_GLOBAL_CONSTANT_BUFFER;
  EXPECT_TRUE(global);
  const CompiledShader* fill = find(library, "fill:default", &index);
  ASSERT_NE(fill, nullptr);
  // The index still belongs to the shader found just above, so this reads the first pass of fill,
  // which has to carry a compute stage.
  EXPECT_FALSE(library._programs[index][0].stages[STAGE_SLOT_COMPUTE].bytecode.empty());
  const CompiledShader* spot = find(library, "light_spot:default:SHADOW_MAPPING", &index);
  ASSERT_NE(spot, nullptr);
  EXPECT_EQ(library._programs[index][0]._sampler_states.size(), 2u);  // the two shadow comparisons
}

// The light shaders declare what the lighting modifiers write, under those names, in the buffers
// they look in; the tiled kernel's arrays step by 16 bytes, as the modifier writes them.
TEST_F(SampleLibraryTest, LightShadersDeclareTheVariablesTheLightingWrites) {
  ShaderLibrary library(allocator);
  ASSERT_TRUE(test::read_stored(compile(), library, allocator, "core/shaders/default"));
  struct Case {
    const char* shader;
    const char* buffer;
    std::vector<const char*> variables;
  };
  // Only presence is tested, so a buffer may declare more than is listed. With shadow mapping the
  // omni light adds light_vector_to_shadow_map to its plain list, while the spot light lists
  // world_to_shadow_map in place of world.
  const Case cases[] = {
      {"light_omni:default", "Light", {"light_position", "light_color", "light_falloff_end", "light_proxy_scale"}},
      {"light_omni:default:SHADOW_MAPPING", "Light",
       {"light_position", "light_color", "light_falloff_end", "light_proxy_scale", "light_vector_to_shadow_map"}},
      {"light_spot:default", "Light",
       {"light_position", "light_color", "light_falloff_end", "light_proxy_scale", "light_spot_angle_end", "world"}},
      {"light_spot:default:SHADOW_MAPPING", "Light",
       {"light_position", "light_color", "light_falloff_end", "light_proxy_scale", "light_spot_angle_end",
        "world_to_shadow_map"}},
      {"tiled_lights:default", "Lights", {"n_lights", "light_positions", "light_colors", "light_screen_spheres"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shader);
    u32 index = 0;
    const CompiledShader* shader = find(library, c.shader, &index);
    ASSERT_NE(shader, nullptr);
    const ConstantBufferLayout* buffer = nullptr;
    // _constant_buffers has one entry for each constant buffer resource, in resource order, and
    // skips the other kinds. The cursor counts only those: for a texture, buffer A and buffer B,
    // the layout of B is at 1 although its resource is at 2. It has to advance past buffers of
    // other names too.
    u32 cursor = 0;
    for (const ShaderResource& r : shader->_resources) {
      if (r.kind != SHADER_RESOURCE_CONSTANT_BUFFER && r.kind != SHADER_RESOURCE_GLOBAL_CONSTANT_BUFFER)
        continue;
      if (r.name == IdString32(c.buffer))
        buffer = &shader->_constant_buffers[cursor];
      ++cursor;
    }
    ASSERT_NE(buffer, nullptr);
    for (const char* name : c.variables) {
      const ShaderVariable* found = nullptr;
      for (const ShaderVariable& v : buffer->_variables)
        if (v.name == IdString32(name))
          found = &v;
      // A missing variable does not end the loop, so one run names all that are absent from the
      // buffer.
      EXPECT_NE(found, nullptr) << name;
    }
  }
  u32 index = 0;
  const CompiledShader* tiled = find(library, "tiled_lights:default", &index);
  ASSERT_NE(tiled, nullptr);
  const ShaderVariable *positions = nullptr, *colors = nullptr;
  for (const ConstantBufferLayout& b : tiled->_constant_buffers) {
    for (const ShaderVariable& v : b._variables) {
      if (v.name == IdString32("light_positions"))
        positions = &v;
      if (v.name == IdString32("light_colors"))
        colors = &v;
    }
  }
  ASSERT_TRUE(positions && colors);
  EXPECT_EQ(positions->elements, 256u);
  // With 256 elements the colors have to start 4096 bytes after the positions. That pins both the
  // 16-byte step and the order of the two arrays, with nothing between them.
  EXPECT_EQ(colors->offset - positions->offset, 16u * positions->elements);
}

TEST_F(SampleLibraryTest, TheEditorFileIsTheSameOnEveryRun) {
  compile();
  const std::string first = editor();
  // Looking for a known entry first keeps two empty texts from passing as equal.
  EXPECT_NE(first.find("variable = \"tint\""), std::string::npos);
  compile();
  EXPECT_EQ(editor(), first);
}

}  // namespace
}  // namespace tundra
