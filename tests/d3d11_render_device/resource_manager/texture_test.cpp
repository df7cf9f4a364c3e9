/*
 * Checks how a resource manager turns textures and render targets into device resources and views.
 * A test describes a resource, passes its header to create (for textures, with one data pointer
 * per subresource or none), looks the entry up by handle, then reads the resource back through the
 * device context and compares pixels or view properties. Most expected values come from small byte
 * patterns, a reference block decoder or known clear colours. The allocator, device, context and
 * manager come from the fixture, and resources are released through the same header that made
 * them.
 */
#include <cstring>
#include <vector>

#include "platform/gpu/device_context.h"
#include "tests/d3d11_render_device/resource_manager/manager_fixture.h"
#include "tests/support/bc_decoder.h"

namespace tundra::test {
namespace {

// Textures are built on handle type 0 and targets on type 1, so an index may repeat between the
// two kinds, but two textures alive in one test need different indices.
class TextureTest : public ManagerTest {
protected:
  // The RGBA8 read-back of one subresource.
  std::vector<u8> read(gpu::Resource* resource, u32 subresource, u32* width = nullptr) {
    gpu::Image image(allocator);
    // EXPECT rather than ASSERT: a fatal gtest assertion returns void, which a function with a
    // result cannot do. After a failed read-back the test therefore carries on with whatever the
    // image holds.
    EXPECT_EQ(context->read_back(resource, subresource, image), gpu::OK);
    if (width)
      *width = image.width;
    // Copied out because the image ends with this call.
    return std::vector<u8>(image.pixels.begin(), image.pixels.end());
  }

  // Only describes the texture; nothing exists on the device until the caller passes the header to
  // create. A cube gets six array slices, any other type one.
  TextureImage texture(u32 index, u32 format, u32 image_type, u32 w, u32 h, u32 mips) {
    TextureImage t(allocator);
    t.render_resource_handle = handle(0, index);
    t.image = {format, image_type, w, h, image_type == IMAGE_CUBE ? 6u : 1u, mips};
    return t;
  }

  // A 4x4 target with handle index 1, made.
  D3DRenderTargetEntry* make_target(RenderTarget& target, u32 format, u32 image_type, u32 samples) {
    target.render_resource_handle = handle(1, 1);
    // The buffer format gets a width of 64 instead of 4, so its target has 64 * 4 = 256 elements.
    target.image = {format, image_type, format == texture_format::BUFFER_32F ? 64u : 4u, 4,
                    image_type == IMAGE_CUBE ? 6u : 1u, 1};
    target.sample_count = samples;
    target.msaa = samples > 1;
    manager->create(target.header(), nullptr);
    // The entry is looked up only when the manager reports the handle live; otherwise the caller
    // gets null.
    return manager->is_live(target.type, target.render_resource_handle)
               ? manager->render_target(target.render_resource_handle)
               : nullptr;
  }
};

// Steps of 7 wrap at 256 and, 7 being odd, repeat only after 256 bytes. Bytes 0 and 2 of a pixel
// differ by 14, so an exchange of red and blue, or a shifted row, shows up in a comparison.
std::vector<u8> pattern(u32 bytes, u8 first) {
  std::vector<u8> v(bytes);
  for (u32 i = 0; i < bytes; ++i)
    v[i] = u8(first + i * 7);
  return v;
}

// Takes its argument by value, so the caller's bytes stay as they were. Exchanges bytes 0 and 2 of
// each whole pixel; a tail shorter than four bytes is left alone.
std::vector<u8> swapped(std::vector<u8> v) {
  for (u32 i = 0; i + 4 <= v.size(); i += 4)
    std::swap(v[i], v[i + 2]);
  return v;
}

// Stored pixels are blue first: the device gets them red first, every mip, and the exchange is
// made in the caller's memory.
TEST_F(TextureTest, EightBitTexturesAreReorderedInTheCallersMemory) {
  TextureImage t = texture(1, texture_format::R8G8B8A8, IMAGE_2D, 5, 3, 3);
  // Each mip halves and rounds down, but not below 1: 5x3, then 2x1, then 1x1, which is 60, 8 and
  // 4 bytes.
  const u32 sizes[3][2] = {{5, 3}, {2, 1}, {1, 1}};
  std::vector<u8> stored[3], original[3];
  Vector<const void*> data(allocator);
  for (u32 m = 0; m < 3; ++m) {
    // Two copies are needed because create writes into the stored one; the original is what the
    // expected bytes are worked out from.
    stored[m] = original[m] = pattern(sizes[m][0] * sizes[m][1] * 4, u8(m * 50));
    // The list holds bare pointers, so the stored vectors must not be resized before create has
    // run.
    data.push_back(stored[m].data());
  }
  manager->create(t.header(), &data);
  D3DTextureEntry* entry = manager->texture(t.render_resource_handle);
  ASSERT_NE(entry, nullptr);
  for (u32 m = 0; m < 3; ++m) {
    EXPECT_EQ(stored[m], swapped(original[m])) << m;
    // With a single array slice the subresource index is the mip number.
    EXPECT_EQ(read(entry->_texture->resource(), m), swapped(original[m])) << m;
  }
  manager->release(t.header());
}

TEST_F(TextureTest, CompressedTexturesMatchTheReferenceDecoder) {
  // Two blocks of BC1: opaque endpoints red and blue, all four palette entries used.
  const u8 blocks[16] = {0x00, 0xf8, 0x1f, 0x00, 0xe4, 0xe4, 0xe4, 0xe4,
                         0xe0, 0x07, 0x00, 0xf8, 0x1b, 0x1b, 0x1b, 0x1b};
  TextureImage t = texture(1, texture_format::DXT1, IMAGE_2D, 8, 4, 1);
  Vector<const void*> data(allocator);
  data.push_back(blocks);
  manager->create(t.header(), &data);
  D3DTextureEntry* entry = manager->texture(t.render_resource_handle);
  std::vector<u8> got = read(entry->_texture->resource(), 0);
  std::vector<u8> expected = decode_bc_image(BcFormat::BC1, blocks, 8, 4);
  // Fatal, because the loop below indexes both vectors by the size of one.
  ASSERT_EQ(got.size(), expected.size());
  // Interpolated entries may round either way by one step.
  for (u32 i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], expected[i], 1) << i;
  manager->release(t.header());
}

TEST_F(TextureTest, CubeTexturesFromDataGetTheirFacesInLayoutOrder) {
  TextureImage t = texture(2, texture_format::R32G32B32A32F, IMAGE_CUBE, 2, 2, 1);
  std::vector<f32> faces[6];
  Vector<const void*> data(allocator);
  for (u32 f = 0; f < 6; ++f) {
    // A 2x2 face of four floats per texel is 16 floats. Each face has its own value, 0.25 to 5.25,
    // so two faces in the wrong order cannot pass, and quarters are exact in binary, which allows
    // an exact comparison.
    faces[f].assign(16, f32(f) + 0.25f);
    data.push_back(faces[f].data());
  }
  manager->create(t.header(), &data);
  D3DTextureEntry* entry = manager->texture(t.render_resource_handle);
  ASSERT_TRUE(entry->_texture->texture()->is_cube());
  EXPECT_EQ(entry->_texture->_view_dimension, u32(gpu::SRV_DIMENSION_TEXTURECUBE));
  EXPECT_EQ(entry->_view->dimension(), u32(gpu::SRV_DIMENSION_TEXTURECUBE));
  for (u32 f = 0; f < 6; ++f) {
    // Read as floats because values such as 5.25 would not survive an 8-bit image.
    gpu::Image image(allocator, gpu::Image::RGBA32F);
    // With one mip per face, subresource f is face f.
    ASSERT_EQ(context->read_back(entry->_texture->resource(), f, image), gpu::OK);
    EXPECT_EQ(image.texelf(1, 1)[0], f32(f) + 0.25f) << f;
  }
  manager->release(t.header());
}

// Updates lay rows out as creation does: blocks for compressed formats, odd mips rounded down.
TEST_F(TextureTest, UpdatesUseTheCreationLayoutOfEveryMip) {
  // Created without data, so the pixels found later can only come from the update. Rows are 5 * 4
  // = 20 bytes in mip 0 and 2 * 4 = 8 in mip 1.
  TextureImage plain = texture(1, texture_format::R8G8B8A8, IMAGE_2D, 5, 3, 2);
  manager->create(plain.header(), nullptr);
  std::vector<u8> mip0 = pattern(5 * 3 * 4, 1), mip1 = pattern(2 * 1 * 4, 90);
  Vector<const void*> data(allocator);
  data.push_back(mip0.data());
  data.push_back(mip1.data());
  manager->update(*context, plain.header(), &data);
  gpu::Resource* resource = manager->texture(plain.render_resource_handle)->_texture->resource();
  // Updates take the bytes as they are.
  EXPECT_EQ(read(resource, 0), mip0);
  EXPECT_EQ(read(resource, 1), mip1);

  TextureImage bc = texture(2, texture_format::DXT5, IMAGE_2D, 8, 8, 1);
  manager->create(bc.header(), nullptr);
  // 8x8 pixels are 2x2 blocks of 4x4, at 16 bytes a block.
  std::vector<u8> blocks(4 * 16);
  for (u32 b = 0; b < 4; ++b) {
    // The four blocks get alpha 20, 80, 140 and 200, so a block landing in the wrong place changes
    // the result. The index bits stay zero and pick the first endpoint.
    blocks[b * 16] = blocks[b * 16 + 1] = u8(60 * b + 20);  // alpha endpoints: a flat alpha
    blocks[b * 16 + 9] = u8(0x1f << 3);                      // colour 0: red only
  }
  // The list still points at the two RGBA8 mips, which must go before the block data takes the
  // first place.
  data.clear();
  data.push_back(blocks.data());
  manager->update(*context, bc.header(), &data);
  std::vector<u8> expected = decode_bc_image(BcFormat::BC3, blocks.data(), 8, 8);
  std::vector<u8> got = read(manager->texture(bc.render_resource_handle)->_texture->resource(), 0);
  ASSERT_EQ(got.size(), expected.size());
  for (u32 i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], expected[i], 1) << i;
  manager->release(plain.header());
  manager->release(bc.header());
}

// A copy without a region carries an all-zero box: it copies the whole subresource.
TEST_F(TextureTest, CopyWithoutRegionCopiesTheWholeTexture) {
  TextureImage source = texture(1, texture_format::R32G32B32A32F, IMAGE_2D, 4, 4, 1);
  TextureImage target = texture(2, texture_format::R32G32B32A32F, IMAGE_2D, 4, 4, 1);
  // 4 * 4 texels of four floats. The values 0 to 63 are distinct and exact in a float, so the
  // comparison can be bytewise.
  std::vector<f32> pixels(64);
  for (u32 i = 0; i < 64; ++i)
    pixels[i] = f32(i);
  Vector<const void*> data(allocator);
  data.push_back(pixels.data());
  manager->create(source.header(), &data);
  manager->create(target.header(), nullptr);
  manager->copy(*context, target.render_resource_handle, source.render_resource_handle, {});
  gpu::Image image(allocator, gpu::Image::RGBA32F);
  ASSERT_EQ(context->read_back(manager->texture(target.render_resource_handle)->_texture->resource(), 0, image),
            gpu::OK);
  EXPECT_EQ(memcmp(image.pixels.data(), pixels.data(), 64 * sizeof(f32)), 0);
  // A region copies only itself.
  manager->copy(*context, target.render_resource_handle, source.render_resource_handle, {0, 0, 0, 1, 1, 1});
  manager->release(source.header());
  manager->release(target.header());
}

TEST_F(TextureTest, DepthTargetsAreClearedToOneAtCreation) {
  RenderTarget depth;
  D3DRenderTargetEntry* entry = make_target(depth, texture_format::DEPTH_STENCIL, IMAGE_2D, 1);
  EXPECT_TRUE(entry->_is_depth);
  EXPECT_TRUE(entry->_render_target_views.empty());
  // Fatal, as the later checks make sense only for a target that has its depth view.
  ASSERT_EQ(entry->_depth_stencil_views.size(), 1u);
  gpu::Image image(allocator, gpu::Image::RGBA32F);
  ASSERT_EQ(context->read_back(entry->_texture->resource(), 0, image), gpu::OK);
  // 1 is the far end of the depth range, so anything nearer passes a less-than test on a fresh
  // target.
  EXPECT_EQ(image.texelf(2, 2)[0], 1.f);
  EXPECT_EQ(image.texelf(2, 2)[1], 0.f);
  manager->release(depth.header());
}

// One row of the table below: the device level, the target to make, and what its entry must then
// hold.
struct TargetCase {
  const char* name;
  gpu::FeatureLevel level;
  u32 format, image_type, array_size, samples;
  // shared_srgb means the sRGB views are the very same objects as the plain ones, as for R16F and
  // R32F, which have no sRGB counterpart. R8G8B8A8 has one and expects separate views.
  bool uav, shared_srgb;
  // The number of render target views, one per array slice: 6 for the cube, 3 for the array.
  u32 views, view_dimension;
};

// Views and binds per format, level, shape and sample count. Multisampled targets take no
// unordered access at any level.
TEST_F(TextureTest, TargetsGetTheViewsTheirShapeAndLevelAllow) {
  const TargetCase cases[] = {
      {"colour at 11_0", gpu::FEATURE_LEVEL_11_0, texture_format::R8G8B8A8, IMAGE_2D, 1, 1, true, false, 1,
       gpu::SRV_DIMENSION_TEXTURE2D},
      {"colour at 10_0", gpu::FEATURE_LEVEL_10_0, texture_format::R8G8B8A8, IMAGE_2D, 1, 1, false, false, 1,
       gpu::SRV_DIMENSION_TEXTURE2D},
      {"multisampled at 11_0", gpu::FEATURE_LEVEL_11_0, texture_format::HDR_ACCUMULATION, IMAGE_2D, 1, 4, false,
       true, 1, gpu::SRV_DIMENSION_TEXTURE2D},
      {"cube", gpu::FEATURE_LEVEL_11_0, texture_format::R16F, IMAGE_CUBE, 6, 1, true, true, 6,
       gpu::SRV_DIMENSION_TEXTURECUBE},
      {"array", gpu::FEATURE_LEVEL_11_0, texture_format::R32F, IMAGE_2D, 3, 1, true, true, 3,
       gpu::SRV_DIMENSION_TEXTURE2DARRAY},
  };
  for (const TargetCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The device is remade only when the level differs from the last row's, which happens going
    // into the second and third rows.
    if (device->feature_level() != c.level)
      make(c.level);
    RenderTarget target;
    target.render_resource_handle = handle(1, 7);
    target.image = {c.format, c.image_type, 8, 8, c.array_size, 1};
    target.sample_count = c.samples;
    target.msaa = c.samples > 1;
    manager->create(target.header(), nullptr);
    D3DRenderTargetEntry* entry = manager->render_target(target.render_resource_handle);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(bool(entry->_unordered_access_view), c.uav);
    // Fatal, since the loop indexes the views up to this count.
    ASSERT_EQ(entry->_render_target_views.size(), c.views);
    for (u32 i = 0; i < c.views; ++i) {
      // View i starts at slice i, so a cube face or array slice can be drawn to by its index.
      EXPECT_EQ(entry->_render_target_views[i]->first_slice(), i);
      EXPECT_EQ(entry->_srgb_render_target_views[i].get() == entry->_render_target_views[i].get(), c.shared_srgb);
    }
    EXPECT_EQ(entry->_texture->_view_dimension, c.view_dimension);
    EXPECT_EQ(entry->_srgb_view.get() == entry->_view.get(), c.shared_srgb);
    // The view may be dereferenced only where one is expected. It spans the whole array, unlike
    // the render target views.
    if (c.uav) {
      EXPECT_EQ(entry->_unordered_access_view->slice_count(), c.array_size);
    }
    // A new target reads zeros: it was cleared at creation.
    gpu::Image image(allocator, gpu::Image::RGBA32F);
    ASSERT_EQ(context->read_back(entry->_texture->resource(), 0, image), gpu::OK);
    EXPECT_EQ(image.texelf(3, 3)[0], 0.f);
    // The next row reuses the same handle, so this target has to go first.
    manager->release(target.header());
  }
}

TEST_F(TextureTest, MultisampledTargetsResolveWhenReadBack) {
  RenderTarget target;
  D3DRenderTargetEntry* entry = make_target(target, texture_format::R8G8B8A8, IMAGE_2D, 4);
  // Clearing gives all four samples of a pixel one colour, so the resolve yields it exactly. Red
  // equals blue, which keeps this test independent of channel order.
  const f32 colour[4] = {1.f, 0.f, 1.f, 1.f};
  context->clear_render_target_view(entry->_render_target_views[0].get(), colour);
  std::vector<u8> pixels = read(entry->_texture->resource(), 0);
  for (u32 i = 0; i < 16; ++i)
    EXPECT_EQ(memcmp(&pixels[i * 4], "\xff\x00\xff\xff", 4), 0) << i;
  manager->release(target.header());
}

TEST_F(TextureTest, BufferTargetsAreStructuredBuffersWithoutTargetViews) {
  RenderTarget target;
  D3DRenderTargetEntry* entry = make_target(target, texture_format::BUFFER_32F, IMAGE_2D, 1);
  // static_cast checks nothing: it relies on this format having produced a buffer, not a texture.
  auto* buffer = static_cast<D3DBuffer*>(entry->_texture)->buffer();
  // 64 * 4 elements of 4 bytes are 1024 bytes, and both views count the 256 elements.
  EXPECT_EQ(buffer->desc().byte_width, 1024u);
  EXPECT_EQ(buffer->desc().structure_byte_stride, 4u);
  EXPECT_EQ(entry->_view->element_count(), 256u);
  EXPECT_EQ(entry->_unordered_access_view->element_count(), 256u);
  EXPECT_TRUE(entry->_render_target_views.empty());
  EXPECT_FALSE(entry->_is_depth);
  manager->release(target.header());
}

// Four samples make make_target set msaa, and the cube type supplies the other half of the
// asserted condition.
TEST_F(TextureTest, MultisampledCubeTargetsAreFatal) {
  RenderTarget target;
  EXPECT_FATAL(make_target(target, texture_format::R8G8B8A8, IMAGE_CUBE, 4),
               "Assertion failed: !(cube && msaa)\nNo support for multisampled cube maps");
  manager->release(target.header());
}

}  // namespace
}  // namespace tundra::test
