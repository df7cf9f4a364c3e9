/*
 * Creates, updates and destroys the guis of a world and keeps them paired with objects on the
 * render side. create_gui copies the materials, asks the state reflection for a twin of each copy
 * that needs one and then for the gui's own twin; free_gui undoes this, and both destroy_gui and
 * the destructor end in it. Without a current reflection set, create_gui makes the gui and its
 * copies but no twins. The list _guis is what the updates, the ownership test and the reload check
 * in draws_with go through.
 */
#include "application/gui/gui_world.h"

#include <algorithm>
#include <cstdio>

#include "application/gui/render_gui.h"
#include "application/rendering/shader_library_loader.h"
#include "engine/material/material_resource.h"
#include "foundation/memory/temp_allocator.h"

namespace tundra {

GuiWorld::GuiWorld(Allocator& backing, StateReflection& reflection, ResourceManager* resources, ShaderManager& shaders)
    : _backing(backing),
      _allocator(backing.make_new<TraceAllocator>("gui_world", backing)),
      _reflection(reflection),
      _resources(resources),
      _shaders(shaders),
      _guis(*_allocator) {}

GuiWorld::~GuiWorld() {
  for (Gui* gui : _guis)
    free_gui(gui);
  // The list's memory came from _allocator, so it has to go back before that allocator is deleted.
  _guis.set_capacity(0);
  _backing.make_delete(_allocator);
}

Gui* GuiWorld::create_gui(const GuiSettings& settings, const Vector<const MaterialResource*>& resources) {
  struct Source {
    IdString32 name;
    const Material* material;
  };
  TempAllocator ta;
  Vector<Source> sources(ta);
  for (const MaterialResource* r : resources) {
    if (!r)
      continue;
    for (const auto& e : r->materials)
      sources.push_back({e.key, &e.value.material});
  }
  GuiSettings init = settings;
  // free_gui deletes whatever this pointer holds, so a pointer that came in with the caller's
  // settings is dropped.
  init.cloned_materials = nullptr;
  if (!sources.empty()) {
    std::stable_sort(sources.begin(), sources.end(),
                     [](const Source& a, const Source& b) { return a.name.id() < b.name.id(); });
    init.cloned_materials = _allocator->make_new<ClonedMaterials>(*_allocator, sources.size());
    Allocator* objects = _reflection.current_set() ? _reflection.current_set()->object_allocator() : nullptr;
    for (const Source& s : sources) {
      MaterialEntry& entry = init.cloned_materials->add(s.name, *s.material);
      // A copy whose shader id is 0, or which already has a handle, gets no twin here; made_twin
      // marks the others so that free_gui destroys just what was made.
      if (objects && entry.material.shader().id() != 0 &&
          entry.material.state.handle == RenderStateObject::NOT_INITIALIZED) {
        _reflection.create<RenderMaterial>(entry.material.state, *objects, entry.material, _shaders);
        entry.made_twin = true;
      }
    }
  }
  Gui* gui = _allocator->make_new<Gui>(*_allocator, init, _resources);
  if (Allocator* objects = _reflection.current_set() ? _reflection.current_set()->object_allocator() : nullptr)
    _reflection.create<RenderGui>(gui->state, *objects, *gui, _shaders);
  _guis.push_back(gui);
  return gui;
}

void GuiWorld::free_gui(Gui* gui) {
  // The render twin first: it holds the material twins its batches draw with.
  _reflection.destroy(gui->state);
  if (ClonedMaterials* materials = gui->_init.cloned_materials) {
    // The states sit inside the copies, so their twins are destroyed while the entries still
    // exist.
    for (u32 i = 0; i < materials->size(); ++i) {
      if (materials->entry(i).made_twin)
        _reflection.destroy(materials->entry(i).material.state);
    }
    _allocator->make_delete(materials);
  }
  _allocator->make_delete(gui);
}

void GuiWorld::destroy_gui(Gui* gui) {
  for (u32 i = 0; i < _guis.size(); ++i) {
    if (_guis[i] == gui) {
      _guis.erase(_guis.begin() + i);
      free_gui(gui);
      return;
    }
  }
  XERROR("Gui %p is not a gui of this world", static_cast<const void*>(gui));
}

void GuiWorld::update(f32 dt) {
  for (Gui* gui : _guis)
    gui->update(dt);
}

bool GuiWorld::draws_with(const MaterialResource& old, const MaterialResource& fresh,
                          const ShaderLibraryLoader& shaders, char* reason, size_t size) const {
  VertexDeclaration vertices;
  RenderGui::declare_vertices(vertices);
  for (const Gui* gui : _guis) {
    ClonedMaterials* copies = gui->_init.cloned_materials;
    for (u32 i = 0; copies && i < copies->size(); ++i) {
      const Material& copy = copies->entry(i).material;
      for (const auto& slot : old.materials) {
        // Matching goes by address: a copy belongs to `old` when its data() points at that
        // resource's data. A material that `fresh` no longer has is passed over.
        if (copy.data() != &slot.value.data || !fresh.has_material(slot.key))
          continue;
        const IdString32 shader = fresh.material(slot.key).shader();
        char input[64];
        if (shaders.misses_vertex_input(shader, vertices.elements, vertices.element_count, input, sizeof input)) {
          char material[64];
          snprintf(material, sizeof material, "%s", slot.key.report_name());
          snprintf(reason, size, "a gui draws with the material %s, whose shader \"%s\" reads %s, which a gui's "
                   "vertices do not give", material, shader.report_name(), input);
          return false;
        }
      }
    }
  }
  return true;
}

// Compares addresses without reading through the pointer, so it can be asked about a gui that is
// already destroyed.
bool GuiWorld::owns(const Gui* gui) const {
  for (const Gui* g : _guis)
    if (g == gui)
      return true;
  return false;
}

}  // namespace tundra
