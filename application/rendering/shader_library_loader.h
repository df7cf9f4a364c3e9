#pragma once

#include "foundation/collection/sort_map.h"
#include "foundation/collection/vector.h"
#include "foundation/collection/string.h"
#include "foundation/memory/trace_allocator.h"
#include "foundation/utility/id_string.h"

namespace tundra {

class LayerManager;
class ResourceManager;
class ShaderManager;
struct ShaderLibrary;
struct ShaderVariable;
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
  // The same with the library given: the one a reload replaced, put back in place of its
  // replacement while that is still alive.
  void load(String name, ShaderLibrary& library, const LayerManager& layers);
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
  // its semantic and index ("TEXCOORD0"). A template no library has reads nothing. What each
  // template reads is found once and kept until a library is loaded or unloaded.
  bool misses_vertex_input(IdString32 shader, const VertexElement* elements, u32 count, char* out, u32 size) const;
  // Whether the shader template can draw a material's geometry: every pass of every compiled
  // shader its contexts name has a vertex stage and writes to no unordered-access view (a compute
  // shader, which the renderer dispatches with views a material never gives, cannot). When it
  // cannot, what it is goes to `out`. A template no library has is not judged here. With
  // in_layers, the geometry is drawn in the layers (a unit's mesh, a gui, a material that did so
  // far): a shader that does not draw in the layers cannot draw it either.
  bool draws_geometry(IdString32 shader, char* out, u32 size, bool in_layers = true) const;
  // Whether the shader template draws in the layers: a pass of a compiled shader its contexts name
  // names a layer. One whose passes name none (a light's, a fullscreen pass's) is drawn only by
  // the renderer's own passes, which give it what it reads; drawn with a mesh it would go before
  // every layer. A template no library has is not judged here (true).
  bool draws_in_layers(IdString32 shader) const;
  // A number that changes whenever any loader is made or loads or unloads a library (never 0): a
  // judgement of a shader made under one number holds while the number stands.
  static u32 generation();
  // The same within one library, uncached: a template it lacks is not judged here.
  static bool draws_geometry(const ShaderLibrary& library, IdString32 shader, char* out, u32 size,
                             bool in_layers = true);
  // What keeps the library's template from drawing a material's geometry at all ("a compute
  // shader"), or null when nothing does.
  static const char* other_kind(const ShaderLibrary& library, IdString32 shader);
  static bool has_template(const ShaderLibrary& library, IdString32 shader);
  // The same within one library.
  static bool misses_vertex_input(const ShaderLibrary& library, IdString32 shader, const VertexElement* elements,
                                  u32 count, char* out, u32 size);
  // Appends to `out` each constant-buffer variable that a compiled shader the template's contexts
  // name, within one library, reads (a variable the variants read alike, once for each).
  static void variables_read(const ShaderLibrary& library, IdString32 shader, Vector<ShaderVariable>& out);

  // Sets every pass's sort-key bits: the 1-based pass number in bits 52-54 (or 0-2 for a shader
  // that draws its passes one after another), ORed with the bits of the pass's layer in each
  // configuration that has it; 0 in a configuration without that layer, so the pass is not drawn
  // there.
  static void compute_pass_keys(ShaderLibrary& library, const LayerManager& layers);

private:
  // One vertex input a template reads: the semantic's code (-1 for a name no vertex element
  // gives) and index, and the name as the stage gives it.
  struct VertexRead {
    i32 semantic;
    u32 index;
    char name[24];
  };
  // The inputs one template reads, at [first, first + count) of _reads, what keeps it from
  // drawing geometry (null when nothing does) and whether it draws in the layers.
  struct TemplateReads {
    IdString32 shader;
    u32 first;
    u32 count;
    const char* other_kind;
    bool layered;
  };
  const TemplateReads& reads_of(IdString32 shader) const;
  void forget_reads() const;

  TraceAllocator _allocator;
  ResourceManager* _resources;
  ShaderManager* _shaders;
  SortMap<String, ShaderLibrary*> _libraries;
  mutable Vector<TemplateReads> _templates_read;
  mutable Vector<VertexRead> _reads;
};

}  // namespace tundra
