/*
 * Writes render commands into a RenderContext, plays them through the D3D11 executor over a
 * recording device, and compares the text log of device calls. A test declares its compiled
 * shaders, calls finish(), fills the stages, creates the shader and then records batches and state
 * scopes with sort keys. run() sorts those entries by key, executes them, empties the context and
 * returns the log. The executor keeps its cached state from one run() to the next, so an expected
 * log depends on what ran before it; the table-driven tests call make() for each case to start
 * from a new device and executor. Where the log is not enough, tests read the executor's vertex
 * buffer bindings instead.
 */
#include "tests/d3d11_render_device/executor/executor_fixture.h"

#include "tests/support/returning_errors.h"

#include <string>

namespace tundra::test {
namespace {

using Kind = gpu::ShaderStageKind;

// Adds shader, batch and stream helpers to the fixture. They share its one context and manager,
// and references into manager entries, such as those from pass_of() and entry(), go stale once the
// resource is released or make() rebuilds the fixture.
class ContextTest : public ExecutorTest {
protected:
  // Declares a shader of one pass; finish() comes before the stages are filled.
  void vs_ps(ShaderProgram& p, const char* tag) {
    // The stage prefix and the tag both go into the blob text, so the two stages of a pass differ
    // from each other and from those of a pass with another tag.
    stage(p, STAGE_SLOT_VERTEX, Kind::VERTEX, (std::string("vs ") + tag).c_str());
    stage(p, STAGE_SLOT_PIXEL, Kind::PIXEL, (std::string("ps ") + tag).c_str());
  }
  // The one shader "s" with a vertex and a pixel stage, created at handle index 0.
  Shader& simple() {
    compiled("s");
    finish();
    vs_ps(program(compiled_at(0)), "s");
    // Creation comes last because the manager builds the pass from the stage bytecode filled in
    // just above.
    return create_shader(compiled_at(0), 0);
  }
  // Pass numbers start at 1 here, while program() and _passes count from 0, so pass_of(s, 3)
  // belongs to program(c, 2). The lookup goes through the handle, so it finds the new pass after a
  // shader is released and created again.
  D3DShaderPass& pass_of(const Shader& s, u32 number = 1) {
    return *manager->shader_program(s.render_resource_handle)->pass(number);
  }
  // The states and shaders a first batch of the pass sets, in order.
  // `targets`: what applying the targets calls, between the states and the shaders.
  std::string pass_calls(const D3DShaderPass& p, const std::string& targets = "") {
    // The order of these lines is part of what the tests check, since the result is compared with
    // the log as one string. The topology call is left out because it depends on the batch and on
    // what was set before.
    std::string out = "rs_set_state " + id(p.rasterizer->state) + "\n";
    out += "om_set_depth_stencil_state " + id(p.depth_stencil->state) + " 0\n";
    out += "om_set_blend_state " + id(p.blend->state) + " 1 1 1 1 ffffffff\n" + targets;
    // Walks the stages in the order of Kind and skips empty ones, so the same helper serves vertex
    // and pixel, tessellation and compute passes.
    for (u32 k = 0; k < u32(Kind::COUNT); ++k)
      if (p.stages[k])
        out += std::string("set_shader ") + gpu::stage_kind_name(Kind(k)) + " " + id(p.stages[k]->shader) + "\n";
    return out;
  }
  Batch triangles(u32 count) {
    Batch b(allocator);
    b.primitive_count = count;
    b.vertex_count = 3 * count;
    return b;
  }
  // Batches with equal keys keep the order in which they were recorded, because run() uses a
  // stable sort.
  void draw(Shader& s, const Batch& b, ShaderData* data = nullptr, u64 key = 0) {
    context->render(b, ShaderInstanceEntry{&s, data}, key);
  }
  // Takes a plain function pointer, so the lambdas passed in must not capture; they reach the
  // fixture through the second argument and other data through statics.
  void scope(void (*commands)(RenderContext&, ContextTest&), u64 key = 0) {
    context->begin_state_scope(key);
    commands(*context, *this);
    context->end_state_scope();
  }
  D3DRenderTargetEntry& entry(const RenderTarget& t) { return *manager->render_target(t.render_resource_handle); }

  // The header is also stored in `resources`, which lets destroy() release the stream before the
  // manager goes. Streams alive together need different index values, or their handles would be
  // the same.
  VertexStream vertex_stream(u32 index, u32 count, u32 stride, u32 buffer_kind, const void* data) {
    VertexStream v;
    v.header.render_resource_handle = handle(RenderResource::VERTEX_STREAM, index);
    v.count = count;
    v.stride = stride;
    v.stream_type = geometry::DATA;
    v.buffer_kind = buffer_kind;
    manager->create(v.header, data);
    resources.push_back(v.header);
    return v;
  }
  // The handle carries the resource type above the index bits, so an index stream and a vertex
  // stream may use the same index without clashing.
  IndexStream index_stream(u32 index, u32 count, u32 buffer_kind, const void* data) {
    IndexStream i;
    i.header.render_resource_handle = handle(RenderResource::INDEX_STREAM, index);
    i.count = count;
    i.stream_type = geometry::DATA;
    i.buffer_kind = buffer_kind;
    manager->create(i.header, data);
    resources.push_back(i.header);
    return i;
  }
};

TEST_F(ContextTest, TheSamePassTwiceSetsItsStatesAndShadersOnce) {
  Shader& s = simple();
  draw(s, triangles(1));
  draw(s, triangles(2));
  // Both batches run in one dispatch: the first brings the states, shaders and topology, the
  // second adds just its draw of 2 * 3 = 6 vertices.
  EXPECT_EQ(run(), pass_calls(pass_of(s)) + "ia_set_primitive_topology 4\ndraw 3 0\ndraw 6 0\n");
  // The executor keeps its cache across dispatches.
  draw(s, triangles(1));
  EXPECT_EQ(run(), "draw 3 0\n");
}

TEST_F(ContextTest, TargetsApplyOnceAtTheNextBatchAndTheSameSlotTwiceChangesNothing) {
  Shader& s = simple();
  target(0, texture_format::R8G8B8A8, 64, 32);
  auto bind = [](RenderContext& c, ContextTest& t) { c.set_render_target(0, t.targets[0]); };
  scope(bind);
  // Key 1 sorts the batch after the scope, which has key 0, so the target is set before the batch
  // needs it.
  draw(s, triangles(1), nullptr, 1);
  const D3DRenderTargetEntry& e = entry(*targets[0]);
  const std::string rtv = id(e._render_target_views[0].get());
  // All eight colour slots are bound in one call, with null for the seven unused ones and a last
  // null for depth. With no viewport given, the viewport and scissor cover the whole 64 by 32
  // target.
  EXPECT_EQ(run(), pass_calls(pass_of(s), "om_set_render_targets " + rtv +
                                              ",null,null,null,null,null,null,null null\n"
                                              "rs_set_viewports 1 0 0 64 32\nrs_set_scissor_rects 1 0 0 64 32\n") +
                       "ia_set_primitive_topology 4\ndraw 3 0\n");
  scope(bind);
  draw(s, triangles(1), nullptr, 1);
  EXPECT_EQ(run(), "draw 3 0\n");
}

// A target read by the pixel stage is taken out of it before it is bound for drawing.
TEST_F(ContextTest, ATargetReadAsATextureIsUnboundBeforeItIsDrawnInto) {
  CompiledShader& c = compiled("s");
  library->texture(c, "t");
  finish();
  ShaderProgram& p = program(compiled_at(0));
  vs_ps(p, "s");
  p.stages[STAGE_SLOT_PIXEL].resources.push_back({IdString32("t"), 0, 0, 1});
  Shader& s = create_shader(compiled_at(0), 0);
  RenderTarget& t = target(0, texture_format::R8G8B8A8, 16, 16);
  ShaderData* data = s.create_data(nullptr);
  // The resource's slot in the shader data holds a 32-bit render resource handle. Its offset comes
  // from the layout made by finish(), so it can't be read before that call.
  memcpy(data->data + compiled_at(0)._resources[0].offset, &t.render_resource_handle, 4);
  draw(s, triangles(1), data);
  // The large key sorts the scope after the batch, when the target's texture already sits in pixel
  // slot 0. No batch follows, so the null shows that the slot is emptied by the target command
  // itself.
  scope([](RenderContext& c, ContextTest& test) { c.set_render_target(0, test.targets[0]); }, 1ull << 60);
  const std::string srv = id(entry(t)._view.get());
  EXPECT_EQ(only(run(), "set_shader_resources"),
            "set_shader_resources pixel 0 " + srv + "\nset_shader_resources pixel 0 null\n");
  s.release_data(data);
}

struct RectCase {
  const char* what;
  u32 format, width, height;
  bool depth;
  const char* expected;
};

// Viewports come out as origin and size, scissors as left, top, right and bottom edges. The
// scissor on 800 by 600 starts at 200, 150 and ends at 200 + 400 = 600 and 150 + 300 = 450. The
// odd viewport on 101 by 33 gives 10.1, 9.9, 33.33 and 16.5, cut to 10, 9, 33 and 16; rounding
// would give 10 for the second.
TEST_F(ContextTest, ViewportsAndScissorsAreFractionsOfTheTargetTruncated) {
  // Static storage lets the captureless lambdas below name these rectangles.
  static const ViewportRect half{0.f, 0.f, 0.5f, 1.f, 0.f, 1.f};
  static const ScissorRect quarter{0.25f, 0.25f, 0.5f, 0.5f};
  static const ViewportRect odd{0.1f, 0.3f, 0.33f, 0.5f, 0.25f, 0.75f};
  const RectCase cases[] = {
      {"viewport on a depth target alone", texture_format::DEPTH_STENCIL, 1024, 512, true,
       "rs_set_viewports 1 0 0 512 512\n"},
      {"scissor on a colour target", texture_format::R8G8B8A8, 800, 600, false,
       "rs_set_scissor_rects 1 200 150 600 450\n"},
      {"fractions truncate toward zero", texture_format::R8G8B8A8, 101, 33, false, "rs_set_viewports 1 10 9 33 16\n"},
  };
  for (const RectCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Rebuilding also frees the previous case's target; target() overwrites targets[0] without
    // deleting what was there.
    make(gpu::FEATURE_LEVEL_11_0);
    target(0, c.format, c.width, c.height);
    // The case picks its command: depth cases set the half viewport, cases whose expected text
    // mentions a scissor set the quarter scissor, and the rest set the odd viewport.
    if (c.depth)
      scope([](RenderContext& rc, ContextTest& t) {
        rc.set_depth_stencil_target(t.targets[0]);
        rc.set_viewports(1, &half);
      });
    else if (std::string(c.expected).find("scissor") != std::string::npos)
      scope([](RenderContext& rc, ContextTest& t) {
        rc.set_render_target(0, t.targets[0]);
        rc.set_scissor_rects(1, &quarter);
      });
    else
      scope([](RenderContext& rc, ContextTest& t) {
        rc.set_render_target(0, t.targets[0]);
        rc.set_viewports(1, &odd);
      });
    // The full log is compared, and it holds no target binding: that waits for a batch, while
    // viewports and scissors are sent at once.
    EXPECT_EQ(run(), c.expected);
  }
}

struct ClearCase {
  u32 flags;
  const char* expected;  // $c: the colour view, $d: the depth view
};

// Clears need no batch after them. The colour view is cleared before the depth view, and the first
// number of a depth clear is 1 for depth, 2 for stencil and 3 for both.
TEST_F(ContextTest, ClearsTouchTheBoundSlotsAsSet) {
  const ClearCase cases[] = {
      {CLEAR_COLOR, "clear_render_target_view $c 0.25 0.5 0.75 1\n"},
      {CLEAR_DEPTH | CLEAR_STENCIL, "clear_depth_stencil_view $d 3 1 0\n"},
      {CLEAR_STENCIL, "clear_depth_stencil_view $d 2 1 0\n"},
      {CLEAR_COLOR | CLEAR_DEPTH, "clear_render_target_view $c 0.25 0.5 0.75 1\nclear_depth_stencil_view $d 1 1 0\n"},
  };
  for (const ClearCase& c : cases) {
    SCOPED_TRACE(c.flags);
    make(gpu::FEATURE_LEVEL_11_0);
    RenderTarget& color = target(0, texture_format::R8G8B8A8, 8, 8);
    const f32 clear_color[4] = {0.25f, 0.5f, 0.75f, 1.f};
    // The clear command carries flags alone; the colour comes from the target, so it has to be in
    // place before the clear is recorded.
    memcpy(color.clear_color, clear_color, sizeof clear_color);
    target(1, texture_format::DEPTH_STENCIL, 8, 8);
    // Written out instead of using scope(), whose function pointer could not capture the case's
    // flags.
    context->begin_state_scope(0);
    context->set_render_target(0, targets[0]);
    context->set_depth_stencil_target(targets[1]);
    context->clear(c.flags);
    context->end_state_scope();
    std::string expected = c.expected;
    // View ids are known only once the targets exist, so the marks are replaced here. Each mark is
    // two characters long, and an id never contains one, so the inner loop ends.
    for (auto [mark, view] : {std::pair{std::string("$c"), id(entry(color)._render_target_views[0].get())},
                              std::pair{std::string("$d"), id(entry(*targets[1])._depth_stencil_views[0].get())}})
      for (size_t at; (at = expected.find(mark)) != std::string::npos;)
        expected.replace(at, 2, view);
    EXPECT_EQ(only(run(), "clear"), expected);
  }
}

struct DrawCase {
  const char* what;
  bool indexed;
  u32 primitive_type, instances;
  const char* expected;
};

// Indexed draws derive their count from the primitives: 10 triangles give 30 indices and 10 lines
// give 20, followed by first index 6 and base vertex 2. Draws without indices use vertex_count,
// here 7, and ignore primitive_count. One instance takes the plain call, three take the instanced
// one.
TEST_F(ContextTest, DrawsCountIndicesByPrimitiveAndInstanceOnlyAboveOne) {
  const DrawCase cases[] = {
      {"indexed triangles", true, TRIANGLE_LIST, 1, "draw_indexed 30 6 2\n"},
      {"indexed triangles, 3 instances", true, TRIANGLE_LIST, 3, "draw_indexed_instanced 30 3 6 2 0\n"},
      {"indexed lines", true, LINE_LIST, 1, "draw_indexed 20 6 2\n"},
      {"vertices", false, TRIANGLE_LIST, 1, "draw 7 2\n"},
      {"vertices, 3 instances", false, TRIANGLE_LIST, 3, "draw_instanced 7 3 2 0\n"},
  };
  for (const DrawCase& c : cases) {
    SCOPED_TRACE(c.what);
    make(gpu::FEATURE_LEVEL_11_0);
    Shader& s = simple();
    const u16 indices[40] = {};
    const f32 vertices[3 * 12] = {};
    // The streams are large enough for the ranges drawn: indices 6 to 35 of 40, and vertices 2 to
    // 8 of 12.
    VertexStream v = vertex_stream(1, 12, 12, STREAM_DEVICE_BUFFER, vertices);
    IndexStream i = index_stream(2, 40, STREAM_DEVICE_BUFFER, indices);
    Batch b(allocator);
    b.resources.push_back({RenderResource::VERTEX_STREAM, v.header.render_resource_handle});
    if (c.indexed)
      b.resources.push_back({RenderResource::INDEX_STREAM, i.header.render_resource_handle});
    b.primitive_type = c.primitive_type;
    b.primitive_count = 10;
    b.first_vertex = 2;
    b.first_index = 6;
    b.vertex_count = 7;
    b.instance_count = c.instances;
    draw(s, b);
    const std::string log = run();
    // The prefix "draw" also matches draw_indexed and the instanced forms, so a wrong or
    // additional draw of another form would show up here.
    EXPECT_EQ(only(log, "draw"), c.expected);
    EXPECT_EQ(only(log, "ia_set_primitive_topology"),
              c.primitive_type == LINE_LIST ? "ia_set_primitive_topology 2\n" : "ia_set_primitive_topology 4\n");
    const gpu::Buffer* vb = manager->vertex_buffer(v.header.render_resource_handle)->buffer()->buffer();
    // The sixteen vertex slots are bound together, one buffer and fifteen nulls, followed by
    // stride 12 and offset 0.
    EXPECT_EQ(only(log, "ia_set_vertex_buffers"), "ia_set_vertex_buffers 0 " + id(vb) +
                                                       ",null,null,null,null,null,null,null,null,null,null,null,"
                                                       "null,null,null,null 12 0\n");
    // The index stream exists in every case but is put in the batch only for indexed ones, so the
    // others must show no index buffer call.
    const gpu::Buffer* ib = manager->index_buffer(i.header.render_resource_handle)->buffer()->buffer();
    EXPECT_EQ(only(log, "ia_set_index_buffer"),
              c.indexed ? "ia_set_index_buffer " + id(ib) + " 57 0\n" : std::string());
    // Both headers are still listed in `resources`; destroy() checks is_live first, so they are
    // not released a second time.
    manager->release(v.header);
    manager->release(i.header);
  }
}

TEST_F(ContextTest, HullAndDomainStagesDrawPatches) {
  compiled("s");
  finish();
  ShaderProgram& p = program(compiled_at(0));
  vs_ps(p, "s");
  stage(p, STAGE_SLOT_HULL, Kind::HULL, "hs");
  stage(p, STAGE_SLOT_DOMAIN, Kind::DOMAIN, "ds");
  Shader& s = create_shader(compiled_at(0), 0);
  draw(s, triangles(1));
  const std::string log = run();
  // The batch is still a triangle list, which gives topology 4 without these stages; with a hull
  // and a domain stage it becomes 35.
  EXPECT_EQ(only(log, "ia_set_primitive_topology"), "ia_set_primitive_topology 35\n");
  EXPECT_EQ(only(log, "set_shader"), only(pass_calls(pass_of(s)), "set_shader"));
  // The comparison above takes its expected text from the pass itself, so a hull stage missing
  // from the pass would be missing on both sides. This line catches that.
  EXPECT_NE(log.find("set_shader hull"), std::string::npos);
}

// Streams whose data stays on the CPU are appended to the executor's dynamic buffer and bound
// from it, each at the place its data went.
TEST_F(ContextTest, CpuStreamsAreAppendedAndBoundFromTheDynamicBuffer) {
  Shader& s = simple();
  const f32 positions[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  const f32 colours[12] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
  // The strides differ on purpose: 3 * 12 = 36 bytes of positions and 3 * 16 = 48 bytes of colours
  // need different alignment in the one buffer.
  VertexStream a = vertex_stream(1, 3, 12, STREAM_CPU_DATA, positions);
  VertexStream b = vertex_stream(2, 3, 16, STREAM_CPU_DATA, colours);
  Batch batch = triangles(1);
  batch.resources.push_back({RenderResource::VERTEX_STREAM, a.header.render_resource_handle});
  batch.resources.push_back({RenderResource::VERTEX_STREAM, b.header.render_resource_handle});
  draw(s, batch);
  run();
  const auto slot0 = executor->vertex_buffer_binding(0);
  const auto slot1 = executor->vertex_buffer_binding(1);
  // Stops the test here on null, since the buffer's memory is read through this pointer further
  // down.
  ASSERT_NE(slot0.buffer, nullptr);
  EXPECT_EQ(slot0.buffer, executor->vertex_buffer().buffer());
  EXPECT_EQ(slot1.buffer, slot0.buffer);
  EXPECT_EQ(slot0.stride, 12u);
  EXPECT_EQ(slot1.stride, 16u);
  // The second stream made the buffer grow: both streams' data is in the buffer bound.
  EXPECT_GT(slot1.offset, slot0.offset);
  // Each offset must be a whole number of the stream's own strides. If the positions began at 0
  // they would end at 36, and the colours could start no earlier than 48.
  EXPECT_EQ(slot0.offset % 12, 0u);
  EXPECT_EQ(slot1.offset % 16, 0u);
  const u8* memory = slot0.buffer->cpu_data;
  // Reading the positions through the buffer that is bound at the end shows that they are still
  // there after it grew.
  EXPECT_EQ(memcmp(memory + slot0.offset, positions, sizeof positions), 0);
  EXPECT_EQ(memcmp(memory + slot1.offset, colours, sizeof colours), 0);
  EXPECT_EQ(executor->vertex_buffer_binding(2).buffer, nullptr);
}

TEST_F(ContextTest, AComputeBatchDispatchesAndDrawsNothing) {
  compiled("s");
  finish();
  stage(program(compiled_at(0)), STAGE_SLOT_COMPUTE, Kind::COMPUTE, "cs");
  Shader& s = create_shader(compiled_at(0), 0);
  Batch b(allocator);
  b.group_count[0] = 2;
  b.group_count[1] = 3;
  b.group_count[2] = 4;
  draw(s, b);
  // A compute pass still sets its rasterizer, depth-stencil and blend states, but no topology, and
  // its group counts go straight into the dispatch.
  EXPECT_EQ(run(), pass_calls(pass_of(s)) + "dispatch 2 3 4\n");
}

// Updates and copies reach the manager with the executor's own device context.
TEST_F(ContextTest, UpdateAndCopyCommandsGoThroughTheManager) {
  Vector<u8> pixels(allocator);
  pixels.resize(4 * 4 * 4);
  TextureImage textures[2] = {TextureImage(allocator), TextureImage(allocator)};
  for (u32 i = 0; i < 2; ++i) {
    textures[i].render_resource_handle = handle(RenderResource::TEXTURE, 30 + i);
    textures[i].image = {texture_format::R8G8B8A8, IMAGE_2D, 4, 4, 1, 1};
    manager->create(textures[i].header(), nullptr);
    resources.push_back(textures[i].header());
  }
  // The texture was created without data; the pixels are attached afterwards so that the update
  // has something to upload.
  textures[0]._data.push_back(pixels.data());
  Vector<u8> vertices(allocator);
  vertices.resize(3 * 12);
  VertexStream v = vertex_stream(1, 3, 12, STREAM_DEVICE_BUFFER, vertices.data());
  v.data.holder = &vertices;
  // Keys 1, 2 and 3 keep the commands in this order, so the copy runs after the update of its
  // source.
  context->update(textures[0], 1);
  context->update(v.header, 2);
  // The destination comes first: textures[1] receives the contents of textures[0].
  context->copy_resource(textures[1].header(), textures[0].header(), 3, nullptr);
  const gpu::Object* texture = manager->texture(textures[0].render_resource_handle)->_texture->resource();
  const gpu::Object* copy = manager->texture(textures[1].render_resource_handle)->_texture->resource();
  const gpu::Object* buffer = manager->vertex_buffer(v.header.render_resource_handle)->buffer()->buffer();
  // The texture upload has a row pitch of 4 texels * 4 bytes = 16, and the vertex upload covers 3
  // * 12 = 36 bytes.
  EXPECT_EQ(run(), "update_subresource " + id(texture) + " 0 whole 16\nupdate_subresource " + id(buffer) +
                       " 0 box 36\ncopy_subresource_region " + id(copy) + " 0 0 0 0 " + id(texture) + " 0 whole\n");
}

// A pass number the program does not have would index outside its passes.
TEST_F(ContextTest, APassNumberOutsideTheProgramIsFatalAndTheBatchSkipped) {
  Shader& s = simple();
  // Covers both sides of the valid range for a shader of one pass: the first key has no pass bits
  // set and gives number 0, the second gives number 2.
  for (u64 pass_key : {u64(1) << 55, u64(2) << render_sorting::HIGH_PASS_SHIFT}) {
    compiled_at(0)._passes[0].pass_keys[0] = pass_key;
    const u32 number = u32(pass_key >> render_sorting::HIGH_PASS_SHIFT) & 7;
    draw(s, triangles(1));
    EXPECT_FATAL(run(), "Assertion failed: number != 0 && number <= program->pass_count()\nPass " +
                            std::to_string(number) + " of a shader with 1 passes");
    // The fatal error keeps run() from reaching its own reset(), so the recorded batch must be
    // dropped here or it would run again with the next one.
    context->reset();
    ReturningErrors errors;
    draw(s, triangles(1));
    EXPECT_EQ(run(), "");
  }
}

// Pass numbers run up to seven, in the high or the low bits of the key as the shader's sort
// flag says: a shader of seven passes draws each with its own states and stages, in order.
TEST_F(ContextTest, EveryPassNumberUpToSevenDrawsItsOwnPass) {
  for (const u32 sort_flag : {1u, 0u}) {
    SCOPED_TRACE(sort_flag);
    make(gpu::FEATURE_LEVEL_11_0);
    // Goes to the library directly because compiled() can name at most three passes.
    CompiledShader& c = library->shader("s", {"a", "b", "c", "d", "e", "f", "g"});
    c.sort_flag = sort_flag;
    // Pass i gets number i + 1, since 0 is not a valid pass number; 7 is the largest value that
    // fits the three pass bits.
    for (u32 i = 0; i < 7; ++i)
      c._passes[i].pass_keys[0] = sort_flag ? u64(i + 1) << render_sorting::HIGH_PASS_SHIFT : u64(i + 1);
    finish();
    for (u32 i = 0; i < 7; ++i)
      vs_ps(program(compiled_at(0), i), std::to_string(i + 1).c_str());
    Shader& s = create_shader(compiled_at(0), 0);
    // A single batch yields seven draws. Each pass brings its own states and shaders, while the
    // topology is set once, ahead of the first draw, because it does not change.
    std::string expected;
    for (u32 n = 1; n <= 7; ++n)
      expected += pass_calls(pass_of(s, n)) + (n == 1 ? "ia_set_primitive_topology 4\n" : "") + "draw 3 0\n";
    draw(s, triangles(1));
    EXPECT_EQ(run(), expected);
  }
}

TEST_F(ContextTest, MoreThanSixteenStreamsIsFatalAndTheExcessIgnored) {
  Shader& s = simple();
  const f32 vertices[3] = {};
  Batch b = triangles(1);
  // Handles 1 to 17 make seventeen streams, one more than there are slots. Each holds a single
  // vertex of 12 bytes, which is the whole of `vertices`.
  for (u32 i = 0; i < 17; ++i)
    b.resources.push_back(
        {RenderResource::VERTEX_STREAM, vertex_stream(1 + i, 1, 12, STREAM_DEVICE_BUFFER, vertices).header.render_resource_handle});
  draw(s, b);
  EXPECT_FATAL(run(), "A batch binds more than 16 vertex streams");
  context->reset();
  ReturningErrors errors;
  draw(s, b);
  run();
  // Slot n must hold the stream with handle index n + 1, so the first sixteen keep their places
  // and the last one is left out.
  for (u32 slot = 0; slot < 16; ++slot)
    EXPECT_EQ(executor->vertex_buffer_binding(slot).buffer,
              manager->vertex_buffer(handle(RenderResource::VERTEX_STREAM, 1 + slot))->buffer()->buffer());
}

// Commands written past the writers' checks: a colour slot beyond the eight, and a message type
// the executor does not know.
TEST_F(ContextTest, AColourSlotAboveSevenIsFatalAndUnknownMessagesAreSkipped) {
  RenderTarget& t = target(0, texture_format::R8G8B8A8, 8, 8);
  const u32 begin = context->write_position();
  // Type 11 comes first, so the executor has to step over its 8 bytes, seven letters and the
  // terminator, to reach the target command whose error is expected below.
  context->write_message(11, "ignored", 8);
  const SetRenderTargetPayload slot8{8, &t, 0};
  context->write_message(render_command::SET_RENDER_TARGET, &slot8, sizeof slot8);
  // Built by hand to span exactly the two messages written since `begin`. The context is not reset
  // in between, so the second execute() reads the same bytes.
  const SortEntry e{0, context, begin, context->write_position() - begin, true};
  EXPECT_FATAL(executor->execute(1, &e), "Render target slot 8 is beyond the 8 colour slots");
  ReturningErrors errors;
  // execute() is called without run(), so the calls logged while creating the target have to be
  // cleared here for the log to be empty at the end.
  device->clear_calls();
  executor->execute(1, &e);
  EXPECT_EQ(calls(), "");
}

// A reloaded shader frees its passes and a new pass may take a freed address: the executor must
// still set the new pass's states.
TEST_F(ContextTest, ReleasingAShaderMakesTheExecutorSetStatesAgain) {
  compiled("old");
  compiled("new");
  finish();
  vs_ps(program(compiled_at(0)), "old");
  vs_ps(program(compiled_at(1)), "new");
  // The cull mode is set for the second program alone, so the two passes ask for different
  // rasterizer states.
  states(program(compiled_at(1))._render_states, {{1, gpu::CULL_NONE}});
  Shader& s = create_shader(compiled_at(0), 0);
  draw(s, triangles(1));
  run();
  const D3DShaderPass* old_pass = &pass_of(s);
  // The shader keeps its handle while its program is swapped, and the release has to come first
  // because it frees the passes built from the old program.
  manager->release(s);
  s._program = &compiled_at(1);
  manager->create(s, nullptr);
  // Looked up again after create(), since the earlier pass was freed by the release.
  const D3DShaderPass& fresh = pass_of(s);
  draw(s, triangles(1));
  const std::string log = run();
  EXPECT_EQ(only(log, "rs_set_state"), "rs_set_state " + id(fresh.rasterizer->state) + "\n");
  EXPECT_EQ(only(log, "set_shader"), only(pass_calls(fresh), "set_shader"));
  (void)old_pass;
}

}  // namespace
}  // namespace tundra::test
