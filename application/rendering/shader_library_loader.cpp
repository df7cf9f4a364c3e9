/*
 * Registers shader libraries by name with the shader manager and answers whether a shader template
 * can draw given geometry. Loading fills in what a library's shaders need at run time (their
 * programs, an origin text for reports, sort keys per layer configuration), then hands shaders and
 * templates to the manager. Questions about a template go from its contexts and variants to the
 * compiled shaders, and from there to the stage bytecode. Member queries cache what they find;
 * each load or unload that changes the registered libraries drops that cache and advances a
 * process-wide generation number. The static queries read a library passed in and cache nothing.
 */
#include "application/rendering/shader_library_loader.h"

#include <atomic>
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
// The device's names of the semantic codes.
const char* const SEMANTICS[] = {"POSITION", "NORMAL",   "TANGENT",      "BINORMAL",
                                 "TEXCOORD", "COLOR",    "BLENDINDICES", "BLENDWEIGHTS"};
constexpr u32 SEMANTIC_COUNT = sizeof SEMANTICS / sizeof SEMANTICS[0];

// The code is the position in SEMANTICS, compared without regard to case, so "texcoord" gives 4.
// The order of that table must agree with the numbers stored in VertexElement::semantic, because
// gives() compares the two directly.
i32 semantic_code(const char* name) {
  for (u32 i = 0; i < SEMANTIC_COUNT; ++i)
    if (strcasecmp(name, SEMANTICS[i]) == 0)
      return i32(i);
  return -1;
}

// Whether one of the `count` vertex elements gives the input of that semantic code (-1 for a name
// no element gives) and index.
bool gives(const VertexElement* elements, u32 count, i32 semantic, u32 index) {
  // The second bound keeps the scan inside a declaration's element array even when count is larger
  // than MAX_ELEMENTS.
  for (u32 i = 0; i < count && i < VertexDeclaration::MAX_ELEMENTS; ++i)
    if (semantic >= 0 && elements[i].semantic == u32(semantic) && elements[i].semantic_index == index)
      return true;
  return false;
}

// Calls `visit` with the index of every compiled shader the template's contexts name.
template <class Visit> void for_each_compiled(const ShaderLibrary& library, IdString32 shader, Visit&& visit) {
  // A compiled shader that several variants name is visited once for each of them, so visitors
  // must tolerate repeats. The index is passed rather than the shader because _programs runs
  // parallel to _shaders.
  for (const ShaderTemplate& t : library._templates) {
    if (t.name != shader)
      continue;
    for (const ShaderContext& context : t._contexts)
      for (const ShaderVariant& variant : context._variants)
        for (u32 s = 0; s < library._shaders.size(); ++s)
          if (library._shaders[s].name == variant.compiled_shader)
            visit(s);
  }
}
// Calls `visit` with every program of every compiled shader the template's contexts name.
template <class Visit> void for_each_program(const ShaderLibrary& library, IdString32 shader, Visit&& visit) {
  for_each_compiled(library, shader, [&](u32 s) {
    // A library with fewer program lists than shaders yields no programs for the rest instead of
    // being read past its end.
    if (s < library._programs.size())
      for (const ShaderProgram& program : library._programs[s])
        visit(program);
  });
}
// Whether a pass of a compiled shader that one of the template's contexts names names a layer.
bool names_a_layer(const ShaderLibrary& library, IdString32 shader) {
  bool named = false;
  // The walk cannot be stopped early, so the flag is accumulated with "or" and once true stays
  // true.
  for_each_compiled(library, shader, [&](u32 s) {
    for (const ShaderPass& pass : library._shaders[s]._passes)
      named = named || pass.layer.id() != 0;
  });
  return named;
}

// Shared by all loaders in the process. Relaxed ordering is enough for the number itself, but
// reading a new value does not make other data written before it visible.
std::atomic<u32> g_generation{1};

// The next generation: 0 is skipped, so that a judgement never made does not stand.
void next_generation() {
  // fetch_add returns the old value, hence the + 1: from 4294967295 the sum wraps to 0, and the
  // second addition moves the counter on to 1.
  if (g_generation.fetch_add(1, std::memory_order_relaxed) + 1 == 0)
    g_generation.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

u32 ShaderLibraryLoader::generation() { return g_generation.load(std::memory_order_relaxed); }

ShaderLibraryLoader::ShaderLibraryLoader(Allocator& backing, ResourceManager& resources, ShaderManager& shaders)
    : _allocator("ShaderLibraryLoader", backing, true),
      _resources(&resources),
      _shaders(&shaders),
      _libraries(_allocator),
      _templates_read(_allocator),
      _reads(_allocator) {
  // Judgements made against an earlier loader carry an older number, so they do not match this
  // one.
  next_generation();
}

// The map, and with it the names, goes back before the trace allocator checks that it got
// everything (members are destroyed in reverse order).
ShaderLibraryLoader::~ShaderLibraryLoader() = default;

void ShaderLibraryLoader::compute_pass_keys(ShaderLibrary& library, const LayerManager& layers) {
  for (CompiledShader& shader : library._shaders) {
    const u32 shift = shader.sort_flag ? render_sorting::HIGH_PASS_SHIFT : 0;
    for (u32 p = 0; p < shader._passes.size(); ++p) {
      ShaderPass& pass = shader._passes[p];
      // Passes count from one, which keeps a first pass apart from the key 0 used below. The third
      // pass has base 3 when sort_flag is 0, and 3 shifted up by HIGH_PASS_SHIFT otherwise.
      const u64 base = u64(p + 1) << shift;
      for (const auto& entry : layers.configurations()) {
        const LayerConfiguration& configuration = entry.value;
        // The pass keeps keys for four configurations only; the layer manager refuses more.
        if (configuration.index >= ShaderPass::MAX_LAYER_CONFIGURATIONS)
          continue;
        u64 key = base;
        if (pass.layer.id() != 0) {
          // Stays 0 when this configuration has no layer of that name; a pass that names no layer
          // keeps the bare base instead.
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
  load(name, *library, layers);
}

void ShaderLibraryLoader::load(String name, ShaderLibrary& given, const LayerManager& layers) {
  const IdString64 id(name);
  ShaderLibrary* library = &given;
  // Shaders are made on the render thread, where a report would otherwise name no file. Set once:
  // the same library loaded again may have shaders in the making.
  TempAllocator scratch;
  String file(scratch);
  // The path is looked up only while the origin is still empty. On a later load of the same
  // library the file text stays empty, so nothing is appended a second time.
  if (ResourceDatabase* database = _resources->loader().database(); database && library->_origin.empty())
    database->file_path(SHADER_LIBRARY_TYPE, id, file);
  if (library->_origin.empty())
    library->_origin = String(*library->_origin.allocator(), name.c_str());
  if (!file.empty()) {
    library->_origin.append(String(" (file "));
    library->_origin.append(file);
    library->_origin.append(String(")"));
  }
  // Both pointers refer into the library itself: _programs needs an entry for each shader and must
  // not be reallocated afterwards, and the origin must be complete first, since appending to it
  // can move its characters.
  for (u32 i = 0; i < library->_shaders.size(); ++i) {
    library->_shaders[i].programs = &library->_programs[i];
    library->_shaders[i].origin = library->_origin.c_str();
  }
  compute_pass_keys(*library, layers);
  // Cached answers may come from the version being replaced, or record that no library had the
  // template.
  forget_reads();

  auto* entry = _libraries.find(name);
  // A reload hands over from the previous version, which the resource system keeps alive until
  // the new one is registered; loading the same library again replaces nothing.
  ShaderLibrary* previous = entry != _libraries.end() ? entry->value : nullptr;
  _shaders->add_shaders(*library, previous != library ? previous : nullptr);
  _shaders->add_shader_templates(library->_templates);
  if (entry != _libraries.end()) {
    // Only the value changes, so the key stays where it is and the map needs no new sort.
    entry->value = library;
    return;
  }
  // The key is copied into the loader's own allocator, so it does not depend on the memory behind
  // the caller's string.
  _libraries.insert(String(_allocator, name.c_str()), library);
  _libraries.sort();
}

void ShaderLibraryLoader::unload(String name) {
  auto* entry = _libraries.find(name);
  if (entry == _libraries.end())
    return;
  // Taken out before the erase below, since the entry is gone after it. A name that was not loaded
  // leaves everything, the generation included, as it was.
  ShaderLibrary* library = entry->value;
  forget_reads();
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
  // There is no early exit: when several libraries hold the template, the last one in the map's
  // order wins.
  for (const auto& entry : _libraries)
    for (const ShaderTemplate& t : entry.value->_templates)
      if (t.name == name)
        found = entry.value;
  return found;
}

void ShaderLibraryLoader::forget_reads() const {
  // The two caches are cleared together because each TemplateReads entry is a range of positions
  // in _reads.
  next_generation();
  _templates_read.clear();
  _reads.clear();
}

// Searches the cache first and fills it on a miss. The reference points into _templates_read, so a
// later call that adds an entry, or forget_reads(), can invalidate it.
const ShaderLibraryLoader::TemplateReads& ShaderLibraryLoader::reads_of(IdString32 shader) const {
  for (const TemplateReads& t : _templates_read)
    if (t.shader == shader)
      return t;
  // The template's inputs go at the end of _reads: with 5 there already and 3 added, first is 5
  // and count 3. A template no library holds is cached too, with no inputs, no other kind and
  // layered true, so nothing is held against it.
  TemplateReads found{shader, _reads.size(), 0, nullptr, true};
  if (const ShaderLibrary* library = library_with_template(shader)) {
    found.layered = names_a_layer(*library, shader);
    found.other_kind = other_kind(*library, shader);
    TempAllocator ta;
    for_each_program(*library, shader, [&](const ShaderProgram& program) {
      const Vector<u8>& bytes = program.stages[STAGE_SLOT_VERTEX].bytecode;
      gpu::StageBlob blob(ta);
      if (bytes.empty() || !gpu::read_stage_blob(bytes.data(), bytes.size(), "vertex", blob))
        return;
      for (const gpu::VertexInput& input : blob.vertex_inputs) {
        // A semantic outside the table gets -1, which gives() never accepts, so such an input
        // counts as missing. The name is kept for the message, cut to the size of the field.
        VertexRead read{semantic_code(input.semantic.c_str()), input.semantic_index, {}};
        snprintf(read.name, sizeof read.name, "%s", input.semantic.c_str());
        bool known = false;
        // Only this template's own range is searched. Names are compared as well because all
        // semantics outside the table share the code -1.
        for (u32 i = found.first; i < _reads.size() && !known; ++i)
          known = _reads[i].semantic == read.semantic && _reads[i].index == read.index &&
                  strcmp(_reads[i].name, read.name) == 0;
        if (!known)
          _reads.push_back(read);
      }
    });
  }
  found.count = _reads.size() - found.first;
  _templates_read.push_back(found);
  return _templates_read.back();
}

bool ShaderLibraryLoader::misses_vertex_input(IdString32 shader, const VertexElement* elements, u32 count, char* out,
                                              u32 size) const {
  // Reports the first input that no element gives, as name and index together, for example
  // "TEXCOORD1". When nothing is missing, out is left untouched.
  const TemplateReads& reads = reads_of(shader);
  for (u32 r = reads.first; r < reads.first + reads.count; ++r) {
    const VertexRead& read = _reads[r];
    if (!gives(elements, count, read.semantic, read.index)) {
      snprintf(out, size, "%s%u", read.name, read.index);
      return true;
    }
  }
  return false;
}

namespace {

// What keeps a shader of that kind (null: one that draws geometry) from drawing a material's
// geometry, drawn in the layers or not; written to `out`.
bool draws_as(const char* kind, bool layered, bool in_layers, char* out, u32 size) {
  // The missing layer is reported only when there is no stronger reason from other_kind().
  if (!kind && in_layers && !layered)
    kind = "a shader none of whose passes names a layer, which only the renderer's own passes draw (a light volume, "
           "a fullscreen pass)";
  if (kind)
    snprintf(out, size, "%s", kind);
  return kind == nullptr;
}

}  // namespace

const char* ShaderLibraryLoader::other_kind(const ShaderLibrary& library, IdString32 shader) {
  const char* kind = nullptr;
  for_each_program(library, shader, [&](const ShaderProgram& program) {
    // Compute is tested before the missing vertex stage, since a compute program without one would
    // otherwise be described by the wrong reason. The first reason found stays. The texts are
    // literals, so reads_of() can cache the pointer.
    if (!kind && !program.stages[STAGE_SLOT_COMPUTE].bytecode.empty())
      kind = "a compute shader";
    else if (!kind && program.stages[STAGE_SLOT_VERTEX].bytecode.empty())
      kind = "a shader without a vertex stage";
    for (u32 s = 0; s < STAGE_SLOT_COUNT && !kind; ++s)
      if (!program.stages[s].unordered_access_views.empty())
        kind = "a shader that writes to unordered-access views, which a material does not give";
  });
  return kind;
}

bool ShaderLibraryLoader::draws_geometry(IdString32 shader, char* out, u32 size, bool in_layers) const {
  const TemplateReads& reads = reads_of(shader);
  return draws_as(reads.other_kind, reads.layered, in_layers, out, size);
}

bool ShaderLibraryLoader::draws_geometry(const ShaderLibrary& library, IdString32 shader, char* out, u32 size,
                                         bool in_layers) {
  // Without this test a template the library does not hold would look like one without layers and
  // be refused when in_layers is set. The cached overload accepts unknown templates in the same
  // way.
  if (!has_template(library, shader))
    return true;
  return draws_as(other_kind(library, shader), names_a_layer(library, shader), in_layers, out, size);
}

bool ShaderLibraryLoader::has_template(const ShaderLibrary& library, IdString32 shader) {
  for (const ShaderTemplate& t : library._templates)
    if (t.name == shader)
      return true;
  return false;
}

bool ShaderLibraryLoader::draws_in_layers(IdString32 shader) const { return reads_of(shader).layered; }

bool ShaderLibraryLoader::misses_vertex_input(const ShaderLibrary& library, IdString32 shader,
                                              const VertexElement* elements, u32 count, char* out, u32 size) {
  TempAllocator ta;
  bool missing = false;
  for_each_program(library, shader, [&](const ShaderProgram& program) {
    const Vector<u8>& bytes = program.stages[STAGE_SLOT_VERTEX].bytecode;
    gpu::StageBlob blob(ta);
    // The walk goes on after a miss, so testing the flag first keeps the first missing name in
    // out. Programs with no vertex bytecode or an unreadable blob are passed over.
    if (missing || bytes.empty() || !gpu::read_stage_blob(bytes.data(), bytes.size(), "vertex", blob))
      return;
    for (const gpu::VertexInput& input : blob.vertex_inputs) {
      if (!gives(elements, count, semantic_code(input.semantic.c_str()), input.semantic_index)) {
        snprintf(out, size, "%s%u", input.semantic.c_str(), input.semantic_index);
        missing = true;
        return;
      }
    }
  });
  return missing;
}

void ShaderLibraryLoader::variables_read(const ShaderLibrary& library, IdString32 shader, Vector<ShaderVariable>& out) {
  // Appends to out without clearing it or removing duplicates: a variable appears again for each
  // buffer, compiled shader or variant that brings it.
  for_each_compiled(library, shader, [&](u32 s) {
    for (const ConstantBufferLayout& buffer : library._shaders[s]._constant_buffers)
      for (const ShaderVariable& v : buffer._variables)
        out.push_back(v);
  });
}

}  // namespace tundra
