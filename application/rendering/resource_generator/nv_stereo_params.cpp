/*
 * Polls the display driver's stereo state each time the modifier runs and rewrites an output
 * texture when that state has changed. The constructor builds two CPU-backed textures, load checks
 * the output's name and gives both textures render resources, and run picks one of them as the
 * source of a copy. The member last links one run to the next: it holds the values behind the
 * latest copy, so equal values end the run early. Call load before run, and release before
 * destruction, because the destructor has no resource context to give the render resources back
 * with.
 */
#include "application/rendering/resource_generator/nv_stereo_params.h"

#include <cstring>

#include "engine/renderer/render_context.h"
#include "engine/renderer/render_resource_context.h"
#include "engine/renderer/render_resource_set.h"
#include "foundation/error/error.h"
#include "platform/gpu/stereo.h"

namespace tundra::resource_generator {

namespace {

// The texture keeps a raw pointer into data, so the vector must outlive the texture and must not
// be resized afterwards. Later writes into the vector change what the texture's pointer sees.
TextureImage* make_texture(Allocator& a, u32 width, u32 height, Vector<char>& data) {
  data.resize(width * height * NVStereoParamsModifier::TEXEL_SIZE);
  memset(data.data(), 0, data.size());
  auto* t = a.make_new<TextureImage>(a);
  t->image.format = texture_format::R32G32B32A32F;
  t->image.image_type = IMAGE_2D;
  t->image.width = width;
  t->image.height = height;
  t->image.array_size = 1;
  t->image.mip_levels = 1;
  t->_data.push_back(data.data());
  return t;
}

void put(char* at, const void* value) { memcpy(at, value, 4); }

}  // namespace

NVStereoParamsModifier::NVStereoParamsModifier(Allocator& a)
    : ModifierBase(STEREO_PARAMS), allocator(&a), stereo_data(a), mono_data(a) {
  stereo = make_texture(a, STEREO_WIDTH, STEREO_HEIGHT, stereo_data);
  mono = make_texture(a, MONO_WIDTH, MONO_HEIGHT, mono_data);
}

NVStereoParamsModifier::~NVStereoParamsModifier() {
  allocator->make_delete(stereo);
  allocator->make_delete(mono);
}

bool NVStereoParamsModifier::fits(const RenderResource& output) const {
  // The type is tested first because the cast to Texture below is valid only for that type.
  if (output.type != RenderResource::TEXTURE)
    return false;
  const ImageDescription& o = static_cast<const Texture&>(output).image;
  const ImageDescription& m = mono->image;
  return o.format == m.format && o.image_type == m.image_type && o.width == m.width && o.height == m.height &&
         o.array_size == m.array_size && o.mip_levels == m.mip_levels;
}

bool NVStereoParamsModifier::check_output(const ConstConfigValue& config, const Services& services) {
  // A missing name still goes through the resource check, with text that completes its message:
  // the generator "names no "output", which the global resources lack".
  const ConstConfigValue name = config["output"];
  const char* text = name.is_string() ? name.to_string() : "no \"output\"";
  output = name.is_string() ? IdString32(text) : IdString32();
  if (!services.check_resource(output, text))
    return false;
  return XCHECK_MSG(fits(*services.global_resources->lookup(output)),
                    "Resource generator %s: the stereo output %s must be an 8 x 4 R32G32B32A32F texture",
                    services.generator, text);
}

void NVStereoParamsModifier::load(const ConstConfigValue& config, const Services& services) {
  check_output(config, services);
  services.resources->alloc(stereo->header());
  services.resources->alloc(mono->header());
}

void NVStereoParamsModifier::release(RenderResourceContext& resources) {
  resources.release(stereo->header());
  resources.release(mono->header());
}

void NVStereoParamsModifier::run(RenderContext& render_context, u64 key, ResourceGeneratorContext& context) {
  gpu::StereoQueries& driver = gpu::stereo_queries();
  const uintptr_t handle = driver.handle();
  if (!handle)
    return;
  // Stays false when stereo is off. The three values then remain zero, which selects the mono
  // texture below.
  bool active = false;
  if (!XCHECK_MSG(driver.is_activated(handle, active), "NvAPI_Stereo_IsActivated failed"))
    return;
  f32 values[3] = {0.f, 0.f, 0.f};  // eye separation, separation as a fraction, convergence
  if (active) {
    if (!XCHECK_MSG(driver.eye_separation(handle, values[0]), "NvAPI_Stereo_GetEyeSeparation failed") ||
        !XCHECK_MSG(driver.separation(handle, values[1]), "NvAPI_Stereo_GetSeparation failed"))
      return;
    // The driver reports a percentage: 50 becomes 0.5.
    values[1] *= 0.01f;
    if (!XCHECK_MSG(driver.convergence(handle, values[2]), "NvAPI_Stereo_GetConvergence failed"))
      return;
  }
  // Compares bits, not numbers, because last is stored as integers. Switching stereo off turns the
  // values to zeros, so the mono texture is copied once and later runs stop here.
  if (memcmp(values, last, sizeof last) == 0)
    return;

  RenderResource* target = context.resource_set->lookup(output);
  if (!target)
    return;
  if (!XCHECK(fits(*target)))
    return;
  // Recorded only after the target was found and fits. An earlier return leaves last unchanged, so
  // the next run tries again.
  memcpy(last, values, sizeof last);
  const Texture& out = *static_cast<const Texture*>(target);
  CopyRegion region;
  region.right = out.image.width;
  region.bottom = out.image.height;
  region.back = 1;
  if (!active) {
    render_context.copy_resource(out.header(), mono->header(), key | STEREO_COPY_KEY, &region);
    return;
  }

  // With an eye separation of 0.06, a fraction of 0.5 and a convergence of 2, u is 0.03 and a is
  // 0.06. The left eight texels of a row get (0.03, -0.06, 0, 0) and the right eight (-0.03, 0.06,
  // 0, 0).
  const f32 u = values[1] * values[0];
  const f32 a = values[2] * u;
  const u32 row = STEREO_WIDTH * TEXEL_SIZE;
  // Stops one row short, since the last row holds the header. A row is 16 * 16 = 256 bytes, so the
  // header starts at byte 1024.
  for (u32 y = 0; y + 1 < STEREO_HEIGHT; ++y)
    for (u32 x = 0; x < STEREO_WIDTH; ++x) {
      const f32 texel[4] = {x < STEREO_WIDTH / 2 ? u : -u, x < STEREO_WIDTH / 2 ? -a : a, 0.f, 0.f};
      memcpy(stereo_data.data() + y * row + x * TEXEL_SIZE, texel, sizeof texel);
    }
  // The last row starts with the driver's stereo image header: signature, size, bits, flags.
  char* header = stereo_data.data() + (STEREO_HEIGHT - 1) * row;
  const u32 words[4] = {STEREO_WIDTH, STEREO_HEIGHT, TEXEL_SIZE * 8, 0};
  memcpy(header, "NV3D", 4);
  for (u32 i = 0; i < 4; ++i)
    put(header + 4 + 4 * i, &words[i]);
  render_context.update(stereo->header(), key);
  render_context.copy_resource(out.header(), stereo->header(), key | STEREO_COPY_KEY, &region);
}

}  // namespace tundra::resource_generator
