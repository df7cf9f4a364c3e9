/*
 * Carries a viewport's choices from configuration to the render side. A template is loaded from
 * configuration, a world viewport copies its choices, and the render viewport copies them again
 * but only points at the resource set. Material overrides travel separately: they are copied from
 * a material resource, posted as one state message, and turned from handles into render objects on
 * arrival.
 */
#include "engine/renderer/viewport.h"

#include <cstring>

#include "engine/material/material_resource.h"
#include "foundation/config/const_config.h"
#include "foundation/error/error.h"

namespace tundra {

namespace {

// Ids only: the configuration's texts go when it is reloaded. A key that is no name is reported
// and left empty.
IdString32 string_id(const ConstConfigValue& viewport, const char* key) {
  const ConstConfigValue v = viewport[key];
  if (!XCHECK_MSG(v.is_string(), "A viewport's \"%s\" must be a name", key))
    return IdString32();
  // The outer id is built from the number alone, so it keeps no link to the configuration's text.
  return IdString32(IdString32(v.to_string()).id());
}

}  // namespace

// A wrong "resources" value skips only the set; the three names are still read. The rectangle and
// the reserved value keep what they had.
void ViewportTemplate::load(const ConstConfigValue& viewport) {
  const ConstConfigValue set = viewport["resources"];
  if (XCHECK_MSG(set.is_object(), "A viewport's \"resources\" must be an object"))
    resources.load(set);
  layer_config = string_id(viewport, "layer_config");
  output_rt = string_id(viewport, "output_rt");
  output_dst = string_id(viewport, "output_dst");
}

Viewport::Viewport(const ViewportTemplate& t, Allocator& world, f32 viewport_aspect)
    : allocator("Viewport", world, true),
      aspect(viewport_aspect),
      rectangle(t.rectangle),
      layer_config(t.layer_config),
      reserved(t.reserved),
      output_rt(t.output_rt),
      output_dst(t.output_dst),
      resources(allocator),
      materials(allocator) {}

void Viewport::set_materials(const MaterialResource& resource) {
  materials.clear();
  materials.reserve(resource.materials.size());
  for (const auto& slot : resource.materials)
    materials.insert(slot.key, slot.value.material);
  materials.sort();
}

void Viewport::dispatch_materials(bool remove) const {
  const u32 n = materials.size();
  if (n == 0)
    return;
  using Head = RenderViewport::MessageHead;
  using Entry = RenderViewport::MessageEntry;
  // The state head is 8 bytes and the message head 20, so 12 bytes of fields precede the entries.
  // Three overrides post 12 + 3 * 16 = 60 bytes.
  const u32 fields = sizeof(Head) - sizeof(StateMessageHead);
  u8* p = static_cast<u8*>(state.post(render_object_type::VIEWPORT, 0, fields + n * u32(sizeof(Entry))));
  if (!p)
    return;
  // Same order as the fields of MessageHead after its state head. The offset is 20, not 12,
  // because the receiver counts from the start of the message while p points past the state head.
  const u32 head[3] = {remove ? 1u : 0u, u32(sizeof(Head)), n};
  memcpy(p, head, sizeof head);
  for (u32 i = 0; i < n; ++i) {
    const auto& m = materials.entry(i);
    Entry e = {m.key.id(), {}, m.value.state.handle};
    memcpy(p + fields + i * sizeof e, &e, sizeof e);
  }
}

// Keeps a pointer to the viewport's set, so the viewport must outlive this object's use of it. The
// overrides start empty and arrive through apply_change.
RenderViewport::RenderViewport(Allocator& a, Viewport& viewport)
    : RenderObject(render_object_type::VIEWPORT),
      rectangle(viewport.rectangle),
      layer_config(viewport.layer_config),
      reserved(viewport.reserved),
      output_rt(viewport.output_rt),
      output_dst(viewport.output_dst),
      materials(a),
      resources(&viewport.resources),
      aspect(viewport.aspect) {}

RenderViewport::RenderViewport(Allocator& a, const ViewportTemplate& t, RenderResourceSet* set, f32 viewport_aspect)
    : RenderObject(render_object_type::VIEWPORT),
      rectangle(t.rectangle),
      layer_config(t.layer_config),
      reserved(t.reserved),
      output_rt(t.output_rt),
      output_dst(t.output_dst),
      materials(a),
      resources(set),
      aspect(viewport_aspect) {}

void RenderViewport::create_resources(RenderResourceContext& context) {
  if (resources)
    resources->create_resources(context);
}

void RenderViewport::release_resources(RenderResourceContext& context) {
  if (resources)
    resources->release_resources(context);
}

void RenderViewport::apply_change(u32 message_type, const void* message, RenderObjectLookup& lookup) {
  if (message_type != 0)
    return;
  MessageHead head;
  memcpy(&head, message, sizeof head);
  const u8* entries = static_cast<const u8*>(message) + head.entries_offset;
  for (u32 i = 0; i < head.count; ++i) {
    MessageEntry e;
    memcpy(&e, entries + i * sizeof e, sizeof e);
    if (head.remove) {
      // A name the map does not hold is left alone.
      materials.erase(IdString32(e.name));
    } else {
      MaterialEntry m;
      m.handle = e.handle;
      materials.insert(IdString32(e.name), m);
    }
  }
  materials.sort();
  // Resolving walks the whole map, so earlier overrides are looked up again too. A removal adds no
  // handles and needs no lookup.
  if (!head.remove)
    resolve_materials(lookup);
}

void RenderViewport::resolve_materials(RenderObjectLookup& lookup) {
  for (auto& e : materials) {
    XASSERT(e.value.handle != RenderStateObject::NOT_INITIALIZED);
    e.value.material = lookup.lookup(e.value.handle);
  }
}

}  // namespace tundra
