#pragma once

#include <cstddef>

#include "foundation/collection/vector.h"

namespace tundra {

// The header of every render resource: which kind of device object it names and the handle the
// device maps to that object. Classes with a virtual table (textures and render targets) carry it
// after the table pointer; the render resource context is always given the header.
struct RenderResource {
  enum Type : u32 {
    TEXTURE = 0,
    RENDER_TARGET = 1,
    DEPENDENT_RENDER_TARGET = 2,
    BACK_BUFFER = 3,
    VERTEX_STREAM = 5,
    INDEX_STREAM = 6,
    VERTEX_DECLARATION = 8,
    SHADER = 9,
  };
  // No device object exists.
  static constexpr u32 NOT_INITIALIZED = 0xFFFFFFFFu;
  // A handle is the type in the high 8 bits and an index in the low 24.
  static constexpr u32 INDEX_BITS = 24;
  static constexpr u32 INDEX_MASK = (1u << INDEX_BITS) - 1;

  static u32 handle_type(u32 handle) { return handle >> INDEX_BITS; }
  static u32 handle_index(u32 handle) { return handle & INDEX_MASK; }

  u32 type = TEXTURE;
  u32 render_resource_handle = NOT_INITIALIZED;
};
static_assert(sizeof(RenderResource) == 8);

// Texture format ids, shared by textures and render targets; the names are those render
// configurations use. Ids 4-8 and 14 come only from compiled textures; 2 has no name.
namespace texture_format {
enum : u32 {
  R8G8B8A8 = 0,
  R32F = 1,
  DEPTH_STENCIL = 3,
  DXT1 = 4,
  DXT3 = 5,
  DXT5 = 6,
  ATI1 = 7,
  ATI2 = 8,
  R32G32B32A32F = 9,
  SHADOW_MAP = 10,
  HDR_ACCUMULATION = 11,
  BUFFER_32F = 12,
  R16F = 13,
  A16B16G16R16F = 14,
  UNKNOWN = 15,  // a dependent render target takes its parent's format
};
}  // namespace texture_format

enum ImageType : u32 { IMAGE_2D = 0, IMAGE_CUBE = 2 };

// The image description every texture-like resource carries: six words in this order, which the
// create and update texture messages copy as one block.
struct ImageDescription {
  u32 format = texture_format::UNKNOWN;
  u32 image_type = IMAGE_2D;
  u32 width = 0, height = 0;  // pixels of the top mip
  u32 array_size = 1;         // 6 for a cube
  u32 mip_levels = 1;
};
static_assert(sizeof(ImageDescription) == 24);

// The base of every texture-like render resource (textures and render targets).
class Texture : public RenderResource {
public:
  explicit Texture(u32 resource_type) { type = resource_type; }
  virtual ~Texture() = default;

  RenderResource& header() { return *this; }
  const RenderResource& header() const { return *this; }

  ImageDescription image;
};

// A texture with its pixels: one sub-resource data pointer per (face, mip), face-major
// (index = face * mip levels + mip). The data itself belongs to whoever filled the vector.
class TextureImage : public Texture {
public:
  explicit TextureImage(Allocator& a) : Texture(TEXTURE), _data(a) {}

  Vector<const void*> _data;
};

}  // namespace tundra
