/*
 * Dispatches a compute shader over a render target in tiles and hands it the visible lights. One
 * run gathers the lights from the world; the other takes a plain list, works out the group counts
 * and copies positions, colours and screen-space spheres into those arrays of the light buffer
 * that the shader declares. The arrays are filled from the same list in the same order, so one
 * index means the same light in each. Loading must come first, since it sets up the shader
 * instance and the output name.
 */
#include "application/rendering/resource_generator/tiled_deferred_shading.h"

#include <cmath>
#include <cstring>

#include "application/rendering/resource_generator/shader_modifiers.h"
#include "application/world/render_world.h"
#include "engine/renderer/camera.h"
#include "engine/renderer/render_target.h"
#include "engine/renderer/shader_manager.h"
#include "foundation/error/log.h"
#include "foundation/memory/temp_allocator.h"

namespace tundra::resource_generator {

namespace {

// A variable of the shader's light buffer: where its value (an array's first element) goes and,
// for an array, how many elements fit; nothing when the shader does not declare it.
struct LightArray {
  u8* values = nullptr;
  u32 capacity = 0;

  // Leaves values null when the variable is not found, which present then reports. capacity is
  // measured for elements of three floats, so for the single float n_lights only the presence is
  // used.
  LightArray(const ShaderData& data, IdString32 buffer, IdString32 name) {
    const ShaderVariable* layout;
    u32 size;
    const VariableLocation at = ShaderInstance::find_variable(buffer, name, data, layout, size);
    if (!layout)
      return;
    values = at.values + at.offset;
    // The declared length, kept within the buffer's values however the layout steps.
    const u32 declared = layout->elements ? layout->elements : 1;
    const u32 step = CSTiledDeferredShading::ARRAY_STEP;
    // The last element needs just its 12 bytes, not a whole step. With a step of 16, offset 0 and
    // size 44 this gives (44 - 12) / 16 + 1 = 3, the elements starting at 0, 16 and 32. The
    // comparison comes first because the unsigned subtraction would wrap for a variable too near
    // the end.
    const u32 fits = size >= layout->offset + 12 ? (size - layout->offset - 12) / step + 1 : 0;
    capacity = declared < fits ? declared : fits;
  }
  bool present() const { return values != nullptr; }

  // The first n elements of three floats, each at its own step (the fourth float stays).
  void write(const f32* gathered, u32 n) const {
    if (!present())
      return;
    for (u32 i = 0; i < n; ++i)
      memcpy(values + i * CSTiledDeferredShading::ARRAY_STEP, gathered + 3 * i, 12);
  }
};

Vector3 translation(const Matrix4x4& m) { return {m.v[12], m.v[13], m.v[14]}; }

}  // namespace

CSTiledDeferredShading::CSTiledDeferredShading(Allocator& a)
    : ModifierBase(TILED_DEFERRED_SHADING),
      instance(a),
      batch(a),
      lights_buffer("Lights"),
      n_lights("n_lights"),
      light_positions("light_positions"),
      light_colors("light_colors"),
      light_screen_spheres("light_screen_spheres") {
  // The depth of the dispatch is fixed here; run sets only x and y.
  batch.group_count[2] = 1;
}

CSTiledDeferredShading::~CSTiledDeferredShading() {
  if (instance._initialized)
    instance.release();
}

void CSTiledDeferredShading::load(const ConstConfigValue& config, const Services& services) {
  const char* text;
  if (read_string(config, "shader", true, text))
    services.shaders->init_shader_instance(IdString32(text), instance);
  if (read_string(config, "output", true, text)) {
    output = IdString32(text);
    services.check_render_target(output, text);
  }
}

// Projects a sphere of fixed radius around p to a centre in out[0] and out[1] and a radius in
// out[2]. Points are row vectors, and view y is the depth: vx = 2, vy = 10 and px = 1.5 put the
// centre at 0.3. A camera within the radius in depth gets the whole screen, because the division
// would no longer bound the sphere.
void CSTiledDeferredShading::screen_sphere(const Vector3& p, const Matrix4x4& view, const Matrix4x4& projection,
                                           f32 out[3]) {
  const f32* v = view.v;
  const f32 vx = p.x * v[0] + p.y * v[4] + p.z * v[8] + v[12];
  const f32 vy = p.x * v[1] + p.y * v[5] + p.z * v[9] + v[13];
  const f32 vz = p.x * v[2] + p.y * v[6] + p.z * v[10] + v[14];
  if (std::fabs(vy) <= SCREEN_SPHERE_RADIUS) {
    out[0] = out[1] = 0.f;
    out[2] = WHOLE_SCREEN_RADIUS;
    return;
  }
  // The distance along the view, never zero; a light behind the camera is mirrored to the front.
  const f32 d = std::fmax(std::fabs(vy), 1e-7f);
  const f32 px = projection.v[0], pz = projection.v[4 * 2 + 1];
  out[0] = vx * px / d;
  out[1] = vz * pz / d;
  const f32 rx = SCREEN_SPHERE_RADIUS * px / d, rz = SCREEN_SPHERE_RADIUS * pz / d;
  // The two axes can scale differently, so the diagonal is taken as one radius that covers both:
  // 0.3 and 0.4 give 0.5.
  out[2] = std::sqrt(rx * rx + rz * rz);
}

void CSTiledDeferredShading::run(RenderContext& render_context, u64 key, ResourceGeneratorContext& context) {
  TempAllocator ta;
  Vector<const RenderLight*> lights(ta);
  // Without a world the list stays empty, and the dispatch still goes ahead with a light count of
  // 0. A handle that no longer leads to an object is skipped.
  if (context.world) {
    const Vector<CullEntry>& visible = context.world->visible_lights();
    lights.set_capacity(visible.size());
    for (const CullEntry& e : visible)
      if (const RenderObject* o = context.world->object_at(e.owner_handle))
        lights.push_back(static_cast<const RenderLight*>(o));
  }
  run(render_context, key, context, lights.data(), lights.size());
}

void CSTiledDeferredShading::run(RenderContext& render_context, u64 key, ResourceGeneratorContext& context,
                                 const RenderLight* const* lights, u32 n) {
  const ShaderInstanceEntry entry = instance.pass(render_context.shader_context());
  const RenderTarget* target = ShaderModifier::render_target(context, output);
  if (!target)
    return;
  // Rounds up so that the edge is covered: with tiles of 16, a height of 1080 gives 68 groups, the
  // last covering 8 rows.
  batch.group_count[0] = (target->image.width + TILE_SIZE - 1) / TILE_SIZE;
  batch.group_count[1] = (target->image.height + TILE_SIZE - 1) / TILE_SIZE;

  const bool has_data = entry.shader && entry.shader->_program && entry.data && entry.data->shader;
  if (has_data) {
    ShaderModifier::bind_resources(*entry.shader, *entry.data, context);
    const ShaderData& data = *entry.data;
    const LightArray positions(data, lights_buffer, light_positions), colors(data, lights_buffer, light_colors),
        spheres(data, lights_buffer, light_screen_spheres), count(data, lights_buffer, n_lights);
    // What the shortest declared array holds is what the shader can see; the count it is told
    // is the count written.
    u32 written = n;
    for (const LightArray* a : {&positions, &colors, &spheres})
      if (a->present() && a->capacity < written)
        written = a->capacity;
    if (written < n && !warned) {
      warned = true;
      log_warning("CSTiledDeferredShading", "%u visible lights, but the shader's light arrays hold %u: the rest are not "
                  "shaded", n, written);
    }

    // The count goes in as a float, and before the test for lights, so that an empty frame
    // overwrites the previous number with 0.
    if (count.present()) {
      const f32 value = f32(written);
      memcpy(count.values, &value, sizeof value);
    }
    if (written > 0) {
      TempAllocator ta;
      // One scratch buffer serves the three arrays in turn, so each must be written out before the
      // next is gathered.
      f32* gathered = static_cast<f32*>(ta.allocate(written * 3 * sizeof(f32), alignof(f32)));
      if (positions.present()) {
        for (u32 i = 0; i < written; ++i) {
          const Vector3 p = translation(lights[i]->world_matrix());
          memcpy(gathered + 3 * i, &p, 12);
        }
        positions.write(gathered, written);
      }
      if (spheres.present()) {
        for (u32 i = 0; i < written; ++i)
          screen_sphere(translation(lights[i]->world_matrix()), context.camera->view, context.camera->projection,
                        gathered + 3 * i);
        spheres.write(gathered, written);
      }
      if (colors.present()) {
        for (u32 i = 0; i < written; ++i)
          memcpy(gathered + 3 * i, &lights[i]->values.color, 12);
        colors.write(gathered, written);
      }
    }
  }
  render_context.render(batch, entry, key);
}

}  // namespace tundra::resource_generator
