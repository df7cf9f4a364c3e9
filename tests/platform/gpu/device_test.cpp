/*
 * Tests what the device creates and what it refuses, how formats and views treat their data, how
 * long objects live and which thread may do GL work. Refusals are judged by the result code, and
 * for textures by the cleared output pointer too. Format tests upload a known table, read it back
 * through the context and compare it with values worked out on the CPU. Raw pointers appear where
 * the moment of the last release matters, Ref where it does not. A test that detaches the device
 * from the thread attaches it again before it ends.
 */
#include <cmath>
#include <thread>
#include <vector>

#include "platform/gpu/format.h"
#include "tests/platform/gpu/gpu_fixture.h"
#include "tests/support/bc_decoder.h"

namespace tundra::gpu::test {

namespace {

using DeviceTest = GpuTest;

// The 8-bit value an sRGB target stores for a linear colour channel.
u8 srgb_encode(f32 linear) {
  // The curve is a straight line near black and a power above it. 0.002 gives 0.02584, stored as
  // 7; 0.5 gives about 0.7354, stored as 188.
  f32 s = linear <= 0.0031308f ? linear * 12.92f : 1.055f * std::pow(linear, 1.0f / 2.4f) - 0.055f;
  return u8(std::lround(s * 255.0f));
}

f32 half_to_float(u16 h) {
  // One sign bit, five of exponent, ten of mantissa. Exponent 31, infinity and NaN, has no case of
  // its own, so the inputs must stay below it; the largest in the table is 0x7bff, which is 65504.
  u32 sign = h >> 15, exponent = (h >> 10) & 31, mantissa = h & 1023;
  // With exponent 0 there is no implied leading bit and the unit is 2^-24. Otherwise the leading
  // bit is 1024, and 25 is the bias of 15 plus the ten mantissa bits: 0x3c00 has exponent 15, so
  // 1024 * 2^-10 = 1.
  f32 magnitude = exponent == 0 ? std::ldexp(f32(mantissa), -24)
                                : std::ldexp(f32(mantissa | 1024), i32(exponent) - 25);
  return sign ? -magnitude : magnitude;
}

}  // namespace

TEST_F(DeviceTest, ObtainsTheFirstRequestedLevelTheDeviceCanRun) {
  EXPECT_EQ(level, FEATURE_LEVEL_11_0);
  EXPECT_EQ(device->feature_level(), FEATURE_LEVEL_11_0);
  AdapterDesc desc;
  Adapter* adapter = nullptr;
  ASSERT_EQ(factory->enum_adapters(0, &adapter), OK);
  ASSERT_EQ(adapter->get_desc(&desc), OK);
  EXPECT_STREQ(desc.description, "OpenGL (offscreen)");
  Adapter* none = nullptr;
  // There is exactly one adapter, so index 1 is already past the end.
  EXPECT_EQ(factory->enum_adapters(1, &none), NOT_FOUND);
  Output* output = nullptr;
  EXPECT_EQ(adapter->enum_outputs(0, &output), OK);
  EXPECT_EQ(adapter->enum_outputs(64, &output), NOT_FOUND);

  // A second device, asking for levels above what the layer offers first.
  const FeatureLevel levels[] = {FeatureLevel(0xc000), FEATURE_LEVEL_10_1, FEATURE_LEVEL_10_0};
  // The fixture's device gives up the thread before the second one is created on it, and takes it
  // back once the second has been released.
  device->detach_thread();
  Device* second = nullptr;
  FeatureLevel obtained{};
  ASSERT_EQ(create_device(factory, adapter, 0, levels, 3, allocator, &second, &obtained, nullptr),
            OK);
  EXPECT_EQ(obtained, FEATURE_LEVEL_10_1);
  second->release();
  // With nothing in the list that can run, creation fails instead of falling back to a level
  // nobody asked for.
  const FeatureLevel too_high[] = {FeatureLevel(0xc000)};
  EXPECT_EQ(create_device(factory, adapter, 0, too_high, 1, allocator, &second, &obtained, nullptr),
            INVALID_ARG);
  device->attach_thread();
}

TEST_F(DeviceTest, DescriptionsTheDeviceCannotHonourFailBeforeGl) {
  // Taken from the device, so that max + 1 is out of range whatever the driver allows.
  u32 max = device->limits().max_texture_size;
  struct Case {
    const char* what;
    Texture2DDesc desc;
  };
  // Starts from a description the device accepts and applies one change, so the refusal can be put
  // down to that change.
  auto with = [&](auto change) {
    Texture2DDesc d = texture_desc(64, 64, FORMAT_R8G8B8A8_UNORM, BIND_SHADER_RESOURCE);
    change(d);
    return d;
  };
  // Some limits follow from the 64 x 64 base: its chain is 64, 32, 16, 8, 4, 2, 1, seven mips, so
  // 8 is one too many. A BC1 width of 6 is not a multiple of the 4-texel block.
  const Case cases[] = {
      {"zero width", with([](Texture2DDesc& d) { d.width = 0; })},
      {"past the size limit", with([&](Texture2DDesc& d) { d.height = max + 1; })},
      {"mips past the chain", with([](Texture2DDesc& d) { d.mip_levels = 8; })},
      {"three samples", with([](Texture2DDesc& d) { d.sample_desc.count = 3; })},
      {"64 samples", with([](Texture2DDesc& d) { d.sample_desc.count = 64; })},
      {"samples with mips", with([](Texture2DDesc& d) { d.sample_desc.count = 4; d.mip_levels = 2; })},
      {"depth bind on colour", with([](Texture2DDesc& d) { d.bind_flags = BIND_DEPTH_STENCIL; })},
      {"target bind on BC1", with([](Texture2DDesc& d) {
         d.format = FORMAT_BC1_UNORM;
         d.bind_flags = BIND_RENDER_TARGET;
       })},
      {"BC1 of 6 texels", with([](Texture2DDesc& d) { d.format = FORMAT_BC1_UNORM; d.width = 6; })},
      {"vertex format", with([](Texture2DDesc& d) { d.format = FORMAT_R32G32B32_FLOAT; })},
      {"cube of 5 faces", with([](Texture2DDesc& d) {
         d.misc_flags = RESOURCE_MISC_TEXTURECUBE;
         d.array_size = 5;
       })},
      {"immutable without data", with([](Texture2DDesc& d) { d.usage = USAGE_IMMUTABLE; })},
      {"staging with binds", with([](Texture2DDesc& d) {
         d.usage = USAGE_STAGING;
         d.cpu_access_flags = CPU_ACCESS_READ;
       })},
      {"default with CPU access", with([](Texture2DDesc& d) { d.cpu_access_flags = CPU_ACCESS_READ; })},
  };
  for (const Case& c : cases) {
    // Not null to begin with, so the check below proves that a failed create resets the pointer.
    Texture2D* t = reinterpret_cast<Texture2D*>(1);
    EXPECT_EQ(device->create_texture_2d(c.desc, nullptr, &t), INVALID_ARG) << c.what;
    EXPECT_EQ(t, nullptr) << c.what;
  }
  // In order: no size; a constant buffer whose size is no multiple of 16; a constant buffer with a
  // second bind; a bind that buffers do not have; dynamic without CPU write access; staging with a
  // bind.
  const BufferDesc buffers[] = {
      buffer_desc(0, USAGE_DEFAULT, BIND_VERTEX_BUFFER),
      buffer_desc(20, USAGE_DYNAMIC, BIND_CONSTANT_BUFFER, CPU_ACCESS_WRITE),
      buffer_desc(16, USAGE_DEFAULT, BIND_CONSTANT_BUFFER | BIND_VERTEX_BUFFER),
      buffer_desc(16, USAGE_DEFAULT, BIND_RENDER_TARGET),
      buffer_desc(16, USAGE_DYNAMIC, BIND_VERTEX_BUFFER),
      buffer_desc(16, USAGE_STAGING, BIND_VERTEX_BUFFER, CPU_ACCESS_READ),
  };
  for (const BufferDesc& b : buffers) {
    Buffer* out = nullptr;
    EXPECT_EQ(device->create_buffer(b, nullptr, &out), INVALID_ARG) << b.byte_width;
  }

  // Views outside their resource or its format class.
  Ref<Texture2D> t;
  Texture2DDesc d = texture_desc(16, 16, FORMAT_R8G8B8A8_UNORM,
                                 BIND_SHADER_RESOURCE | BIND_RENDER_TARGET);
  // Mips 0 and 1 and a single slice are all that the views below can refer to.
  d.mip_levels = 2;
  ASSERT_EQ(device->create_texture_2d(d, nullptr, t.out()), OK);
  // Two mips starting from mip 1 would need a mip 2.
  ShaderResourceViewDesc past_mips{FORMAT_R8G8B8A8_UNORM, SRV_DIMENSION_TEXTURE2D, 1, 2, 0, 0, 0, 0};
  // The storage is typed, not typeless, so a view may not give it the sRGB format of the same
  // family.
  ShaderResourceViewDesc srgb_of_typed{FORMAT_R8G8B8A8_UNORM_SRGB, SRV_DIMENSION_TEXTURE2D, 0, 1, 0, 0, 0, 0};
  ShaderResourceViewDesc cube_of_plain{FORMAT_R8G8B8A8_UNORM, SRV_DIMENSION_TEXTURECUBE, 0, 1, 0, 0, 0, 0};
  // Starts at slice 1, and the texture has only slice 0.
  RenderTargetViewDesc slice_past{FORMAT_R8G8B8A8_UNORM, RTV_DIMENSION_TEXTURE2DARRAY, 0, 1, 1};
  ShaderResourceView* srv = nullptr;
  RenderTargetView* rtv = nullptr;
  DepthStencilView* dsv = nullptr;
  EXPECT_EQ(device->create_shader_resource_view(t.get(), &past_mips, &srv), INVALID_ARG);
  EXPECT_EQ(device->create_shader_resource_view(t.get(), &srgb_of_typed, &srv), INVALID_ARG);
  EXPECT_EQ(device->create_shader_resource_view(t.get(), &cube_of_plain, &srv), INVALID_ARG);
  EXPECT_EQ(device->create_render_target_view(t.get(), &slice_past, &rtv), INVALID_ARG);
  // Without a description the view would take the texture's colour format, which is no depth
  // format.
  EXPECT_EQ(device->create_depth_stencil_view(t.get(), nullptr, &dsv), INVALID_ARG);
  EXPECT_EQ(device->create_shader_resource_view(nullptr, nullptr, &srv), INVALID_ARG);
}

TEST_F(DeviceTest, SampleCountsAreTheDriversOwn) {
  // Neither of the expected answers, so a call that left it untouched would be noticed.
  u32 levels = 9;
  EXPECT_EQ(device->check_multisample_quality_levels(FORMAT_R8G8B8A8_UNORM, 1, &levels), OK);
  EXPECT_EQ(levels, 1u);
  EXPECT_EQ(device->check_multisample_quality_levels(FORMAT_R8G8B8A8_UNORM, 4, &levels), OK);
  EXPECT_EQ(levels, 1u);
  // An unsupported count is not an error: the call succeeds and reports zero quality levels.
  EXPECT_EQ(device->check_multisample_quality_levels(FORMAT_R8G8B8A8_UNORM, 3, &levels), OK);
  EXPECT_EQ(levels, 0u);
}

// Every texture format: its data goes up and comes back as the format defines it.
TEST_F(DeviceTest, EveryFormatReadsBackWhatWasUploaded) {
  // Four RGBA8 texels, with both ends of the range and the two values around the middle.
  const u8 rgba8[] = {0, 1, 127, 128, 200, 254, 255, 17, 3, 64, 90, 222, 240, 9, 33, 71};
  const f32 floats[] = {0.0f, -1.5f, 2.25f, 1e6f, 0.125f, -0.0f, 3.0f, 7.5f,
                        100.0f, -8.0f, 0.5f, 1.0f, 4.0f, 5.0f, 6.0f, 0.75f};
  // Includes the smallest subnormal, 0x0001, and the largest finite half, 0x7bff, where a
  // conversion is most likely to go wrong.
  const u16 halves[] = {0x3c00, 0xc000, 0x3800, 0x0000, 0x4200, 0xbc00, 0x3555, 0x7bff,
                        0x0001, 0x3c01, 0x5640, 0xc800, 0x3e00, 0x4000, 0x4400, 0x2e66};
  const i16 shorts[] = {-32768, -1, 0, 1, 32767, 1234, -999, 42};
  struct Case {
    Format format;
    const void* data;
  };
  const Case cases[] = {
      {FORMAT_R8G8B8A8_UNORM, rgba8},      {FORMAT_R8G8B8A8_UNORM_SRGB, rgba8},
      {FORMAT_R8G8B8A8_TYPELESS, rgba8},   {FORMAT_R32G32B32A32_FLOAT, floats},
      {FORMAT_R16G16B16A16_FLOAT, halves}, {FORMAT_R32_FLOAT, floats},
      {FORMAT_R16_FLOAT, halves},          {FORMAT_R16_SINT, shorts},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    // Bytes per texel, component count and family come from the library's own format table, so one
    // loop can serve all the cases.
    const FormatInfo* f = format_info(c.format);
    // 2 x 2 texels: for four float channels that is the whole table.
    u32 w = 2;
    Texture2DDesc d = texture_desc(w, 2, c.format, BIND_SHADER_RESOURCE);
    SubresourceData data{c.data, w * f->bytes, 0};
    Ref<Texture2D> t;
    ASSERT_EQ(device->create_texture_2d(d, &data, t.out()), OK);
    // The three RGBA8 formats share this family and are compared byte for byte. For the sRGB one
    // this means that reading back must return the stored bytes, not linear values.
    bool bytes = f->family == FORMAT_R8G8B8A8_TYPELESS;
    Image image(allocator, bytes ? Image::RGBA8 : Image::RGBA32F);
    ASSERT_EQ(context->read_back(t.get(), 0, image), OK);
    ASSERT_EQ(image.width, w);
    for (u32 i = 0; i < w * 2; ++i) {
      u32 x = i % w, y = i / w;
      if (bytes) {
        EXPECT_EQ(memcmp(image.texel8(x, y), rgba8 + i * 4, 4), 0) << i;
        continue;
      }
      // Channels the format lacks read as 0, and a missing alpha as 1.
      f32 expected[4] = {0, 0, 0, 1};
      for (u32 ch = 0; ch < f->components; ++ch) {
        u32 k = i * f->components + ch;
        // Has to come before the test for two-byte components, which R16_SINT would also pass and
        // then be compared with the table of halves.
        if (c.format == FORMAT_R16_SINT)
          expected[ch] = shorts[k];
        else if (f->bytes / f->components == 2)
          expected[ch] = half_to_float(halves[k]);
        else
          expected[ch] = floats[k];
      }
      // Exact equality is fair here, as 16-bit integers and halves all fit an f32 without
      // rounding.
      for (u32 ch = 0; ch < 4; ++ch)
        EXPECT_EQ(image.texelf(x, y)[ch], expected[ch]) << i << " " << ch;
    }
  }
}

// The mips of a long thin texture, lying or standing, keep at least one texel each way: 8x2, 4x1,
// 2x1, 1x1 and 2x8, 1x4, 1x2, 1x1, each uploaded and read back whole.
TEST_F(DeviceTest, MipsOfAThinTextureAreAtLeastOneTexel) {
  const u32 sizes[4][2] = {{8, 2}, {4, 1}, {2, 1}, {1, 1}};
  for (const bool standing : {false, true}) {
    SCOPED_TRACE(standing ? "standing" : "lying");
    // Standing swaps the two columns of the table, so one list covers both shapes.
    const auto width = [&](u32 m) { return sizes[m][standing ? 1 : 0]; };
    const auto height = [&](u32 m) { return sizes[m][standing ? 0 : 1]; };
    Texture2DDesc d = texture_desc(width(0), height(0), FORMAT_R8G8B8A8_UNORM, BIND_SHADER_RESOURCE);
    d.mip_levels = 4;
    std::vector<std::vector<u8>> mips;
    std::vector<SubresourceData> data;
    for (u32 m = 0; m < 4; ++m) {
      // Each mip is filled with a number of its own, 10 to 13, so data uploaded to the wrong level
      // is noticed.
      mips.emplace_back(width(m) * height(m) * 4, u8(10 + m));
      // The pointer stays good while mips grows: moving an inner vector hands over its heap block
      // and does not copy it.
      data.push_back({mips.back().data(), width(m) * 4, 0});
    }
    Ref<Texture2D> t;
    ASSERT_EQ(device->create_texture_2d(d, data.data(), t.out()), OK);
    for (u32 m = 0; m < 4; ++m) {
      SCOPED_TRACE(m);
      EXPECT_EQ(t->mip_width(m), width(m));
      EXPECT_EQ(t->mip_height(m), height(m));
      Image image(allocator);
      ASSERT_EQ(context->read_back(t.get(), m, image), OK);
      ASSERT_EQ(image.width, width(m));
      ASSERT_EQ(image.height, height(m));
      // The last texel, which is wrong first if a row or column was left out.
      EXPECT_EQ(image.texel8(width(m) - 1, height(m) - 1)[2], 10 + m);
    }
  }
}

// An sRGB view of typeless storage encodes what it is cleared to; a plain view stores it as is,
// and a plain view of the same storage reads the encoded bytes.
TEST_F(DeviceTest, SrgbViewsEncodeAndPlainViewsDoNot) {
  Ref<Texture2D> t;
  // Typeless storage is what lets both view formats be made over the same texture.
  ASSERT_EQ(device->create_texture_2d(texture_desc(4, 4, FORMAT_R8G8B8A8_TYPELESS,
                                                   BIND_RENDER_TARGET | BIND_SHADER_RESOURCE),
                                      nullptr, t.out()),
            OK);
  // 0.002 lies on the straight part of the sRGB curve, the values from 0.2 on the power part.
  const f32 values[] = {0.0f, 0.002f, 0.2f, 0.5f, 0.8f, 1.0f};
  for (f32 v : values) {
    for (Format view_format : {FORMAT_R8G8B8A8_UNORM, FORMAT_R8G8B8A8_UNORM_SRGB}) {
      RenderTargetViewDesc rd{view_format, RTV_DIMENSION_TEXTURE2D, 0, 0, 1};
      Ref<RenderTargetView> rtv;
      ASSERT_EQ(device->create_render_target_view(t.get(), &rd, rtv.out()), OK);
      const f32 color[4] = {v, v, v, v};
      context->clear_render_target_view(rtv.get(), color);
      Image image(allocator);
      ASSERT_EQ(context->read_back(t.get(), 0, image), OK);
      bool srgb = view_format == FORMAT_R8G8B8A8_UNORM_SRGB;
      // For 0.5 the plain view stores 128 and the sRGB view 188, while alpha is 128 in both.
      u8 expected = srgb ? srgb_encode(v) : u8(std::lround(v * 255.0f));
      EXPECT_EQ(image.texel8(3, 3)[0], expected) << v << " srgb " << srgb;
      // Alpha is never encoded.
      EXPECT_EQ(image.texel8(3, 3)[3], u8(std::lround(v * 255.0f))) << v;
    }
  }
}

// Compressed textures decode as the reference decoder does; BC1's three-colour blocks
// (colour 0 <= colour 1) read index 3 as transparent black.
TEST_F(DeviceTest, BlockCompressedTexturesDecodeAsTheReference) {
  u8 blocks[4 * 16];
  // A fixed seed gives the same blocks on each run. The byte is taken from bits 16 to 23, because
  // the low bits of such a generator repeat after short periods.
  u32 state = 12345;
  for (u8& b : blocks) {
    state = state * 1103515245u + 12345u;
    b = u8(state >> 16);
  }
  // Block 1 of BC1 (bytes 8 to 15): colour 0 below colour 1, all indices 3.
  const u8 punch[8] = {0x00, 0x10, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  struct Case {
    Format format;
    Format srgb;
    tundra::test::BcFormat reference;
  };
  const Case cases[] = {
      {FORMAT_BC1_UNORM, FORMAT_BC1_UNORM_SRGB, tundra::test::BcFormat::BC1},
      {FORMAT_BC2_UNORM, FORMAT_BC2_UNORM_SRGB, tundra::test::BcFormat::BC2},
      {FORMAT_BC3_UNORM, FORMAT_BC3_UNORM_SRGB, tundra::test::BcFormat::BC3},
      {FORMAT_BC4_UNORM, FORMAT_UNKNOWN, tundra::test::BcFormat::BC4},
      {FORMAT_BC5_UNORM, FORMAT_UNKNOWN, tundra::test::BcFormat::BC5},
  };
  for (const Case& c : cases) {
    for (Format format : {c.format, c.srgb}) {
      // BC4 and BC5 have no sRGB variant and run once.
      if (format == FORMAT_UNKNOWN)
        continue;
      SCOPED_TRACE(format);
      // A fresh copy for each format, as the block patched in for BC1 must not reach the others.
      u8 data[sizeof blocks];
      memcpy(data, blocks, sizeof data);
      if (c.reference == tundra::test::BcFormat::BC1)
        memcpy(data + 8, punch, 8);
      u32 block_bytes = format_info(format)->bytes;
      Ref<Texture2D> t;
      // 8 texels are two blocks across. Formats with 8-byte blocks use only the first half of the
      // data.
      SubresourceData init{data, 2 * block_bytes, 0};
      ASSERT_EQ(device->create_texture_2d(texture_desc(8, 8, format, BIND_SHADER_RESOURCE),
                                          &init, t.out()),
                OK);
      Image image(allocator);
      ASSERT_EQ(context->read_back(t.get(), 0, image), OK);
      // The same reference serves the plain and the sRGB format, so the read-back must leave sRGB
      // values encoded.
      std::vector<u8> expected = tundra::test::decode_bc_image(c.reference, data, 8, 8);
      // Interpolated palette entries may round either way, within one step, as GPUs may.
      for (u32 i = 0; i < 64 * 4; ++i)
        ASSERT_LE(std::abs(int(image.pixels[i]) - int(expected[i])), 1)
            << "texel " << i / 4 << " channel " << i % 4 << ": " << int(image.pixels[i])
            << " expected " << int(expected[i]);
      if (c.reference == tundra::test::BcFormat::BC1) {
        // Texel (4, 0) is the first of block 1.
        EXPECT_EQ(image.texel8(4, 0)[3], 0);  // the punch-through block
        EXPECT_EQ(image.texel8(4, 0)[0], 0);
      }
    }
  }
}

TEST_F(DeviceTest, ViewsKeepTheirResourceAlive) {
  Texture2D* t = nullptr;
  ASSERT_EQ(device->create_texture_2d(texture_desc(4, 4, FORMAT_R8G8B8A8_UNORM,
                                                   BIND_RENDER_TARGET | BIND_SHADER_RESOURCE),
                                      nullptr, &t),
            OK);
  RenderTargetView* rtv = nullptr;
  ASSERT_EQ(device->create_render_target_view(t, nullptr, &rtv), OK);
  // release returns the references that remain. The caller's own is gone, yet the texture must
  // live on for the view.
  EXPECT_EQ(t->release(), 1u);  // the view's reference
  const f32 red[4] = {1, 0, 0, 1};
  context->clear_render_target_view(rtv, red);
  Image image(allocator);
  ASSERT_EQ(context->read_back(rtv->resource(), 0, image), OK);
  EXPECT_EQ(image.texel8(0, 0)[0], 255);
  // Still counted as live after its creator let go; releasing the view takes both objects with it.
  EXPECT_EQ(device->live_objects(ObjectKind::TEXTURE_2D), 1u);
  rtv->release();
  EXPECT_EQ(device->live_objects(ObjectKind::TEXTURE_2D), 0u);
  EXPECT_EQ(device->live_objects(ObjectKind::RENDER_TARGET_VIEW), 0u);
}

// A last release on another thread frees the record there; its GL names wait for the GL
// thread, and a new object never meets the old one's framebuffer.
TEST_F(DeviceTest, ReleaseOnAnotherThreadLeavesGlWorkToTheGlThread) {
  const f32 green[4] = {0, 1, 0, 1};
  // Repeated so that a new texture and view are made while the GL names of the last pair may still
  // be waiting to be deleted.
  for (u32 round = 0; round < 3; ++round) {
    Texture2D* t = nullptr;
    RenderTargetView* rtv = nullptr;
    ASSERT_EQ(device->create_texture_2d(texture_desc(4, 4, FORMAT_R8G8B8A8_UNORM,
                                                     BIND_RENDER_TARGET),
                                        nullptr, &t),
              OK);
    ASSERT_EQ(device->create_render_target_view(t, nullptr, &rtv), OK);
    context->clear_render_target_view(rtv, green);
    // Leaves the view holding the last reference to the texture, so the release on the other
    // thread ends both.
    t->release();
    // Joined at once, so the live count below is read after the release has finished.
    std::thread([rtv] { rtv->release(); }).join();
    EXPECT_EQ(device->live_objects(ObjectKind::TEXTURE_2D), 0u);
  }
  // Objects made off the GL thread are made on it at first use.
  Ref<Texture2D> t;
  Ref<RenderTargetView> rtv;
  // A failed ASSERT in here ends only the lambda. The join makes the pointers visible to this
  // thread before the clear uses them.
  std::thread([&] {
    ASSERT_EQ(device->create_texture_2d(texture_desc(4, 4, FORMAT_R8G8B8A8_UNORM,
                                                     BIND_RENDER_TARGET),
                                        nullptr, t.out()),
              OK);
    ASSERT_EQ(device->create_render_target_view(t.get(), nullptr, rtv.out()), OK);
  }).join();
  context->clear_render_target_view(rtv.get(), green);
  Image image(allocator);
  ASSERT_EQ(context->read_back(t.get(), 0, image), OK);
  EXPECT_EQ(image.texel8(2, 2)[1], 255);
}

TEST_F(DeviceTest, GlWorkOffTheGlThreadIsFatal) {
  Ref<Texture2D> t;
  ASSERT_EQ(device->create_texture_2d(texture_desc(4, 4, FORMAT_R8G8B8A8_UNORM,
                                                   BIND_RENDER_TARGET),
                                      nullptr, t.out()),
            OK);
  std::string message;
  std::thread([&] {
    // The message is caught on the thread that made the call and compared after the join.
    message = tundra::test::fatal_message([&] { context->flush(); });
  }).join();
  EXPECT_EQ(message, "GPU call flush made off the GL thread");
  // Detached, the device has no GL thread at all until one attaches.
  device->detach_thread();
  EXPECT_FATAL(context->flush(), "GPU call flush made off the GL thread");
  device->attach_thread();
  // Shows that attaching restores the device: the call that was just fatal now goes through.
  context->flush();
}

TEST_F(DeviceTest, ReleasingTheDeviceWithLiveObjectsNamesThem) {
  Buffer* b = nullptr;
  Texture2D* t = nullptr;
  ASSERT_EQ(device->create_buffer(buffer_desc(64, USAGE_DEFAULT, BIND_VERTEX_BUFFER), nullptr, &b),
            OK);
  ASSERT_EQ(device->create_texture_2d(texture_desc(4, 4, FORMAT_R8G8B8A8_UNORM,
                                                   BIND_SHADER_RESOURCE),
                                      nullptr, &t),
            OK);
  // The refusal must come before anything is torn down, since both objects are released afterwards
  // and still belong to this device.
  EXPECT_FATAL(device->release(), "GPU device released with live objects: 1 buffer, 1 texture");
  b->release();
  t->release();
}

}  // namespace tundra::gpu::test
