#pragma once

#include "engine/renderer/render_resource.h"
#include "foundation/collection/sort_map.h"
#include "foundation/memory/trace_allocator.h"
#include "foundation/utility/id_string.h"

namespace tundra {

class ConstConfigValue;
class RenderResourceContext;

// Named render targets and textures: the render interface's global set (the back buffer among
// them) and each viewport template's set. Layers name their targets in a set. The set is the
// allocator of every resource it loads, so a resource left behind shows as its leak.
class RenderResourceSet : public TraceAllocator {
public:
  struct Entry {
    IdString32 name;
    RenderResource* resource = nullptr;
    bool owned = false;  // loaded by the set, as opposed to added from elsewhere
  };

  explicit RenderResourceSet(Allocator& backing);
  ~RenderResourceSet() noexcept(false) override;

  // Each member of the object is a resource of that name with a "type": "render_target" (a
  // render-target template) or "texture" ("image_type", "width", "height", "mip_levels",
  // "format"). Any other type is fatal. A render target may depend on an earlier member.
  void load(const ConstConfigValue& resources);
  // An entry the set does not own (the back buffer's template, for one).
  void add(IdString32 name, RenderResource* resource);

  void create_resources(RenderResourceContext& context);
  void release_resources(RenderResourceContext& context);
  // Destroys every owned resource, which must have been released; added entries stay.
  void unload();

  bool has(IdString32 name) const { return _resources.has(name); }
  // Fatal when absent.
  RenderResource* lookup(IdString32 name) const;
  u32 size() const { return _resources.size(); }
  const SortMap<IdString32, Entry>& entries() const { return _resources; }

private:
  void insert(IdString32 name, RenderResource* resource, bool owned);
  RenderResource* load_texture(const ConstConfigValue& entry, const char* name);

  SortMap<IdString32, Entry> _resources;
};

}  // namespace tundra
