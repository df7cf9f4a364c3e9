/*
 * Builds a named set of textures and render targets from configuration, keeps them in a sorted
 * map, and binds them to layers by name. The expected order is load, create_resources, use,
 * release_resources, then unload, which asserts that the resources it frees no longer have a
 * handle. Resources registered through add share the lookup but stay the caller's: the set neither
 * creates, releases nor frees them. The last function walks a layer configuration and writes the
 * target bindings of each layer into a render context.
 */
#include "engine/renderer/render_resource_set.h"

#include <algorithm>
#include <cstring>

#include "engine/renderer/layer_manager.h"
#include "engine/renderer/render_context.h"
#include "engine/renderer/render_device.h"
#include "engine/renderer/render_resource_context.h"
#include "engine/renderer/render_target.h"
#include "foundation/config/const_config.h"
#include "foundation/error/error.h"

namespace tundra {

namespace {

// The texture-like resources are the only polymorphic ones; their header follows the table
// pointer.
Texture* as_texture(RenderResource* r) { return static_cast<Texture*>(r); }

i32 integer_or(const ConstConfigValue& entry, const char* key, i32 default_value) {
  const ConstConfigValue v = entry[key];
  return v.is_nil() ? default_value : v.to_integer();
}

// Tests has() first because lookup() reports a missing name as an error, while here a miss is an
// ordinary null answer. Since load inserts entries one by one, a render target finds only those
// listed before it or added earlier.
RenderResource* find_earlier(const void* user, IdString32 name) {
  const RenderResourceSet& set = *static_cast<const RenderResourceSet*>(user);
  return set.has(name) ? set.lookup(name) : nullptr;
}

}  // namespace

RenderResourceSet::RenderResourceSet(Allocator& backing)
    : TraceAllocator("RenderResourceSet", backing, true), _resources(backing) {}

RenderResourceSet::~RenderResourceSet() noexcept(false) {
  // The map's storage lives on the backing allocator, so what the trace allocator reports when it
  // goes is only resources that were never unloaded.
  _resources.clear();
}

void RenderResourceSet::insert(IdString32 name, RenderResource* resource, bool owned) {
  Entry e;
  e.name = IdString32(name.id());  // the name's text lives in a configuration that may go away
  e.resource = resource;
  e.owned = owned;
  _resources.insert(e.name, e);
  // Sorted after every insertion rather than once at the end, because load looks names up between
  // insertions.
  _resources.sort();
}

void RenderResourceSet::load(const ConstConfigValue& resources) {
  if (!XCHECK(resources.is_object()))
    return;
  // Kept in 64 bits: two resources of 2 GiB each already add up to 2^32 bytes.
  u64 total = 0, largest_bytes = 0;  // what the resources take, and the largest of them
  const char* largest = "";
  for (u32 i = 0; i < resources.member_count(); ++i) {
    const char* name = resources.member_key(i);
    const ConstConfigValue entry = resources.member_value(i);
    const ConstConfigValue type = entry["type"];
    if (!XCHECK_MSG(type.is_string(), "Resource %s has no \"type\"", name))
      continue;
    RenderResource* resource = nullptr;
    if (strcmp(type.to_string(), "render_target") == 0) {
      RenderTarget* target = load_render_target(IdString32(name), entry, RenderResourceLookup{find_earlier, this}, *this);
      resource = target ? &target->header() : nullptr;
    } else if (strcmp(type.to_string(), "texture") == 0) {
      resource = load_texture(entry, name);
    } else {
      XERROR("Resource %s has the unknown type %s", name, type.to_string());
    }
    // A failed entry is left out of both the set and the byte total, and loading goes on with the
    // next one.
    if (!resource)
      continue;
    const u64 bytes = configured_bytes(*resource);
    total += bytes;
    // Strictly greater, so of several equally large resources the first is the one named in the
    // message.
    if (bytes > largest_bytes) {
      largest_bytes = bytes;
      largest = name;
    }
    insert(IdString32(name), resource, true);
  }
  // Checked before anything is made: the device makes the set on the render thread.
  if (total > MAX_RESOURCE_SET_BYTES)
    XERROR("The render resources take %llu MiB, past their %llu MiB (counted with the window at %ux%u); the "
           "largest is %s, of %llu MiB",
           (unsigned long long)(total >> 20), (unsigned long long)(MAX_RESOURCE_SET_BYTES >> 20),
           REFERENCE_WINDOW_WIDTH, REFERENCE_WINDOW_HEIGHT, largest, (unsigned long long)(largest_bytes >> 20));
}

// Every check runs before the texture is allocated, so the early returns have nothing to free. Any
// image type other than "image_cube", or none, gives a 2D texture.
RenderResource* RenderResourceSet::load_texture(const ConstConfigValue& entry, const char* name) {
  const ConstConfigValue image_type = entry["image_type"];
  const bool cube = image_type.is_string() && strcmp(image_type.to_string(), "image_cube") == 0;
  bool format_found;
  const u32 format = config_format(entry, "Texture", name, &format_found);
  if (!format_found)
    return nullptr;
  // This format means "take the parent's", and a plain texture has no parent to take it from.
  if (format == texture_format::UNKNOWN) {
    XERROR("Texture %s needs a \"format\"", name);
    return nullptr;
  }
  // Checked before anything is made: the device makes the texture at this size on the render
  // thread, where a size it cannot make would end the program.
  const i32 width = integer_or(entry, "width", -1), height = integer_or(entry, "height", -1);
  const i32 mips = integer_or(entry, "mip_levels", 1);
  // A missing side was read as -1, so it fails this range check and gets the same message as a bad
  // value.
  if (width <= 0 || height <= 0 || width > MAX_IMAGE_SIDE || height > MAX_IMAGE_SIDE) {
    XERROR("Texture %s: \"width\" and \"height\" must be from 1 to %d", name, MAX_IMAGE_SIDE);
    return nullptr;
  }
  if (cube && width != height) {
    XERROR("Texture %s: a cube's \"width\" and \"height\" must be equal", name);
    return nullptr;
  }
  // Counts the levels down to a longest side of one pixel. For 256x64, 256 >> 8 is still 1 and 256
  // >> 9 is 0, so the loop stops at 9 levels: 256, 128 and so on to 1.
  i32 largest_mips = 1;
  while ((std::max(width, height) >> largest_mips) > 0)
    ++largest_mips;
  if (mips < 1 || mips > largest_mips) {
    XERROR("Texture %s: \"mip_levels\" must be from 1 to %d", name, largest_mips);
    return nullptr;
  }
  // Allocated from the set itself, which is a trace allocator, and given back by unload. The pixel
  // pointers stay empty, so the create message will carry a count of 0 and no data addresses.
  TextureImage* texture = make_new<TextureImage>(*this);
  texture->image.image_type = cube ? IMAGE_CUBE : IMAGE_2D;
  texture->image.array_size = cube ? 6 : 1;
  texture->image.width = u32(width);
  texture->image.height = u32(height);
  texture->image.mip_levels = u32(mips);
  texture->image.format = format;
  // The set stores the header's address, which lies past the table pointer; as_texture converts it
  // back before the object is used or deleted.
  return &texture->header();
}

void RenderResourceSet::add(IdString32 name, RenderResource* resource) { insert(name, resource, false); }

void RenderResourceSet::create_resources(RenderResourceContext& context) {
  for (auto& e : _resources)
    if (e.value.owned)
      context.alloc(*e.value.resource);
}

// Leaves each owned resource without a handle, which is the state unload asserts.
void RenderResourceSet::release_resources(RenderResourceContext& context) {
  for (auto& e : _resources)
    if (e.value.owned)
      context.release(*e.value.resource);
}

void RenderResourceSet::unload() {
  // The entries to keep are gathered in a second map, so _resources is not changed while it is
  // being iterated. It uses the backing allocator, as the main map does.
  SortMap<IdString32, Entry> kept(backing());
  for (auto& e : _resources) {
    RenderResource* r = e.value.resource;
    if (!e.value.owned) {
      kept.insert(e.key, e.value);
      continue;
    }
    XASSERT(r->render_resource_handle == RenderResource::NOT_INITIALIZED);
    switch (r->type) {
      case RenderResource::TEXTURE:
      case RenderResource::RENDER_TARGET:
      case RenderResource::DEPENDENT_RENDER_TARGET:
      case RenderResource::BACK_BUFFER:
        // Deleting through Texture's virtual destructor runs the right one for textures and render
        // targets alike, and the cast recovers the address that was allocated.
        make_delete(as_texture(r));
        break;
      case RenderResource::VERTEX_STREAM:
      case RenderResource::INDEX_STREAM:
        // Streams have no table pointer, so the header's address is the block's address and the
        // memory is returned without a destructor call.
        deallocate(r);
        break;
      default:
        XERROR("Trying to unload unknown resource type!");
    }
  }
  kept.sort();
  // Drops the entries whose resources were just freed, before the kept ones are copied back.
  _resources.clear();
  for (auto& e : kept)
    _resources.insert(e.key, e.value);
  _resources.sort();
}

RenderResource* RenderResourceSet::lookup(IdString32 name) const {
  const auto* e = _resources.find(name);
  // Named by the names file: the text the id was made from may be gone.
  if (!XCHECK_MSG(e != _resources.end(), "No resource %s in the set", IdString32(name.id()).report_name()))
    return nullptr;
  return e->value.resource;
}

void RenderContext::apply_resource_set(RenderDevice& device, RenderResourceSet& set,
                                       const LayerConfiguration& layers) {
  auto target = [&](IdString32 name) {
    // The downcast is unchecked, so a layer must name a render target and not a texture. A missing
    // name is reported by lookup and continues as null.
    RenderResource* r = set.lookup(name);
    return device.render_target(static_cast<RenderTarget*>(as_texture(r)), -1);
  };
  for (const Layer& layer : layers.layers) {
    // Target bindings are state commands, which may be written only inside a state scope; the
    // scope carries the layer's key.
    begin_state_scope(layer.key);
    for (u32 slot = 0; slot < MAX_RENDER_TARGETS; ++slot) {
      // The first slot without a name ends the list, and it and the rest are unbound so that no
      // target of an earlier layer stays bound. With two names, slots 0 and 1 are set and
      // everything from 2 up is cleared; a name after a gap is ignored.
      if (layer.render_targets[slot].id() == 0) {
        for (u32 rest = slot; rest < MAX_RENDER_TARGETS; ++rest)
          set_render_target(rest, nullptr, 0);
        break;
      }
      set_render_target(slot, target(layer.render_targets[slot]), 0);
    }
    set_depth_stencil_target(target(layer.depth_stencil_target), 0);
    end_state_scope();
  }
}

}  // namespace tundra
