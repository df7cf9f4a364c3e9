/*
 * Checks the layout arithmetic and the ownership rules of the shader library's records, without a
 * device or a shader manager. Resources and layouts are built by hand, ConstantBufferLayout fills
 * in their offsets, and the results are compared with sums worked out in advance. Input that
 * cannot be laid out must be fatal and name the culprit. The remaining tests cover nested
 * allocators, deep copies and the slot that holds a global buffer's address.
 */
#include "engine/renderer/shader_library.h"

#include "tests/support/traced_test.h"

namespace tundra {
namespace {

class ShaderLibraryTest : public test::TracedTest {};

// Leaves the offset alone, since placing the slot is the work of compute().
ShaderResource resource(const char* name, u32 kind) {
  ShaderResource r;
  r.name = IdString32(name);
  r.kind = kind;
  return r;
}

// Slots come first, in resource order: 8 bytes for the texture and 12 for each constant buffer,
// giving 0, 8, 20 and 32 and ending at 44. The local values follow: 48 bytes at 44, then 16 at 92,
// for a total of 108.
TEST_F(ShaderLibraryTest, ComputePlacesSlotsThenLocalBufferValues) {
  Vector<ShaderResource> resources(allocator);
  resources.push_back(resource("diffuse_map", SHADER_RESOURCE_TEXTURE));
  resources.push_back(resource("c_per_object", SHADER_RESOURCE_CONSTANT_BUFFER));
  resources.push_back(resource("global_viewport", SHADER_RESOURCE_GLOBAL_CONSTANT_BUFFER));
  resources.push_back(resource("c_second", SHADER_RESOURCE_CONSTANT_BUFFER));
  Vector<ConstantBufferLayout> layouts(allocator);
  // One layout per constant buffer, in the order of the resources. The texture takes none, so
  // layouts[0] belongs to resources[1] and layouts[2] to resources[3].
  layouts.resize(3);
  layouts[0].size = 48;
  layouts[1].size = 64;
  layouts[1].data_offset = 99;  // a global buffer's values live outside the block
  layouts[2].size = 16;

  EXPECT_EQ(ConstantBufferLayout::compute(resources, layouts), 32u + 48 + 16 + 12);
  EXPECT_EQ(resources[0].offset, 0u);
  EXPECT_EQ(resources[1].offset, 8u);
  EXPECT_EQ(resources[2].offset, 20u);
  EXPECT_EQ(resources[3].offset, 32u);
  EXPECT_EQ(layouts[0].data_offset, 44u);
  EXPECT_EQ(layouts[1].data_offset, 0u);
  EXPECT_EQ(layouts[2].data_offset, 92u);
}

TEST_F(ShaderLibraryTest, ComputeOfNothingIsEmpty) {
  Vector<ShaderResource> resources(allocator);
  Vector<ConstantBufferLayout> layouts(allocator);
  EXPECT_EQ(ConstantBufferLayout::compute(resources, layouts), 0u);
}

TEST_F(ShaderLibraryTest, ComputeRefusesResourcesWithoutSlotsAndMissingLayouts) {
  Vector<ShaderResource> resources(allocator);
  Vector<ConstantBufferLayout> layouts(allocator);
  resources.push_back(resource("counter", SHADER_RESOURCE_OTHER));
  EXPECT_FATAL(ConstantBufferLayout::compute(resources, layouts),
               "Shader resource counter has kind 5, which has no slot in the instance data");
  // Replaces the refused resource, so the second call gets past the kind check and fails on the
  // empty layout list instead.
  resources[0] = resource("c_per_object", SHADER_RESOURCE_CONSTANT_BUFFER);
  EXPECT_FATAL(ConstantBufferLayout::compute(resources, layouts),
               "Constant buffer c_per_object has no layout");
}

// Each offset is the sum of the sizes before it, with no rounding up to 16 bytes: the vector at 4
// ends at 16, the matrix at 80, three two-component vectors at 104 and two matrices at 232. The
// last array has zero elements but still takes one scalar, which makes 236.
TEST_F(ShaderLibraryTest, LayoutVariablesPacksAtFourBytes) {
  struct Case {
    u32 type, elements, offset;
  };
  const Case cases[] = {{SHADER_VARIABLE_SCALAR, 0, 0},        {SHADER_VARIABLE_VECTOR3, 0, 4},
                        {SHADER_VARIABLE_MATRIX, 0, 16},       {SHADER_VARIABLE_VECTOR2_ARRAY, 3, 80},
                        {SHADER_VARIABLE_MATRIX_ARRAY, 2, 104}, {SHADER_VARIABLE_SCALAR_ARRAY, 0, 232}};
  Vector<ShaderVariable> variables(allocator);
  for (const Case& c : cases) {
    ShaderVariable v;
    v.type = c.type;
    v.elements = c.elements;
    variables.push_back(v);
  }
  EXPECT_EQ(ConstantBufferLayout::layout_variables(variables), 236u);
  for (u32 i = 0; i < variables.size(); ++i)
    EXPECT_EQ(variables[i].offset, cases[i].offset) << "variable " << i;

  ShaderVariable other;
  other.type = SHADER_VARIABLE_OTHER;
  other.name = IdString32("colour4");
  variables.push_back(other);
  EXPECT_FATAL(ConstantBufferLayout::layout_variables(variables),
               "Shader variable colour4 has type 8, which has no size");
}

// The lists are grown with resize(), with no allocator passed for the new elements. The deepest
// ones must still use the library's allocator, or their memory would escape the allocator the test
// traces.
TEST_F(ShaderLibraryTest, NestedRecordsLiveOnTheLibraryAllocator) {
  ShaderLibrary library(allocator);
  library._shaders.resize(1);
  library._programs.resize(1);
  library._programs[0].resize(2);
  library._templates.resize(1);
  library._templates[0]._contexts.resize(1);
  library._templates[0]._contexts[0]._variants.resize(1);
  library._templates[0]._contexts[0]._variants[0].render_caps.resize(5);
  library._programs[0][1]._sampler_states.resize(1);
  library._programs[0][1]._sampler_states[0]._states.resize(2);
  library._programs[0][1].stages[STAGE_SLOT_HULL].bytecode.resize(9);

  EXPECT_EQ(&library._shaders[0]._passes.allocator(), &allocator);
  EXPECT_EQ(&library._programs[0][1].stages[STAGE_SLOT_COMPUTE].samplers.allocator(), &allocator);
  EXPECT_EQ(library._programs[0][1]._sampler_states[0]._states[1].value.kind,
            RenderStateValue::UNSET);
  EXPECT_EQ(library._shaders[0].programs, nullptr);

  ShaderLibrary copy(library);  // deep copies, as a reload's library record would be
  EXPECT_EQ(copy._programs[0][1].stages[STAGE_SLOT_HULL].bytecode.size(), 9u);
  // Different addresses show that the copy owns its bytecode. Shared storage would be freed twice
  // when both libraries go out of scope.
  EXPECT_NE(copy._programs[0][1].stages[STAGE_SLOT_HULL].bytecode.data(),
            library._programs[0][1].stages[STAGE_SLOT_HULL].bytecode.data());
}

// A slot is 12 bytes, so neighbouring slots cannot both keep an 8-byte pointer aligned. The
// address therefore goes in and out through set_values() and values(). Setting the second slot
// also shows that the first stays empty and yields null.
TEST_F(ShaderLibraryTest, GlobalBufferSlotHoldsAnUnalignedAddress) {
  GlobalBufferSlot slots[2];
  int value = 0;
  slots[1].set_values(&value);
  EXPECT_EQ(slots[1].marker, 1u);
  EXPECT_EQ(slots[1].values(), &value);
  EXPECT_EQ(slots[0].values(), nullptr);
}

}  // namespace
}  // namespace tundra
