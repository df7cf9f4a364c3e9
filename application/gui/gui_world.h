#pragma once

#include "application/gui/gui.h"
#include "foundation/memory/trace_allocator.h"

namespace tundra {

class MaterialResource;
class ShaderLibraryLoader;
class ShaderManager;

// The guis of one world, made and destroyed on the main thread. Guis, their material copies and
// the list live in the world's trace allocator "gui_world", which checks at the end that every
// gui gave everything back.
class GuiWorld {
public:
  GuiWorld(Allocator& backing, StateReflection& reflection, ResourceManager* resources, ShaderManager& shaders);
  // Destroys every gui still alive.
  ~GuiWorld();
  GuiWorld(const GuiWorld&) = delete;
  GuiWorld& operator=(const GuiWorld&) = delete;

  // A gui with copies of every material of the given "material" resources, sorted by name (a
  // stable sort: of two copies of one name the first given is found), each with a render twin of
  // its own; then the gui's render twin.
  Gui* create_gui(const GuiSettings& settings, const Vector<const MaterialResource*>& materials);
  // The gui's render twin goes first, then the render twins its materials got, then the gui.
  void destroy_gui(Gui* gui);
  void update(f32 dt);

  // Whether the gui is one of this world's live guis: bindings refuse any other before touching it.
  bool owns(const Gui* gui) const;
  const Vector<Gui*>& guis() const { return _guis; }
  // Whether the guis' copies of materials of `old` could draw with the shaders `fresh` gives them
  // (a reload of that material resource): a shader that reads a vertex input a gui's vertices do
  // not give cannot be drawn. When one could not, the reason is written ("a gui draws with the
  // material M, whose shader \"S\" reads NORMAL0, which a gui's vertices do not give").
  bool draws_with(const MaterialResource& old, const MaterialResource& fresh, const ShaderLibraryLoader& shaders,
                  char* reason, size_t size) const;
  TraceAllocator& allocator() { return *_allocator; }

private:
  void free_gui(Gui* gui);

  Allocator& _backing;
  TraceAllocator* _allocator;
  StateReflection& _reflection;
  ResourceManager* _resources;
  ShaderManager& _shaders;
  Vector<Gui*> _guis;
};

}  // namespace tundra
