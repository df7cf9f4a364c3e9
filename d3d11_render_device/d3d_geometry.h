#pragma once

#include "d3d11_render_device/d3d_resource.h"
#include "engine/renderer/render_messages.h"
#include "foundation/collection/vector.h"
#include "foundation/memory/trace_allocator.h"

namespace tundra {

class D3DResourceManager;

// The pool entry of a vertex or index stream: a device buffer, or for a stream that keeps its data
// on the CPU the data pointer itself (owned by the stream).
struct D3DBufferEntry {
  void* _data = nullptr;       // D3DBuffer* unless _cpu_only
  u32 _stride_or_format = 0;  // vertex: stride in bytes; index: FORMAT_R16_UINT or FORMAT_R32_UINT
  u32 _count = 0;             // elements the data holds (device buffers: what it was made for)
  bool _cpu_only = false;
  bool _created = false;

  D3DBuffer* buffer() const { return _cpu_only ? nullptr : static_cast<D3DBuffer*>(_data); }
};

// A vertex shader stage object a layout was made for; its bytecode lives in `stage`.
struct D3DShaderStage;

struct D3DInputLayoutUse {
  const D3DShaderStage* stage;
  gpu::InputLayout* layout;
};

// The pool entry of a vertex declaration: its input elements, and the layouts made from them for
// each vertex shader stage, each holding one use of the manager's layout cache.
struct D3DVertexDeclarationEntry {
  explicit D3DVertexDeclarationEntry(Allocator& a) : _input_layouts(a), _elements(a) {}

  Vector<D3DInputLayoutUse> _input_layouts;
  Vector<gpu::InputElementDesc> _elements;
  bool _created = false;
};

// Buffer kind (StreamDescriptor::buffer_kind) of a stream whose data stays on the CPU and is
// appended to a dynamic buffer at each draw; the stream type says how the engine fills it.
constexpr u32 STREAM_CPU_DATA = 2;
// The buffer kind of the engine's meshes; every kind but STREAM_CPU_DATA gets a device buffer.
constexpr u32 STREAM_DEVICE_BUFFER = 0;

// Makes, updates and releases the buffers behind vertex and index streams.
class D3DGeometryCreator : public TraceAllocator {
public:
  D3DGeometryCreator(Allocator& backing, gpu::Device& device);

  void create_vertex_buffer(D3DBufferEntry& entry, const StreamDescriptor& stream, const void* data);
  void create_index_buffer(D3DBufferEntry& entry, const StreamDescriptor& stream, const void* data);
  // Device buffers take the new data in place when it fits, else are made again at the new size.
  void update_vertex_buffer(gpu::DeviceContext& context, D3DBufferEntry& entry,
                            const StreamDescriptor& stream, const void* data);
  void update_index_buffer(gpu::DeviceContext& context, D3DBufferEntry& entry,
                           const StreamDescriptor& stream, const void* data);
  // An update in two halves, for recording on several threads: the render thread changes the
  // entry first (a CPU-data stream takes the new pointer, a device buffer too small for the data
  // is made again with it), and the recording thread then writes the data into the buffer on its
  // own context. The upload only reads the entry. Returns whether the entry alone took the data.
  bool update_entry(D3DBufferEntry& entry, const StreamDescriptor& stream, const void* data, bool index);
  void upload(gpu::DeviceContext& context, const D3DBufferEntry& entry, const StreamDescriptor& stream,
              const void* data, bool index);
  void release_buffer(D3DBufferEntry& entry);

private:
  void create(D3DBufferEntry& entry, const StreamDescriptor& stream, const void* data, bool index);
  // A default-usage vertex or index buffer of `bytes` into the wrapper.
  gpu::Result make_buffer(D3DBuffer& wrapper, u32 bytes, const void* data, bool index);
  void update(gpu::DeviceContext& context, D3DBufferEntry& entry, const StreamDescriptor& stream,
              const void* data, bool index);
  gpu::Device* _device;
};

// Bytes of an index of the given format.
inline u32 index_size(u32 format) { return format == gpu::FORMAT_R16_UINT ? 2 : 4; }

// The name every declaration uses for a semantic code (one table, so names compare by pointer);
// null for the unused code and for codes outside the table.
const char* semantic_name(u32 semantic);

// Fills the entry's input elements from the declaration, packing each slot's elements in order.
// An element count, slot, semantic or type outside the tables is a fatal error, and the element
// (or the elements past 16) is skipped when the error returns.
void create_vertex_declaration(D3DVertexDeclarationEntry& entry, const VertexDeclaration& declaration);
// Drops the declaration's layouts from the manager's cache; the vectors keep their capacity.
void release_vertex_declaration(D3DVertexDeclarationEntry& entry, D3DResourceManager& manager);
// false when the declaration already holds a layout for the stage.
bool remember_input_layout(D3DVertexDeclarationEntry& entry, const D3DShaderStage* stage,
                           gpu::InputLayout* layout);

}  // namespace tundra
