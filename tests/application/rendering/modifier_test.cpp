/*
 * Builds resource generators from short configuration texts, runs them and compares the recorded
 * render commands with the values worked out by hand. Each test calls setup first, since that
 * makes the generators, targets and shaders which run and the direct lookups then use. The
 * recorded commands carry a sort key and messages, and the helpers here find a batch among them
 * and read shader constants out of its payload. Fullscreen passes and compute kernels are checked
 * for bindings, inputs, group counts, missing names and viewport materials. The stereo modifier is
 * driven through a fake driver that replaces the global stereo queries while it lives.
 */
#include <algorithm>
#include <array>
#include <cstring>

#include "application/rendering/resource_generator/nv_stereo_params.h"
#include "application/rendering/resource_generator/shader_modifiers.h"
#include "engine/material/material.h"
#include "engine/renderer/viewport.h"
#include "platform/gpu/stereo.h"
#include "tests/application/rendering/resource_generator_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/returning_errors.h"

namespace tundra::test {
namespace {

using namespace resource_generator;

// Modifiers are numbered from 1 in the order the configuration lists them, so the first one's key
// is modifier_key(1). A modifier that is skipped keeps its number: the fourth still uses
// modifier_key(4) when the three before it record nothing.
constexpr u64 modifier_key(u64 n) { return ResourceGeneratorTest::LAYER_KEY | (n << MODIFIER_SHIFT); }

// Returns the batch with the given index, counting batches and passing over scopes and other
// commands. The countdown sits last in the condition so that only a batch lowers it: index 1 skips
// one batch and returns the next. The result points into the vector passed in, so a temporary
// vector serves only within the same expression. Null means there were too few batches.
const RecordedCommand* find_batch(const std::vector<RecordedCommand>& commands, u32 index = 0) {
  for (const RecordedCommand& c : commands)
    if (!c.entry.scope && c.messages[0].type == render_command::BATCH && index-- == 0)
      return &c;
  return nullptr;
}

// The slot word of a resource, or a variable's two floats, in a batch's copy of the constants.
struct Constants {
  // Both members refer to data owned elsewhere, so the program and the bytes behind block must
  // outlive this view.
  const CompiledShader& program;
  const u8* block;

  // A resource's offset counts from the start of the block. A name the program lacks gives 0xDEAD,
  // which makes a misspelt name fail the comparison instead of reading as an unset slot.
  u32 slot(const char* name) const {
    for (const ShaderResource& r : program._resources)
      if (r.name == IdString32(name)) {
        u32 w;
        memcpy(&w, block + r.offset, 4);
        return w;
      }
    return 0xDEADu;
  }
  // A variable's offset counts from its constant buffer's data, so data_offset is added, unlike
  // for a resource's slot. Only the first constant buffer is searched. A missing name gives -1,
  // -1, which tells it apart from a variable that exists and was left at zero.
  std::pair<f32, f32> vector2(const char* name) const {
    const ConstantBufferLayout& b = program._constant_buffers[0];
    for (const ShaderVariable& v : b._variables)
      if (v.name == IdString32(name)) {
        f32 f[2];
        memcpy(f, block + b.data_offset + v.offset, 8);
        return {f[0], f[1]};
      }
    return {-1.f, -1.f};
  }
};

// Two generators cover both ends: one names seven colour targets and a depth target, the other a
// single colour target and no depth.
TEST_F(ResourceGeneratorTest, FullscreenPassBindsItsTargetsAndDrawsOneCoveringTriangle) {
  setup("seven = { modifiers = [{ type = \"fullscreen_pass\" shader = \"copy\" output = \"t0 t1 t2 t3 t4 t5 t6\" "
        "depth_stencil_target = \"depth\" }] } "
        "one = { modifiers = [{ type = \"fullscreen_pass\" shader = \"copy\" output = \"t0\" }] }");
  // The vertex stream carries the triangle: (-1, -3 | 0, 2), (3, 1 | 2, 0), (-1, 1 | 0, 0).
  const auto* seven = static_cast<const FullscreenPass*>(generators->generator(IdString32("seven"))->modifiers[0]);
  // Five floats a vertex, three of position and two of texture coordinates, make 20 bytes, so 60
  // for the three. The long edge from (-1, -3) to (3, 1) passes through (1, -1), the one screen
  // corner that is not inside or on the other two edges. Its texture coordinate there is halfway
  // between (0, 2) and (2, 0), which is (1, 1), so the visible part maps to 0 to 1.
  const f32 expected[15] = {-1, -3, 0, 0, 2, 3, 1, 0, 2, 0, -1, 1, 0, 0, 0};
  ASSERT_EQ(seven->vertices.size(), 60u);
  EXPECT_EQ(memcmp(seven->vertices.data(), expected, 60), 0);
  EXPECT_EQ(seven->declaration.element_count, 2u);

  struct Case {
    const char* generator;
    std::vector<const char*> targets;  // slots 0-7, null: unbound
    const char* depth;
  } cases[] = {
      {"seven", {"t0", "t1", "t2", "t3", "t4", "t5", "t6", nullptr}, "depth"},
      {"one", {"t0", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, nullptr},
  };
  for (const Case& c : cases) {
    const auto commands = run(c.generator);
    ASSERT_EQ(commands.size(), 2u) << c.generator;
    const RecordedCommand& scope = commands[0];
    EXPECT_TRUE(scope.entry.scope);
    EXPECT_EQ(u64(scope.entry.key), modifier_key(1));
    // Eight colour slots and the depth target are set on each pass, with null for those not named.
    // Without the nulls, targets bound by an earlier pass would stay bound during this one.
    ASSERT_EQ(scope.messages.size(), 9u);
    for (u32 slot = 0; slot < 8; ++slot) {
      const auto p = scope.messages[slot].as<SetRenderTargetPayload>();
      EXPECT_EQ(scope.messages[slot].type, u32(render_command::SET_RENDER_TARGET));
      EXPECT_EQ(p.slot, slot);
      EXPECT_EQ(p.target, c.targets[slot] ? instance(c.targets[slot]) : nullptr) << c.generator << " slot " << slot;
    }
    EXPECT_EQ(scope.messages[8].type, u32(render_command::SET_DEPTH_STENCIL_TARGET));
    EXPECT_EQ(scope.messages[8].as<SetDepthStencilTargetPayload>().target, c.depth ? instance(c.depth) : nullptr);

    const RecordedCommand& draw = commands[1];
    // The draw shares its modifier's key and adds PASS_KEY, which sets it apart from the scope
    // that binds its targets and comes before it.
    EXPECT_EQ(u64(draw.entry.key), modifier_key(1) | PASS_KEY);
    const auto b = draw.messages[0].as<BatchPayload>();
    EXPECT_EQ(b.program_handle, shader("copy")->render_resource_handle);
    EXPECT_EQ(b.primitive_type, u32(TRIANGLE_LIST));
    EXPECT_EQ(b.primitive_count, 1u);
    EXPECT_EQ(b.vertex_count, 3u);
    EXPECT_EQ(b.instance_count, 1u);
    EXPECT_NE(b.constants_offset, 0u);  // the command carries the constants
    ASSERT_EQ(b.resource_count, 2u);
    const auto* f = static_cast<const FullscreenPass*>(generators->generator(IdString32(c.generator))->modifiers[0]);
    // The resource entries lie 8 bytes apart in the payload, the vertex stream first and its
    // declaration second.
    const auto r0 = draw.messages[0].as<BatchResource>(b.resources_offset);
    const auto r1 = draw.messages[0].as<BatchResource>(b.resources_offset + 8);
    EXPECT_EQ(r0.handle, f->stream.header.render_resource_handle);
    EXPECT_EQ(r0.type, u32(RenderResource::VERTEX_STREAM));
    EXPECT_EQ(r1.handle, f->declaration.header.render_resource_handle);
  }
}

// The two modifiers differ in where their constants live and in which size variables they fill, so
// both go through the same checks with those differences spelt out in the cases.
TEST_F(ResourceGeneratorTest, InputsReachTheShaderWithTheirSizes) {
  setup("g = { modifiers = [{ type = \"fullscreen_pass\" shader = \"copy\" output = \"t0\" input = \"a half\" } "
        "{ type = \"compute_kernel\" shader = \"fill\" input = \"half\" thread_count_x = 1 thread_count_y = 1 "
        "thread_count_z = 1 }] }");
  const auto commands = run("g");
  struct Case {
    u32 batch;
    const char* shader;
    std::vector<const char*> inputs;
    bool inverse;  // only the fullscreen pass sets the inverse sizes
  } cases[] = {{0, "copy", {"a", "half"}, true}, {1, "fill", {"half"}, false}};
  for (const Case& c : cases) {
    const RecordedCommand* draw = find_batch(commands, c.batch);
    ASSERT_NE(draw, nullptr) << c.shader;
    const auto b = draw->messages[0].as<BatchPayload>();
    const u8* block = draw->messages[0].payload.data() + b.constants_offset;
    // An offset of 0 means the command holds no constants, and block then points at the start of
    // the payload, so it has to be redirected before anything is read. The copy is declared
    // outside the condition because block goes on pointing into it for the rest of the iteration.
    std::vector<u8> copy;
    if (!b.constants_offset) {  // the kernel's command reads the live data
      copy.assign(b.shader_data->data, b.shader_data->data + b.shader_data->shader->instance_size);
      block = copy.data();
    }
    const Constants k{*shader(c.shader)->_program, block};
    for (u32 i = 0; i < c.inputs.size(); ++i) {
      const RenderTarget* t = instance(c.inputs[i]);
      const std::string n = std::to_string(i);
      EXPECT_EQ(k.slot(("input_texture" + n).c_str()), t->render_resource_handle) << c.shader << " " << i;
      const f32 w = f32(t->image.width), h = f32(t->image.height);
      EXPECT_EQ(k.vector2(("input_texture" + n + "_size").c_str()), std::make_pair(w, h)) << c.shader;
      // For the kernel the inverse size must read 0, 0 and not the -1, -1 of a missing name: its
      // shader declares the variable and the modifier leaves it unset.
      EXPECT_EQ(k.vector2(("inv_input_texture" + n + "_size").c_str()),
                c.inverse ? std::make_pair(1.f / w, 1.f / h) : std::make_pair(0.f, 0.f))
          << c.shader;
    }
  }
  // The half target is 640 wide, which guards against the size checks passing merely because every
  // target has the same size.
  EXPECT_EQ(instance("half")->image.width, 640u);
}

// Counts are divided by the divider and rounded up, so that a partly filled group still runs: 1281
// threads over 16 give 81 groups, while 1280 give exactly 80. A count of 0 stays 0. A target's
// name stands for its size along that axis, so "a" gives 1280 / 16 = 80 and 720 / 8 = 90. Without
// a divider the counts pass through unchanged.
TEST_F(ResourceGeneratorTest, ComputeKernelCountsGroupsFromNumbersAndTargets) {
  struct Case {
    const char* counts;
    const char* divider;
    std::array<u32, 3> groups;
  } cases[] = {
      {"thread_count_x = 1280 thread_count_y = 720 thread_count_z = 1", "[16 8 1]", {80, 90, 1}},
      {"thread_count_x = 1281 thread_count_y = 1 thread_count_z = 0", "[16 8 1]", {81, 1, 0}},
      {"thread_count_x = \"a\" thread_count_y = \"a\" thread_count_z = \"a\"", "[16 8 1]", {80, 90, 1}},
      {"thread_count_x = \"cube\" thread_count_y = \"cube\" thread_count_z = \"cube\"", "[3 1 4]", {6, 16, 2}},
      {"thread_count_x = 1281 thread_count_y = 7 thread_count_z = 3", nullptr, {1281, 7, 3}},
  };
  for (const Case& c : cases) {
    std::string text = std::string("g = { modifiers = [{ type = \"compute_kernel\" shader = \"fill\" ") + c.counts;
    if (c.divider)
      text += std::string(" thread_count_divider = ") + c.divider;
    // Setting up again inside the loop replaces the configuration of the case before, so the name
    // "g" can be reused.
    setup((text + " }] }").c_str());
    const auto commands = run("g");
    ASSERT_EQ(commands.size(), 2u) << text;
    // Every colour target is unbound before the dispatch.
    EXPECT_TRUE(commands[0].entry.scope);
    EXPECT_EQ(u64(commands[0].entry.key), modifier_key(1));
    ASSERT_EQ(commands[0].messages.size(), 8u);
    for (u32 slot = 0; slot < 8; ++slot) {
      EXPECT_EQ(commands[0].messages[slot].as<SetRenderTargetPayload>().slot, slot);
      EXPECT_EQ(commands[0].messages[slot].as<SetRenderTargetPayload>().target, nullptr);
    }
    const auto b = commands[1].messages[0].as<BatchPayload>();
    EXPECT_EQ((std::array<u32, 3>{b.group_count[0], b.group_count[1], b.group_count[2]}), c.groups) << text;
    // A dispatch has no primitives, and its constants stay in the live shader data, which is why
    // the offset is 0.
    EXPECT_EQ(b.primitive_count, 0u);
    EXPECT_EQ(b.constants_offset, 0u);
  }

  // A count that names a target follows the target's size.
  setup("g = { modifiers = [{ type = \"compute_kernel\" shader = \"fill\" thread_count_x = 1 thread_count_y = \"a\" "
        "thread_count_z = 1 thread_count_divider = [1 8 1] }] }");
  EXPECT_EQ(find_batch(run("g"))->messages[0].as<BatchPayload>().group_count[1], 90u);
  // The window is resized without another setup, so the new count proves that the size is read at
  // each run. A height of 1081 over 8 is 135.125 and rounds up to 136, where 1080 would have given
  // an exact 135.
  device->resize_window(0, 1280, 1081);
  EXPECT_EQ(find_batch(run("g"))->messages[0].as<BatchPayload>().group_count[1], 136u);
}

// The first three modifiers each lack a name in a different role: an input, a thread count and a
// depth target. The fourth needs only t0, which the smaller set has.
TEST_F(ResourceGeneratorTest, MissingNamesAtRunSkipOnlyTheirModifier) {
  // The set a frame renders with lacks names the global set had at set-up.
  setup("g = { modifiers = [{ type = \"fullscreen_pass\" shader = \"copy\" output = \"t0\" input = \"a\" } "
        "{ type = \"compute_kernel\" shader = \"fill\" thread_count_x = \"a\" thread_count_y = 1 thread_count_z = 1 } "
        "{ type = \"fullscreen_pass\" shader = \"copy\" output = \"t1\" depth_stencil_target = \"depth\" } "
        "{ type = \"fullscreen_pass\" shader = \"copy\" output = \"t0\" }] }");
  RenderResourceSet other(allocator);
  for (const char* name : {"t0", "t1"})
    other.add(IdString32(name), set->lookup(IdString32(name)));
  ResourceGeneratorContext c = context();
  c.resource_set = &other;
  EXPECT_FATAL(generators->run(IdString32("g"), LAYER_KEY, c),
               std::string("Assertion failed: e != _resources.end()\nNo resource ") + IdString32("a").to_string() +
                   " in the set");
  {
    // Errors return to the caller only while this object lives, so the block ends before the
    // results are read.
    ReturningErrors returning;
    generators->run(IdString32("g"), LAYER_KEY, c);
  }
  // Where the reporter returns, the frame goes on with the one modifier that has its names.
  const auto commands = dispatch();
  // Exactly two commands also means that the skipped modifiers left no scope behind, even the
  // third, whose colour target was found before its depth target was missing.
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(u64(commands[0].entry.key), modifier_key(4));
  EXPECT_EQ(u64(commands[1].entry.key), modifier_key(4) | PASS_KEY);
}

// The material is set up with the "fill" shader, so a batch with that program shows that the pass
// took its shader from the viewport's material.
TEST_F(ResourceGeneratorTest, MaterialsComeFromTheViewport) {
  setup("g = { modifiers = [{ type = \"fullscreen_pass\" material = \"glow\" output = \"t0\" }] }");
  ViewportTemplate viewport_template(allocator);
  RenderViewport viewport(allocator, viewport_template, nullptr, 1.f);
  RenderMaterial glow(allocator);
  ASSERT_TRUE(manager->init_shader_instance(IdString32("fill"), glow.instance()));

  // Without the material (a script gives a viewport its materials) the pass draws nothing and
  // says so once, until it has one.
  ResourceGeneratorContext c = context();
  test::LogCapture log;
  // Each run comes twice before the log is compared, which is what shows that the message appears
  // once and not every frame.
  EXPECT_TRUE(run("g", c).empty());
  EXPECT_TRUE(run("g", c).empty());
  EXPECT_EQ(log.text(), "error [ResourceGenerator] Material glow needs a viewport, and this world renders without one: "
                        "the pass draws nothing\n");
  // A viewport without the material is a different failure with its own message, so having
  // reported the missing viewport must not silence this one.
  c.viewport = &viewport;
  log.clear();
  EXPECT_TRUE(run("g", c).empty());
  EXPECT_TRUE(run("g", c).empty());
  EXPECT_EQ(log.text(), "error [ResourceGenerator] The viewport has no material glow: the pass draws nothing\n");
  // The entry is added and the table sorted before the next run looks the name up. The same
  // generator then draws without a new setup.
  viewport.materials.insert(IdString32("glow"), RenderViewport::MaterialEntry{1, &glow});
  viewport.materials.sort();
  const auto commands = run("g", c);
  ASSERT_NE(find_batch(commands), nullptr);
  EXPECT_EQ(find_batch(commands)->messages[0].as<BatchPayload>().program_handle,
            shader("fill")->render_resource_handle);
  // The batch must point at the material's own data, so the pointer is compared and not the
  // contents.
  EXPECT_EQ(find_batch(commands)->messages[0].as<BatchPayload>().shader_data, glow.instance().pass(0).data);
}

// The display driver's stereo answers, as a test sets them.
class FakeStereo : public gpu::StereoQueries {
public:
  // The object installs itself as the global stereo queries and its destructor clears them, so
  // only one should exist at a time, and it has to live through every run that asks it.
  FakeStereo() { gpu::set_stereo_queries(this); }
  ~FakeStereo() override { gpu::set_stereo_queries(nullptr); }

  uintptr_t handle() override { return handle_value; }
  bool is_activated(uintptr_t h, bool& a) override { return answer(h, "active", a, active); }
  bool eye_separation(uintptr_t h, f32& v) override { return answer(h, "eye", v, eye); }
  bool separation(uintptr_t h, f32& v) override { return answer(h, "separation", v, percent); }
  bool convergence(uintptr_t h, f32& v) override { return answer(h, "convergence", v, convergence_value); }

  // Zero stands for no handle, so the fake starts with a non-zero one.
  uintptr_t handle_value = 0x51;
  bool active = false;
  f32 eye = 0.f, percent = 0.f, convergence_value = 0.f;
  std::string failing;  // the query that fails
  u32 calls = 0;

private:
  // Checks the handle it was given, counts the call and writes the value even when it reports
  // failure. A caller that ignored the result would therefore go on with plausible numbers. Asking
  // for the handle itself is not counted.
  template <class T> bool answer(uintptr_t h, const char* name, T& out, T value) {
    EXPECT_EQ(h, handle_value);
    ++calls;
    out = value;
    return failing != name;
  }
};

// The modifier writes its output only when the stereo state changes, so the test walks through
// inactive, active, inactive, no handle and failing queries in that order, and each step relies on
// what the last one left behind.
TEST_F(ResourceGeneratorTest, StereoParametersFollowTheDriver) {
  FakeStereo driver;
  setup("g = { modifiers = [" + std::string("{ type = \"nv_stereo_params\" output = \"stereo\" }") + "] }");
  const auto& m = *static_cast<const NVStereoParamsModifier*>(generators->generator(IdString32("g"))->modifiers[0]);
  const u32 output = set->lookup(IdString32("stereo"))->render_resource_handle;
  const u64 copy_key = LAYER_KEY | (u64(1) << 44);
  // The copied region is 8 by 4 texels, half the width of the 16 by 5 stereo image and without its
  // last row, which holds the header. A failed ASSERT in here leaves only the lambda, and the test
  // goes on.
  auto expect_copy = [&](const RecordedCommand& c, const TextureImage* source) {
    EXPECT_EQ(u64(c.entry.key), copy_key);
    ASSERT_EQ(c.messages[0].type, u32(render_command::COPY));
    const auto p = c.messages[0].as<CopyPayload>();
    EXPECT_EQ(p.destination, output);
    EXPECT_EQ(p.source, source->render_resource_handle);
    EXPECT_EQ((std::array<u32, 6>{p.region.left, p.region.top, p.region.front, p.region.right, p.region.bottom,
                                  p.region.back}),
              (std::array<u32, 6>{0, 0, 0, 8, 4, 1}));
  };

  // Inactive at first: the zero texture, once.
  auto commands = run("g");
  ASSERT_EQ(commands.size(), 1u);
  expect_copy(commands[0], m.mono);
  EXPECT_TRUE(std::all_of(m.mono_data.begin(), m.mono_data.end(), [](char b) { return b == 0; }));
  // Nothing has changed since the first run, so nothing is copied again.
  EXPECT_TRUE(run("g").empty());

  driver.active = true;
  driver.eye = 0.065f;
  driver.percent = 50.f;
  driver.convergence_value = 2.f;
  commands = run("g");
  // Activation takes two commands: the new parameters are uploaded to the stereo texture, then
  // copied to the output. The mono texture's contents do not change, so going back to it takes the
  // copy alone.
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(u64(commands[0].entry.key), LAYER_KEY);
  ASSERT_EQ(commands[0].messages[0].type, u32(render_command::UPDATE_TEXTURE));
  const auto update = commands[0].messages[0].as<TexturePayload>();
  EXPECT_EQ(update.handle, m.stereo->render_resource_handle);
  EXPECT_EQ(update.image.width, 16u);
  EXPECT_EQ(update.image.height, 5u);
  EXPECT_EQ(update.image.format, u32(texture_format::R32G32B32A32F));
  EXPECT_EQ(commands[0].messages[0].as<const void*>(update.pointers_offset), m.stereo_data.data());
  expect_copy(commands[1], m.stereo);
  // The separation is the percentage times the eye separation, 50 / 100 * 0.065 = 0.0325, and the
  // second value is that times the convergence of 2, 0.065. The left eight columns hold 0.0325 and
  // -0.065, the right eight the same with the signs swapped.
  const f32 u = 0.5f * 0.065f, a = 2.f * u;
  for (u32 y = 0; y < 4; ++y)
    for (u32 x = 0; x < 16; ++x) {
      f32 t[4];
      // Each texel is four floats, 16 bytes, and a row is 16 texels, so texel x of row y starts at
      // byte (y * 16 + x) * 16.
      memcpy(t, m.stereo_data.data() + (y * 16 + x) * 16, 16);
      const bool left = x < 8;
      EXPECT_EQ((std::array<f32, 4>{t[0], t[1], t[2], t[3]}),
                (std::array<f32, 4>{left ? u : -u, left ? -a : a, 0.f, 0.f}))
          << x << ", " << y;
    }
  // The loop compares against values worked out in this test, so these two lines pin the numbers
  // themselves.
  EXPECT_NEAR(u, 0.0325f, 1e-7f);
  EXPECT_NEAR(a, 0.065f, 1e-7f);
  // The header fills the start of the fifth row, after 4 rows of 16 texels of 16 bytes, at byte
  // 1024. After the four letters come the image's width and height, 16 and 5, and its 128 bits per
  // texel.
  const char* header = m.stereo_data.data() + 4 * 16 * 16;
  EXPECT_EQ(std::string(header, 4), "NV3D");
  u32 words[4];
  memcpy(words, header + 4, 16);
  EXPECT_EQ((std::array<u32, 4>{words[0], words[1], words[2], words[3]}), (std::array<u32, 4>{16, 5, 128, 0}));

  EXPECT_TRUE(run("g").empty());
  driver.active = false;
  commands = run("g");
  ASSERT_EQ(commands.size(), 1u);
  expect_copy(commands[0], m.mono);

  // Without a handle nothing is asked and nothing written, whatever the settings.
  driver.handle_value = 0;
  // Stereo is switched on while the output still holds the mono values, so there is a change
  // waiting to be written. An empty run then proves that the missing handle stops it, not that
  // nothing had changed.
  driver.active = true;
  driver.calls = 0;
  EXPECT_TRUE(run("g").empty());
  EXPECT_EQ(driver.calls, 0u);
  // With no queries installed the default ones answer, and their handle is 0, so this run takes
  // the same path as the one above. The fake is put back afterwards for the failure cases.
  gpu::set_stereo_queries(nullptr);
  EXPECT_EQ(gpu::stereo_queries().handle(), 0u);
  EXPECT_TRUE(run("g").empty());
  gpu::set_stereo_queries(&driver);

  driver.handle_value = 0x51;
  struct Failure {
    const char* query;
    const char* message;
  } failures[] = {
      {"active", "Assertion failed: driver.is_activated(handle, active)\nNvAPI_Stereo_IsActivated failed"},
      {"eye", "Assertion failed: driver.eye_separation(handle, values[0])\nNvAPI_Stereo_GetEyeSeparation failed"},
      {"separation", "Assertion failed: driver.separation(handle, values[1])\nNvAPI_Stereo_GetSeparation failed"},
      {"convergence", "Assertion failed: driver.convergence(handle, values[2])\nNvAPI_Stereo_GetConvergence failed"},
  };
  // One query fails at a time while stereo is active. The first run meets the fatal error and the
  // second the returning one, whose object ends with the iteration, so the next query's failure is
  // fatal again.
  for (const Failure& f : failures) {
    driver.failing = f.query;
    EXPECT_FATAL(run("g"), f.message);
    ReturningErrors returning;
    EXPECT_TRUE(run("g").empty()) << f.query;  // a failed query writes nothing that frame
  }
}

}  // namespace
}  // namespace tundra::test
