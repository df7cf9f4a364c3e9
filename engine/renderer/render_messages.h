#pragma once

#include <cstddef>
#include <cstring>

#include "engine/renderer/render_resource.h"

// The records that travel in render command streams: the geometry descriptors the stream messages
// copy, the payloads of the render context's commands 0-10 and of the resource context's messages
// 0-11. Fields keep their documented order; pointer fields are 8 bytes wide in this build, so the
// offsets after a pointer move (checked with offsetof below). Payloads sit at 4-byte aligned
// places in a stream, so readers copy a payload out with memcpy before they touch a pointer.

namespace tundra {

class RenderTarget;
struct ShaderData;

namespace geometry {
// How a vertex or index stream gets its data.
enum StreamType : u32 {
  STATIC = 0,  // filled once at creation through the descriptor's fill function
  DATA = 1,    // the data lives in a byte vector the owner keeps and may change every frame
};
}  // namespace geometry

// A vertex stream fills count * stride bytes; an index stream count 32-bit (is_32_bit non-zero) or
// 16-bit indices.
using VertexFillFunction = void (*)(void* data, u32 count);
using IndexFillFunction = void (*)(void* data, u32 is_32_bit, u32 count);

// The descriptor that starts every vertex stream (type 5) and index stream (type 6).
struct StreamDescriptor {
  RenderResource header;
  u32 buffer_kind = 0;  // read by the device; 2: no device buffer, the data is copied at draw time
  u32 reserved = 0;
  u32 count = 0;        // vertices or indices
  u32 stride = 0;       // vertex stream: bytes per vertex; index stream: non-zero for 32-bit indices
  u32 stream_type = geometry::STATIC;
  union {
    VertexFillFunction fill_vertices;  // STATIC vertex streams
    IndexFillFunction fill_indices;    // STATIC index streams
    const Vector<u8>* holder;          // DATA: its data pointer is read when a message is written
  } data = {nullptr};
};
static_assert(offsetof(StreamDescriptor, buffer_kind) == 8 && offsetof(StreamDescriptor, count) == 16 &&
              offsetof(StreamDescriptor, stride) == 20 &&
              offsetof(StreamDescriptor, stream_type) == 24 && offsetof(StreamDescriptor, data) == 32);

struct VertexStream : StreamDescriptor {
  VertexStream() { header.type = RenderResource::VERTEX_STREAM; }
};
struct IndexStream : StreamDescriptor {
  IndexStream() { header.type = RenderResource::INDEX_STREAM; }
};

struct VertexElement {
  u32 semantic = 0;  // 0 POSITION, 1 NORMAL, 2 TANGENT, 3 BINORMAL, 4 TEXCOORD, 5 COLOR,
                     // 6 BLENDINDICES, 7 BLENDWEIGHTS, 8 unused (skipped)
  u32 format = 0;
  u32 semantic_index = 0;
  u32 input_slot = 0;
  u8 per_instance = 0;
  u8 padding[3] = {};
};
static_assert(sizeof(VertexElement) == 20);

// What a device draws with: the semantics up to the unused one, the element types (0-3 one to four
// floats, 4 four bytes, 5-6 two and four 16-bit integers, 7-10 one to four 32-bit integers) and the
// input slots. A declaration read from data with another is refused as it is read.
constexpr u32 VERTEX_SEMANTIC_UNUSED = 8;
constexpr u32 VERTEX_ELEMENT_TYPES = 11;
constexpr u32 VERTEX_INPUT_SLOTS = 16;

struct VertexDeclaration {
  static constexpr u32 MAX_ELEMENTS = 16;
  VertexDeclaration() { header.type = RenderResource::VERTEX_DECLARATION; }

  RenderResource header;
  VertexElement elements[MAX_ELEMENTS];
  u32 element_count = 0;
};
static_assert(sizeof(VertexDeclaration) == 332 && offsetof(VertexDeclaration, element_count) == 328);

// Render context commands (message types of a render context's stream).
namespace render_command {
enum : u32 {
  UPDATE_VERTEX_STREAM = 0,
  UPDATE_INDEX_STREAM = 1,
  UPDATE_VERTEX_DECLARATION = 2,
  UPDATE_TEXTURE = 3,
  COPY = 4,
  SET_RENDER_TARGET = 5,  // 5-9 are state commands, written only inside a state scope
  SET_DEPTH_STENCIL_TARGET = 6,
  SET_VIEWPORTS = 7,
  SET_SCISSOR_RECTS = 8,
  CLEAR = 9,
  BATCH = 10,
};
}  // namespace render_command

// Resource context messages: even types create, odd types release.
namespace resource_message {
enum : u32 {
  CREATE_VERTEX_STREAM = 0,
  RELEASE_VERTEX_STREAM = 1,
  CREATE_VERTEX_DECLARATION = 2,
  RELEASE_VERTEX_DECLARATION = 3,
  CREATE_INDEX_STREAM = 4,
  RELEASE_INDEX_STREAM = 5,
  CREATE_SHADER = 6,
  RELEASE_SHADER = 7,
  CREATE_RENDER_TARGET = 8,
  RELEASE_RENDER_TARGET = 9,
  CREATE_TEXTURE = 10,
  RELEASE_TEXTURE = 11,
  COUNT = 12,  // the device skips types from here on
};
}  // namespace resource_message

// Commands 0 and 1, messages 0 and 4: the descriptor, then the data pointer (the holder's data for
// DATA streams, the filled block for STATIC ones).
struct StreamPayload {
  StreamDescriptor descriptor;
  const void* data;
};
static_assert(offsetof(StreamPayload, data) == 40);

// Command 3 and message 10: this record, then `count` sub-resource data pointers (8 bytes each,
// unaligned) at `pointers_offset` from the payload's start.
struct TexturePayload {
  u32 unused = 0;
  u32 type = 0;
  u32 handle = 0;
  ImageDescription image;
  u32 count = 0;
  u32 pointers_offset = 0;
};
static_assert(sizeof(TexturePayload) == 44 && offsetof(TexturePayload, image) == 12 &&
              offsetof(TexturePayload, count) == 36 && offsetof(TexturePayload, pointers_offset) == 40);

// The bytes of a texture's payload and its writer, shared by the create message and the update
// command.
inline u32 texture_payload_size(const TextureImage& texture) {
  return u32(sizeof(TexturePayload) + texture._data.size() * sizeof(void*));
}
inline void write_texture_payload(void* payload, const TextureImage& texture) {
  TexturePayload p;
  p.type = texture.type;
  p.handle = texture.render_resource_handle;
  p.image = texture.image;
  p.count = texture._data.size();
  p.pointers_offset = sizeof(TexturePayload);
  memcpy(payload, &p, sizeof p);
  if (p.count)
    memcpy(static_cast<u8*>(payload) + sizeof p, texture._data.data(), p.count * sizeof(void*));
}

// Command 4's region: six 32-bit values the device reads as a box (left, top, front, right,
// bottom, back). All zero when the whole resource is copied.
struct CopyRegion {
  u32 left = 0, top = 0, front = 0, right = 0, bottom = 0, back = 0;
};

struct CopyPayload {
  u32 destination;  // handles
  u32 source;
  CopyRegion region;
};
static_assert(sizeof(CopyPayload) == 32);

// Command 5: bind a colour target slot (0-7); a null target unbinds it.
struct SetRenderTargetPayload {
  u32 slot;
  RenderTarget* target;  // the swap chain's instance
  u32 view;              // a cube face for cube targets, else 0
};
static_assert(offsetof(SetRenderTargetPayload, target) == 8 && offsetof(SetRenderTargetPayload, view) == 16);

// Command 6.
struct SetDepthStencilTargetPayload {
  RenderTarget* target;
  u32 view;
};

// Command 7: rectangles as fractions of the bound target's size.
struct ViewportRect {
  f32 x, y, width, height;
  f32 min_depth, max_depth;
};
static_assert(sizeof(ViewportRect) == 24);

// Command 8.
struct ScissorRect {
  f32 x, y, width, height;
};
static_assert(sizeof(ScissorRect) == 16);

// Commands 7 and 8: the rectangles must stay valid until the frame's dispatch has run.
struct SetViewportsPayload {
  u32 count;
  const ViewportRect* viewports;
};
struct SetScissorRectsPayload {
  u32 count;
  const ScissorRect* rects;
};

// Command 9.
enum ClearFlags : u32 {
  CLEAR_COLOR = 1,    // every bound colour target to its own clear colour
  CLEAR_DEPTH = 2,    // to 1.0
  CLEAR_STENCIL = 4,  // to 0
};
struct ClearPayload {
  u32 flags;
};

// A geometry resource a batch binds.
struct BatchResource {
  u32 type;  // 5 vertex stream, 6 index stream, 8 vertex declaration
  u32 handle;
};

enum PrimitiveType : u32 { TRIANGLE_LIST = 0, LINE_LIST = 1 };

// Command 10. The resource entries follow at `resources_offset` and, when the batch carries its
// own copy of the constant data, that copy at `constants_offset` (0: the device reads the
// ShaderData's block itself).
struct BatchPayload {
  u32 program_handle;
  u32 resource_count;
  u32 resources_offset;
  u32 constants_offset;
  u32 primitive_type;
  f32 sort_depth;
  u32 first_vertex;  // base vertex for indexed draws
  u32 primitive_count;
  u32 first_index;
  u32 vertex_count;
  u32 instance_count;  // 1: not instanced
  u32 group_count[3];  // compute thread groups
  const ShaderData* shader_data;
};
static_assert(offsetof(BatchPayload, group_count) == 44 && offsetof(BatchPayload, shader_data) == 56 &&
              sizeof(BatchPayload) == 64);

// Every release message, and messages 6 and 8's pointer.
struct ReleasePayload {
  u32 type;
  u32 handle;
};
struct ObjectPayload {
  const void* object;  // the live engine object (a Shader or a RenderTarget)
};

}  // namespace tundra
