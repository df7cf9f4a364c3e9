/*
 * Checks what the resource manager builds from a compiled shader program: the render states,
 * sampler blocks and stages of its passes. A test declares a shader, calls finish, writes stage
 * code and states into the program's data and then creates the shader. The pass read back through
 * the shader's handle is built from that data at creation, so everything must be in place by then.
 * Tests with a table of cases start over with make for every case. Counts of live objects show
 * what passes share and what a release or a dropped stage leaves.
 */
#include "tests/d3d11_render_device/executor/executor_fixture.h"

#include "tests/support/returning_errors.h"

namespace tundra::test {
namespace {

using Kind = gpu::ShaderStageKind;

// Holds the shortcut for tests that vary nothing but the render states. Tests with other stages,
// samplers or passes go through the same steps themselves.
class ShaderProgramTest : public ExecutorTest {
protected:
  // One shader of one pass with a vertex and a pixel stage and the given render states.
  D3DShaderPass& one_pass(std::initializer_list<std::pair<u32, u32>> render_states) {
    // The order matters: declarations end with finish, program then gives the data to fill, and
    // create_shader reads it. A state added after create_shader would not reach the pass returned
    // here.
    compiled("s");
    finish();
    ShaderProgram& p = program(compiled_at(0));
    stage(p, STAGE_SLOT_VERTEX, Kind::VERTEX, "vs");
    stage(p, STAGE_SLOT_PIXEL, Kind::PIXEL, "ps");
    states(p._render_states, render_states);
    Shader& s = create_shader(compiled_at(0), 0);
    // Passes are numbered from 1, while the compiled shader is indexed from 0. The reference
    // points into the manager's shader, so it must not be used after that shader is released.
    return *manager->shader_program(s.render_resource_handle)->pass(1);
  }
};

// Pins the values a pass gets when its shader sets no state. Counter-clockwise front faces, the
// scissor test and LESS_EQUAL differ from Direct3D 11's own defaults, so the API's defaults can't
// stand in for these.
TEST_F(ShaderProgramTest, APassWithoutRenderStatesGetsTheDefaultDescriptions) {
  D3DShaderPass& pass = one_pass({});
  const gpu::RasterizerDesc& r = pass.rasterizer->desc;
  EXPECT_EQ(r.fill_mode, gpu::FILL_SOLID);
  EXPECT_EQ(r.cull_mode, gpu::CULL_BACK);
  EXPECT_TRUE(r.front_counter_clockwise);
  EXPECT_TRUE(r.depth_clip_enable);
  EXPECT_TRUE(r.scissor_enable);
  EXPECT_FALSE(r.multisample_enable);
  const gpu::DepthStencilDesc& d = pass.depth_stencil->desc;
  EXPECT_TRUE(d.depth_enable);
  EXPECT_EQ(d.depth_write_mask, 1u);
  EXPECT_EQ(d.depth_func, gpu::COMPARISON_LESS_EQUAL);
  EXPECT_FALSE(d.stencil_enable);
  EXPECT_EQ(d.stencil_read_mask, 0xff);
  EXPECT_EQ(d.back_face.stencil_func, gpu::COMPARISON_ALWAYS);
  const gpu::BlendDesc& b = pass.blend->desc;
  // All targets are looked at, as each has its own blend keys and a default missing from a later
  // one would not show in target 0.
  for (const gpu::RenderTargetBlendDesc& t : b.render_target) {
    EXPECT_FALSE(t.blend_enable);
    EXPECT_EQ(t.src_blend, gpu::BLEND_ONE);
    EXPECT_EQ(t.dest_blend, gpu::BLEND_ZERO);
    EXPECT_EQ(t.src_blend_alpha, gpu::BLEND_ONE);
    EXPECT_EQ(t.dest_blend_alpha, gpu::BLEND_ZERO);
    EXPECT_EQ(t.render_target_write_mask, 15);
  }
  // The objects behind the blocks are made from exactly these descriptions.
  EXPECT_EQ(pass.rasterizer->state, manager->rasterizer_state(D3DRasterizerState::DEFAULT));
  EXPECT_EQ(pass.depth_stencil->state, manager->depth_stencil_state(D3DDepthStencilState::DEFAULT));
  EXPECT_EQ(pass.blend->state, manager->blend_state(D3DBlendState::DEFAULT));
  // The kind tells an unset mask from a stored one. The value still has all 32 bits set, which
  // masks out no sample.
  EXPECT_EQ(pass.blend->sample_mask.kind, RenderStateValue::UNSET);
  EXPECT_EQ(pass.blend->sample_mask.value, 0xffffffffu);
}

struct StateCase {
  const char* what;
  std::vector<std::pair<u32, u32>> states;
  u32 target;  // the blend target checked
  gpu::Blend src, dest, src_alpha, dest_alpha;
};

// Keys: 29 independent blend, 30 + n blend enable, 38 + n source, 46 + n destination, 62 + n
// separate alpha, 70 + n source alpha.
TEST_F(ShaderProgramTest, BlendAlphaFactorsFollowTheColourFactorsThatReadAlpha) {
  // Key 38 is 38 + 0, the source of target 0, and value 5 is SRC_ALPHA. That factor reads alpha,
  // so the alpha source follows it. With 3, SRC_COLOR, it stays ONE, since Direct3D 11 refuses
  // colour factors in the alpha fields. Without key 29, target 3 gets the alpha factors derived
  // for target 0 while its colour factors stay ONE and ZERO. With key 29, target 2 (keys 40 and
  // 48) derives its own and target 0 keeps the defaults.
  const StateCase cases[] = {
      {"alpha blending, target 0", {{30, 1}, {38, 5}, {46, 6}}, 0, gpu::BLEND_SRC_ALPHA, gpu::BLEND_INV_SRC_ALPHA,
       gpu::BLEND_SRC_ALPHA, gpu::BLEND_INV_SRC_ALPHA},
      {"alpha blending, target 3 copies target 0's alpha", {{30, 1}, {38, 5}, {46, 6}}, 3, gpu::BLEND_ONE,
       gpu::BLEND_ZERO, gpu::BLEND_SRC_ALPHA, gpu::BLEND_INV_SRC_ALPHA},
      {"a colour factor leaves the alpha factor ONE", {{30, 1}, {38, 3}, {46, 6}}, 0, gpu::BLEND_SRC_COLOR,
       gpu::BLEND_INV_SRC_ALPHA, gpu::BLEND_ONE, gpu::BLEND_INV_SRC_ALPHA},
      {"src_blend1 changes target 1 only", {{39, 5}}, 1, gpu::BLEND_SRC_ALPHA, gpu::BLEND_ZERO, gpu::BLEND_ONE,
       gpu::BLEND_ZERO},
      {"src_blend1 leaves target 0", {{39, 5}}, 0, gpu::BLEND_ONE, gpu::BLEND_ZERO, gpu::BLEND_ONE, gpu::BLEND_ZERO},
      {"separate alpha keeps its own factors", {{38, 5}, {62, 1}, {70, 7}}, 0, gpu::BLEND_SRC_ALPHA, gpu::BLEND_ZERO,
       gpu::BLEND_DEST_ALPHA, gpu::BLEND_ZERO},
      {"independent blend derives per target", {{29, 1}, {40, 6}, {48, 18}}, 2, gpu::BLEND_INV_SRC_ALPHA,
       gpu::BLEND_SRC1_ALPHA, gpu::BLEND_INV_SRC_ALPHA, gpu::BLEND_SRC1_ALPHA},
      {"independent blend leaves other targets", {{29, 1}, {40, 6}}, 0, gpu::BLEND_ONE, gpu::BLEND_ZERO,
       gpu::BLEND_ONE, gpu::BLEND_ZERO},
  };
  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.what);
    // compiled_at(0) has to name this row's shader and not that of the row before, so each turn
    // begins with make.
    make(gpu::FEATURE_LEVEL_11_0);
    compiled("s");
    finish();
    ShaderProgram& p = program(compiled_at(0));
    stage(p, STAGE_SLOT_PIXEL, Kind::PIXEL, "ps");
    for (auto [key, value] : c.states)
      states(p._render_states, {{key, value}});
    Shader& s = create_shader(compiled_at(0), 0);
    const gpu::RenderTargetBlendDesc& t =
        manager->shader_program(s.render_resource_handle)->pass(1)->blend->desc.render_target[c.target];
    EXPECT_EQ(t.src_blend, c.src);
    EXPECT_EQ(t.dest_blend, c.dest);
    EXPECT_EQ(t.src_blend_alpha, c.src_alpha);
    EXPECT_EQ(t.dest_blend_alpha, c.dest_alpha);
    ASSERT_NE(manager->shader_program(s.render_resource_handle)->pass(1)->blend->state, nullptr);
  }
}

TEST_F(ShaderProgramTest, RenderStateKeysSetTheirFieldsAndKeepReferencesUnresolved) {
  // State values are u32, so a float travels as its bit pattern. A numeric conversion would turn
  // 0.25 into 0.
  const f32 bias = 0.25f;
  // u32(-4) is 0xfffffffc and must be read back as -4. Values wider than their field are cut:
  // 0x1f0f leaves 0x0f in the stencil read mask, and 0x103 leaves 0x3 in the write mask. Key 500
  // belongs to no field checked below, and the pass must be built in spite of it.
  D3DShaderPass& pass = one_pass({{1, gpu::CULL_NONE}, {2, 0}, {3, u32(-4)}, {5, bits(bias)}, {7, 0}, {11, 0},
                                  {12, gpu::COMPARISON_GREATER}, {14, 0x1f0f}, {21, gpu::STENCIL_OP_INCR},
                                  {25, 1}, {94, 0x103}, {104, 1}, {500, 7}});
  EXPECT_EQ(pass.rasterizer->desc.cull_mode, gpu::CULL_NONE);
  EXPECT_FALSE(pass.rasterizer->desc.front_counter_clockwise);
  EXPECT_EQ(pass.rasterizer->desc.depth_bias, -4);
  EXPECT_EQ(pass.rasterizer->desc.slope_scaled_depth_bias, bias);
  EXPECT_FALSE(pass.rasterizer->desc.scissor_enable);
  EXPECT_EQ(pass.depth_stencil->desc.depth_write_mask, 0u);
  EXPECT_EQ(pass.depth_stencil->desc.depth_func, gpu::COMPARISON_GREATER);
  EXPECT_EQ(pass.depth_stencil->desc.stencil_read_mask, 0x0f);
  // The two faces have separate keys: 21 reaches the back face, and the front face stays at its
  // default.
  EXPECT_EQ(pass.depth_stencil->desc.back_face.stencil_depth_fail_op, gpu::STENCIL_OP_INCR);
  EXPECT_EQ(pass.depth_stencil->desc.front_face.stencil_depth_fail_op, gpu::STENCIL_OP_KEEP);
  EXPECT_TRUE(pass.depth_stencil->depth_bounds_enable);
  EXPECT_EQ(pass.blend->desc.render_target[0].render_target_write_mask, 0x3);
  EXPECT_FALSE(pass.blend->srgb[0]);
  EXPECT_TRUE(pass.blend->srgb[1]);

  // A reference is stored whole and never resolved.
  make(gpu::FEATURE_LEVEL_11_0);
  compiled("s");
  finish();
  ShaderProgram& p = program(compiled_at(0));
  stage(p, STAGE_SLOT_PIXEL, Kind::PIXEL, "ps");
  RenderState ref;
  ref.key = 24;
  ref.value.kind = RenderStateValue::REFERENCE;
  ref.value.reference = IdString32(0x1234u);
  // Pushed by hand, because the pairs of u32 given to the states helper can't carry a reference.
  p._render_states.push_back(ref);
  Shader& s = create_shader(compiled_at(0), 0);
  const D3DDepthStencilState& d = *manager->shader_program(s.render_resource_handle)->pass(1)->depth_stencil;
  EXPECT_EQ(d.stencil_ref.kind, RenderStateValue::REFERENCE);
  EXPECT_EQ(d.stencil_ref.reference.id(), 0x1234u);
  // No state sets this bound, so it holds its default of 1.0, kept as float bits.
  EXPECT_EQ(d.depth_bounds_max.value, bits(1.f));
}

// The first sampler shows the defaults, the second that a key changes its own field and leaves the
// neighbours alone. The keys are listed in falling order, so the result can't depend on a rising
// one.
TEST_F(ShaderProgramTest, SamplerBlocksTakeTheirKeysAndTheSrgbFlag) {
  compiled("s");
  finish();
  ShaderProgram& p = program(compiled_at(0));
  stage(p, STAGE_SLOT_PIXEL, Kind::PIXEL, "ps");
  sampler(p, "plain");
  sampler(p, "albedo", {{13, 1}, {7, bits(1.f)}, {1, gpu::TEXTURE_ADDRESS_CLAMP}, {0, gpu::FILTER_MIN_MAG_MIP_POINT}});
  Shader& s = create_shader(compiled_at(0), 0);
  D3DShaderPass& pass = *manager->shader_program(s.render_resource_handle)->pass(1);
  ASSERT_EQ(pass.samplers.size(), 2u);
  EXPECT_EQ(pass.samplers[0].name, IdString32("plain"));
  EXPECT_FALSE(pass.samplers[0].sampler->srgb);
  EXPECT_EQ(pass.samplers[0].sampler->desc.filter, gpu::FILTER_MIN_MAG_MIP_LINEAR);
  EXPECT_EQ(pass.samplers[0].sampler->desc.max_anisotropy, 16u);
  const D3DSamplerState& albedo = *pass.samplers[1].sampler;
  EXPECT_TRUE(albedo.srgb);
  // Key 7 reaches only the first border component and key 1 only the U address, so the fields
  // beside them still hold defaults.
  EXPECT_EQ(albedo.desc.border_color[0], 1.f);
  EXPECT_EQ(albedo.desc.border_color[1], 0.f);
  EXPECT_EQ(albedo.desc.address_u, gpu::TEXTURE_ADDRESS_CLAMP);
  EXPECT_EQ(albedo.desc.address_v, gpu::TEXTURE_ADDRESS_WRAP);
  EXPECT_EQ(albedo.desc.filter, gpu::FILTER_MIN_MAG_MIP_POINT);
  EXPECT_NE(albedo.state, pass.samplers[0].sampler->state);
}

// Equal content gives equal objects: the two passes are separate, yet their state pointers and the
// vertex shader made from the same text are the same.
TEST_F(ShaderProgramTest, PassesWithTheSameStatesShareTheirObjects) {
  compiled("s", 2);
  finish();
  for (u32 i = 0; i < 2; ++i) {
    ShaderProgram& p = program(compiled_at(0), i);
    stage(p, STAGE_SLOT_VERTEX, Kind::VERTEX, "vs");
    stage(p, STAGE_SLOT_PIXEL, Kind::PIXEL, "ps");
    states(p._render_states, {{30, 1}, {38, 5}, {46, 6}});
    sampler(p, "s", {{1, gpu::TEXTURE_ADDRESS_CLAMP}});
  }
  Shader& s = create_shader(compiled_at(0), 0);
  D3DShader& shader = *manager->shader_program(s.render_resource_handle);
  ASSERT_EQ(shader.pass_count(), 2u);
  D3DShaderPass &a = *shader.pass(1), &b = *shader.pass(2);
  EXPECT_NE(&a, &b);
  EXPECT_EQ(a.rasterizer->state, b.rasterizer->state);
  EXPECT_EQ(a.depth_stencil->state, b.depth_stencil->state);
  EXPECT_EQ(a.blend->state, b.blend->state);
  EXPECT_EQ(a.samplers[0].sampler->state, b.samplers[0].sampler->state);
  EXPECT_EQ(a.vertex()->shader, b.vertex()->shader);
  EXPECT_EQ(manager->shader_cache_size(u32(Kind::VERTEX)), 1u);
  // Neither pass uses the default blend description, so a total of one also shows that no default
  // blend state was made ahead of use.
  EXPECT_EQ(device->live_objects(gpu::ObjectKind::BLEND_STATE), 1u);
}

// What a feature level allows. The hull and domain stages share one flag because they come and go
// together.
struct LevelCase {
  gpu::FeatureLevel level;
  bool compute, hull_domain;
};

// Slot 1 is the domain stage and slot 2 the hull stage; compute needs 10_0 and tessellation 11_0,
// and a level without them drops the stage silently.
TEST_F(ShaderProgramTest, StagesComeFromTheirSlotsAsTheFeatureLevelAllows) {
  const LevelCase cases[] = {{gpu::FEATURE_LEVEL_11_0, true, true},
                             {gpu::FEATURE_LEVEL_10_1, true, false},
                             {gpu::FEATURE_LEVEL_9_3, false, false}};
  for (const LevelCase& c : cases) {
    SCOPED_TRACE(c.level);
    make(c.level);
    compiled("s");
    finish();
    ShaderProgram& p = program(compiled_at(0));
    // The same five slots are filled at every level, so the level alone decides which stages the
    // pass gets. Geometry is never filled and stays null throughout.
    stage(p, STAGE_SLOT_VERTEX, Kind::VERTEX, "vs");
    stage(p, STAGE_SLOT_DOMAIN, Kind::DOMAIN, "ds");
    stage(p, STAGE_SLOT_HULL, Kind::HULL, "hs");
    stage(p, STAGE_SLOT_PIXEL, Kind::PIXEL, "ps");
    stage(p, STAGE_SLOT_COMPUTE, Kind::COMPUTE, "cs");
    Shader& s = create_shader(compiled_at(0), 0);
    D3DShaderPass& pass = *manager->shader_program(s.render_resource_handle)->pass(1);
    EXPECT_NE(pass.stage(Kind::VERTEX), nullptr);
    EXPECT_NE(pass.stage(Kind::PIXEL), nullptr);
    EXPECT_EQ(pass.stage(Kind::GEOMETRY), nullptr);
    EXPECT_EQ(pass.stage(Kind::COMPUTE) != nullptr, c.compute);
    // These two stop the test on a mismatch, as the branch below dereferences both stages.
    ASSERT_EQ(pass.stage(Kind::HULL) != nullptr, c.hull_domain);
    ASSERT_EQ(pass.stage(Kind::DOMAIN) != nullptr, c.hull_domain);
    if (c.hull_domain) {
      // The pass points at the stage inside the program's data and holds no copy, so that data
      // must outlive the pass. Comparing with the hull slot catches a swap of hull and domain.
      EXPECT_EQ(pass.stage(Kind::HULL)->stage, &p.stages[STAGE_SLOT_HULL]);
      EXPECT_EQ(pass.stage(Kind::HULL)->shader->stage(), Kind::HULL);
      EXPECT_EQ(pass.stage(Kind::DOMAIN)->shader->stage(), Kind::DOMAIN);
    }
    EXPECT_EQ(log.text(), "");
  }
}

// A refused compute shader is not fatal: the shader and its pass exist, but the stage is null, so
// users of the pass must allow for that.
TEST_F(ShaderProgramTest, AComputeShaderTheDeviceRefusesIsAWarningAndNoStage) {
  compiled("s");
  finish();
  ShaderProgram& p = program(compiled_at(0));
  stage(p, STAGE_SLOT_COMPUTE, Kind::COMPUTE, "cs");
  // Armed right before creation, so the one failure falls on the compute shader, the only stage of
  // this program.
  device->fail_next(gpu::ObjectKind::SHADER);
  Shader& s = create_shader(compiled_at(0), 0);
  EXPECT_EQ(manager->shader_program(s.render_resource_handle)->pass(1)->stage(Kind::COMPUTE), nullptr);
  EXPECT_NE(log.text().find("Failed creating compute shader!"), std::string::npos) << log.text();
}

// Messages 6 and 7 build and tear down the program; the teardown drops exactly one use of each
// shader object, so a stage another shader shares stays alive.
TEST_F(ShaderProgramTest, ResourceMessagesCreateAndReleaseProgramsDroppingOneUsePerStage) {
  compiled("a");
  compiled("b");
  finish();
  // Four stages but three distinct texts, as both programs use the same vertex stage. That gives
  // the three live shader objects expected after the first dispatch.
  for (u32 i = 0; i < 2; ++i) {
    ShaderProgram& p = program(compiled_at(i));
    stage(p, STAGE_SLOT_VERTEX, Kind::VERTEX, "shared vs");
    stage(p, STAGE_SLOT_PIXEL, Kind::PIXEL, i ? "ps b" : "ps a");
  }
  // Built by hand, because create_shader would already have made the program that the message is
  // to create. Program and handle must be set before dispatch, since the payload carries nothing
  // but the pointer.
  Shader* a = shaders.push_back(allocator.make_new<Shader>(nullptr, allocator));
  Shader* b = shaders.push_back(allocator.make_new<Shader>(nullptr, allocator));
  a->_program = &compiled_at(0);
  b->_program = &compiled_at(1);
  a->render_resource_handle = handle(RenderResource::SHADER, 3);
  b->render_resource_handle = handle(RenderResource::SHADER, 5);
  CommandStream stream(allocator, 256);
  for (Shader* s : {a, b}) {
    // This local is gone when dispatch runs, so the stream has to hold the payload's bytes itself.
    // The Shader behind the pointer must still be alive then.
    const ObjectPayload create{s};
    stream.write_message(resource_message::CREATE_SHADER, &create, sizeof create);
  }
  manager->dispatch(stream);
  ASSERT_NE(manager->shader_program(a->render_resource_handle), nullptr);
  ASSERT_NE(manager->shader_program(b->render_resource_handle), nullptr);
  EXPECT_EQ(device->live_objects(gpu::ObjectKind::SHADER), 3u);

  stream.rewind();
  const ReleasePayload release{RenderResource::SHADER, a->render_resource_handle};
  stream.write_message(resource_message::RELEASE_SHADER, &release, sizeof release);
  manager->dispatch(stream);
  EXPECT_FALSE(manager->is_live(RenderResource::SHADER, a->render_resource_handle));
  // The shared vertex shader goes from two uses to one and stays cached, while the text "ps a"
  // loses its only use and its object is destroyed: three objects become two.
  EXPECT_EQ(manager->shader_cache_size(u32(Kind::VERTEX)), 1u);
  EXPECT_EQ(manager->shader_cache_size(u32(Kind::PIXEL)), 1u);
  EXPECT_EQ(device->live_objects(gpu::ObjectKind::SHADER), 2u);
  // b's program still draws with the shared vertex shader.
  EXPECT_EQ(manager->shader_program(b->render_resource_handle)->pass(1)->vertex()->shader->ref_count(), 1u);
}

// One way to step past a stage's slots: bind adds the binding to the pixel stage, and message is
// the fatal text expected for it.
struct BindPointCase {
  const char* what;
  void (*bind)(ShaderStage&);
  const char* message;
};

// Bind points index device arrays of the stage's slots: one beyond them would be written past
// the arrays, so the pass is built without the stage.
TEST_F(ShaderProgramTest, ABindPointBeyondTheStagesSlotsIsFatalAndDropsTheStage) {
  // The last two numbers of a binding are its first register and its count, and their sum must not
  // pass the limit. The texture row shows that the whole range counts: 31 is a valid start, but 31
  // + 2 = 33 is more than 32. The message names the first register, not the one that is too high.
  const BindPointCase cases[] = {
      {"constant buffer", [](ShaderStage& s) { s.constant_buffers.push_back({0, 16, 14, 1}); },
       "Constant buffer register b14 of the pixel stage lies beyond its 14 slots"},
      {"texture", [](ShaderStage& s) { s.resources.push_back({IdString32("t"), 0, 31, 2}); },
       "Resource register t31 of the pixel stage lies beyond its 32 slots"},
      {"unordered-access view", [](ShaderStage& s) { s.unordered_access_views.push_back({{}, 0, 8, 1}); },
       "Unordered-access view register u8 of the pixel stage lies beyond its 8 slots"},
      {"sampler", [](ShaderStage& s) { s.samplers.push_back({IdString32("s"), 16, 1}); },
       "Sampler register s16 of the pixel stage lies beyond its 16 slots"},
  };
  for (const BindPointCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The same binding is tried twice: directly on the bindings, to catch the fatal message, and
    // through shader creation with errors that return, to see what is left of the pass.
    for (bool returning : {false, true}) {
      make(gpu::FEATURE_LEVEL_11_0);
      library->texture(compiled("s"), "t");
      finish();
      ShaderProgram& p = program(compiled_at(0));
      stage(p, STAGE_SLOT_PIXEL, Kind::PIXEL, "ps");
      c.bind(p.stages[STAGE_SLOT_PIXEL]);
      if (!returning) {
        D3DStageBindings bindings(*manager);
        Vector<D3DSamplerEntry> none(allocator);
        EXPECT_FATAL(bindings.init(Kind::PIXEL, &p.stages[STAGE_SLOT_PIXEL], none), c.message);
        // Called although init failed, so destroy has to cope with bindings that were only partly
        // set up.
        bindings.destroy();
        continue;
      }
      ReturningErrors errors;
      Shader& s = create_shader(compiled_at(0), 0);
      EXPECT_EQ(manager->shader_program(s.render_resource_handle)->pass(1)->stage(Kind::PIXEL), nullptr);
      // Nothing made for the dropped stage may remain: no cached or live shader, and no buffer.
      EXPECT_EQ(manager->shader_cache_size(u32(Kind::PIXEL)), 0u);
      EXPECT_EQ(device->live_objects(gpu::ObjectKind::SHADER), 0u);
      EXPECT_EQ(device->live_objects(gpu::ObjectKind::BUFFER), 0u);
    }
  }
}

}  // namespace
}  // namespace tundra::test
