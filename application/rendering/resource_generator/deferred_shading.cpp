/*
 * Draws omni and spot lights additively into one output target, one scaled proxy mesh per light,
 * with shadow maps rendered for the lights that cast them. Loading resolves the proxy meshes into
 * batches and sets up two shader instances per light type; each run then collects the drawable
 * lights, looks up the shaders for its context and walks the lights in list order. Ordering rests
 * on a pass number placed in the sort key, which grows by one per shadow face and one per light
 * draw. Shadow passes are recorded into a context of their own, so the key alone puts them before
 * the draw that samples them.
 */
#include "application/rendering/resource_generator/deferred_shading.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "application/rendering/resource_generator/shader_modifiers.h"
#include "application/world/render_world.h"
#include "application/world/unit_resource.h"
#include "engine/renderer/camera.h"
#include "engine/renderer/render_device.h"
#include "engine/renderer/render_mesh_object.h"
#include "engine/renderer/render_resource_set.h"
#include "engine/renderer/render_target.h"
#include "engine/renderer/shader_manager.h"
#include "foundation/error/error.h"
#include "foundation/error/log.h"
#include "foundation/resource/resource_manager.h"
#include "foundation/thread/job_manager.h"

namespace tundra::resource_generator {

namespace {

// Indexed by light type code, so the order must follow LightTypeCode; load turns a config string
// into a code by its position here.
constexpr const char* LIGHT_TYPE_NAMES[LIGHT_TYPE_COUNT] = {"omni", "spot"};
// Same order as the LightVariable enum, because an index into this table is also the index of the
// slot it fills.
constexpr const char* LIGHT_VARIABLE_NAMES[LIGHT_VARIABLE_COUNT] = {
    "light_position",       "light_color",         "light_falloff_end",          "light_proxy_scale",
    "light_spot_angle_end", "world_to_shadow_map", "light_vector_to_shadow_map",
};
constexpr const char* SHADOW_MAP = "shadow_map";
constexpr const char* SHADOW_MAP_CUBE = "shadow_map_cube";
constexpr const char* DEPTH_STENCIL_BUFFER = "depth_stencil_buffer";
constexpr u32 CLEAR_DEPTH = 2;
constexpr u32 CASTS_SHADOWS = 1;
constexpr u8 VISIBLE_IN_FRUSTUM = CullEntry::VISIBLE | CullEntry::IN_FRUSTUM;

// An omni light's camera per cube face: the rows x, forward and up of its world matrix.
constexpr f32 CUBE_FACE_ROWS[DeferredShading::CUBE_FACES][3][3] = {
    {{0, 0, -1}, {1, 0, 0}, {0, 1, 0}},  {{0, 0, 1}, {-1, 0, 0}, {0, 1, 0}}, {{1, 0, 0}, {0, 1, 0}, {0, 0, -1}},
    {{1, 0, 0}, {0, -1, 0}, {0, 0, 1}}, {{1, 0, 0}, {0, 0, 1}, {0, 1, 0}},  {{-1, 0, 0}, {0, 0, -1}, {0, 1, 0}},
};

// The pass is or-ed in, so the caller's key must have bits 36-45 clear. Pass 5 adds 5 << 36, and a
// pass above 1023 would spill into the bits above.
u64 pass_key(u64 key, u32 pass) { return key | (u64(pass) << DeferredShading::LIGHT_SHIFT); }

// A missing program or data block counts as no shader, since drawing writes into the data and
// binds the program.
bool usable(const ShaderInstanceEntry& entry) { return entry.shader && entry.shader->_program && entry.data; }

// The names, hashed once.
struct LightNames {
  LightNames() {
    for (u32 i = 0; i < LIGHT_VARIABLE_COUNT; ++i)
      variables[i] = IdString32(LIGHT_VARIABLE_NAMES[i]);
  }
  IdString32 buffer{"Light"};
  IdString32 rt_index{"rt_index"};
  IdString32 shadow_map{SHADOW_MAP};
  IdString32 shadow_map_cube{SHADOW_MAP_CUBE};
  IdString32 depth_stencil_buffer{DEPTH_STENCIL_BUFFER};
  IdString32 variables[LIGHT_VARIABLE_COUNT];
};
// Built on the first call and shared from then on; the constructor above already relies on it for
// the constant buffer's variable.
const LightNames& names() {
  static const LightNames n;
  return n;
}

// The variables of the shader's own "Light" buffer. A "Light" buffer shared between programs
// (a global one) would carry one light's values into every other light's draw, so it gets none.
void find_light_variables(const ShaderData& data, LightVariableSlot (&slots)[LIGHT_VARIABLE_COUNT]) {
  // Slots live on between runs, so they are emptied first. Each early return below then leaves
  // size 0, and store skips those variables instead of writing at an old shader's offsets.
  for (LightVariableSlot& s : slots)
    s = {};
  const IdString32 light_buffer = names().buffer;
  // Counts only the constant buffers met so far. The layouts are numbered without the textures and
  // other resources in between: with resources texture, buffer, buffer, the last one has layout 1.
  u32 buffer = 0;
  for (const ShaderResource& r : data.shader->_resources) {
    if (r.kind != SHADER_RESOURCE_CONSTANT_BUFFER && r.kind != SHADER_RESOURCE_GLOBAL_CONSTANT_BUFFER)
      continue;
    if (buffer >= data.constant_buffer_count)
      return;
    const ConstantBufferLayout& layout = data.constant_buffers[buffer++];
    if (r.name != light_buffer)
      continue;
    if (r.kind != SHADER_RESOURCE_CONSTANT_BUFFER)
      return;
    // Variables the shader does not declare keep their empty slot. The offset is made relative to
    // the whole data block by adding the buffer's own start.
    for (u32 i = 0; i < LIGHT_VARIABLE_COUNT; ++i)
      for (const ShaderVariable& v : layout._variables)
        if (v.name == names().variables[i])
          slots[i] = {layout.data_offset + v.offset, binder_math::variable_limit(v, layout)};
    return;
  }
}

// Never writes past the variable's room: three floats are 12 bytes, but a slot of 8 takes only the
// first two. A slot of size 0 takes nothing.
void store(ShaderData& data, const LightVariableSlot& slot, const f32* values, u32 count) {
  if (slot.size)
    memcpy(data.data + slot.offset, values, std::min(count * u32(sizeof(f32)), slot.size));
}

// The current swap chain's instance of a target the set-up checked, or null without a report.
RenderTarget* checked_target(ResourceGeneratorContext& context, IdString32 name) {
  return context.resource_set->has(name) ? ShaderModifier::render_target(context, name) : nullptr;
}

}  // namespace

DeferredShading::DeferredShading(Allocator& a)
    : ModifierBase(DEFERRED_SHADING),
      allocator(&a),
      light_types{LightType(a), LightType(a)},
      shadow_constants(a),
      _lights(a),
      _casters(a),
      _kept(a) {
  // The variable has to be declared before allocate_data, which sizes the block from what was
  // added. render_shadow_map later sets it by this name.
  shadow_constants.add_variable(SHADER_VARIABLE_SCALAR, 0, names().rt_index);
  shadow_constants.allocate_data();
}

// A light type whose entry was absent or named no shader has instances that were never set up, and
// these must not be released.
DeferredShading::~DeferredShading() {
  for (LightType& type : light_types)
    for (LightShaderVariant& variant : type.variants)
      if (variant.instance._initialized)
        variant.instance.release();
}

void DeferredShading::load(const ConstConfigValue& config, const Services& services) {
  const char* text;
  if (read_string(config, "output", true, text)) {
    output = IdString32(text);
    output_text = text;
    services.check_render_target(output, text);
  }
  for (const char* name : {SHADOW_MAP, SHADOW_MAP_CUBE, DEPTH_STENCIL_BUFFER})
    services.check_render_target(IdString32(name), name);

  // Starts as an empty string because the missing-mesh message further down prints it.
  const char* proxy_text = "";
  if (read_string(config, "proxy_geometry", true, proxy_text)) {
    proxy_geometry = IdString64(proxy_text);
    if (XCHECK_MSG(services.resource_manager, "Resource generator %s: no resource manager to find the proxy unit %s",
                   services.generator, proxy_text))
      proxies = static_cast<const UnitResource*>(
          services.resource_manager->get(IdString64(unit_resource::TYPE), proxy_geometry));
  }

  const ConstConfigValue types = config["light_types"];
  // Must come before the loop: it guarantees that each entry has a known type, given once, which
  // the unbounded name search below depends on.
  if (!check_light_types(types, services.generator))
    return;
  for (u32 i = 0; i < types.size(); ++i) {
    const ConstConfigValue entry = types[i32(i)];
    u32 code = 0;
    // Has no end test of its own; it stops because check_light_types has already matched this
    // string against the table.
    while (strcmp(entry["type"].to_string(), LIGHT_TYPE_NAMES[code]) != 0)
      ++code;
    LightType& type = light_types[code];

    const char* mesh_text;
    if (read_string(entry, "proxy_mesh", true, mesh_text))
      type.proxy_mesh = IdString32(mesh_text);
    // Without a mesh name or a proxy unit the type stays not loaded, and run passes over its
    // lights.
    if (type.proxy_mesh.id() != 0 && proxies) {
      const MeshGeometry* geometry = proxies->mesh(IdString32(mesh_text));
      if (XCHECK_MSG(geometry, "Resource generator %s: the proxy unit %s has no mesh %s", services.generator,
                     proxy_text, mesh_text)) {
        Batch& b = type.batch;
        b.resources.push_back({geometry->vertex_stream.header.type, geometry->vertex_stream.header.render_resource_handle});
        b.resources.push_back({geometry->index_stream.header.type, geometry->index_stream.header.render_resource_handle});
        b.resources.push_back({geometry->declaration.header.type, geometry->declaration.header.render_resource_handle});
        b.primitive_type = TRIANGLE_LIST;
        // Three indices make a triangle, so an index stream of 36 gives 12 primitives.
        b.primitive_count = geometry->index_stream.count / 3;
        b.vertex_count = geometry->vertex_stream.count;
        // All lights of a type share one shader data block, rewritten before each draw, so each
        // draw needs its own copy of the constants.
        b.copy_constants = true;
        type.loaded = true;
      }
    }
    const char* shader_text;
    if (read_string(entry, "shader", true, shader_text)) {
      services.shaders->init_shader_instance(IdString32(shader_text), type.variants[0].instance);
      // The suffix takes 15 characters and the terminator one, so template names of up to 240
      // characters fit whole.
      char shadowed[256];
      snprintf(shadowed, sizeof shadowed, "%s%s", shader_text, SHADOW_MAPPING_SUFFIX);
      services.shaders->init_shader_instance(IdString32(shadowed), type.variants[1].instance);
    }
  }
  // Asked last and its result ignored: a missing type is reported, but the type that was given
  // stays loaded and is drawn.
  check_light_types_complete(types, services.generator);
}

bool DeferredShading::check_light_types(const ConstConfigValue& types, const char* generator) {
  if (!XCHECK_MSG(types.is_array(), "Resource generator %s: \"light_types\" must be an array", generator))
    return false;
  bool given[LIGHT_TYPE_COUNT] = {};
  for (u32 i = 0; i < types.size(); ++i) {
    const char* type_text;
    if (!read_string(types[i32(i)], "type", true, type_text))
      return false;
    u32 code = 0;
    // Running off the end of the table leaves code at LIGHT_TYPE_COUNT, which marks an unknown
    // type. It also keeps the index into given in range.
    while (code < LIGHT_TYPE_COUNT && strcmp(type_text, LIGHT_TYPE_NAMES[code]) != 0)
      ++code;
    if (code == LIGHT_TYPE_COUNT) {
      XERROR("Unknown light type %s\nResource generator %s: deferred shading draws \"omni\" and \"spot\" lights",
             type_text, generator);
      return false;
    }
    if (!XCHECK_MSG(!given[code], "Resource generator %s: the light type %s is given twice", generator, type_text))
      return false;
    given[code] = true;
  }
  return true;
}

// Expects an array that check_light_types accepted, since it compares each entry's type string
// without testing it first.
bool DeferredShading::check_light_types_complete(const ConstConfigValue& types, const char* generator) {
  bool given[LIGHT_TYPE_COUNT] = {};
  for (u32 i = 0; i < types.size(); ++i)
    for (u32 code = 0; code < LIGHT_TYPE_COUNT; ++code)
      given[code] = given[code] || strcmp(types[i32(i)]["type"].to_string(), LIGHT_TYPE_NAMES[code]) == 0;
  for (u32 code = 0; code < LIGHT_TYPE_COUNT; ++code) {
    if (!XCHECK_MSG(given[code], "Resource generator %s: deferred shading has no \"%s\" light type", generator,
                    LIGHT_TYPE_NAMES[code]))
      return false;
  }
  return true;
}

// Resources other than the proxy unit in use are accepted at once. For that unit, a null
// replacement is refused as soon as one light type names a mesh.
bool DeferredShading::takes(const void* old, const void* fresh, char* reason, u32 size) const {
  if (!reads(old))
    return true;
  const auto* unit = static_cast<const UnitResource*>(fresh);
  for (u32 code = 0; code < LIGHT_TYPE_COUNT; ++code) {
    const IdString32 mesh = light_types[code].proxy_mesh;
    if (mesh.id() != 0 && (!unit || !unit->mesh(mesh))) {
      snprintf(reason, size, "the renderer draws %s lights with its mesh %s, which the new data lacks",
               LIGHT_TYPE_NAMES[code], mesh.report_name());
      return false;
    }
  }
  return true;
}

void DeferredShading::run(RenderContext& render_context, u64 key, ResourceGeneratorContext& context) {
  XASSERT_MSG(context.world, "Deferred shading draws the lights of a render world");
  if (!context.world)
    return;
  // The lights this run draws: those whose type has a proxy, at most MAX_LIGHTS of them so that
  // their pass numbers stay inside the key's bits.
  _lights.clear();
  // Goes on counting past the limit so that the warning can give the real total: with 600 drawable
  // lights, 511 are kept and the message says 600.
  u32 drawable = 0;
  for (const CullEntry& entry : context.world->visible_lights()) {
    const RenderObject* object = context.world->object_at(entry.owner_handle);
    if (!object || object->type_id() != render_object_type::LIGHT)
      continue;
    const auto* light = static_cast<const RenderLight*>(object);
    // Directional lights have no proxy here.
    if (light->values.type >= LIGHT_TYPE_COUNT || !light_types[light->values.type].loaded)
      continue;
    if (++drawable <= MAX_LIGHTS)
      _lights.push_back(DrawnLight{light, &light_types[light->values.type]});
  }
  // Told once each time the count goes past what the run draws, not every frame it stays there.
  if (drawable > MAX_LIGHTS && !warned_light_count)
    log_warning("DeferredShading", "%u lights are visible; deferred shading draws the first %u of them", drawable,
                MAX_LIGHTS);
  // Set before the early return, so a run with few or no lights clears it and the next overflow is
  // reported again.
  warned_light_count = drawable > MAX_LIGHTS;
  if (_lights.empty())
    return;
  RenderTarget* target = ShaderModifier::render_target(context, output);
  if (!target)
    return;

  for (LightType& type : light_types) {
    for (LightShaderVariant& variant : type.variants) {
      variant.entry = variant.instance.pass(render_context.shader_context());
      if (!usable(variant.entry)) {
        // Emptied whole, so later steps need only test entry.shader or entry.data to know whether
        // the variant can be drawn.
        variant.entry = {};
        continue;
      }
      ShaderModifier::bind_resources(*variant.entry.shader, *variant.entry.data, context);
      find_light_variables(*variant.entry.data, variant.variables);
    }
  }

  // The bare key is pass 0, which sorts ahead of the lights' passes, as those start at 1.
  render_context.begin_state_scope(key);
  render_context.set_render_target(0, target, 0);
  render_context.end_state_scope();

  RenderTarget* depth = nullptr;
  bool depth_looked_up = false;
  u32 pass = 1;
  for (u32 i = 0; i < _lights.size(); ++i) {
    const RenderLight& light = *_lights[i].light;
    LightType& type = *_lights[i].type;
    const bool spot = light.values.type == SPOT_LIGHT;
    // A light gets its shadow passes only while every light after it still finds a pass number
    // for its draw.
    const u32 shadow_passes = spot ? 1 : CUBE_FACES;
    const u32 after = _lights.size() - 1 - i;
    // The sum is the pass number the last light would get if no later light had shadows. With 511
    // omni lights that all cast shadows, each shadowed one uses 7 numbers: light 84 starts at 589
    // and gives 589 + 6 + 426 = 1021, which fits, while light 85 gives 596 + 6 + 425 = 1027 and is
    // drawn unshadowed, as are those after it.
    bool shadowed = (light.values.flags & CASTS_SHADOWS) && pass + shadow_passes + after <= MAX_PASS_NUMBER;
    // Looked up at most once a run, and only when some light wants a shadow.
    if (shadowed && !depth_looked_up) {
      depth = checked_target(context, names().depth_stencil_buffer);
      depth_looked_up = true;
    }
    Matrix4x4 world_to_shadow;
    // The depth target is tested first because the shadowed draw must bind it again; without it no
    // shadow context is allocated. On failure pass has not moved, so the light's draw takes the
    // number its shadow would have had.
    shadowed = shadowed && depth && render_shadow_map(pass, key, light, context, world_to_shadow);
    LightShaderVariant& variant = type.variants[shadowed ? 1 : 0];
    if (shadowed) {
      pass += shadow_passes;
      if (variant.entry.data) {
        const LightVariableSlot& slot = variant.variables[spot ? WORLD_TO_SHADOW_MAP : LIGHT_VECTOR_TO_SHADOW_MAP];
        // Only a spot light fills world_to_shadow; an omni light leaves it unset and uses the
        // vector below instead.
        if (spot && slot.size) {
          binder_math::store_transposed(variant.entry.data->data + slot.offset, world_to_shadow, slot.size);
        } else if (!spot) {
          // The first two values, a and b, turn a distance z along a face's axis into its stored
          // depth a + b / z. With f = 10 and near 0.1 they are about 1.0101 and -0.1010, giving 0
          // at z = 0.1 and 1 at z = 10.
          const f32 f = light.values.falloff_end;
          const f32 to_shadow[3] = {f / (f - SHADOW_NEAR), -SHADOW_NEAR * f / (f - SHADOW_NEAR), SHADOW_NEAR};
          store(*variant.entry.data, slot, to_shadow, 3);
        }
      }
    }
    // The number is used up even if the variant has no usable shader and the light is skipped
    // below.
    const u64 light_key = pass_key(key, pass++);
    if (shadowed) {
      // The shadow passes bound their own depth target and no colour target.
      render_context.begin_state_scope(light_key);
      render_context.set_render_target(0, target, 0);
      render_context.set_depth_stencil_target(depth, 0);
      render_context.end_state_scope();
    }
    if (!variant.entry.shader)
      continue;
    // Has to come right before the draw, as the next light of this type may overwrite the same
    // data block.
    write_light(_lights[i], variant, context);
    render_context.render(type.batch, variant.entry, light_key);
  }
}

void DeferredShading::write_light(const DrawnLight& drawn, LightShaderVariant& variant,
                                  ResourceGeneratorContext& context) {
  const RenderLight& light = *drawn.light;
  ShaderData& data = *variant.entry.data;
  const Matrix4x4& world = light.world_matrix();
  // The binder fills the shader's general variables from the light's world matrix and the viewing
  // camera, not the shadow camera; the light's own values follow.
  variant.entry.shader->_binder.execute(data, world, context.camera->view, context.camera->projection, nullptr,
                                        nullptr);
  const f32 f = light.values.falloff_end;
  const f32 half_angle = light.values.spot_angle_end / 2.f;
  // Stored as one minus the cosine of half the cone angle: a full angle of 90 degrees gives 1 -
  // cos 45 = about 0.293.
  const f32 angle_end = 1.f - cosf(half_angle);
  // Despite its name this is the full width: the cone's diameter at its far end, or the sphere's
  // diameter. With a falloff end of 10, a 90 degree spot is 20 wide and 10 long along y, its
  // forward axis, and an omni light is 20 on each axis.
  const f32 radius = light.values.type == SPOT_LIGHT ? 2.f * f * tanf(half_angle) : 2.f * f;
  const f32 scale[3] = {radius, light.values.type == SPOT_LIGHT ? f : 2.f * f, radius};
  // Elements 12 to 14 of the matrix hold the translation, which is the light's position.
  store(data, variant.variables[LIGHT_POSITION], &world.v[12], 3);
  store(data, variant.variables[LIGHT_COLOR], &light.values.color.x, 3);
  store(data, variant.variables[LIGHT_FALLOFF_END], &f, 1);
  store(data, variant.variables[LIGHT_SPOT_ANGLE_END], &angle_end, 1);
  store(data, variant.variables[LIGHT_PROXY_SCALE], scale, 3);
}

bool DeferredShading::render_shadow_map(u32 pass, u64 key, const RenderLight& light, ResourceGeneratorContext& context,
                                        Matrix4x4& world_to_shadow) {
  const bool spot = light.values.type == SPOT_LIGHT;
  // Tested before a context is allocated, so a false return leaves nothing recorded or queued.
  RenderTarget* map = checked_target(context, spot ? names().shadow_map : names().shadow_map_cube);
  if (!map)
    return false;
  RenderContext* shadows = context.device->alloc_context();
  // The same layers and targets as the main contexts, so that keys mean the same in both and the
  // shadow passes sort in front of the light's draw.
  shadows->set_layer_configuration(context.layers, context.resource_set);
  shadows->set_shader_context(1);

  const f32 f = light.values.falloff_end;
  const Matrix4x4& world = light.world_matrix();
  const u32 faces = spot ? 1 : CUBE_FACES;
  for (u32 face = 0; face < faces; ++face) {
    const u64 face_key = pass_key(key, pass + face);
    shadows->begin_state_scope(face_key);
    shadows->set_render_target(0, nullptr, 0);
    // The face number selects the slice of the map, and each face is cleared under its own key
    // before its casters; a spot light uses slice 0.
    shadows->set_depth_stencil_target(map, face);
    shadows->clear(CLEAR_DEPTH);
    shadows->end_state_scope();

    // The spot angle is already the full cone angle. A cube face sees 90 degrees with a square
    // aspect, so six faces cover every direction without gaps.
    RenderCamera camera(SHADOW_NEAR, f, spot ? light.values.spot_angle_end : 3.14159265358979f / 2.f, 1.f);
    camera.world = spot ? world : cube_face_world(face, Vector3{world.v[12], world.v[13], world.v[14]});
    camera.update_projection(1.f, 1.f, 1.f);
    if (spot)
      world_to_shadow = world_to_shadow_map(camera);
    // Must be set before the casters are drawn, because the one constant buffer is reused for each
    // face.
    shadow_constants.set_scalar(names().rt_index, f32(face));
    render_shadow_casters(*shadows, face_key, camera, context);
  }
  // Handed over only once all faces are recorded; from here the list carries the context on to be
  // submitted with the others.
  context.render_contexts->push_back(shadows);
  return true;
}

void DeferredShading::render_shadow_casters(RenderContext& shadow_context, u64 key, const RenderCamera& camera,
                                            ResourceGeneratorContext& context) {
  CullingList& casters = context.world->shadow_caster_list();
  if (!casters.size())
    return;
  XASSERT(context.job_manager);
  if (!context.job_manager)
    return;
  // The culling runs as jobs that fill _casters, so the wait must finish before the entries are
  // read.
  context.job_manager->wait(casters.frustum_cull(*context.job_manager, camera.planes, _casters));
  // Holds pointers into _casters, so that vector must not change until the draw loop below is
  // done. The next face culls into it again and refills both.
  _kept.clear();
  for (const CullEntry& e : _casters)
    if ((e.flags & VISIBLE_IN_FRUSTUM) == VISIBLE_IN_FRUSTUM)
      _kept.push_back(&e);
  // Groups entries by type and then by handle, which makes the draw order depend on the entries
  // alone and not on where culling placed them.
  std::sort(_kept.begin(), _kept.end(), [](const CullEntry* a, const CullEntry* b) {
    return a->owner_type != b->owner_type ? a->owner_type < b->owner_type : a->owner_handle < b->owner_handle;
  });
  for (const CullEntry* e : _kept) {
    if (e->owner_type != render_object_type::MESH_OBJECT)
      continue;
    RenderObject* object = context.world->object_at(e->owner_handle);
    // The object's own type is tested as well as the entry's, since the cast below is unchecked
    // and the handle may no longer resolve.
    if (object && object->type_id() == render_object_type::MESH_OBJECT)
      static_cast<RenderMeshObject*>(object)->render(shadow_context, camera, key, &shadow_constants);
  }
}

// Row-vector order: view, then projection, then bias. After the divide by w, clip x from -1 to 1
// becomes 0 to 1, while clip y of 1 becomes 0 and -1 becomes 1, so the top of the view is at v =
// 0.
Matrix4x4 DeferredShading::world_to_shadow_map(const RenderCamera& camera) {
  // Clip x to 0.5 x + 0.5 w and y to -0.5 y + 0.5 w; z and w unchanged.
  Matrix4x4 bias = binder_math::identity();
  bias.v[0] = 0.5f;
  bias.v[5] = -0.5f;
  bias.v[12] = 0.5f;
  bias.v[13] = 0.5f;
  return binder_math::multiply(binder_math::multiply(camera.view, camera.projection), bias);
}

// Faces 0 to 5 look along +x, -x, +y, -y, +z and -z, and face must be below CUBE_FACES. Face 0,
// for example, has forward (1, 0, 0) and up (0, 1, 0).
Matrix4x4 DeferredShading::cube_face_world(u32 face, const Vector3& position) {
  Matrix4x4 m = {};
  // Writes three of each row's four elements; the fourth stays 0 from the initialiser, except the
  // last row's, which is set to 1 to make the matrix affine.
  for (u32 row = 0; row < 3; ++row)
    for (u32 c = 0; c < 3; ++c)
      m.v[4 * row + c] = CUBE_FACE_ROWS[face][row][c];
  m.v[12] = position.x;
  m.v[13] = position.y;
  m.v[14] = position.z;
  m.v[15] = 1.f;
  return m;
}

}  // namespace tundra::resource_generator
