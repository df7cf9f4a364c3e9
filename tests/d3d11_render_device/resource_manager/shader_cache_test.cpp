#include <cstring>

#include "engine/renderer/render_messages.h"
#include "engine/renderer/shader_library.h"
#include "platform/shader_compiler/hlsl_compiler.h"
#include "tests/d3d11_render_device/resource_manager/manager_fixture.h"

namespace tundra::test {
namespace {

// Shader and layout caches fed with stages compiled from HLSL, as shader libraries carry them.
class ShaderCacheTest : public ManagerTest {
protected:
  Vector<u8> compile(const char* code, const char* profile) {
    const hlsl::Macro macros[] = {{"D3D11", ""}, {nullptr, nullptr}};
    Vector<u8> blob(allocator);
    String messages(allocator);
    EXPECT_TRUE(hlsl::compile_hlsl(code, u32(strlen(code)), "cache test", macros, "main", profile, 0, blob, messages))
        << messages.c_str();
    return blob;
  }
  u32 live_shaders() const { return device->live_objects(gpu::ObjectKind::SHADER); }
  u32 live_layouts() const { return device->live_objects(gpu::ObjectKind::INPUT_LAYOUT); }
};

const char* VERTEX = R"(
float4 main(float3 p : POSITION, float2 uv : TEXCOORD0) : SV_Position { return float4(p.xy + uv, p.z, 1); }
)";
const char* OTHER_VERTEX = R"(
float4 main(float3 p : POSITION) : SV_Position { return float4(p, 1); }
)";
const char* PIXEL = R"(
float4 main() : SV_Target { return float4(1, 0, 0, 1); }
)";

// A shader library loaded again next frame (or by another pass) brings the same bytecode: it gets
// the object already made, counted once more, and the object goes with its last use.
TEST_F(ShaderCacheTest, EqualBytecodeSharesOneShaderUntilItsLastUse) {
  const Vector<u8> vertex = compile(VERTEX, "vs_5_0");
  const Vector<u8> vertex_again = compile(VERTEX, "vs_5_0");
  const Vector<u8> other = compile(OTHER_VERTEX, "vs_5_0");
  const Vector<u8> pixel = compile(PIXEL, "ps_5_0");
  ASSERT_TRUE(vertex.size() && other.size() && pixel.size());
  const u32 before = live_shaders();

  gpu::Shader* first = manager->vertex_shader(vertex);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(manager->vertex_shader(vertex_again), first);
  gpu::Shader* second = manager->vertex_shader(other);
  EXPECT_NE(second, first);
  gpu::Shader* pixel_shader = manager->pixel_shader(pixel);
  ASSERT_NE(pixel_shader, nullptr);
  EXPECT_EQ(manager->shader_cache_size(STAGE_SLOT_VERTEX), 2u);
  EXPECT_EQ(manager->shader_cache_size(STAGE_SLOT_PIXEL), 1u);
  EXPECT_EQ(live_shaders(), before + 3);

  manager->release_vertex_shader(first);
  EXPECT_EQ(manager->shader_cache_size(STAGE_SLOT_VERTEX), 2u);
  EXPECT_EQ(live_shaders(), before + 3);
  manager->release_vertex_shader(first);
  EXPECT_EQ(manager->shader_cache_size(STAGE_SLOT_VERTEX), 1u);
  EXPECT_EQ(live_shaders(), before + 2);
  // Made again after its last use: a new object from the same bytes.
  gpu::Shader* remade = manager->vertex_shader(vertex);
  EXPECT_NE(remade, nullptr);
  EXPECT_EQ(live_shaders(), before + 3);
  manager->release_vertex_shader(remade);
  manager->release_vertex_shader(second);
  manager->release_pixel_shader(pixel_shader);
  EXPECT_EQ(live_shaders(), before);
  EXPECT_EQ(manager->shader_cache_size(STAGE_SLOT_VERTEX) + manager->shader_cache_size(STAGE_SLOT_PIXEL), 0u);
}

// A compute shader the device cannot make only costs its effect; any other stage is fatal.
TEST_F(ShaderCacheTest, AStageTheDeviceRefusesIsFatalButForCompute) {
  const Vector<u8> vertex = compile(VERTEX, "vs_5_0");
  EXPECT_EQ(manager->compute_shader(vertex), nullptr);
  EXPECT_NE(log.text().find("warning [D3DResourceManager] Failed creating compute shader!"), std::string::npos)
      << log.text();
  EXPECT_EQ(manager->shader_cache_size(STAGE_SLOT_COMPUTE), 0u);
  EXPECT_FATAL(manager->pixel_shader(vertex), "Failed creating pixel shader");
  EXPECT_EQ(manager->shader_cache_size(STAGE_SLOT_PIXEL), 0u);
}

// Each (declaration, vertex stage) pair keeps one use of its layout however many frames look it
// up: the executor adopts every lookup after the dispatch, and the repeats are dropped at once.
TEST_F(ShaderCacheTest, LayoutsAreSharedAndEachDeclarationKeepsOneUsePerStage) {
  ShaderStage reflected(allocator);
  reflected.bytecode = compile(VERTEX, "vs_5_0");
  D3DShaderStage stage;
  stage.stage = &reflected;
  D3DShaderStage other_stage;
  other_stage.stage = &reflected;

  VertexDeclaration d;
  d.header.render_resource_handle = handle(RenderResource::VERTEX_DECLARATION, 3);
  d.elements[0].semantic = 0;  // POSITION
  d.elements[0].format = 2;    // three floats
  d.elements[1].semantic = 4;  // TEXCOORD0
  d.elements[1].format = 1;    // two floats
  d.element_count = 2;
  manager->create(d.header, nullptr);
  const D3DVertexDeclarationEntry* entry = manager->vertex_declaration(d.header.render_resource_handle);
  ASSERT_NE(entry, nullptr);
  const InputLayoutKey key{&stage, entry->_elements.data(), entry->_elements.size()};
  const u32 before = live_layouts();

  for (u32 frame = 0; frame < 3; ++frame) {
    SCOPED_TRACE(frame);
    gpu::InputLayout* layout = manager->input_layout(key);
    ASSERT_NE(layout, nullptr);
    EXPECT_EQ(manager->input_layout(key), layout);  // a second context of the same dispatch
    manager->adopt_input_layout(d.header.render_resource_handle, &stage, layout);
    manager->adopt_input_layout(d.header.render_resource_handle, &stage, layout);
    EXPECT_EQ(manager->input_layout_cache_size(), 1u);
    EXPECT_EQ(entry->_input_layouts.size(), 1u);
  }
  // Another pass's vertex stage has a layout of its own, even from the same bytecode.
  gpu::InputLayout* other = manager->input_layout({&other_stage, key.elements, key.count});
  gpu::InputLayout* again = manager->input_layout(key);
  EXPECT_NE(other, again);
  manager->adopt_input_layout(d.header.render_resource_handle, &other_stage, other);
  manager->adopt_input_layout(d.header.render_resource_handle, &stage, again);
  EXPECT_EQ(manager->input_layout_cache_size(), 2u);
  EXPECT_EQ(live_layouts(), before + 2);

  // The declaration's release drops the one use each pair kept: nothing is left.
  manager->release(d.header);
  EXPECT_EQ(manager->input_layout_cache_size(), 0u);
  EXPECT_EQ(live_layouts(), before);
}

// A declaration that lacks an input the vertex stage reads gets no layout: that is logged once for
// the pair (not fatal), asked again it answers null without another try, and the stage's going
// forgets it.
TEST_F(ShaderCacheTest, ALayoutTheDeviceCannotMakeIsSaidOnceAndNotMade) {
  ShaderStage reflected(allocator);
  reflected.bytecode = compile(VERTEX, "vs_5_0");  // reads POSITION and TEXCOORD0
  D3DShaderStage stage;
  stage.stage = &reflected;
  gpu::InputElementDesc position = {};
  position.semantic_name = "POSITION";
  position.format = gpu::FORMAT_R32G32B32_FLOAT;
  const u32 before = live_layouts();
  for (int ask = 0; ask < 3; ++ask)
    EXPECT_EQ(manager->input_layout({&stage, &position, 1}), nullptr);
  EXPECT_EQ(log.count("error [D3DResourceManager] CreateInputLayout failed."), 1u) << log.text();
  EXPECT_EQ(log.count("The vertex shader reads an input no element gives (index 0)"), 1u) << log.text();
  EXPECT_EQ(manager->input_layout_cache_size(), 0u);
  EXPECT_EQ(manager->refused_input_layout_count(), 1u);
  EXPECT_EQ(live_layouts(), before);
  manager->forget_input_layouts(&stage);
  EXPECT_EQ(manager->refused_input_layout_count(), 0u);
}

// A vertex stage that goes lets go of every layout a declaration adopted for it, however many
// element lists it was used with, and only of those: another stage's layout in the same
// declaration stays until the declaration goes.
TEST_F(ShaderCacheTest, AStageThatGoesLetsGoOfEveryLayoutItHasInADeclaration) {
  ShaderStage reflected(allocator);
  reflected.bytecode = compile(OTHER_VERTEX, "vs_5_0");
  D3DShaderStage going, staying;
  going.stage = staying.stage = &reflected;

  VertexDeclaration d;
  d.header.render_resource_handle = handle(RenderResource::VERTEX_DECLARATION, 4);
  d.element_count = 0;
  manager->create(d.header, nullptr);
  D3DVertexDeclarationEntry* entry = manager->vertex_declaration(d.header.render_resource_handle);
  ASSERT_NE(entry, nullptr);
  // Element lists that all give the position: one, two and three elements.
  gpu::InputElementDesc elements[3] = {};
  const char* names[3] = {"POSITION", "TEXCOORD", "COLOR"};
  for (u32 i = 0; i < 3; ++i) {
    elements[i].semantic_name = names[i];
    elements[i].format = gpu::FORMAT_R32G32B32_FLOAT;
    elements[i].aligned_byte_offset = 12 * i;
  }
  const u32 before = live_layouts();
  for (u32 count = 1; count <= 3; ++count) {
    gpu::InputLayout* layout = manager->input_layout({&going, elements, count});
    ASSERT_NE(layout, nullptr) << log.text();
    manager->adopt_input_layout(d.header.render_resource_handle, &going, layout);
  }
  gpu::InputLayout* kept = manager->input_layout({&staying, elements, 1});
  manager->adopt_input_layout(d.header.render_resource_handle, &staying, kept);
  ASSERT_EQ(entry->_input_layouts.size(), 4u);
  EXPECT_EQ(manager->input_layout_cache_size(), 4u);

  manager->forget_input_layouts(&going);
  ASSERT_EQ(entry->_input_layouts.size(), 1u);
  EXPECT_EQ(entry->_input_layouts[0].stage, &staying);
  EXPECT_EQ(entry->_input_layouts[0].layout, kept);
  EXPECT_EQ(manager->input_layout_cache_size(), 1u);
  EXPECT_EQ(live_layouts(), before + 1);

  manager->release(d.header);
  EXPECT_EQ(manager->input_layout_cache_size(), 0u);
  EXPECT_EQ(live_layouts(), before);
}

}  // namespace
}  // namespace tundra::test
