#include <string>
#include <vector>

#include "platform/gpu/command_list.h"
#include "platform/gpu/recording/recording_device.h"
#include "tests/support/traced_test.h"

namespace tundra::gpu::test {

namespace {

class RecordingTest : public tundra::test::TracedTest {
protected:
  void SetUp() override {
    device = RecordingDevice::create(allocator, FEATURE_LEVEL_10_1);
    context = device->immediate_context();
  }
  void TearDown() override {
    device->release();
    TracedTest::TearDown();
  }

  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (u32 i = 0; i < device->call_count(); ++i)
      out.push_back(device->call(i, allocator).c_str());
    return out;
  }

  std::string id(const Object* o) { return "#" + std::to_string(o->id()); }

  // A short frame: targets, a shader, a constant buffer written with DISCARD, a draw.
  void frame(DeviceContext& c, Buffer* constants, Shader* shader, RenderTargetView* target) {
    c.om_set_render_targets(1, &target, nullptr);
    c.set_shader(ShaderStageKind::PIXEL, shader);
    MappedSubresource m;
    ASSERT_EQ(c.map(constants, 0, MAP_WRITE_DISCARD, 0, &m), OK);
    memset(m.data, 7, 16);
    c.unmap(constants, 0);
    c.set_constant_buffers(ShaderStageKind::PIXEL, 0, 1, &constants);
    c.draw(3, 0);
  }

  Shader* make_shader() {
    StageBlob b(allocator);
    b.stage = ShaderStageKind::PIXEL;
    b.glsl = String(allocator, "#version 450\nvoid main() {}\n");
    Vector<u8> bytes(allocator);
    write_stage_blob(b, bytes);
    Shader* s = nullptr;
    EXPECT_EQ(device->create_shader(ShaderStageKind::PIXEL, bytes.data(), bytes.size(), &s), OK);
    return s;
  }

  RecordingDevice* device = nullptr;
  DeviceContext* context = nullptr;
};

BufferDesc constant_desc() {
  return BufferDesc{16, USAGE_DYNAMIC, BIND_CONSTANT_BUFFER, CPU_ACCESS_WRITE, 0, 0};
}

Texture2DDesc target_desc() {
  return Texture2DDesc{4, 4, 1, 1, FORMAT_R8G8B8A8_UNORM, {1, 0}, USAGE_DEFAULT,
                       BIND_RENDER_TARGET, 0, 0};
}

}  // namespace

TEST_F(RecordingTest, LogsEachCallAndMapsRealMemory) {
  EXPECT_EQ(device->feature_level(), FEATURE_LEVEL_10_1);
  Ref<Buffer> constants;
  ASSERT_EQ(device->create_buffer(constant_desc(), nullptr, constants.out()), OK);
  MappedSubresource m;
  ASSERT_EQ(context->map(constants.get(), 0, MAP_WRITE_DISCARD, 0, &m), OK);
  memset(m.data, 0x5a, 16);
  context->unmap(constants.get(), 0);
  ASSERT_EQ(context->map(constants.get(), 0, MAP_WRITE_NO_OVERWRITE, 0, &m), OK);
  EXPECT_EQ(static_cast<u8*>(m.data)[15], 0x5a);
  EXPECT_EQ(context->map(constants.get(), 0, MAP_WRITE_DISCARD, 0, &m), FAIL);  // mapped twice
  context->unmap(constants.get(), 0);
  context->draw_indexed(6, 3, -2);
  std::string b = id(constants.get());
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "create buffer " + b, "map " + b + " 0 4", "unmap " + b + " 0",
                         "map " + b + " 0 5", "map " + b + " 0 4", "unmap " + b + " 0",
                         "draw_indexed 6 3 -2"}));
}

// Bound objects are referenced until the state is cleared.
TEST_F(RecordingTest, BindingsHoldReferences) {
  Texture2D* t = nullptr;
  RenderTargetView* v = nullptr;
  ASSERT_EQ(device->create_texture_2d(target_desc(), nullptr, &t), OK);
  ASSERT_EQ(device->create_render_target_view(t, nullptr, &v), OK);
  context->om_set_render_targets(1, &v, nullptr);
  t->release();
  EXPECT_EQ(v->release(), 1u);
  EXPECT_EQ(device->live_objects(ObjectKind::RENDER_TARGET_VIEW), 1u);
  context->clear_state();
  EXPECT_EQ(device->live_objects(ObjectKind::RENDER_TARGET_VIEW), 0u);
  EXPECT_EQ(device->live_objects(ObjectKind::TEXTURE_2D), 0u);
}

TEST_F(RecordingTest, InjectedFailuresFailTheNextCreationsOfTheirKind) {
  device->fail_next(ObjectKind::TEXTURE_2D, 2);
  Texture2D* t = nullptr;
  EXPECT_EQ(device->create_texture_2d(target_desc(), nullptr, &t), OUT_OF_MEMORY);
  EXPECT_EQ(device->create_texture_2d(target_desc(), nullptr, &t), OUT_OF_MEMORY);
  EXPECT_EQ(t, nullptr);
  Ref<Buffer> b;
  EXPECT_EQ(device->create_buffer(constant_desc(), nullptr, b.out()), OK);  // other kinds work
  Ref<Texture2D> third;
  EXPECT_EQ(device->create_texture_2d(target_desc(), nullptr, third.out()), OK);
  EXPECT_EQ(device->live_objects(ObjectKind::TEXTURE_2D), 1u);
}

// A frame recorded on a deferred context and executed logs what the same frame logs directly.
TEST_F(RecordingTest, ReplayedListLogsAsTheDirectCalls) {
  Ref<Buffer> constants;
  ASSERT_EQ(device->create_buffer(constant_desc(), nullptr, constants.out()), OK);
  Ref<Texture2D> t;
  ASSERT_EQ(device->create_texture_2d(target_desc(), nullptr, t.out()), OK);
  Ref<RenderTargetView> v;
  ASSERT_EQ(device->create_render_target_view(t.get(), nullptr, v.out()), OK);
  Ref<Shader> shader(make_shader());
  device->clear_calls();
  frame(*context, constants.get(), shader.get(), v.get());
  std::vector<std::string> direct = lines();
  context->clear_state();

  DeviceContext* deferred = nullptr;
  ASSERT_EQ(device->create_deferred_context(0, &deferred), OK);
  frame(*deferred, constants.get(), shader.get(), v.get());
  Ref<CommandList> list;
  ASSERT_EQ(deferred->finish_command_list(false, list.out()), OK);
  deferred->release();
  device->clear_calls();
  ASSERT_EQ(context->execute_command_list(list.get(), false), OK);
  std::vector<std::string> replayed = lines();
  ASSERT_FALSE(replayed.empty());
  EXPECT_EQ(replayed.front(), "execute_command_list " + id(list.get()) + " 0");
  replayed.erase(replayed.begin());
  EXPECT_EQ(replayed, direct);
  context->clear_state();
}

}  // namespace tundra::gpu::test
