#pragma once

#include "engine/material/material.h"
#include "engine/renderer/render_resource_set.h"
#include "engine/renderer/state_reflection.h"
#include "foundation/utility/script_handles.h"

namespace tundra {

// Where a viewport draws, as fractions of its output.
struct ViewportRectangle {
  f32 x = 0.f, y = 0.f, width = 1.f, height = 1.f;
};

// A named viewport description of the render configuration: the layer configuration, the output,
// and the resources its layers draw into. Its resources are allocated from the template itself.
class ViewportTemplate : public TraceAllocator {
public:
  explicit ViewportTemplate(Allocator& backing)
      : TraceAllocator("ViewportTemplate", backing, true), resources(*this) {}

  // "resources" (a resource-set object), "layer_config", "output_rt", "output_dst" (strings).
  void load(const ConstConfigValue& viewport);
  void unload() { resources.unload(); }

  ViewportRectangle rectangle;
  IdString32 layer_config;
  u32 reserved = 0;
  IdString32 output_rt;
  IdString32 output_dst;
  RenderResourceSet resources;
};

class MaterialResource;

// How a world draws through a template: its choices, resources of its own and the materials that
// replace a material slot's default for this viewport. Made by the world; its render twin is
// made through the world's state reflection.
class Viewport {
public:
  // `aspect` -1: the output's width over its height.
  Viewport(const ViewportTemplate& t, Allocator& world, f32 aspect = -1.f);
  Viewport(const Viewport&) = delete;
  Viewport& operator=(const Viewport&) = delete;

  // The overrides become a copy of every material of the resource, by slot name. The copies are
  // made in room reserved for all of them and in the resource's (sorted) order, so none moves
  // after it is listed with the material editor.
  void set_materials(const MaterialResource& resource);
  // One state message naming every override and its material's render handle, to add them
  // (remove false) or take them away; none without overrides.
  void dispatch_materials(bool remove) const;

  RenderStateObject state;
  TraceAllocator allocator;  // "Viewport": the resource set and the overrides
  f32 aspect;
  ViewportRectangle rectangle;
  IdString32 layer_config;
  u32 reserved;
  IdString32 output_rt;
  IdString32 output_dst;
  RenderResourceSet resources;
  SortMap<IdString32, Material> materials;
  ScriptHandle script_handle;  // scripts' name for the viewport, released with it
};

// The render-side viewport: the template's choices, the viewport's resource set and the material
// overrides that replace a slot's default material, by slot name.
class RenderViewport : public RenderObject {
public:
  struct MaterialEntry {
    u32 handle = RenderStateObject::NOT_INITIALIZED;
    RenderObject* material = nullptr;
  };
  // The message's override record: the slot name id, the name's text, the material's handle.
  // Packed, as the message carries it.
  struct MessageEntry {
    u32 name;
    u8 text[8];
    u32 handle;
  };
  static_assert(sizeof(MessageEntry) == 16);
  struct MessageHead {
    StateMessageHead head;
    u32 remove;
    u32 entries_offset;  // from the payload's start
    u32 count;
  };
  static_assert(sizeof(MessageHead) == 20);

  // `resources`: the world-side viewport's own set.
  RenderViewport(Allocator& a, const ViewportTemplate& t, RenderResourceSet* resources, f32 aspect);
  // The world-side viewport's choices and aspect; the set is the viewport's own.
  RenderViewport(Allocator& a, Viewport& viewport);

  void create_resources(RenderResourceContext& context) override;
  void release_resources(RenderResourceContext& context) override;

  // Message 0 adds (remove 0) or removes the overrides it lists; other messages change nothing.
  // Added entries are resolved at once.
  void apply_change(u32 message_type, const void* message, RenderObjectLookup& lookup);
  // Every entry's handle must be set; the material becomes the lookup's object.
  void resolve_materials(RenderObjectLookup& lookup);

  ViewportRectangle rectangle;
  IdString32 layer_config;
  u32 reserved;
  IdString32 output_rt;
  IdString32 output_dst;
  SortMap<IdString32, MaterialEntry> materials;
  RenderResourceSet* resources;
  f32 aspect;
};

}  // namespace tundra
