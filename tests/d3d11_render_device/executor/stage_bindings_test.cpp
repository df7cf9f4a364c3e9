/*
 * Checks how the resources a shader stage asks for reach the device when batches run. A test
 * declares resources, creates the shader with bindings that point at them, writes handles or
 * values into the shader's data block and records batches; run then executes them and returns the
 * log of device calls. That log is filtered by call name and compared as text, with ids taken from
 * the live objects. Bindings name a resource by its index in order of declaration, so the library
 * calls and the numbers in the bindings have to agree.
 */
#include "tests/d3d11_render_device/executor/executor_fixture.h"

#include "tests/support/returning_errors.h"

namespace tundra::test {
namespace {

using Kind = gpu::ShaderStageKind;

// Gathers the steps common to tests of a single shader. The helpers work on compiled shader 0 and
// on pass 1, so a test with two shaders does some of the steps itself.
class StageBindingsTest : public ExecutorTest {
protected:
  // Shader "s": declared by the caller (resources first), then finished here with a vertex and
  // a pixel stage; `bind` fills the stages' bindings.
  Shader& make_shader(CompiledShader& c, void (*bind)(ShaderProgram&, StageBindingsTest&)) {
    (void)c;
    finish();
    ShaderProgram& p = program(compiled_at(0));
    stage(p, STAGE_SLOT_VERTEX, Kind::VERTEX, "vs");
    stage(p, STAGE_SLOT_PIXEL, Kind::PIXEL, "ps");
    // Runs before create_shader, as the pass builds its bindings from the stages at creation. bind
    // is a plain function pointer, so a lambda given for it can't capture and receives the fixture
    // as an argument instead.
    bind(p, *this);
    return create_shader(compiled_at(0), 0);
  }
  // The offset comes from compiled shader 0, so this fits only data of that shader.
  u8* slot(ShaderData& data, u32 resource) { return data.data + compiled_at(0)._resources[resource].offset; }
  void set_handle(ShaderData& data, u32 resource, u32 h) { memcpy(slot(data, resource), &h, 4); }
  void texture(u32 index, u32 format = texture_format::R8G8B8A8) {
    Texture t(RenderResource::TEXTURE);
    t.render_resource_handle = handle(RenderResource::TEXTURE, index);
    t.image = {format, IMAGE_2D, 4, 4, 1, 1};
    manager->create(t.header(), nullptr);
    resources.push_back(t.header());
  }
  D3DTextureEntry& texture_entry(u32 index) { return *manager->texture(handle(RenderResource::TEXTURE, index)); }
  // The batch is a local that is gone before run executes it, so the context has to keep what it
  // needs. The data block is passed by pointer and must stay alive until after run.
  void draw(Shader& s, ShaderData* data) {
    Batch b(allocator);
    b.primitive_count = 1;
    b.vertex_count = 3;
    context->render(b, ShaderInstanceEntry{&s, data}, 0);
  }
  // The shader must have been created, and its pass must have the stage asked for.
  const D3DStageBindings& bindings(const Shader& s, Kind kind) {
    return *manager->shader_program(s.render_resource_handle)->pass(1)->stage(kind)->bindings;
  }
};

// Constant buffers are refilled in full and rebound for every batch, changed or not.
TEST_F(StageBindingsTest, ALocalConstantBufferIsMappedFilledAndBoundEveryBatch) {
  CompiledShader& c = compiled("s");
  ConstantBufferLayout& cb = library->buffer(c, "material");
  library->variable(cb, "m", SHADER_VARIABLE_MATRIX);
  // The binding reads: resource 0, 64 bytes, bind point 0, one slot. The 64 bytes are the one
  // matrix, 16 floats of 4 bytes.
  Shader& s = make_shader(c, [](ShaderProgram& p, StageBindingsTest&) {
    p.stages[STAGE_SLOT_PIXEL].constant_buffers.push_back({0, 64, 0, 1});
  });
  ShaderData* data = s.create_data(nullptr);
  u8* values = data->data + data->constant_buffers[0].data_offset;
  // The largest value, 63 * 3 = 189, fits a byte, so all 64 values differ and a shifted or partial
  // copy would show in the memcmp.
  for (u32 i = 0; i < 64; ++i)
    values[i] = u8(i * 3);
  draw(s, data);
  draw(s, data);
  const gpu::Buffer* buffer = bindings(s, Kind::PIXEL).instances[0].buffer->buffer();
  EXPECT_EQ(buffer->desc().byte_width, 64u);
  const std::string log = run();
  // The filtered parts are joined one after the other, so the text proves two of each call and
  // their arguments, but not how the maps and unmaps alternate.
  EXPECT_EQ(only(log, "map") + only(log, "unmap") + only(log, "set_constant_buffers"),
            "map " + id(buffer) + " 0 4\nmap " + id(buffer) + " 0 4\nunmap " + id(buffer) + " 0\nunmap " +
                id(buffer) + " 0\nset_constant_buffers pixel 0 " + id(buffer) + "\nset_constant_buffers pixel 0 " +
                id(buffer) + "\n");
  EXPECT_EQ(memcmp(buffer->cpu_data, values, 64), 0);
  s.release_data(data);
}

// A global buffer's slot holds the address of values kept once for every instance.
TEST_F(StageBindingsTest, AGlobalConstantBufferIsFilledFromTheValuesItsSlotPointsAt) {
  CompiledShader& c = compiled("s");
  library->variable(library->buffer(c, "global_view"), "v", SHADER_VARIABLE_MATRIX);
  library->variable(library->buffer(c, "local"), "l", SHADER_VARIABLE_MATRIX);
  // Resource 0 goes to b0 and resource 1 to b1 of the same stage, so both ways of finding the
  // values run in one draw.
  Shader& s = make_shader(c, [](ShaderProgram& p, StageBindingsTest&) {
    p.stages[STAGE_SLOT_VERTEX].constant_buffers.push_back({0, 64, 0, 1});
    p.stages[STAGE_SLOT_VERTEX].constant_buffers.push_back({1, 64, 1, 1});
  });
  ShaderData* data = s.create_data(nullptr);
  u8 shared[64], local_values[64];
  // The two sets can't be mistaken for each other: shared runs from 200 down to 137, local_values
  // from 0 up to 63.
  for (u32 i = 0; i < 64; ++i) {
    shared[i] = u8(200 - i);
    local_values[i] = u8(i);
  }
  // Only the address of shared goes into the slot, so the array must stay alive until the buffer
  // is filled. The local values are instead copied into the data block, at their buffer's data
  // offset.
  GlobalBufferSlot global;
  global.set_values(shared);
  memcpy(slot(*data, 0), &global, sizeof global);
  memcpy(data->data + data->constant_buffers[1].data_offset, local_values, 64);
  draw(s, data);
  run();
  const D3DStageBindings& b = bindings(s, Kind::VERTEX);
  EXPECT_EQ(memcmp(b.instances[0].buffer->buffer()->cpu_data, shared, 64), 0);
  EXPECT_EQ(memcmp(b.instances[1].buffer->buffer()->cpu_data, local_values, 64), 0);
  s.release_data(data);
}

// Arrays are indexed by bind point: a stage that uses only b1 and t3 binds the slots below them
// empty, never writing past its arrays.
TEST_F(StageBindingsTest, BindPointsAboveZeroBindEmptySlotsBelowThem) {
  CompiledShader& c = compiled("s");
  library->variable(library->buffer(c, "cb"), "x", SHADER_VARIABLE_MATRIX);
  library->texture(c, "t");
  Shader& s = make_shader(c, [](ShaderProgram& p, StageBindingsTest&) {
    p.stages[STAGE_SLOT_PIXEL].constant_buffers.push_back({0, 64, 1, 1});
    p.stages[STAGE_SLOT_PIXEL].resources.push_back({IdString32("t"), 1, 3, 1});
  });
  texture(4);
  ShaderData* data = s.create_data(nullptr);
  set_handle(*data, 1, handle(RenderResource::TEXTURE, 4));
  draw(s, data);
  const std::string log = run();
  const gpu::Buffer* buffer = bindings(s, Kind::PIXEL).instances[0].buffer->buffer();
  // A buffer at b1 makes a call from slot 0 with 1 + 1 = 2 entries, and a texture at t3 makes one
  // with 3 + 1 = 4.
  EXPECT_EQ(only(log, "set_constant_buffers"), "set_constant_buffers pixel 0 null," + id(buffer) + "\n");
  EXPECT_EQ(only(log, "set_shader_resources"),
            "set_shader_resources pixel 0 null,null,null," + id(texture_entry(4)._view.get()) + "\n");
  // The executor's record of bound views counts the empty slots too.
  EXPECT_EQ(executor->bound_views(Kind::PIXEL).size(), 4u);
  s.release_data(data);
}

// What a texture slot holds and the call expected from it. View ids are known only at run time, so
// the expected text carries marks for them.
struct ViewCase {
  const char* what;
  u32 handle;  // in the texture slot; 0: the texture made for the test
  bool srgb_sampler;
  const char* expected;  // $p plain view, $s sRGB view
};

TEST_F(StageBindingsTest, TexturesBindByHandleThroughTheViewTheirSamplerAsksFor) {
  const ViewCase cases[] = {
      {"no handle", RenderResource::NOT_INITIALIZED, false, "set_shader_resources pixel 0 null\n"},
      {"plain", 0, false, "set_shader_resources pixel 0 $p\n"},
      {"sRGB sampler of the same name", 0, true, "set_shader_resources pixel 0 $s\n"},
  };
  for (const ViewCase& c : cases) {
    SCOPED_TRACE(c.what);
    make(gpu::FEATURE_LEVEL_11_0);
    CompiledShader& cs = compiled("s");
    library->texture(cs, "albedo");
    Shader& s = make_shader(cs, [](ShaderProgram& p, StageBindingsTest&) {
      p.stages[STAGE_SLOT_PIXEL].resources.push_back({IdString32("albedo"), 0, 0, 1});
    });
    // The sampler is looked up by name when the pass is built: rebuild with it.
    if (c.srgb_sampler) {
      manager->release(s);
      sampler(program(compiled_at(0)), "albedo", {{13, 1}});
      manager->create(s, nullptr);
    }
    texture(7);
    ShaderData* data = s.create_data(nullptr);
    // Zero selects the test's texture, so the row without a handle relies on NOT_INITIALIZED not
    // being zero.
    set_handle(*data, 0, c.handle ? c.handle : handle(RenderResource::TEXTURE, 7));
    draw(s, data);
    std::string expected = c.expected;
    const D3DTextureEntry& e = texture_entry(7);
    // If both views were the same object, the plain and sRGB rows could not tell which one was
    // bound.
    ASSERT_NE(e._view.get(), e._srgb_view.get());
    // Puts the real ids in place of the two-character marks; the inner loop ends when no mark is
    // left.
    for (auto [mark, view] : {std::pair{std::string("$p"), id(e._view.get())},
                              std::pair{std::string("$s"), id(e._srgb_view.get())}})
      for (size_t at; (at = expected.find(mark)) != std::string::npos;)
        expected.replace(at, 2, view);
    EXPECT_EQ(only(run(), "set_shader_resources"), expected);
    s.release_data(data);
  }
}

// Only textures and targets have views; a handle of another kind would index the texture pool
// with a slot of its own pool.
TEST_F(StageBindingsTest, AHandleThatNamesNoTextureOrTargetIsFatalAndBindsNothing) {
  CompiledShader& c = compiled("s");
  library->texture(c, "t");
  Shader& s = make_shader(c, [](ShaderProgram& p, StageBindingsTest&) {
    p.stages[STAGE_SLOT_PIXEL].resources.push_back({IdString32("t"), 0, 0, 1});
  });
  // One vertex of three floats, 12 bytes, to match the count and stride below.
  const f32 vertices[3] = {};
  VertexStream v;
  v.header.render_resource_handle = handle(RenderResource::VERTEX_STREAM, 0);
  v.count = 1;
  v.stride = 12;
  v.stream_type = geometry::DATA;
  manager->create(v.header, vertices);
  resources.push_back(v.header);
  ShaderData* data = s.create_data(nullptr);
  // The handle is live but of the wrong kind, so the lookup has to go by the type in the handle
  // and not just its index.
  set_handle(*data, 0, v.header.render_resource_handle);
  draw(s, data);
  EXPECT_FATAL(run(), "Failed looking up resource view");
  // Clears what the stopped run left recorded, so the next log comes from a single draw.
  context->reset();
  ReturningErrors errors;
  draw(s, data);
  EXPECT_EQ(only(run(), "set_shader_resources"), "set_shader_resources pixel 0 null\n");
  s.release_data(data);
  manager->release(v.header);
}

// A compute kernel writes a target that a later pixel stage reads: the target leaves the compute
// slot before it is bound as a texture. A vertex stage's unordered-access views are only collected.
TEST_F(StageBindingsTest, UnorderedAccessViewsBindForComputeOnlyAndLeaveBeforeBeingRead) {
  // Declaration order fixes the indices: the kernel is compiled shader 0 and the reader 1. Within
  // the reader, "out" is resource 0 and "image" is resource 1.
  CompiledShader& kernel = compiled("kernel");
  resource(kernel, "out", SHADER_RESOURCE_UNORDERED_ACCESS_VIEW);
  CompiledShader& reader = compiled("reader");
  resource(reader, "out", SHADER_RESOURCE_UNORDERED_ACCESS_VIEW);
  library->texture(reader, "image");
  finish();
  ShaderProgram& k = program(compiled_at(0));
  stage(k, STAGE_SLOT_COMPUTE, Kind::COMPUTE, "cs");
  k.stages[STAGE_SLOT_COMPUTE].unordered_access_views.push_back({{}, 0, 0, 1});
  ShaderProgram& r = program(compiled_at(1));
  stage(r, STAGE_SLOT_VERTEX, Kind::VERTEX, "vs");
  stage(r, STAGE_SLOT_PIXEL, Kind::PIXEL, "ps");
  r.stages[STAGE_SLOT_VERTEX].unordered_access_views.push_back({{}, 0, 0, 1});
  r.stages[STAGE_SLOT_PIXEL].resources.push_back({IdString32("image"), 1, 0, 1});
  Shader& ks = create_shader(compiled_at(0), 0);
  Shader& rs = create_shader(compiled_at(1), 1);
  RenderTarget& t = target(0, texture_format::R8G8B8A8, 8, 8);
  ShaderData* kd = ks.create_data(nullptr);
  // All three slots name the same target, which is what creates the conflict. The offsets are
  // looked up here because the slot helper knows only compiled shader 0.
  memcpy(kd->data + compiled_at(0)._resources[0].offset, &t.render_resource_handle, 4);
  ShaderData* rd = rs.create_data(nullptr);
  memcpy(rd->data + compiled_at(1)._resources[0].offset, &t.render_resource_handle, 4);
  memcpy(rd->data + compiled_at(1)._resources[1].offset, &t.render_resource_handle, 4);
  Batch dispatch(allocator);
  dispatch.group_count[0] = dispatch.group_count[1] = dispatch.group_count[2] = 1;
  // Sort keys 0 here and 1 for the draw put the write before the read.
  context->render(dispatch, ShaderInstanceEntry{&ks, kd}, 0);
  Batch draw_batch(allocator);
  draw_batch.primitive_count = 1;
  draw_batch.vertex_count = 3;
  context->render(draw_batch, ShaderInstanceEntry{&rs, rd}, 1);
  const D3DRenderTargetEntry& e = *manager->render_target(t.render_resource_handle);
  const std::string uav = id(e._unordered_access_view.get());
  // A missing view has the id "null", and the bind expected below would then look just like the
  // unbind.
  ASSERT_NE(uav, "null");
  const std::string log = run();
  // One bind and one unbind in all: the reader's vertex stage names the same view but adds no
  // call.
  EXPECT_EQ(only(log, "cs_set_unordered_access_views") + only(log, "set_shader_resources"),
            "cs_set_unordered_access_views compute 0 " + uav +
                "\ncs_set_unordered_access_views compute 0 null\nset_shader_resources pixel 0 " +
                id(e._view.get()) + "\n");
  // Joining the filtered parts hides their relative order, so it is checked on the full log.
  // Direct3D 11 binds null in place of a texture view whose resource is still bound for writing.
  EXPECT_LT(log.find("cs_set_unordered_access_views compute 0 null"), log.find("set_shader_resources pixel"));
  ks.release_data(kd);
  rs.release_data(rd);
}

// Samplers are bound when the stage's shader is set, at their bind points, null for a binding
// whose pass has no sampler of its name.
TEST_F(StageBindingsTest, SamplersBindWhenTheShaderIsSet) {
  CompiledShader& c = compiled("s");
  // "linear" sits at s2, so the call covers 2 + 1 = 3 slots. s0 is null because the pass has no
  // sampler called "missing", and s1 because no binding uses it.
  Shader& s = make_shader(c, [](ShaderProgram& p, StageBindingsTest& t) {
    t.sampler(p, "linear", {{1, gpu::TEXTURE_ADDRESS_CLAMP}});
    p.stages[STAGE_SLOT_PIXEL].samplers.push_back({IdString32("linear"), 2, 1});
    p.stages[STAGE_SLOT_PIXEL].samplers.push_back({IdString32("missing"), 0, 1});
  });
  ShaderData* data = s.create_data(nullptr);
  draw(s, data);
  // The shader is still set from the first draw, so this one adds no second set_samplers line.
  draw(s, data);
  const D3DShaderPass& pass = *manager->shader_program(s.render_resource_handle)->pass(1);
  EXPECT_EQ(only(run(), "set_samplers"), "set_samplers pixel 0 null,null," + id(pass.samplers[0].sampler->state) + "\n");
  s.release_data(data);
}

}  // namespace
}  // namespace tundra::test
