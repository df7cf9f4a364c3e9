/*
 * Turns stream descriptors into device buffers or CPU data pointers, and vertex declarations into
 * input element lists, all kept in pool entries passed in by the caller. Creating fills an entry;
 * an update first runs update_entry, which may change the entry, and calls upload only when the
 * data still has to go into the existing buffer. For a device buffer the entry's count and stride
 * or format describe its capacity, and both halves of an update measure new data against them.
 * Releasing an entry empties it, so that it can be filled again.
 */
#include "d3d11_render_device/d3d_geometry.h"

#include "d3d11_render_device/d3d_resource_manager.h"
#include "platform/gpu/device.h"
#include "platform/gpu/device_context.h"

namespace tundra {

namespace {

const char* const SEMANTIC_NAMES[] = {"POSITION", "NORMAL",  "TANGENT",      "BINORMAL",
                                      "TEXCOORD", "COLOR",   "BLENDINDICES", "BLENDWEIGHTS"};
constexpr u32 UNUSED_SEMANTIC = VERTEX_SEMANTIC_UNUSED;
// Each code below the unused one needs a name, since semantic_name and create_vertex_declaration
// compare only with UNUSED_SEMANTIC before they index the table.
static_assert(sizeof(SEMANTIC_NAMES) / sizeof(SEMANTIC_NAMES[0]) == UNUSED_SEMANTIC);

struct ElementType {
  gpu::Format format;
  u32 bytes;
};
// Indexed by VertexElement::format, so the order of the rows matters; the assert below catches a
// changed count but not swapped rows. The byte size must match its format because it sets where
// the next element of the slot begins.
constexpr ElementType ELEMENT_TYPES[] = {
    {gpu::FORMAT_R32_FLOAT, 4},          {gpu::FORMAT_R32G32_FLOAT, 8},
    {gpu::FORMAT_R32G32B32_FLOAT, 12},   {gpu::FORMAT_R32G32B32A32_FLOAT, 16},
    {gpu::FORMAT_R8G8B8A8_UNORM, 4},     {gpu::FORMAT_R16G16_SINT, 4},
    {gpu::FORMAT_R16G16B16A16_SINT, 8},  {gpu::FORMAT_R32_SINT, 4},
    {gpu::FORMAT_R32G32_SINT, 8},        {gpu::FORMAT_R32G32B32_SINT, 12},
    {gpu::FORMAT_R32G32B32A32_SINT, 16},
};
constexpr u32 ELEMENT_TYPE_COUNT = sizeof(ELEMENT_TYPES) / sizeof(ELEMENT_TYPES[0]);
static_assert(ELEMENT_TYPE_COUNT == VERTEX_ELEMENT_TYPES);
constexpr u32 INPUT_SLOTS = VERTEX_INPUT_SLOTS;

}  // namespace

const char* semantic_name(u32 semantic) { return semantic < UNUSED_SEMANTIC ? SEMANTIC_NAMES[semantic] : nullptr; }

D3DGeometryCreator::D3DGeometryCreator(Allocator& backing, gpu::Device& device)
    : TraceAllocator("D3DGeometryCreator", backing), _device(&device) {}

// Without data the buffer is made with undefined contents. The wrapper's earlier resource is
// replaced whether or not the call succeeds, so callers look at the result or at the wrapper's
// buffer.
gpu::Result D3DGeometryCreator::make_buffer(D3DBuffer& wrapper, u32 bytes, const void* data, bool index) {
  gpu::BufferDesc desc{};
  desc.byte_width = bytes;
  desc.usage = gpu::USAGE_DEFAULT;
  desc.bind_flags = index ? gpu::BIND_INDEX_BUFFER : gpu::BIND_VERTEX_BUFFER;
  const gpu::SubresourceData initial{data, 0, 0};
  gpu::Buffer* created = nullptr;
  gpu::Result hr = _device->create_buffer(desc, data ? &initial : nullptr, &created);
  wrapper._resource = ComHolder<gpu::Resource>(created);
  return hr;
}

void D3DGeometryCreator::create_vertex_buffer(D3DBufferEntry& entry, const StreamDescriptor& stream,
                                              const void* data) {
  create(entry, stream, data, false);
}

void D3DGeometryCreator::create_index_buffer(D3DBufferEntry& entry, const StreamDescriptor& stream,
                                             const void* data) {
  create(entry, stream, data, true);
}

void D3DGeometryCreator::create(D3DBufferEntry& entry, const StreamDescriptor& stream, const void* data,
                                bool index) {
  // For an index stream the stride is only a flag: 0 means 16-bit indices, anything else 32-bit.
  // 36 indices with stride 0 take 36 x 2 = 72 bytes.
  const u32 format_or_stride =
      index ? (stream.stride ? gpu::FORMAT_R32_UINT : gpu::FORMAT_R16_UINT) : stream.stride;
  entry._stride_or_format = format_or_stride;
  entry._count = stream.count;
  entry._created = true;
  if (stream.buffer_kind == STREAM_CPU_DATA) {
    // Only the pointer is kept, so the data has to stay valid for as long as the entry is used.
    entry._data = const_cast<void*>(data);
    entry._cpu_only = true;
    return;
  }
  // Made even for an empty stream, so that a later update with data finds a wrapper and makes the
  // buffer then.
  D3DBuffer* wrapper = make_new<D3DBuffer>();
  entry._data = wrapper;
  entry._cpu_only = false;
  const u32 bytes = stream.count * (index ? index_size(format_or_stride) : format_or_stride);
  if (bytes == 0)
    return;
  gpu::Result hr = make_buffer(*wrapper, bytes, data, index);
  if (FAILED(hr))
    XERROR(index ? "create_index_buffer: CreateBuffer failed." : "create_vertex_buffer: CreateBuffer failed.");
}

void D3DGeometryCreator::update_vertex_buffer(gpu::DeviceContext& context, D3DBufferEntry& entry,
                                              const StreamDescriptor& stream, const void* data) {
  update(context, entry, stream, data, false);
}

void D3DGeometryCreator::update_index_buffer(gpu::DeviceContext& context, D3DBufferEntry& entry,
                                             const StreamDescriptor& stream, const void* data) {
  update(context, entry, stream, data, true);
}

void D3DGeometryCreator::update(gpu::DeviceContext& context, D3DBufferEntry& entry,
                                const StreamDescriptor& stream, const void* data, bool index) {
  if (!update_entry(entry, stream, data, index))
    upload(context, entry, stream, data, index);
}

namespace {

u32 update_bytes(const StreamDescriptor& stream, bool index, u32& format_or_stride) {
  format_or_stride = index ? (stream.stride ? gpu::FORMAT_R32_UINT : gpu::FORMAT_R16_UINT) : stream.stride;
  return stream.count * (index ? index_size(format_or_stride) : format_or_stride);
}

// An update in place leaves the entry's count alone, so this stays the size the buffer was made
// for. One made for 100 vertices of 32 bytes holds 3200: 50 vertices (1600) go in place and it
// still reports 3200, while 120 (3840) need a new buffer.
u32 held_bytes(const D3DBufferEntry& entry, bool index) {
  return entry._count * (index ? index_size(entry._stride_or_format) : entry._stride_or_format);
}

}  // namespace

bool D3DGeometryCreator::update_entry(D3DBufferEntry& entry, const StreamDescriptor& stream, const void* data,
                                      bool index) {
  u32 format_or_stride;
  const u32 bytes = update_bytes(stream, index, format_or_stride);
  if (entry._cpu_only) {
    entry._data = const_cast<void*>(data);
    entry._count = stream.count;
    entry._stride_or_format = format_or_stride;
    return true;
  }
  D3DBuffer* wrapper = entry.buffer();
  // True here means that nothing is left to upload, not that data was stored.
  if (bytes == 0 || !wrapper || !data)
    return true;
  if (bytes > held_bytes(entry, index) || !wrapper->buffer()) {
    entry._count = stream.count;
    entry._stride_or_format = format_or_stride;
    wrapper->_resource.reset();
    // The data goes in as the initial contents, which is why update skips the upload after this.
    // The count and stride set above keep held_bytes in step with the new buffer.
    make_buffer(*wrapper, bytes, data, index);
    return true;
  }
  return false;
}

void D3DGeometryCreator::upload(gpu::DeviceContext& context, const D3DBufferEntry& entry,
                                const StreamDescriptor& stream, const void* data, bool index) {
  u32 format_or_stride;
  const u32 bytes = update_bytes(stream, index, format_or_stride);
  const D3DBuffer* wrapper = entry.buffer();
  // Tests again what update_entry tested, because the two halves may be called apart. After the
  // buffer was made again the sizes are equal, so an upload of the same stream passes and writes
  // the same bytes once more.
  if (entry._cpu_only || bytes == 0 || !wrapper || !wrapper->buffer() || !data || bytes > held_bytes(entry, index))
    return;
  // Only the new size is written; the rest of the buffer keeps its contents.
  gpu::Box box{0, 0, 0, bytes, 1, 1};
  // For a buffer the box is a byte range, here 0 to bytes, with a height and depth of 1.
  context.update_subresource(wrapper->buffer(), 0, &box, data, bytes, bytes);
}

void D3DGeometryCreator::release_buffer(D3DBufferEntry& entry) {
  // A CPU data pointer belongs to the stream and is only forgotten. Since _data is cleared below,
  // a second release does nothing.
  if (!entry._cpu_only && entry._data)
    make_delete(static_cast<D3DBuffer*>(entry._data));
  entry._data = nullptr;
  entry._created = false;
}

void create_vertex_declaration(D3DVertexDeclarationEntry& entry, const VertexDeclaration& declaration) {
  // One running offset per input slot. Three elements of 12, 12 and 8 bytes in slot 0 get offsets
  // 0, 12 and 24, while the first element in slot 1 starts at 0 again.
  u32 offsets[INPUT_SLOTS] = {};
  u32 count = declaration.element_count;
  if (count > VertexDeclaration::MAX_ELEMENTS) {
    XERROR("Vertex declaration has %u elements, at most %u are allowed", count, VertexDeclaration::MAX_ELEMENTS);
    count = VertexDeclaration::MAX_ELEMENTS;
  }
  entry._elements.clear();
  for (u32 i = 0; i < count; ++i) {
    const VertexElement& e = declaration.elements[i];
    // An unused element takes no room in its slot, and neither do the rejected ones below: the
    // offset only moves for elements that are kept.
    if (e.semantic == UNUSED_SEMANTIC)
      continue;
    if (e.semantic > UNUSED_SEMANTIC) {
      XERROR("Vertex element %u has semantic %u, which has no name", i, e.semantic);
      continue;
    }
    if (e.format >= ELEMENT_TYPE_COUNT) {
      XERROR("Vertex element %u has element type %u, which has no format", i, e.format);
      continue;
    }
    if (e.input_slot >= INPUT_SLOTS) {
      XERROR("Vertex element %u uses input slot %u, past the last slot %u", i, e.input_slot, INPUT_SLOTS - 1);
      continue;
    }
    gpu::InputElementDesc d;
    // The name points into the static table, so the description can hold it without a copy.
    d.semantic_name = SEMANTIC_NAMES[e.semantic];
    d.semantic_index = e.semantic_index;
    d.format = ELEMENT_TYPES[e.format].format;
    d.input_slot = e.input_slot;
    d.aligned_byte_offset = offsets[e.input_slot];
    d.input_slot_class = e.per_instance ? gpu::INPUT_PER_INSTANCE_DATA : gpu::INPUT_PER_VERTEX_DATA;
    // Direct3D requires a step rate of 0 for per-vertex data; 1 moves to the next element with
    // each instance.
    d.instance_data_step_rate = e.per_instance ? 1 : 0;
    entry._elements.push_back(d);
    offsets[e.input_slot] += ELEMENT_TYPES[e.format].bytes;
  }
  entry._created = true;
}

void release_vertex_declaration(D3DVertexDeclarationEntry& entry, D3DResourceManager& manager) {
  entry._created = false;
  entry._elements.clear();
  // Each remembered use gives back one layout, so the list must hold exactly the uses that were
  // taken.
  for (const D3DInputLayoutUse& use : entry._input_layouts)
    manager.release_input_layout(use.layout);
  entry._input_layouts.clear();
}

// Compares stage and layout together: a known stage with a different layout is added as another
// use and returns true.
bool remember_input_layout(D3DVertexDeclarationEntry& entry, const D3DShaderStage* stage,
                           gpu::InputLayout* layout) {
  for (const D3DInputLayoutUse& use : entry._input_layouts)
    if (use.stage == stage && use.layout == layout)
      return false;
  entry._input_layouts.push_back({stage, layout});
  return true;
}

}  // namespace tundra
