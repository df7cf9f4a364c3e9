/*
 * Runs a resource generator's two configurable shader passes: a fullscreen triangle draw and a
 * compute dispatch. Loading turns names from the configuration into ids; running resolves those
 * ids again through the frame's resource set and the device, so no resolved pointer is kept
 * between frames. A run first finds its targets or group counts, then has the shared base pick the
 * shader entry and fill its constants and texture slots, and last records state and the draw or
 * dispatch under one key. A name that cannot be resolved ends the run before any state is
 * recorded. Loading must come before running.
 */
#include "application/rendering/resource_generator/shader_modifiers.h"

#include <cstdio>
#include <cstring>

#include "engine/material/material.h"
#include "engine/renderer/render_device.h"
#include "engine/renderer/render_resource_context.h"
#include "engine/renderer/render_resource_set.h"
#include "engine/renderer/render_target.h"
#include "engine/renderer/shader_manager.h"
#include "engine/renderer/viewport.h"
#include "foundation/error/error.h"
#include "foundation/error/log.h"

namespace tundra::resource_generator {

namespace {

// Vertex element codes as the device reads them.
constexpr u32 SEMANTIC_POSITION = 0;
constexpr u32 SEMANTIC_TEXCOORD = 4;
constexpr u32 FORMAT_FLOAT2 = 1;
constexpr u32 FORMAT_FLOAT3 = 2;

// Clip-space positions and texture coordinates of one triangle that covers the square from -1 to
// 1, texture v growing downwards.
constexpr f32 FULLSCREEN_TRIANGLE[15] = {-1.f, -3.f, 0.f, 0.f, 2.f,  //
                                         3.f,  1.f,  0.f, 2.f, 0.f,  //
                                         -1.f, 1.f,  0.f, 0.f, 0.f};

// Builds the id of a numbered shader variable: prefix "inv_input_texture", index 1 and suffix
// "_size" give inv_input_texture1_size. The longest name made here, with a ten-digit index, is 32
// characters, so the 64-byte buffer does not cut it.
IdString32 composed(const char* prefix, u32 index, const char* suffix) {
  char text[64];
  snprintf(text, sizeof text, "%s%u%s", prefix, index, suffix);
  return IdString32(text);
}

// Callback for the resource binder, which hands the set back as an untyped pointer. It asks has
// first, so lookup runs only for a name the set holds, and another name gives null.
RenderResource* find_in_set(const void* user, IdString32 name) {
  const auto* set = static_cast<const RenderResourceSet*>(user);
  return set->has(name) ? set->lookup(name) : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ShaderModifier

ShaderModifier::ShaderModifier(u32 kind, Allocator& a)
    : ModifierBase(kind), allocator(&a), instance(a), inputs(a) {}

// A pass that takes its shader from a material leaves its own instance uninitialized, so the
// release depends on the flag.
ShaderModifier::~ShaderModifier() {
  if (instance._initialized)
    instance.release();
}

void ShaderModifier::load_shader(const ConstConfigValue& config, const Services& services) {
  shaders = services.shaders;
  const char* text;
  // The text is used whatever read_string returns, so this relies on it setting text even when the
  // key is absent.
  read_string(config, "material", false, text);
  material = IdString32(text);
  material_text = text;
  // An id of 0 stands for no material. When a material is named, the test stops there: "shader" is
  // not read and instance stays uninitialized.
  if (material.id() == 0 && read_string(config, "shader", true, text))
    services.shaders->init_shader_instance(IdString32(text), instance);
  if (!read_string(config, "input", false, text))
    return;
  for_each_name(text, [&](const char* name) {
    // The index is taken before the push, so the names count from 0 in the order of "input": the
    // second one is offered to the shader as input_texture1, with input_texture1_size and
    // inv_input_texture1_size.
    const u32 i = inputs.size();
    inputs.push_back(Input{IdString32(name), composed("input_texture", i, ""), composed("input_texture", i, "_size"),
                           composed("inv_input_texture", i, "_size")});
    services.check_resource(inputs.back().name, name);
  });
}

Texture* ShaderModifier::texture(ResourceGeneratorContext& context, IdString32 name) {
  RenderResource* r = context.resource_set->lookup(name);
  if (!r)
    return nullptr;
  // The type decides which cast is valid. A plain texture is returned as it is; a render target in
  // the set is first exchanged for the device's instance of it.
  if (!is_render_target(r->type))
    return static_cast<Texture*>(r);
  return context.device->render_target(static_cast<RenderTarget*>(static_cast<Texture*>(r)), -1);
}

RenderTarget* ShaderModifier::render_target(ResourceGeneratorContext& context, IdString32 name) {
  RenderResource* r = context.resource_set->lookup(name);
  if (!r)
    return nullptr;
  // Named by the names file: the text the id was made from may be gone.
  if (!XCHECK_MSG(is_render_target(r->type), "%s is a texture, not a render target",
                  IdString32(name.id()).report_name()))
    return nullptr;
  return context.device->render_target(static_cast<RenderTarget*>(static_cast<Texture*>(r)), -1);
}

void ShaderModifier::bind_resources(const Shader& shader, ShaderData& data, ResourceGeneratorContext& context) {
  shader._resource_binder.bind(data, *context.device, RenderResourceLookup{find_in_set, context.resource_set});
}

// Both passes call this after resolving their own targets. True does not promise a usable shader:
// the entry may lack a program or data, and the caller still hands it to the render context. False
// means that nothing was written to the shader data.
bool ShaderModifier::prepare(RenderContext& render_context, ResourceGeneratorContext& context, bool inverse_sizes,
                             ShaderInstanceEntry& entry) {
  const ShaderInstance* selected = &instance;
  const RenderMaterial* render_material = nullptr;
  if (material.id() != 0) {
    // A world rendered without a viewport has no materials to take one from, and a script
    // gives a viewport its materials: the pass draws nothing until there is one, said once.
    const auto* found = context.viewport ? context.viewport->materials.find(material) : nullptr;
    // The viewport is tested first because found is null without one, and the later tests would
    // dereference it.
    if (!context.viewport || found == context.viewport->materials.end() || !found->value.material) {
      const u8 missing = context.viewport ? 2 : 1;
      // Logs when the reason changes, not once per frame. Finding the material resets told_missing
      // to 0, so losing it again later is reported again.
      if (told_missing != missing)
        log_error("ResourceGenerator", context.viewport ? "The viewport has no material %s: the pass draws nothing"
                                                        : "Material %s needs a viewport, and this world renders "
                                                          "without one: the pass draws nothing",
                  material_text);
      told_missing = missing;
      return false;
    }
    told_missing = 0;
    render_material = static_cast<const RenderMaterial*>(found->value.material);
    selected = &render_material->instance();
  }

  // Every name first: a missing one skips the frame before anything is written.
  for (const Input& input : inputs)
    if (!texture(context, input.name))
      return false;

  // The entry depends on the render context's current shader context, so it is fetched on every
  // run and not stored at load.
  entry = selected->pass(render_context.shader_context());
  if (!entry.shader || !entry.shader->_program || !entry.data)
    return true;  // nothing to bind; the render context draws nothing for it
  ShaderData& data = *entry.data;
  Shader& shader = *entry.shader;
  const Matrix4x4 identity = binder_math::identity();
  // The pass has no object or camera transform, so identity matrices stand in for them.
  // render_material is null when the shader comes from a template.
  shader._binder.execute(data, identity, identity, identity, render_material, nullptr);
  bind_resources(shader, data, context);

  for (u32 i = 0; i < inputs.size(); ++i) {
    // Dereferenced without a test because the loop above has already resolved the same names in
    // this call.
    const Texture& t = *texture(context, inputs[i].name);
    // Puts the texture's 32-bit handle at the slot's offset in the constant data. This follows
    // bind_resources so that a slot named input_textureN ends up with the input's handle whatever
    // the set holds under that name. A shader without such a slot gets no handle, but the sizes
    // are still offered to it.
    for (const ShaderResource& r : data.shader->_resources)
      if (r.name == inputs[i].slot)
        memcpy(data.data + r.offset, &t.render_resource_handle, sizeof(u32));
    const f32 size[2] = {f32(t.image.width), f32(t.image.height)};
    // The fullscreen pass asks for inverse sizes and the compute kernel does not. A 1920 by 1080
    // input gives 1/1920 and 1/1080, the step from one texel to the next in texture coordinates.
    if (inverse_sizes) {
      const f32 inverse[2] = {1.f / size[0], 1.f / size[1]};
      shader._binder.set_vector2(data, inputs[i].inverse_size, inverse);
    }
    shader._binder.set_vector2(data, inputs[i].size, size);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// FullscreenPass

FullscreenPass::FullscreenPass(Allocator& a) : ShaderModifier(FULLSCREEN_PASS, a), vertices(a), batch(a) {
  // Three vertices of five floats make 60 bytes, which must equal VERTEX_COUNT times VERTEX_SIZE.
  vertices.resize(sizeof FULLSCREEN_TRIANGLE);
  memcpy(vertices.data(), FULLSCREEN_TRIANGLE, sizeof FULLSCREEN_TRIANGLE);
  stream.buffer_kind = 1;
  stream.count = VERTEX_COUNT;
  stream.stride = VERTEX_SIZE;
  stream.stream_type = geometry::DATA;
  // The stream is given the address of a member, so the pass must stay where it was constructed
  // for as long as the stream is used.
  stream.data.holder = &vertices;
  // The order and formats must follow FULLSCREEN_TRIANGLE: 12 bytes of position, then 8 of texture
  // coordinate, together the 20 of VERTEX_SIZE.
  declaration.elements[0].semantic = SEMANTIC_POSITION;
  declaration.elements[0].format = FORMAT_FLOAT3;
  declaration.elements[1].semantic = SEMANTIC_TEXCOORD;
  declaration.elements[1].format = FORMAT_FLOAT2;
  declaration.element_count = 2;
  batch.primitive_type = TRIANGLE_LIST;
  batch.primitive_count = 1;
  batch.vertex_count = VERTEX_COUNT;
  batch.copy_constants = true;
}

// Call once per pass: it appends to batch.resources, so a second call would add the stream and
// declaration again.
void FullscreenPass::load(const ConstConfigValue& config, const Services& services) {
  load_shader(config, services);
  const char* text;
  if (read_string(config, "output", true, text)) {
    // The names are counted before any is stored, so a list that is too long is refused as a whole
    // and cannot run past the end of outputs.
    u32 n_rts = 0;
    for_each_name(text, [&](const char*) { ++n_rts; });
    if (XCHECK_MSG(n_rts < MAX_RENDER_TARGETS,
                   "Resource generator %s: \"output\" (\"%s\") names %u render targets, at most %u", services.generator,
                   text, n_rts, MAX_RENDER_TARGETS - 1)) {
      u32 slot = 0;
      for_each_name(text, [&](const char* name) {
        outputs[slot++] = IdString32(name);
        services.check_render_target(outputs[slot - 1], name);
      });
    }
  }
  // An empty string counts as no depth-stencil target, the same as leaving the key out.
  if (read_string(config, "depth_stencil_target", false, text) && *text) {
    depth_stencil_target = IdString32(text);
    services.check_render_target(depth_stencil_target, text);
  }
  // The handles are copied out of the headers just below, so both allocations have to come before
  // the pushes.
  services.resources->alloc(stream.header);
  services.resources->alloc(declaration.header);
  batch.resources.push_back({stream.header.type, stream.header.render_resource_handle});
  batch.resources.push_back({declaration.header.type, declaration.header.render_resource_handle});
}

void FullscreenPass::run(RenderContext& render_context, u64 key, ResourceGeneratorContext& context) {
  // Unused slots keep a null target. Targets are resolved before prepare, so a missing one leaves
  // the shader data untouched as well.
  RenderTarget* targets[MAX_RENDER_TARGETS] = {};
  for (u32 slot = 0; slot < MAX_RENDER_TARGETS; ++slot)
    if (outputs[slot].id() && !(targets[slot] = render_target(context, outputs[slot])))
      return;
  RenderTarget* depth = nullptr;
  if (depth_stencil_target.id() && !(depth = render_target(context, depth_stencil_target)))
    return;
  ShaderInstanceEntry entry;
  if (!prepare(render_context, context, true, entry))
    return;

  render_context.begin_state_scope(key);
  // Goes through every slot, not just the named ones: a null unbinds what an earlier pass may have
  // left there. The depth-stencil target is set to null in the same way when none is named.
  for (u32 slot = 0; slot < MAX_RENDER_TARGETS; ++slot)
    render_context.set_render_target(slot, targets[slot], 0);
  render_context.set_depth_stencil_target(depth, 0);
  render_context.end_state_scope();
  render_context.render(batch, entry, key);
}

// Gives back the two resources that load allocated. The shader instance is not part of this; the
// destructor releases it.
void FullscreenPass::release(RenderResourceContext& resources) {
  resources.release(stream.header);
  resources.release(declaration.header);
}

// ---------------------------------------------------------------------------------------------
// ComputeKernel

ComputeKernel::ComputeKernel(Allocator& a) : ShaderModifier(COMPUTE_KERNEL, a), batch(a) {}

void ComputeKernel::load(const ConstConfigValue& config, const Services& services) {
  load_shader(config, services);
  static constexpr const char* KEYS[3] = {"thread_count_x", "thread_count_y", "thread_count_z"};
  for (u32 axis = 0; axis < 3; ++axis) {
    const ConstConfigValue v = config[KEYS[axis]];
    if (v.is_string()) {
      // The configuration value itself is kept and run looks the target up by name each time, so
      // the group count follows a target whose size changes.
      thread_counts[axis] = v;
      services.check_render_target(IdString32(v.to_string()), v.to_string());
    } else if (XCHECK_MSG(v.is_integer() && v.to_integer() >= 0,
                          "Resource generator %s: \"%s\" must be an integer >= 0 or the name of a render target",
                          services.generator, KEYS[axis])) {
      thread_counts[axis] = v;
    }
  }
  const ConstConfigValue dividers_value = config["thread_count_divider"];
  // Without the key the dividers stay at 1, and the thread counts are used unchanged.
  if (dividers_value.is_nil())
    return;
  for (u32 axis = 0; axis < 3; ++axis) {
    const ConstConfigValue d = dividers_value[i32(axis)];
    if (!XCHECK_MSG(d.is_integer(), "Resource generator %s: \"thread_count_divider\" needs three integers",
                    services.generator))
      return;
    if (!XCHECK_MSG(d.to_integer() >= 1, "Resource generator %s: \"thread_count_divider\" element %u is %d",
                    services.generator, axis, d.to_integer()))
      continue;
    // Reached only for values of at least 1, which keeps the division in run from dividing by
    // zero.
    dividers[axis] = u32(d.to_integer());
  }
}

void ComputeKernel::run(RenderContext& render_context, u64 key, ResourceGeneratorContext& context) {
  for (u32 axis = 0; axis < 3; ++axis) {
    const ConstConfigValue& v = thread_counts[axis];
    u32 count = 0;
    if (v.is_integer()) {
      count = u32(v.to_integer());
    } else if (v.is_string()) {
      const RenderTarget* target = render_target(context, IdString32(v.to_string()));
      if (!target)
        return;
      // The axis picks the dimension: x the width, y the height, and z the 6 faces of a cube or 1
      // for other image types.
      count = axis == 0 ? target->image.width
              : axis == 1 ? target->image.height
                          : (target->image.image_type == IMAGE_CUBE ? 6 : 1);
    }
    // Rounds up so that a partly filled group is still dispatched: 100 with a divider of 16 gives
    // (100 + 15) / 16 = 7. The sum is made in 64 bits because a large count plus the divider could
    // wrap in 32. A count of 0 stays 0.
    batch.group_count[axis] = u32((u64(count) + dividers[axis] - 1) / dividers[axis]);
  }
  ShaderInstanceEntry entry;
  if (!prepare(render_context, context, false, entry))
    return;

  render_context.begin_state_scope(key);
  // Only the colour slots are cleared; the depth-stencil target is left as it was. The scope and
  // the dispatch share the key.
  for (u32 slot = 0; slot < MAX_RENDER_TARGETS; ++slot)
    render_context.set_render_target(slot, nullptr, 0);
  render_context.end_state_scope();
  render_context.render(batch, entry, key);
}

}  // namespace tundra::resource_generator
