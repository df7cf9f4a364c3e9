#pragma once

#include "foundation/collection/sort_map.h"
#include "foundation/collection/string.h"
#include "foundation/memory/trace_allocator.h"
#include "foundation/utility/id_string.h"

namespace tundra {

class LayerManager;
class ResourceManager;
class ShaderManager;
struct ShaderLibrary;
struct VertexElement;

// Registers loaded shader libraries with the shader manager by name, after giving every pass of
// every compiled shader its sort-key bits for the current layer configurations. The libraries
// belong to their packages; the loader only remembers which one is registered under each name.
// Main thread, while the render thread is idle.
class ShaderLibraryLoader {
public:
  ShaderLibraryLoader(Allocator& backing, ResourceManager& resources, ShaderManager& shaders);
  ~ShaderLibraryLoader();
  ShaderLibraryLoader(const ShaderLibraryLoader&) = delete;
  ShaderLibraryLoader& operator=(const ShaderLibraryLoader&) = delete;

  // Registers the "shader_library" resource of that name, which must be online. Loading a name
  // again registers the (reloaded) library in place of the previous one under the same entry.
  void load(String name, const LayerManager& layers);
  // Withdraws the library of that name; a name that is not registered is ignored.
  void unload(String name);

  // The library registered under the name, or null.
  ShaderLibrary* library(const String& name) const;
  // The registered library that has a shader template of that name (the last registered one when
  // several have), or null.
  const ShaderLibrary* library_with_template(IdString32 name) const;
  u32 size() const { return _libraries.size(); }
  // Whether a vertex stage of the shader template (any pass of any compiled shader its contexts
  // name), in the library that has it, reads an input none of the `count` vertex elements gives:
  // the device could make no input layout for the pair. The first such input goes to `out` as
  // its semantic and index ("TEXCOORD0"). A template no library has reads nothing.
  bool misses_vertex_input(IdString32 shader, const VertexElement* elements, u32 count, char* out, u32 size) const;
  // The same within one library.
  static bool misses_vertex_input(const ShaderLibrary& library, IdString32 shader, const VertexElement* elements,
                                  u32 count, char* out, u32 size);

  // Sets every pass's sort-key bits: the 1-based pass number in bits 52-54 (or 0-2 for a shader
  // that draws its passes one after another), ORed with the bits of the pass's layer in each
  // configuration that has it; 0 in a configuration without that layer, so the pass is not drawn
  // there.
  static void compute_pass_keys(ShaderLibrary& library, const LayerManager& layers);

private:
  TraceAllocator _allocator;
  ResourceManager* _resources;
  ShaderManager* _shaders;
  SortMap<String, ShaderLibrary*> _libraries;
};

}  // namespace tundra
