#include "application/rendering/shader_library_loader.h"

#include <cstdio>
#include <strings.h>

#include "engine/renderer/layer_manager.h"
#include "engine/renderer/render_messages.h"
#include "engine/renderer/render_context.h"
#include "engine/renderer/shader_library.h"
#include "engine/renderer/shader_manager.h"
#include "foundation/memory/temp_allocator.h"
#include "foundation/resource/resource_database.h"
#include "foundation/resource/resource_loader.h"
#include "foundation/resource/resource_manager.h"
#include "platform/gpu/stage_blob.h"

namespace tundra {

namespace {
const IdString64 SHADER_LIBRARY_TYPE("shader_library");
}  // namespace

ShaderLibraryLoader::ShaderLibraryLoader(Allocator& backing, ResourceManager& resources, ShaderManager& shaders)
    : _allocator("ShaderLibraryLoader", backing, true),
      _resources(&resources),
      _shaders(&shaders),
      _libraries(_allocator) {}

// The map, and with it the names, goes back before the trace allocator checks that it got
// everything (members are destroyed in reverse order).
ShaderLibraryLoader::~ShaderLibraryLoader() = default;

void ShaderLibraryLoader::compute_pass_keys(ShaderLibrary& library, const LayerManager& layers) {
  for (CompiledShader& shader : library._shaders) {
    const u32 shift = shader.sort_flag ? render_sorting::HIGH_PASS_SHIFT : 0;
    for (u32 p = 0; p < shader._passes.size(); ++p) {
      ShaderPass& pass = shader._passes[p];
      const u64 base = u64(p + 1) << shift;
      for (const auto& entry : layers.configurations()) {
        const LayerConfiguration& configuration = entry.value;
        // The pass keeps keys for four configurations only; the layer manager refuses more.
        if (configuration.index >= ShaderPass::MAX_LAYER_CONFIGURATIONS)
          continue;
        u64 key = base;
        if (pass.layer.id() != 0) {
          key = 0;
          for (const Layer& layer : configuration.layers) {
            if (layer.name.id() == pass.layer.id()) {
              key = base | layer.key;
              break;
            }
          }
        }
        pass.pass_keys[configuration.index] = key;
      }
    }
  }
}

void ShaderLibraryLoader::load(String name, const LayerManager& layers) {
  const IdString64 id(name);
  ShaderLibrary* library = static_cast<ShaderLibrary*>(_resources->get(SHADER_LIBRARY_TYPE, id));
  if (!library)
    return;  // the resource manager has reported it
  // Shaders are made on the render thread, where a report would otherwise name no file. Set once:
  // the same library loaded again may have shaders in the making.
  TempAllocator scratch;
  String file(scratch);
  if (ResourceDatabase* database = _resources->loader().database(); database && library->_origin.empty())
    database->file_path(SHADER_LIBRARY_TYPE, id, file);
  if (library->_origin.empty())
    library->_origin = String(*library->_origin.allocator(), name.c_str());
  if (!file.empty()) {
    library->_origin.append(String(" (file "));
    library->_origin.append(file);
    library->_origin.append(String(")"));
  }
  for (u32 i = 0; i < library->_shaders.size(); ++i) {
    library->_shaders[i].programs = &library->_programs[i];
    library->_shaders[i].origin = library->_origin.c_str();
  }
  compute_pass_keys(*library, layers);

  auto* entry = _libraries.find(name);
  // A reload hands over from the previous version, which the resource system keeps alive until
  // the new one is registered; loading the same library again replaces nothing.
  ShaderLibrary* previous = entry != _libraries.end() ? entry->value : nullptr;
  _shaders->add_shaders(*library, previous != library ? previous : nullptr);
  _shaders->add_shader_templates(library->_templates);
  if (entry != _libraries.end()) {
    entry->value = library;
    return;
  }
  _libraries.insert(String(_allocator, name.c_str()), library);
  _libraries.sort();
}

void ShaderLibraryLoader::unload(String name) {
  auto* entry = _libraries.find(name);
  if (entry == _libraries.end())
    return;
  ShaderLibrary* library = entry->value;
  _shaders->remove_shaders(*library);
  _shaders->remove_shader_templates(library->_templates);
  _libraries.erase(name);
  _libraries.sort();
}

ShaderLibrary* ShaderLibraryLoader::library(const String& name) const {
  const auto* entry = _libraries.find(name);
  return entry != _libraries.end() ? entry->value : nullptr;
}

const ShaderLibrary* ShaderLibraryLoader::library_with_template(IdString32 name) const {
  const ShaderLibrary* found = nullptr;
  for (const auto& entry : _libraries)
    for (const ShaderTemplate& t : entry.value->_templates)
      if (t.name == name)
        found = entry.value;
  return found;
}

bool ShaderLibraryLoader::misses_vertex_input(IdString32 shader, const VertexElement* elements, u32 count, char* out,
                                              u32 size) const {
  const ShaderLibrary* library = library_with_template(shader);
  return library && misses_vertex_input(*library, shader, elements, count, out, size);
}

bool ShaderLibraryLoader::misses_vertex_input(const ShaderLibrary& library, IdString32 shader,
                                              const VertexElement* elements, u32 count, char* out, u32 size) {
  // The device's names of the semantic codes.
  static const char* const SEMANTICS[] = {"POSITION", "NORMAL",   "TANGENT",      "BINORMAL",
                                          "TEXCOORD", "COLOR",    "BLENDINDICES", "BLENDWEIGHTS"};
  const auto given = [&](const gpu::VertexInput& input) {
    for (u32 i = 0; i < count && i < VertexDeclaration::MAX_ELEMENTS; ++i)
      if (elements[i].semantic < sizeof SEMANTICS / sizeof SEMANTICS[0] &&
          strcasecmp(input.semantic.c_str(), SEMANTICS[elements[i].semantic]) == 0 &&
          input.semantic_index == elements[i].semantic_index)
        return true;
    return false;
  };
  TempAllocator ta;
  for (const ShaderTemplate& t : library._templates) {
    if (t.name != shader)
      continue;
    for (const ShaderContext& context : t._contexts) {
      for (const ShaderVariant& variant : context._variants) {
        for (u32 s = 0; s < library._shaders.size() && s < library._programs.size(); ++s) {
          if (library._shaders[s].name != variant.compiled_shader)
            continue;
          for (const ShaderProgram& program : library._programs[s]) {
            const Vector<u8>& bytes = program.stages[STAGE_SLOT_VERTEX].bytecode;
            gpu::StageBlob blob(ta);
            if (bytes.empty() || !gpu::read_stage_blob(bytes.data(), bytes.size(), "vertex", blob))
              continue;
            for (const gpu::VertexInput& input : blob.vertex_inputs) {
              if (!given(input)) {
                snprintf(out, size, "%s%u", input.semantic.c_str(), input.semantic_index);
                return true;
              }
            }
          }
        }
      }
    }
  }
  return false;
}

}  // namespace tundra
