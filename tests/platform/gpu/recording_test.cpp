/*
 * Drives a RecordingDevice through the ordinary device and context calls, then compares what it
 * logged with what was expected. The log is read in two forms, text lines and CallRecord values,
 * both indexed by call order from the last clear_calls(). Tests that need a clean start create
 * their objects first and clear the log before the calls under test. The other checks cover the
 * device's behaviour: mapped memory, references held by bindings, injected creation failures, and
 * a command list replayed on the immediate context.
 */
#include <string>
#include <vector>

#include "platform/gpu/command_list.h"
#include "platform/gpu/recording/recording_device.h"
#include "tests/support/traced_test.h"

namespace tundra::gpu::test {

namespace {

// The fixture owns one reference to the device. The immediate context is borrowed from it and is
// not released here, unlike the deferred context a test creates.
class RecordingTest : public tundra::test::TracedTest {
protected:
  void SetUp() override {
    device = RecordingDevice::create(allocator, FEATURE_LEVEL_10_1);
    context = device->immediate_context();
  }
  // The device was created from the base class's allocator, so it is released before the base
  // teardown runs.
  void TearDown() override {
    device->release();
    TracedTest::TearDown();
  }

  // Copies the text of the whole log, so the result stays usable after clear_calls().
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (u32 i = 0; i < device->call_count(); ++i)
      out.push_back(device->call(i, allocator).c_str());
    return out;
  }

  std::vector<CallRecord> records() {
    Vector<CallRecord> all = device->records(allocator);
    return std::vector<CallRecord>(all.begin(), all.end());
  }

  // Builds the form in which the text lines name an object, "#" and its id, so that expectations
  // do not depend on the id values.
  std::string id(const Object* o) { return "#" + std::to_string(o->id()); }

  // A short frame: targets, a shader, a constant buffer written with DISCARD then partly with
  // NO_OVERWRITE, a draw.
  void frame(DeviceContext& c, Buffer* constants, Shader* shader, RenderTargetView* target) {
    // The context is a parameter so that the same calls can go to the immediate context or to a
    // deferred one. A failed ASSERT in here returns from frame() only; the calling test goes on.
    c.om_set_render_targets(1, &target, nullptr);
    c.set_shader(ShaderStageKind::PIXEL, shader);
    MappedSubresource m;
    ASSERT_EQ(c.map(constants, 0, MAP_WRITE_DISCARD, 0, &m), OK);
    memset(m.data, 7, 16);
    c.unmap(constants, 0);
    // Covers bytes 4 up to 8, which are the four bytes the memset below writes at offset 4.
    const WrittenRange part = {4, 8};  // the replay names the same range
    ASSERT_EQ(c.map(constants, 0, MAP_WRITE_NO_OVERWRITE, 0, &m, &part), OK);
    memset(static_cast<u8*>(m.data) + 4, 9, 4);
    c.unmap(constants, 0);
    c.set_constant_buffers(ShaderStageKind::PIXEL, 0, 1, &constants);
    c.draw(3, 0);
  }

  // Serialises a stage blob in memory and creates the shader from those bytes. The stage in the
  // blob is the same as the one passed to create_shader. The caller receives the reference and
  // must release it.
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

// Sixteen bytes, the size the tests fill with memset; dynamic with CPU write access, since they
// map it for writing.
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
  // The last byte written under DISCARD is still there under NO_OVERWRITE, so both maps reach the
  // same kept memory.
  EXPECT_EQ(static_cast<u8*>(m.data)[15], 0x5a);
  EXPECT_EQ(context->map(constants.get(), 0, MAP_WRITE_DISCARD, 0, &m), FAIL);  // mapped twice
  context->unmap(constants.get(), 0);
  context->draw_indexed(6, 3, -2);
  std::string b = id(constants.get());
  // The refused map is logged as well, which is why a second "map 0 4" stands between the
  // NO_OVERWRITE map and its unmap.
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "create buffer " + b, "map " + b + " 0 4", "unmap " + b + " 0",
                         "map " + b + " 0 5", "map " + b + " 0 4", "unmap " + b + " 0",
                         "draw_indexed 6 3 -2"}));
  const Buffer* c = constants.get();
  // The same seven calls as records. A map record also carries the flags, the final 0, which the
  // text line leaves out.
  EXPECT_EQ(records(), (std::vector<CallRecord>{
                           CallRecord(Call::CREATE, ObjectKind::BUFFER).object(c),
                           CallRecord(Call::MAP).object(c).numbers(0, MAP_WRITE_DISCARD, 0),
                           CallRecord(Call::UNMAP).object(c).numbers(0),
                           CallRecord(Call::MAP).object(c).numbers(0, MAP_WRITE_NO_OVERWRITE, 0),
                           CallRecord(Call::MAP).object(c).numbers(0, MAP_WRITE_DISCARD, 0),
                           CallRecord(Call::UNMAP).object(c).numbers(0),
                           CallRecord(Call::DRAW_INDEXED).numbers(6, 3, -2)}));
}

// Each record holds every argument, where the text line keeps only the first of a list.
TEST_F(RecordingTest, RecordsHoldEveryArgumentInOrder) {
  Ref<Buffer> a, b;
  ASSERT_EQ(device->create_buffer(constant_desc(), nullptr, a.out()), OK);
  ASSERT_EQ(device->create_buffer(constant_desc(), nullptr, b.out()), OK);
  Ref<Texture2D> t;
  ASSERT_EQ(device->create_texture_2d(target_desc(), nullptr, t.out()), OK);
  Ref<RenderTargetView> v;
  ASSERT_EQ(device->create_render_target_view(t.get(), nullptr, v.out()), OK);
  // Drops the four creations, so the first call below is record 0.
  device->clear_calls();

  // The null in the middle must keep its place: it is recorded as id 0 between the two buffers.
  Buffer* buffers[] = {a.get(), nullptr, b.get()};
  const u32 strides[] = {12, 0, 32}, offsets[] = {0, 4, 8};
  // Strides and offsets are recorded in pairs per slot after the start slot: 2, then 12 0, 0 4, 32
  // 8.
  context->ia_set_vertex_buffers(2, 3, buffers, strides, offsets);
  context->set_constant_buffers(ShaderStageKind::HULL, 5, 3, buffers);
  // The fractions are exact in binary, so they compare equal whether held as float or double.
  const Viewport viewports[] = {{0, 0, 4, 4, 0, 1}, {1.5f, 2, 8, 6, 0.25f, 0.5f}};
  context->rs_set_viewports(2, viewports);
  const Rect scissor = {-1, 2, 3, 4};
  context->rs_set_scissor_rects(1, &scissor);
  RenderTargetView* targets[] = {nullptr, v.get()};
  context->om_set_render_targets(2, targets, nullptr);
  // A null blend factor is recorded as 1, 1, 1, 1, the values it stands for.
  context->om_set_blend_state(nullptr, nullptr, 0xff);
  const f32 factor[] = {0.5f, 0, 1, 0.25f};
  context->om_set_blend_state(nullptr, factor, 3);
  const Box box = {1, 2, 0, 3, 4, 1};
  // With a box the record has eleven numbers: destination subresource, x, y, z, source
  // subresource, then the six box values. The next copy passes no box and its record stops after
  // five.
  context->copy_subresource_region(t.get(), 0, 1, 2, 0, t.get(), 0, &box);
  context->copy_subresource_region(a.get(), 0, 8, 0, 0, b.get(), 0, nullptr);
  const WrittenRange written = {4, 12};
  MappedSubresource m;
  ASSERT_EQ(context->map(a.get(), 0, MAP_WRITE_DISCARD, 0, &m, &written), OK);
  context->unmap(a.get(), 0);
  context->draw_indexed_instanced(36, 4, 6, -3, 2);
  context->clear_state();
  device->log_call("note %d", 7);

  const Object *ab = a.get(), *bb = b.get(), *tt = t.get();
  EXPECT_EQ(records(),
            (std::vector<CallRecord>{
                CallRecord(Call::IA_SET_VERTEX_BUFFERS)
                    .numbers(2, 12, 0, 0, 4, 32, 8)
                    .object(ab).id(0).object(bb),
                CallRecord(Call::SET_CONSTANT_BUFFERS, ShaderStageKind::HULL)
                    .numbers(5).object(ab).id(0).object(bb),
                CallRecord(Call::RS_SET_VIEWPORTS)
                    .numbers(2, 0, 0, 4, 4, 0, 1, 1.5, 2, 8, 6, 0.25, 0.5),
                CallRecord(Call::RS_SET_SCISSOR_RECTS).numbers(1, -1, 2, 3, 4),
                CallRecord(Call::OM_SET_RENDER_TARGETS).numbers(2).id(0).object(v.get()).id(0),
                CallRecord(Call::OM_SET_BLEND_STATE).id(0).numbers(1, 1, 1, 1, 0xff),
                CallRecord(Call::OM_SET_BLEND_STATE).id(0).numbers(0.5, 0, 1, 0.25, 3),
                CallRecord(Call::COPY_SUBRESOURCE_REGION)
                    .objects(tt, tt).numbers(0, 1, 2, 0, 0, 1, 2, 0, 3, 4, 1),
                CallRecord(Call::COPY_SUBRESOURCE_REGION).objects(ab, bb).numbers(0, 8, 0, 0, 0),
                CallRecord(Call::MAP).object(ab).numbers(0, MAP_WRITE_DISCARD, 0, 4, 12),
                CallRecord(Call::UNMAP).object(ab).numbers(0),
                CallRecord(Call::DRAW_INDEXED_INSTANCED).numbers(36, 4, 6, -3, 2),
                CallRecord(Call::CLEAR_STATE),
                CallRecord(Call::TEXT)}));
  // The fourteen calls are records 0 to 13. The TEXT record holds no arguments, so the message is
  // checked through its text.
  EXPECT_EQ(device->call(13, allocator), String(allocator, "note 7"));
  EXPECT_EQ(device->record(14), CallRecord());  // past the end
}

// Bound objects are referenced until the state is cleared.
TEST_F(RecordingTest, BindingsHoldReferences) {
  // Raw pointers, because the test gives up its own references by hand while the binding still
  // holds one.
  Texture2D* t = nullptr;
  RenderTargetView* v = nullptr;
  ASSERT_EQ(device->create_texture_2d(target_desc(), nullptr, &t), OK);
  ASSERT_EQ(device->create_render_target_view(t, nullptr, &v), OK);
  context->om_set_render_targets(1, &v, nullptr);
  t->release();
  // release() returns the references that remain; the one left is the context's binding.
  EXPECT_EQ(v->release(), 1u);
  EXPECT_EQ(device->live_objects(ObjectKind::RENDER_TARGET_VIEW), 1u);
  // Unbinding drops the last reference to the view, and the texture goes with it, so neither
  // pointer may be used afterwards.
  context->clear_state();
  EXPECT_EQ(device->live_objects(ObjectKind::RENDER_TARGET_VIEW), 0u);
  EXPECT_EQ(device->live_objects(ObjectKind::TEXTURE_2D), 0u);
}

// The count is kept per kind: two texture creations fail, a buffer created in between succeeds,
// and the third texture succeeds.
TEST_F(RecordingTest, InjectedFailuresFailTheNextCreationsOfTheirKind) {
  device->fail_next(ObjectKind::TEXTURE_2D, 2);
  Texture2D* t = nullptr;
  EXPECT_EQ(device->create_texture_2d(target_desc(), nullptr, &t), OUT_OF_MEMORY);
  EXPECT_EQ(device->create_texture_2d(target_desc(), nullptr, &t), OUT_OF_MEMORY);
  EXPECT_EQ(t, nullptr);
  // A failed creation is logged with its kind but no object, and it does not add to the live count
  // checked below.
  EXPECT_EQ(device->record(0), CallRecord(Call::CREATE_FAILED, ObjectKind::TEXTURE_2D));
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
  // Both forms are copied before clear_state(), which is itself logged and would add an entry the
  // replay lacks.
  std::vector<std::string> direct = lines();
  std::vector<CallRecord> direct_records = records();
  context->clear_state();

  DeviceContext* deferred = nullptr;
  ASSERT_EQ(device->create_deferred_context(0, &deferred), OK);
  // The same objects are used again, so the ids in both logs can match.
  frame(*deferred, constants.get(), shader.get(), v.get());
  Ref<CommandList> list;
  ASSERT_EQ(deferred->finish_command_list(false, list.out()), OK);
  // The list is executed after its deferred context has been released, so it must not depend on
  // it.
  deferred->release();
  // Leaves only what execution logs: the execute call first, then the replayed frame.
  device->clear_calls();
  ASSERT_EQ(context->execute_command_list(list.get(), false), OK);
  std::vector<std::string> replayed = lines();
  // An assertion rather than an expectation, since front() and erase() below need at least one
  // line.
  ASSERT_FALSE(replayed.empty());
  EXPECT_EQ(replayed.front(), "execute_command_list " + id(list.get()) + " 0");
  replayed.erase(replayed.begin());
  EXPECT_EQ(replayed, direct);
  std::vector<CallRecord> replayed_records = records();
  EXPECT_EQ(replayed_records.front(),
            CallRecord(Call::EXECUTE_COMMAND_LIST).object(list.get()).numbers(0));
  replayed_records.erase(replayed_records.begin());
  // Stricter than the text comparison, as map records include the written range, here 4 and 8.
  EXPECT_EQ(replayed_records, direct_records);
  context->clear_state();
}

}  // namespace tundra::gpu::test
