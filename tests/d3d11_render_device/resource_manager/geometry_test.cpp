/*
 * Checks how vertex streams, index streams and vertex declarations become device buffers and input
 * elements, and where the dynamic buffers place what is appended to them. The tests on created
 * resources fill in a description with a handle, pass it to the manager, look the entry up by that
 * handle, compare and release. Buffer contents are read back from the device. The append test
 * hands hand-made CPU entries straight to the dynamic buffers instead.
 */
#include <cstring>
#include <vector>

#include "d3d11_render_device/d3d_context.h"
#include "platform/gpu/device_context.h"
#include "tests/d3d11_render_device/resource_manager/manager_fixture.h"
#include "tests/support/returning_errors.h"

namespace tundra::test {
namespace {

class GeometryTest : public ManagerTest {
protected:
  // Reads a buffer back through a staging copy of the same size. The result covers the whole
  // device buffer, not just the part last written, so leftover bytes show. The checks are EXPECT
  // because ASSERT returns without a value, which a function returning a vector does not allow.
  std::vector<u8> bytes(gpu::Buffer* buffer) {
    const u32 size = buffer->desc().byte_width;
    gpu::BufferDesc d{};
    d.byte_width = size;
    d.usage = gpu::USAGE_STAGING;
    d.cpu_access_flags = gpu::CPU_ACCESS_READ;
    gpu::Ref<gpu::Buffer> staging;
    EXPECT_EQ(device->create_buffer(d, nullptr, staging.out()), gpu::OK);
    context->copy_subresource_region(staging.get(), 0, 0, 0, 0, buffer, 0, nullptr);
    gpu::MappedSubresource m;
    EXPECT_EQ(context->map(staging.get(), 0, gpu::MAP_READ, 0, &m), gpu::OK);
    std::vector<u8> out(static_cast<u8*>(m.data), static_cast<u8*>(m.data) + size);
    context->unmap(staging.get(), 0);
    return out;
  }
};

// Device buffers keep their size when new data fits (the rest keeps its bytes) and are made again
// when it does not.
TEST_F(GeometryTest, VertexBuffersTakeUpdatesInPlaceOrGrow) {
  VertexStream s;
  s.header.render_resource_handle = handle(5, 1);
  s.count = 4;
  s.stride = 4;
  const u32 initial[4] = {1, 2, 3, 4};
  manager->create(s.header, initial);
  D3DBufferEntry* entry = manager->vertex_buffer(s.header.render_resource_handle);
  ASSERT_NE(entry->buffer()->buffer(), nullptr);
  EXPECT_EQ(bytes(entry->buffer()->buffer()), std::vector<u8>((const u8*)initial, (const u8*)initial + 16));

  // 2 elements of 4 bytes fill 8 of the buffer's 16, so only the first two values change. The
  // entry's count stays 4: it tells what the buffer holds, not the size of the last update.
  s.count = 2;
  const u32 smaller[2] = {7, 8};
  manager->update(*context, s.header, smaller);
  const u32 expected_small[4] = {7, 8, 3, 4};
  EXPECT_EQ(bytes(entry->buffer()->buffer()), std::vector<u8>((const u8*)expected_small, (const u8*)expected_small + 16));
  EXPECT_EQ(entry->_count, 4u);

  // 6 * 4 = 24 bytes do not fit in 16. The device buffer is asked for again below because growing
  // replaces it.
  s.count = 6;
  const u32 larger[6] = {9, 10, 11, 12, 13, 14};
  manager->update(*context, s.header, larger);
  EXPECT_EQ(entry->_count, 6u);
  EXPECT_EQ(bytes(entry->buffer()->buffer()), std::vector<u8>((const u8*)larger, (const u8*)larger + 24));
  manager->release(s.header);
}

// For an index stream the stride is a flag, not a size in bytes: 1 means 32-bit indices, the
// default 16-bit ones. Three indices take 3 * 2 = 6 or 3 * 4 = 12 bytes.
TEST_F(GeometryTest, IndexBuffersTakeTheirFormatFromTheWideFlag) {
  IndexStream narrow, wide, empty;
  narrow.header.render_resource_handle = handle(6, 1);
  narrow.count = 3;
  const u16 narrow_data[3] = {0, 1, 2};
  wide.header.render_resource_handle = handle(6, 2);
  wide.count = 3;
  wide.stride = 1;
  const u32 wide_data[3] = {0, 1, 70000};
  empty.header.render_resource_handle = handle(6, 3);
  manager->create(narrow.header, narrow_data);
  manager->create(wide.header, wide_data);
  manager->create(empty.header, nullptr);
  EXPECT_EQ(manager->index_buffer(narrow.header.render_resource_handle)->_stride_or_format, u32(gpu::FORMAT_R16_UINT));
  EXPECT_EQ(manager->index_buffer(narrow.header.render_resource_handle)->buffer()->buffer()->desc().byte_width, 6u);
  EXPECT_EQ(manager->index_buffer(wide.header.render_resource_handle)->buffer()->buffer()->desc().byte_width, 12u);
  // No elements: no device buffer.
  EXPECT_EQ(manager->index_buffer(empty.header.render_resource_handle)->buffer()->buffer(), nullptr);
  manager->release(narrow.header);
  manager->release(wide.header);
  manager->release(empty.header);
}

VertexElement element(u32 semantic, u32 type, u32 index, u32 slot, u8 per_instance = 0) {
  VertexElement e;
  e.semantic = semantic;
  e.format = type;
  e.semantic_index = index;
  e.input_slot = slot;
  e.per_instance = per_instance;
  return e;
}

// Offsets run separately for each slot. In slot 0 the float3 takes bytes 0 to 11, so COLOR lands
// at 12; in slot 1 the float2 takes bytes 0 to 7, so TEXCOORD3 lands at 8.
TEST_F(GeometryTest, DeclarationsPackEachSlotInOrder) {
  VertexDeclaration d;
  d.header.render_resource_handle = handle(8, 1);
  d.elements[0] = element(0, 2, 0, 0);     // POSITION float3
  d.elements[1] = element(8, 3, 0, 0);     // unused: no element, no offset
  d.elements[2] = element(4, 1, 0, 1, 1);  // TEXCOORD0 float2, per instance, slot 1
  d.elements[3] = element(5, 4, 0, 0);     // COLOR unorm4
  d.elements[4] = element(4, 10, 3, 1);    // TEXCOORD3 int4
  d.element_count = 5;
  manager->create(d.header, nullptr);
  const D3DVertexDeclarationEntry* entry = manager->vertex_declaration(d.header.render_resource_handle);
  ASSERT_EQ(entry->_elements.size(), 4u);
  const struct {
    const char* name;
    u32 index, slot, offset;
    gpu::Format format;
    bool instanced;
  } expected[] = {{"POSITION", 0, 0, 0, gpu::FORMAT_R32G32B32_FLOAT, false},
                  {"TEXCOORD", 0, 1, 0, gpu::FORMAT_R32G32_FLOAT, true},
                  {"COLOR", 0, 0, 12, gpu::FORMAT_R8G8B8A8_UNORM, false},
                  {"TEXCOORD", 3, 1, 8, gpu::FORMAT_R32G32B32A32_SINT, false}};
  for (u32 i = 0; i < 4; ++i) {
    const gpu::InputElementDesc& e = entry->_elements[i];
    EXPECT_STREQ(e.semantic_name, expected[i].name) << i;
    EXPECT_EQ(e.semantic_index, expected[i].index) << i;
    EXPECT_EQ(e.input_slot, expected[i].slot) << i;
    EXPECT_EQ(e.aligned_byte_offset, expected[i].offset) << i;
    EXPECT_EQ(e.format, expected[i].format) << i;
    EXPECT_EQ(e.instance_data_step_rate, expected[i].instanced ? 1u : 0u) << i;
  }
  // One name table: equal semantics share the pointer.
  EXPECT_EQ(entry->_elements[1].semantic_name, entry->_elements[3].semantic_name);
  manager->release(d.header);
}

// Values outside the tables would index past them: the element is skipped after the error.
TEST_F(GeometryTest, DeclarationValuesOutsideTheTablesAreFatal) {
  const struct {
    VertexElement bad;
    u32 count;
    const char* message;
  } cases[] = {
      {element(9, 0, 0, 0), 2, "Vertex element 1 has semantic 9, which has no name"},
      {element(0, 11, 0, 0), 2, "Vertex element 1 has element type 11, which has no format"},
      {element(0, 0, 0, 16), 2, "Vertex element 1 uses input slot 16, past the last slot 15"},
      {element(0, 0, 0, 0), 17, "Vertex declaration has 17 elements, at most 16 are allowed"},
  };
  for (const auto& c : cases) {
    VertexDeclaration d;
    d.header.render_resource_handle = handle(8, 1);
    d.elements[0] = element(0, 2, 0, 0);
    d.elements[1] = c.bad;
    // Valid elements for the case with a count of 17, which keeps the first 16. With a count of 2
    // they are not taken.
    for (u32 i = 2; i < 16; ++i)
      d.elements[i] = element(4, 0, i, 0);
    d.element_count = c.count;
    EXPECT_FATAL(manager->create(d.header, nullptr), c.message);
    manager->release(d.header);
    {
      // While errors return, the create runs on to its end, so what it kept can be looked at.
      ReturningErrors returning;
      manager->create(d.header, nullptr);
    }
    const D3DVertexDeclarationEntry* entry = manager->vertex_declaration(d.header.render_resource_handle);
    EXPECT_EQ(entry->_elements.size(), c.count == 17 ? 16u : 1u) << c.message;
    manager->release(d.header);
  }
}

// The entry only points at the caller's data, which must stay alive until the append. The last
// argument is a stride in bytes for vertices and a format for indices.
D3DBufferEntry cpu_entry(const void* data, u32 count, u32 stride_or_format) {
  D3DBufferEntry e;
  e._data = const_cast<void*>(data);
  e._count = count;
  e._stride_or_format = stride_or_format;
  e._cpu_only = true;
  e._created = true;
  return e;
}

// Appends within a frame land after one another without disturbing what is there; one that does
// not fit grows the buffer to twice its size or what it needs, and starts it again.
TEST_F(GeometryTest, AppendsKeepEarlierDataUntilTheBufferGrowsOrIsReset) {
  D3DContext d3d(*device, *manager, allocator);
  d3d._device_context = context;
  D3DDynamicVertexBuffer& vb = d3d.vertex_buffer();
  // Separate value ranges (0 to 35, 100 to 135, 200 to 231) make each byte read back tell which
  // append wrote it.
  std::vector<u8> a = {}, b, c;
  for (u8 i = 0; i < 36; ++i) {
    a.push_back(i);
    b.push_back(u8(100 + i));
  }
  for (u8 i = 0; i < 32; ++i)
    c.push_back(u8(200 + i));
  // The result is the index of the first element written, in strides of that append, not a byte
  // offset.
  EXPECT_EQ(vb.append(cpu_entry(a.data(), 3, 12)), 0u);
  EXPECT_EQ(vb.capacity(), 36u);
  EXPECT_EQ(vb.append(cpu_entry(b.data(), 3, 12)), 0u);  // grows to 72, starting again
  EXPECT_EQ(vb.capacity(), 72u);
  // Starts at byte 36, vertex 36 / 12 = 3, and ends at 72, exactly the capacity: a full buffer
  // need not grow.
  EXPECT_EQ(vb.append(cpu_entry(a.data(), 3, 12)), 3u);  // fits behind b
  std::vector<u8> expected = b;
  expected.insert(expected.end(), a.begin(), a.end());
  EXPECT_EQ(bytes(vb.buffer()), expected);

  // 72 bytes in, a 16-byte stride rounds the position up to 80: 80 + 32 grows to 144.
  EXPECT_EQ(vb.append(cpu_entry(c.data(), 2, 16)), 0u);
  // Twice 72 is more than the 112 needed, so doubling decides. The rounding keeps the result a
  // whole index: byte 72 would be vertex 4.5 at a stride of 16.
  EXPECT_EQ(vb.capacity(), 144u);
  EXPECT_EQ(vb.append(cpu_entry(c.data(), 2, 16)), 2u);
  EXPECT_EQ(vb.position(), 64u);

  // The position was 64; after the reset the next append starts at byte 0 again. Only the 32 bytes
  // it writes are compared.
  d3d.reset_dynamic_buffers();
  EXPECT_EQ(vb.append(cpu_entry(b.data(), 2, 16)), 0u);
  std::vector<u8> after_reset = bytes(vb.buffer());
  EXPECT_EQ(std::vector<u8>(after_reset.begin(), after_reset.begin() + 32), std::vector<u8>(b.begin(), b.begin() + 32));

  // Nothing to append: no division by a zero stride, nothing written, no buffer made.
  D3DDynamicIndexBuffer& ib = d3d.index_buffer();
  EXPECT_EQ(ib.append(cpu_entry(a.data(), 0, gpu::FORMAT_R16_UINT)), 0u);
  EXPECT_EQ(vb.append(cpu_entry(a.data(), 5, 0)), 0u);
  EXPECT_EQ(ib.buffer(), nullptr);
  EXPECT_EQ(vb.position(), 32u);
  const u16 narrow[3] = {1, 2, 3};
  const u32 wide[3] = {4, 5, 6};
  EXPECT_EQ(ib.append(cpu_entry(narrow, 3, gpu::FORMAT_R16_UINT)), 0u);
  // 6 bytes in round up to 8; 8 + 12 does not fit in 6: grows to 20 and starts again.
  EXPECT_EQ(ib.append(cpu_entry(wide, 3, gpu::FORMAT_R32_UINT)), 0u);
  // Here the need decides, as twice 6 is only 12.
  EXPECT_EQ(ib.capacity(), 20u);
}

}  // namespace
}  // namespace tundra::test
