#pragma once

#include "platform/gpu/gl/gl_device.h"

// Moving texel data between the caller's memory, a resource's CPU copy and GL textures. Depth and
// stencil texels cross in the engine's layout (depth in the low 24 bits, stencil in the high 8)
// and are turned round for GL, which keeps stencil low.
namespace tundra::gpu::gl {

// Copies one subresource given with its own row pitch into dst, packed (rows of row_pitch()).
void pack_subresource(const Texture2D& texture, u32 subresource, const SubresourceData& data,
                      u8* dst);
// Writes box (null: the whole subresource) of the GL texture from data laid out with row_pitch.
void upload(const Texture2D& texture, u32 subresource, const Box* box, const void* data,
            u32 row_pitch);
// Reads box of the GL texture into data laid out with row_pitch.
void download(const Texture2D& texture, u32 subresource, const Box& box, void* data,
              u32 row_pitch);

}  // namespace tundra::gpu::gl
