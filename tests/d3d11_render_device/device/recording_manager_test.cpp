#include <cstring>
#include <utility>
#include <vector>

#include "d3d11_render_device/d3d_context.h"
#include "d3d11_render_device/d3d_resource_manager.h"
#include "platform/gpu/recording/recording_device.h"
#include "tests/support/returning_errors.h"
#include "tests/support/traced_test.h"

namespace tundra::test {
namespace {

using gpu::Call;
using gpu::CallRecord;

// A resource manager and a context over a recording device at 11_0.
class RecordingManagerTest : public TracedTest {
protected:
  void SetUp() override {
    device = gpu::RecordingDevice::create(allocator, gpu::FEATURE_LEVEL_11_0);
    manager = allocator.make_new<D3DResourceManager>(*device, nullptr, allocator);
    context = allocator.make_new<D3DContext>(*device, *manager, allocator);
    context->_device_context = device->immediate_context();
  }
  void TearDown() override {
    allocator.make_delete(context);
    allocator.make_delete(manager);
    device->release();
    TracedTest::TearDown();
  }

  gpu::RecordingDevice* device = nullptr;
  D3DResourceManager* manager = nullptr;
  D3DContext* context = nullptr;
};

D3DBufferEntry cpu_entry(const void* data, u32 count, u32 stride) {
  D3DBufferEntry e;
  e._data = const_cast<void*>(data);
  e._count = count;
  e._stride_or_format = stride;
  e._cpu_only = true;
  e._created = true;
  return e;
}

// Appends to a dynamic vertex buffer: the first of a frame or after growth discards, the others
// map without overwriting, each maps only the bytes it writes, and positions round up to the
// element size. A present rewinds the buffer without making a new one.
TEST_F(RecordingManagerTest, AppendsMapOnlyTheirRangeWithTheModeTheirPlaceNeeds) {
  struct Step {
    bool present_first;
    u32 count, stride;
    u32 first_element;
    u32 capacity;
    bool new_buffer;
    gpu::MapType mode;
    u32 begin, end;
  } steps[] = {
      {false, 3, 12, 0, 36, true, gpu::MAP_WRITE_DISCARD, 0, 36},
      {false, 2, 16, 0, 80, true, gpu::MAP_WRITE_DISCARD, 0, 32},  // 36 rounds to 48; 80 needed
      {false, 1, 16, 2, 80, false, gpu::MAP_WRITE_NO_OVERWRITE, 32, 48},
      {false, 3, 4, 12, 80, false, gpu::MAP_WRITE_NO_OVERWRITE, 48, 60},
      {false, 0, 4, 0, 80, false, gpu::MapType(0), 0, 0},   // nothing to write
      {false, 5, 0, 0, 80, false, gpu::MapType(0), 0, 0},   // no element size
      {true, 1, 12, 0, 80, false, gpu::MAP_WRITE_DISCARD, 0, 12},
      {false, 1, 12, 1, 80, false, gpu::MAP_WRITE_NO_OVERWRITE, 12, 24},
  };
  u8 data[80];
  for (u32 i = 0; i < 80; ++i)
    data[i] = u8(i);
  D3DDynamicVertexBuffer& vb = context->vertex_buffer();
  u32 step = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(step++);
    if (s.present_first)
      context->reset_dynamic_buffers();
    gpu::Buffer* old = vb.buffer();
    const u64 old_id = old ? old->id() : 0;
    device->clear_calls();
    EXPECT_EQ(vb.append(cpu_entry(data, s.count, s.stride)), s.first_element);
    EXPECT_EQ(vb.capacity(), s.capacity);
    gpu::Buffer* now = vb.buffer();
    EXPECT_EQ(now != old, s.new_buffer);
    std::vector<CallRecord> expected;
    if (s.new_buffer) {
      EXPECT_EQ(now->desc().byte_width, s.capacity);
      EXPECT_EQ(now->desc().usage, gpu::USAGE_DYNAMIC);
      if (old)
        expected.push_back(CallRecord(Call::RELEASE, gpu::ObjectKind::BUFFER).id(old_id));
      expected.push_back(CallRecord(Call::CREATE, gpu::ObjectKind::BUFFER).object(now));
    }
    if (s.mode) {
      expected.push_back(CallRecord(Call::MAP).object(now).numbers(0, s.mode, 0, s.begin, s.end));
      expected.push_back(CallRecord(Call::UNMAP).object(now).numbers(0));
    }
    const Vector<CallRecord> records = device->records(allocator);
    EXPECT_EQ(std::vector<CallRecord>(records.begin(), records.end()), expected);
    if (s.mode) {
      EXPECT_EQ(memcmp(now->cpu_data + s.begin, data, s.end - s.begin), 0);
    }
  }
}

// A holder owns at most one reference: assignment hands pointer and ownership over (the source
// keeps the pointer, not the ownership), the target first lets go of an owned, different object,
// and only the owning holder releases.
TEST_F(RecordingManagerTest, HoldersHandOwnershipOverOnAssignment) {
  auto make = [&] {
    gpu::Buffer* b = nullptr;
    gpu::BufferDesc desc{16, gpu::USAGE_DEFAULT, gpu::BIND_VERTEX_BUFFER, 0, 0, 0};
    EXPECT_EQ(device->create_buffer(desc, nullptr, &b), gpu::OK);
    return b;
  };
  gpu::Buffer* a = make();
  gpu::Buffer* b = make();
  const u64 a_id = a->id(), b_id = b->id();
  {
    ComHolder<gpu::Buffer> first(a), second(b);
    device->clear_calls();
    second = first;  // b goes, a moves over
    EXPECT_EQ(device->record(0), CallRecord(Call::RELEASE, gpu::ObjectKind::BUFFER).id(b_id));
    EXPECT_EQ(second.get(), a);
    EXPECT_TRUE(second.owned());
    EXPECT_EQ(first.get(), a);
    EXPECT_FALSE(first.owned());
    ComHolder<gpu::Buffer>& same = second;
    second = same;    // nothing
    first = second;   // the same object: nothing released, ownership back
    EXPECT_TRUE(first.owned());
    EXPECT_FALSE(second.owned());
    EXPECT_EQ(a->ref_count(), 1u);
    second.reset();  // not owning: a stays
    EXPECT_EQ(device->call_count(), 1u);
    EXPECT_EQ(second.get(), nullptr);
    ComHolder<gpu::Buffer> moved(std::move(first));
    EXPECT_TRUE(moved.owned());
    EXPECT_FALSE(first.owned());
  }
  // The owning holder released a once, at the end of the scope.
  EXPECT_EQ(device->call_count(), 2u);
  EXPECT_EQ(device->record(1), CallRecord(Call::RELEASE, gpu::ObjectKind::BUFFER).id(a_id));
}

// Constant buffers are dynamic, sized by reflection, refilled whole with a discard map on the
// context that binds them, and given back when their binding table goes.
TEST_F(RecordingManagerTest, ConstantBuffersAreRefilledWholeWithADiscardMap) {
  D3DConstantBufferManager& buffers = manager->constant_buffer_manager();
  ConstantBufferInstance instance;
  buffers.create(instance, 64);
  ASSERT_NE(instance.buffer, nullptr);
  EXPECT_TRUE(instance.owned);
  EXPECT_EQ(instance.size, 64u);
  gpu::Buffer* buffer = instance.buffer->buffer();
  EXPECT_EQ(buffer->desc().byte_width, 64u);
  EXPECT_EQ(buffer->desc().usage, gpu::USAGE_DYNAMIC);
  EXPECT_EQ(buffer->desc().bind_flags, u32(gpu::BIND_CONSTANT_BUFFER));
  EXPECT_EQ(buffer->desc().cpu_access_flags, u32(gpu::CPU_ACCESS_WRITE));

  f32 values[16];
  for (u32 frame = 0; frame < 2; ++frame) {
    for (u32 i = 0; i < 16; ++i)
      values[i] = f32(frame * 16 + i);
    device->clear_calls();
    buffers.update(*context, instance, values);
    const Vector<CallRecord> records = device->records(allocator);
    const std::vector<CallRecord> expected = {CallRecord(Call::MAP).object(buffer).numbers(0, gpu::MAP_WRITE_DISCARD, 0),
                                              CallRecord(Call::UNMAP).object(buffer).numbers(0)};
    EXPECT_EQ(std::vector<CallRecord>(records.begin(), records.end()), expected);
    EXPECT_EQ(memcmp(buffer->cpu_data, values, 64), 0);
  }
  const u64 id = buffer->id();
  device->clear_calls();
  buffers.destroy(instance);
  EXPECT_EQ(instance.buffer, nullptr);
  EXPECT_FALSE(instance.owned);
  EXPECT_EQ(device->record(0), CallRecord(Call::RELEASE, gpu::ObjectKind::BUFFER).id(id));
  EXPECT_EQ(buffers.total_allocated(), 0u);
}

TEST_F(RecordingManagerTest, AConstantBufferTheDeviceRefusesIsFatal) {
  D3DConstantBufferManager& buffers = manager->constant_buffer_manager();
  ConstantBufferInstance instance;
  device->fail_next(gpu::ObjectKind::BUFFER);
  EXPECT_FATAL(buffers.create(instance, 16),
               "Assertion failed: !FAILED(hr)\n[D3DConstantBuffer] Failed creating constant buffer. CreateBuffer() Failed. ");
  buffers.destroy(instance);
  // In the runtime's mode the instance is kept, without a buffer, and refilling it does nothing.
  ReturningErrors returning;
  device->fail_next(gpu::ObjectKind::BUFFER);
  buffers.create(instance, 16);
  const f32 values[4] = {};
  buffers.update(*context, instance, values);
  buffers.destroy(instance);
}

}  // namespace
}  // namespace tundra::test
