/*
 * Exercises the context's clears, copies, updates and maps by writing through one route and
 * reading back through another. Textures often start with each texel holding its own index, so an
 * expected value follows from the coordinates and a stray write shows up as a wrong number.
 * Results come back as decoded pixels from read_back, or as raw bytes from a mapped staging copy
 * where pitch, packing or compressed blocks matter. The device, context, log and allocator belong
 * to the fixture and are shared by the steps of a test, so the log is cleared just before a step
 * whose warning is looked for.
 */
#include <cmath>
#include <cstring>
#include <vector>

#include "tests/platform/gpu/gpu_fixture.h"

namespace tundra::gpu::test {

namespace {

// Adds to the GPU fixture a source of textures with predictable texels and two ways of reading a
// subresource back.
class ContextTest : public GpuTest {
protected:
  // A texture of RGBA8 texels whose value is their own index (x + y x width), in every channel
  // but alpha, which holds the subresource number.
  Texture2D* numbered(u32 w, u32 h, u32 binds, u32 mips = 1, u32 slices = 1, u32 misc = 0) {
    Texture2DDesc d = texture_desc(w, h, FORMAT_R8G8B8A8_UNORM, binds);
    d.mip_levels = mips;
    d.array_size = slices;
    d.misc_flags = misc;
    std::vector<std::vector<u8>> data;
    std::vector<SubresourceData> init;
    // Subresources run through the mips of slice 0, then those of slice 1, so s % mips is the mip.
    // With 2 mips, subresource 3 is mip 1 of slice 1.
    for (u32 s = 0; s < mips * slices; ++s) {
      u32 mw = std::max(1u, w >> (s % mips)), mh = std::max(1u, h >> (s % mips));
      std::vector<u8> bytes(mw * mh * 4);
      // The index is cut to a byte, so texels stay distinct up to 256 per subresource; 16 x 16
      // just fits.
      for (u32 i = 0; i < mw * mh; ++i)
        bytes[i * 4] = bytes[i * 4 + 1] = bytes[i * 4 + 2] = u8(i), bytes[i * 4 + 3] = u8(s);
      data.push_back(std::move(bytes));
    }
    // The pointers refer to the vectors in data, which have to stay alive and unchanged until the
    // create call below has returned. Both pitches are left at 0 because the rows are packed
    // without padding.
    for (auto& bytes : data)
      init.push_back({bytes.data(), 0, 0});
    Texture2D* t = nullptr;
    // An EXPECT, because gtest's ASSERT macros return without a value and cannot be used in a
    // function that returns one. On failure the test is marked failed and carries on with the
    // pointer as it is.
    EXPECT_EQ(device->create_texture_2d(d, init.data(), &t), OK);
    return t;
  }

  // One subresource's bytes as a READ map of a staging copy shows them, and the map's row pitch.
  std::vector<u8> staging_bytes(Texture2D* source, u32 subresource, u32& row_pitch) {
    // The staging texture has the size of this one mip, so the subresource number is first reduced
    // to its mip; the slice part matters only to the copy.
    u32 mip = subresource % source->desc().mip_levels;
    Texture2DDesc d = texture_desc(source->mip_width(mip), source->mip_height(mip),
                                   source->desc().format, 0);
    d.usage = USAGE_STAGING;
    d.cpu_access_flags = CPU_ACCESS_READ;
    Ref<Texture2D> staging;
    EXPECT_EQ(device->create_texture_2d(d, nullptr, staging.out()), OK);
    context->copy_subresource_region(staging.get(), 0, 0, 0, 0, source, subresource, nullptr);
    MappedSubresource m;
    EXPECT_EQ(context->map(staging.get(), 0, MAP_READ, 0, &m), OK);
    row_pitch = m.row_pitch;
    // The bytes are copied out before unmap, after which the mapped pointer must not be used.
    // depth_pitch serves as the size of the whole subresource, row padding included.
    std::vector<u8> bytes(static_cast<u8*>(m.data), static_cast<u8*>(m.data) + m.depth_pitch);
    context->unmap(staging.get(), 0);
    return bytes;
  }

  Image read(Resource* r, u32 subresource) {
    Image image(allocator);
    EXPECT_EQ(context->read_back(r, subresource, image), OK);
    return image;
  }
};

const f32 RED[4] = {1, 0, 0, 1};
const f32 BLUE[4] = {0, 0, 1, 1};

}  // namespace

// A target view of one face or slice clears only it.
TEST_F(ContextTest, SliceAndFaceClearsTouchOnlyTheirSlice) {
  for (bool cube : {false, true}) {
    SCOPED_TRACE(cube ? "cube" : "array");
    // A cube needs its six faces as array slices, while the plain array gets by with three.
    u32 slices = cube ? 6 : 3;
    Ref<Texture2D> t(numbered(4, 4, BIND_RENDER_TARGET | BIND_SHADER_RESOURCE, 1, slices,
                              cube ? u32(RESOURCE_MISC_TEXTURECUBE) : 0u));
    // Mip 0, first slice 1, one slice.
    RenderTargetViewDesc rd{FORMAT_R8G8B8A8_UNORM, RTV_DIMENSION_TEXTURE2DARRAY, 0, 1, 1};
    Ref<RenderTargetView> rtv;
    ASSERT_EQ(device->create_render_target_view(t.get(), &rd, rtv.out()), OK);
    context->clear_render_target_view(rtv.get(), RED);
    for (u32 s = 0; s < slices; ++s) {
      Image image = read(t.get(), s);
      if (s == 1) {
        // Texel (3, 3) starts as 3 + 3 * 4 = 15 in red, green and blue. Red at 255 and green at 0
        // can therefore only come from the clear, while the other slices must still show 15 and
        // their own number in alpha.
        EXPECT_EQ(image.texel8(3, 3)[0], 255);
        EXPECT_EQ(image.texel8(3, 3)[1], 0);
      } else {
        EXPECT_EQ(image.texel8(3, 3)[0], 15) << s;
        EXPECT_EQ(image.texel8(3, 3)[3], s) << s;
      }
    }
    // A default view of a cube sees its faces as a cube.
    Ref<ShaderResourceView> srv;
    ASSERT_EQ(device->create_shader_resource_view(t.get(), nullptr, srv.out()), OK);
    EXPECT_EQ(srv->dimension(), cube ? u32(SRV_DIMENSION_TEXTURECUBE) : u32(SRV_DIMENSION_TEXTURE2DARRAY));
  }
}

TEST_F(ContextTest, MipTargetsClearTheirMipOnly) {
  Ref<Texture2D> t(numbered(8, 8, BIND_RENDER_TARGET | BIND_SHADER_RESOURCE, 3));
  // The 2 selects the mip. An 8 x 8 texture has a 2 x 2 mip 2, whose texel (1, 1) held 3 before
  // the clear.
  RenderTargetViewDesc rd{FORMAT_R8G8B8A8_UNORM, RTV_DIMENSION_TEXTURE2D, 2, 0, 1};
  Ref<RenderTargetView> rtv;
  ASSERT_EQ(device->create_render_target_view(t.get(), &rd, rtv.out()), OK);
  context->clear_render_target_view(rtv.get(), BLUE);
  Image mip2 = read(t.get(), 2);
  EXPECT_EQ(mip2.width, 2u);
  EXPECT_EQ(mip2.texel8(1, 1)[2], 255);
  // Mip 1 is 4 x 4, so its texel (1, 1) still holds 1 + 1 * 4 = 5.
  EXPECT_EQ(read(t.get(), 1).texel8(1, 1)[2], 5);
}

TEST_F(ContextTest, MultisampledTargetsClearAndResolve) {
  Texture2DDesc d = texture_desc(8, 8, FORMAT_R8G8B8A8_UNORM, BIND_RENDER_TARGET | BIND_SHADER_RESOURCE);
  d.sample_desc.count = 4;
  Ref<Texture2D> t;
  ASSERT_EQ(device->create_texture_2d(d, nullptr, t.out()), OK);
  Ref<RenderTargetView> rtv;
  // With no description the view takes its dimension from the texture, which makes it a
  // multisampled one; the shader resource view below does the same.
  ASSERT_EQ(device->create_render_target_view(t.get(), nullptr, rtv.out()), OK);
  EXPECT_EQ(rtv->dimension(), u32(RTV_DIMENSION_TEXTURE2DMS));
  const f32 color[4] = {0.2f, 0.4f, 0.6f, 0.8f};
  context->clear_render_target_view(rtv.get(), color);
  // The clear gives all samples of a texel one colour, so resolving them must return it unchanged:
  // 51, 102, 153 and 204.
  Image image = read(t.get(), 0);
  for (u32 c = 0; c < 4; ++c)
    EXPECT_EQ(image.texel8(5, 6)[c], u8(std::lround(color[c] * 255))) << c;
  Ref<ShaderResourceView> srv;
  ASSERT_EQ(device->create_shader_resource_view(t.get(), nullptr, srv.out()), OK);
  EXPECT_EQ(srv->dimension(), u32(SRV_DIMENSION_TEXTURE2DMS));
}

// Depth-only and stencil-only clears leave the other part; values come back exactly as a
// 24-bit depth stores them.
TEST_F(ContextTest, DepthAndStencilClearSeparately) {
  for (u32 samples : {1u, 4u}) {
    SCOPED_TRACE(samples);
    // Typeless storage, to which the view below gives the depth and stencil format.
    Texture2DDesc d = texture_desc(4, 4, FORMAT_R24G8_TYPELESS, BIND_DEPTH_STENCIL | BIND_SHADER_RESOURCE);
    d.sample_desc.count = samples;
    Ref<Texture2D> t;
    ASSERT_EQ(device->create_texture_2d(d, nullptr, t.out()), OK);
    DepthStencilViewDesc dd{FORMAT_D24_UNORM_S8_UINT,
                            samples > 1 ? DSV_DIMENSION_TEXTURE2DMS : DSV_DIMENSION_TEXTURE2D, 0,
                            0, 1};
    Ref<DepthStencilView> dsv;
    ASSERT_EQ(device->create_depth_stencil_view(t.get(), &dd, dsv.out()), OK);
    // Reads texel (2, 1) as floats: depth in channel 0, stencil in channel 1 as a whole number,
    // not scaled to 0..1. A failed ASSERT leaves only the lambda, and the caller's variables then
    // keep their earlier values.
    auto depth_stencil = [&](f32& depth, f32& stencil) {
      Image image(allocator, Image::RGBA32F);
      ASSERT_EQ(context->read_back(t.get(), 0, image), OK);
      depth = image.texelf(2, 1)[0];
      stencil = image.texelf(2, 1)[1];
    };
    // Rounds to the nearest of the 2^24 - 1 steps. 0.25 * 16777215 is 4194303.75, stored as
    // 4194304. The product is taken in f64 because an f32 has too few bits to hold that fraction.
    auto stored = [](f32 v) { return f32(f64(std::lround(f64(v) * 16777215.0)) / 16777215.0); };
    f32 depth = 0, stencil = 0;
    context->clear_depth_stencil_view(dsv.get(), CLEAR_DEPTH | CLEAR_STENCIL, 0.25f, 7);
    depth_stencil(depth, stencil);
    EXPECT_NEAR(depth, stored(0.25f), 1e-7);
    EXPECT_EQ(stencil, 7.0f);
    // staging_bytes makes a texture with one sample per texel, so this check is for the
    // single-sampled round.
    if (samples == 1) {
      // A staging copy holds each texel as the device stores it: depth in the low 24 bits, the
      // stencil byte above them.
      u32 pitch = 0;
      const std::vector<u8> bytes = staging_bytes(t.get(), 0, pitch);
      u32 word;
      // Texel (2, 1) is one row pitch down and two 4-byte texels along. memcpy reads it without
      // asking for an aligned address.
      memcpy(&word, bytes.data() + pitch + 2 * 4, sizeof word);
      EXPECT_EQ(word & 0xffffffu, u32(std::lround(0.25 * 16777215.0)));
      EXPECT_EQ(word >> 24, 7u);
    }
    // The stencil value 200 is passed without its flag and must be ignored, so 7 survives. The
    // next clear does the reverse: depth 0 is passed without CLEAR_DEPTH, and 0.75 stays.
    context->clear_depth_stencil_view(dsv.get(), CLEAR_DEPTH, 0.75f, 200);
    depth_stencil(depth, stencil);
    EXPECT_NEAR(depth, stored(0.75f), 1e-7);
    EXPECT_EQ(stencil, 7.0f);
    context->clear_depth_stencil_view(dsv.get(), CLEAR_STENCIL, 0.0f, 200);
    depth_stencil(depth, stencil);
    EXPECT_NEAR(depth, stored(0.75f), 1e-7);
    EXPECT_EQ(stencil, 200.0f);
    // Depth outside 0..1 is clamped, as the original device does.
    context->clear_depth_stencil_view(dsv.get(), CLEAR_DEPTH, 2.0f, 0);
    depth_stencil(depth, stencil);
    EXPECT_EQ(depth, 1.0f);
  }
  // 16-bit depth: R16 storage bound as depth.
  Ref<Texture2D> t16;
  ASSERT_EQ(device->create_texture_2d(texture_desc(4, 4, FORMAT_R16_TYPELESS, BIND_DEPTH_STENCIL),
                                      nullptr, t16.out()),
            OK);
  DepthStencilViewDesc dd{FORMAT_D16_UNORM, DSV_DIMENSION_TEXTURE2D, 0, 0, 1};
  Ref<DepthStencilView> dsv16;
  ASSERT_EQ(device->create_depth_stencil_view(t16.get(), &dd, dsv16.out()), OK);
  context->clear_depth_stencil_view(dsv16.get(), CLEAR_DEPTH, 0.5f, 0);
  Image image(allocator, Image::RGBA32F);
  ASSERT_EQ(context->read_back(t16.get(), 0, image), OK);
  // 0.5 * 65535 is 32767.5, which rounds up to 32768. One 16-bit step is about 1.5e-5, so the
  // tolerance would not hide a neighbouring value.
  EXPECT_NEAR(image.texelf(0, 0)[0], std::lround(0.5 * 65535) / 65535.0, 1e-7);
}

TEST_F(ContextTest, TextureCopiesMoveRegionsAndDropBoxesThatDoNotFit) {
  // Both textures start with the same numbering, so a copied texel is recognised by an index that
  // does not match its place.
  Ref<Texture2D> src(numbered(8, 8, BIND_SHADER_RESOURCE));
  Ref<Texture2D> dst(numbered(8, 8, BIND_SHADER_RESOURCE));
  // A region: texels (1..3, 2..4) of the source land at (5, 4).
  Box box{1, 2, 0, 4, 5, 1};
  context->copy_subresource_region(dst.get(), 0, 5, 4, 0, src.get(), 0, &box);
  Image image = read(dst.get(), 0);
  for (u32 y = 0; y < 8; ++y)
    for (u32 x = 0; x < 8; ++x) {
      bool inside = x >= 5 && x < 8 && y >= 4 && y < 7;
      // Maps a destination texel back to its source. (5, 4) comes from (1, 2) and holds 1 + 2 * 8
      // = 17, where 37 stood before.
      u32 expected = inside ? (x - 5 + 1) + (y - 4 + 2) * 8 : x + y * 8;
      EXPECT_EQ(image.texel8(x, y)[0], expected) << x << "," << y;
    }
  // Boxes that do not fit either subresource are dropped with a warning.
  struct Case {
    Box box;
    u32 x, y;
  };
  // The first two boxes differ in which side they overrun: 9 columns are too many for an 8-wide
  // source, while 4 columns placed at x = 6 would end at 10 in the destination.
  const Case bad[] = {
      {{0, 0, 0, 9, 1, 1}, 0, 0},  // past the source
      {{0, 0, 0, 4, 4, 1}, 6, 0},  // past the destination
      {{3, 0, 0, 3, 4, 1}, 0, 0},  // empty
      {{0, 0, 1, 4, 4, 2}, 0, 0},  // depth outside a 2D texture
  };
  Ref<Texture2D> fresh(numbered(8, 8, BIND_SHADER_RESOURCE));
  for (const Case& c : bad) {
    // Cleared for each case, so the message has to come from this copy and not from the one
    // before.
    log.clear();
    context->copy_subresource_region(fresh.get(), 0, c.x, c.y, 0, src.get(), 0, &c.box);
    EXPECT_NE(log.text().find("dropped"), std::string::npos) << log.text();
  }
  // A whole copy (no box) between mips of one size, and into a staging texture.
  Ref<Texture2D> mips(numbered(16, 16, BIND_SHADER_RESOURCE, 2));
  // Subresource 1 of the 16 x 16 texture is 8 x 8, the size of the whole source.
  context->copy_subresource_region(mips.get(), 1, 0, 0, 0, src.get(), 0, nullptr);
  Image mip1 = read(mips.get(), 1);
  EXPECT_EQ(mip1.texel8(7, 7)[0], 63);
  EXPECT_EQ(mip1.texel8(7, 7)[3], 0);  // the source's subresource number
  u32 pitch = 0;
  std::vector<u8> bytes = staging_bytes(mips.get(), 1, pitch);
  // 8 texels of 4 bytes without padding. The index on the next line counts rows of 8 texels and
  // relies on this pitch.
  EXPECT_EQ(pitch, 32u);
  EXPECT_EQ(bytes[(7 * 8 + 6) * 4], 62);
}

// Compressed copies go by whole blocks; a box off the block grid is dropped.
TEST_F(ContextTest, CompressedCopiesGoByBlocks) {
  // An 8 x 8 BC1 texture is 2 x 2 blocks of 8 bytes. As 37 is odd, the 32 bytes of the pattern all
  // differ, so a block that lands in the wrong place cannot pass for another.
  u8 blocks[4 * 8];
  for (u32 i = 0; i < sizeof blocks; ++i)
    blocks[i] = u8(i * 37 + 11);
  // The pitch counts a row of blocks, not of texels: two blocks of 8 bytes.
  SubresourceData init{blocks, 16, 0};
  Ref<Texture2D> src, dst;
  Texture2DDesc d = texture_desc(8, 8, FORMAT_BC1_UNORM, BIND_SHADER_RESOURCE);
  ASSERT_EQ(device->create_texture_2d(d, &init, src.out()), OK);
  u8 zeros[sizeof blocks] = {};
  SubresourceData empty{zeros, 16, 0};
  ASSERT_EQ(device->create_texture_2d(d, &empty, dst.out()), OK);
  Box block{4, 0, 0, 8, 4, 1};  // block (1, 0)
  // Offsets and boxes are in texels even for compressed formats, so (0, 4) means block (0, 1).
  context->copy_subresource_region(dst.get(), 0, 0, 4, 0, src.get(), 0, &block);
  // One block in size, but it starts at x = 2, inside a block.
  Box off_grid{2, 0, 0, 6, 4, 1};
  log.clear();
  context->copy_subresource_region(dst.get(), 0, 0, 0, 0, src.get(), 0, &off_grid);
  EXPECT_NE(log.text().find("dropped"), std::string::npos);
  // Read the blocks back through a staging texture: block (1, 0) of the source is now block
  // (0, 1) of the destination, the rest still zero.
  u32 pitch = 0;
  std::vector<u8> bytes = staging_bytes(dst.get(), 0, pitch);
  ASSERT_EQ(pitch, 16u);
  std::vector<u8> expected(sizeof blocks, 0);
  // Block (1, 0) begins at byte 8 of the source; block (0, 1) begins after the first row of two
  // blocks, at byte 16. Comparing all 32 bytes also shows that the dropped copy wrote nothing.
  memcpy(expected.data() + 16, blocks + 8, 8);
  EXPECT_EQ(bytes, expected);
}

TEST_F(ContextTest, UpdatesHonourPitchesAndBoxes) {
  // Rows of 3 texels handed over with a 20-byte pitch (8 bytes of padding each).
  Ref<Texture2D> t(numbered(8, 8, BIND_SHADER_RESOURCE));
  u8 rows[20 * 2];
  // The padding gets a value of its own, so a row read from the wrong offset shows 238 and not a
  // plausible texel.
  memset(rows, 0xee, sizeof rows);
  for (u32 y = 0; y < 2; ++y)
    for (u32 x = 0; x < 3; ++x)
      memset(rows + y * 20 + x * 4, 100 + y * 3 + x, 4);
  Box box{2, 5, 0, 5, 7, 1};
  // With the pitch honoured, the second row starts at byte 20 and puts 103 into texel (2, 6).
  // Taken as packed, it would start at byte 12, in the padding.
  context->update_subresource(t.get(), 0, &box, rows, 20, 0);
  Image image = read(t.get(), 0);
  for (u32 y = 0; y < 8; ++y)
    for (u32 x = 0; x < 8; ++x) {
      bool inside = x >= 2 && x < 5 && y >= 5 && y < 7;
      EXPECT_EQ(image.texel8(x, y)[0], inside ? 100 + (y - 5) * 3 + (x - 2) : x + y * 8);
    }
  // Compressed rows of blocks with a padded pitch.
  Ref<Texture2D> bc;
  u8 zeros[32] = {};
  SubresourceData init{zeros, 16, 0};
  ASSERT_EQ(device->create_texture_2d(texture_desc(8, 8, FORMAT_BC4_UNORM, BIND_SHADER_RESOURCE),
                                      &init, bc.out()),
            OK);
  u8 padded[2 * 24];
  memset(padded, 0, sizeof padded);
  // One row of two BC4 blocks: block 0 all 255, block 1 all 0 (endpoints 255/0, indices 0).
  const u8 white[8] = {255, 0, 0, 0, 0, 0, 0, 0};
  const u8 black[8] = {0, 255, 0, 0, 0, 0, 0, 0};
  memcpy(padded, white, 8);
  memcpy(padded + 8, black, 8);
  // Covers the upper row of blocks only, so texel (5, 5) in the lower row must keep its zero.
  Box top{0, 0, 0, 8, 4, 1};
  context->update_subresource(bc.get(), 0, &top, padded, 24, 0);
  Image decoded = read(bc.get(), 0);
  EXPECT_EQ(decoded.texel8(1, 1)[0], 255);
  EXPECT_EQ(decoded.texel8(5, 1)[0], 0);
  EXPECT_EQ(decoded.texel8(5, 5)[0], 0);
  // A buffer box writes bytes [4, 12) only.
  std::vector<u8> initial(16, 1);
  SubresourceData bd{initial.data(), 0, 0};
  Ref<Buffer> b;
  ASSERT_EQ(device->create_buffer(buffer_desc(16, USAGE_DEFAULT, BIND_VERTEX_BUFFER), &bd, b.out()),
            OK);
  const u8 eight[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  // For a buffer, left and right are byte offsets and the other two axes span a single unit.
  Box bytes{4, 0, 0, 12, 1, 1};
  context->update_subresource(b.get(), 0, &bytes, eight, 0, 0);
  EXPECT_EQ(buffer_bytes(b.get()),
            (std::vector<u8>{1, 1, 1, 1, 9, 9, 9, 9, 9, 9, 9, 9, 1, 1, 1, 1}));
}

// Each copy sees the data of the map before it: DISCARD gives fresh memory, NO_OVERWRITE keeps
// what was written, constant buffers move through the ring.
TEST_F(ContextTest, MapsTakeEffectInOrder) {
  for (u32 binds : {u32(BIND_VERTEX_BUFFER), u32(BIND_CONSTANT_BUFFER)}) {
    SCOPED_TRACE(binds);
    Ref<Buffer> dynamic;
    ASSERT_EQ(device->create_buffer(buffer_desc(16, USAGE_DYNAMIC, binds, CPU_ACCESS_WRITE),
                                    nullptr, dynamic.out()),
              OK);
    // Three copies are issued at different stages of one buffer's life and not read until the end.
    // If DISCARD reused memory that an earlier copy had still to read, the first copy would show 2
    // where 1 was written.
    Ref<Buffer> copies[3];
    for (Ref<Buffer>& c : copies)
      ASSERT_EQ(device->create_buffer(buffer_desc(16, USAGE_DEFAULT, BIND_VERTEX_BUFFER), nullptr,
                                      c.out()),
                OK);
    MappedSubresource m;
    ASSERT_EQ(context->map(dynamic.get(), 0, MAP_WRITE_DISCARD, 0, &m), OK);
    memset(m.data, 1, 16);
    context->unmap(dynamic.get(), 0);
    context->copy_subresource_region(copies[0].get(), 0, 0, 0, 0, dynamic.get(), 0, nullptr);
    ASSERT_EQ(context->map(dynamic.get(), 0, MAP_WRITE_DISCARD, 0, &m), OK);
    memset(m.data, 2, 16);
    context->unmap(dynamic.get(), 0);
    context->copy_subresource_region(copies[1].get(), 0, 0, 0, 0, dynamic.get(), 0, nullptr);
    std::vector<u8> expected_last(16, 2);
    // The NO_OVERWRITE step is for the vertex buffer alone; the constant buffer's last copy must
    // simply repeat the second.
    if (binds == BIND_VERTEX_BUFFER) {
      // Byte offsets, the end exclusive. The mapped pointer still refers to the start of the
      // buffer, so the write adds the 8 itself.
      WrittenRange written{8, 12};
      ASSERT_EQ(context->map(dynamic.get(), 0, MAP_WRITE_NO_OVERWRITE, 0, &m, &written), OK);
      memset(static_cast<u8*>(m.data) + 8, 3, 4);
      context->unmap(dynamic.get(), 0);
      for (u32 i = 8; i < 12; ++i)
        expected_last[i] = 3;
    }
    context->copy_subresource_region(copies[2].get(), 0, 0, 0, 0, dynamic.get(), 0, nullptr);
    EXPECT_EQ(buffer_bytes(copies[0].get()), std::vector<u8>(16, 1));
    EXPECT_EQ(buffer_bytes(copies[1].get()), std::vector<u8>(16, 2));
    EXPECT_EQ(buffer_bytes(copies[2].get()), expected_last);
  }
  // A dynamic texture's DISCARD reaches the texture at unmap.
  Texture2DDesc d = texture_desc(2, 2, FORMAT_R8G8B8A8_UNORM, BIND_SHADER_RESOURCE);
  d.usage = USAGE_DYNAMIC;
  d.cpu_access_flags = CPU_ACCESS_WRITE;
  Ref<Texture2D> t;
  ASSERT_EQ(device->create_texture_2d(d, nullptr, t.out()), OK);
  MappedSubresource m;
  ASSERT_EQ(context->map(t.get(), 0, MAP_WRITE_DISCARD, 0, &m), OK);
  // Two texels of 4 bytes. The fill below writes 16 bytes for two rows and depends on this, hence
  // an ASSERT.
  ASSERT_EQ(m.row_pitch, 8u);
  memset(m.data, 77, 16);
  context->unmap(t.get(), 0);
  EXPECT_EQ(read(t.get(), 0).texel8(1, 1)[2], 77);
}

TEST_F(ContextTest, MapsTheResourceCannotTakeFail) {
  Ref<Buffer> plain, immutable, dynamic, write_only;
  std::vector<u8> bytes(16);
  // An immutable buffer can be filled only at creation, so it is the one here that gets initial
  // data.
  SubresourceData init{bytes.data(), 0, 0};
  ASSERT_EQ(device->create_buffer(buffer_desc(16, USAGE_DEFAULT, BIND_VERTEX_BUFFER), nullptr,
                                  plain.out()),
            OK);
  ASSERT_EQ(device->create_buffer(buffer_desc(16, USAGE_IMMUTABLE, BIND_VERTEX_BUFFER), &init,
                                  immutable.out()),
            OK);
  ASSERT_EQ(device->create_buffer(buffer_desc(16, USAGE_DYNAMIC, BIND_VERTEX_BUFFER,
                                              CPU_ACCESS_WRITE),
                                  nullptr, dynamic.out()),
            OK);
  ASSERT_EQ(device->create_buffer(buffer_desc(16, USAGE_STAGING, 0, CPU_ACCESS_WRITE), nullptr,
                                  write_only.out()),
            OK);
  struct Case {
    Buffer* buffer;
    MapType type;
    Result result;
  };
  // Each pair asks for an access that the usage or the CPU flags of the buffer do not grant: a
  // default buffer cannot be mapped at all, a dynamic one takes no read or plain write, and a
  // staging one takes no discard.
  const Case cases[] = {
      {plain.get(), MAP_WRITE_DISCARD, INVALID_ARG},
      {immutable.get(), MAP_READ, INVALID_ARG},
      {dynamic.get(), MAP_READ, INVALID_ARG},
      {dynamic.get(), MAP_WRITE, INVALID_ARG},
      {write_only.get(), MAP_READ, INVALID_ARG},
      {write_only.get(), MAP_WRITE_DISCARD, INVALID_ARG},
  };
  for (const Case& c : cases) {
    // Starts with a non-null pointer, so the null found afterwards shows that a refused map clears
    // its output.
    MappedSubresource m{reinterpret_cast<void*>(1), 1, 1};
    EXPECT_EQ(context->map(c.buffer, 0, c.type, 0, &m), c.result) << c.type;
    EXPECT_EQ(m.data, nullptr);
  }
  MappedSubresource m;
  ASSERT_EQ(context->map(write_only.get(), 0, MAP_WRITE, 0, &m), OK);
  // Mapping what is already mapped gives FAIL, not INVALID_ARG, and leaves the first map standing,
  // so one unmap ends it.
  EXPECT_EQ(context->map(write_only.get(), 0, MAP_WRITE, 0, &m), FAIL);
  context->unmap(write_only.get(), 0);
  log.clear();
  // An unmap without a map is a warning and nothing worse.
  context->unmap(write_only.get(), 0);
  EXPECT_NE(log.text().find("warning [gpu] unmap: subresource 0 is not mapped"), std::string::npos)
      << log.text();
}

}  // namespace tundra::gpu::test
