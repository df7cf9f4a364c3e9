/*
 * Runs one table of appends against a dynamic vertex buffer and compares the exact device calls
 * after each. The fixture builds a recording device, a resource manager and a context, and the
 * test takes the vertex buffer from that context. The rows share this one buffer, so each depends
 * on the position and capacity left by those before it and they cannot be reordered.
 */
#include <cstring>
#include <vector>

#include "d3d11_render_device/d3d_context.h"
#include "d3d11_render_device/d3d_resource_manager.h"
#include "platform/gpu/recording/recording_device.h"
#include "tests/support/traced_test.h"

namespace tundra::test {
namespace {

using gpu::Call;
using gpu::CallRecord;

class RecordingGeometryTest : public TracedTest {
protected:
  void SetUp() override {
    device = gpu::RecordingDevice::create(allocator, gpu::FEATURE_LEVEL_11_0);
    manager = allocator.make_new<D3DResourceManager>(*device, nullptr, allocator);
    context = allocator.make_new<D3DContext>(*device, *manager, allocator);
    context->_device_context = device->immediate_context();
  }
  void TearDown() override {
    // Reverse order of creation: the context was built on the manager, and both on the device. The
    // base class comes last, after everything made here has been given back.
    allocator.make_delete(context);
    allocator.make_delete(manager);
    device->release();
    TracedTest::TearDown();
  }

  gpu::RecordingDevice* device = nullptr;
  D3DResourceManager* manager = nullptr;
  D3DContext* context = nullptr;
};

// Describes the caller's memory without copying it, so the data must outlive the entry.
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
TEST_F(RecordingGeometryTest, AppendsMapOnlyTheirRangeWithTheModeTheirPlaceNeeds) {
  // The first element counts in the row's own stride: byte 32 at stride 16 is element 2, byte 48
  // at stride 4 is element 12. In the second row the position 36 rounds up to 48, and 32 more
  // bytes need 80; the data still lands at 0 because the grown buffer is new. A mode of 0 means
  // that no device call is expected.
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
  // Each byte holds its own index, so data copied from a wrong offset would not compare equal.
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
    // The id is read before the append, which may release the old buffer; afterwards its pointer
    // is only compared, not followed.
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
      // The very first append has no earlier buffer to release. On growth the release is expected
      // before the creation.
      if (old)
        expected.push_back(CallRecord(Call::RELEASE, gpu::ObjectKind::BUFFER).id(old_id));
      expected.push_back(CallRecord(Call::CREATE, gpu::ObjectKind::BUFFER).object(now));
    }
    if (s.mode) {
      expected.push_back(CallRecord(Call::MAP).object(now).numbers(0, s.mode, 0, s.begin, s.end));
      expected.push_back(CallRecord(Call::UNMAP).object(now).numbers(0));
    }
    const Vector<CallRecord> records = device->records(allocator);
    // Compares the whole list in order, so an extra call fails the step as much as a missing one.
    EXPECT_EQ(std::vector<CallRecord>(records.begin(), records.end()), expected);
    if (s.mode) {
      // Every append reads the source from its start, wherever it lands in the buffer.
      EXPECT_EQ(memcmp(now->cpu_data + s.begin, data, s.end - s.begin), 0);
    }
  }
}

}  // namespace
}  // namespace tundra::test
