#include "fuzz/engine/material/material_fuzz_targets.h"

#include <string>

#include "engine/material/material_editor.h"
#include "engine/material/material_resource.h"
#include "engine/renderer/render_globals.h"
#include "foundation/config/dynamic_config_value.h"
#include "foundation/config/simplified_json.h"
#include "foundation/memory/temp_allocator.h"
#include "fuzz/support/fuzz_compile.h"

namespace tundra {

namespace {

using namespace fuzz;

// Larger inputs say nothing new and slow every run.
constexpr size_t LARGEST_MATERIAL_INPUT = 1u << 18;

// The render globals with their material editor, for one input, unless the process has them (a
// replaying test process may).
struct EditorScope {
  explicit EditorScope(Allocator& a) : own(render_globals::material_editor() == nullptr) {
    if (own)
      render_globals::init(a);
  }
  ~EditorScope() {
    if (own)
      render_globals::shutdown();
  }
  EditorScope(const EditorScope&) = delete;
  EditorScope& operator=(const EditorScope&) = delete;
  bool own;
};

// Loads the bytes; while loaded, every material is found by its name and listed with the editor
// once; when unloaded, the editor holds what it held before.
void load_and_unload(InputArchive& in, Allocator& a, bool compiled) {
  MaterialEditor& editor = *render_globals::material_editor();
  const u32 resources = editor.resource_count(), materials = editor.material_count();
  const IdString64 name("fuzz/x");
  void* loaded = nullptr;
  if (compiled) {
    ErrorModeScope throwing(ERROR_MODE_THROW);
    try {
      loaded = material_resource::load(nullptr, &name, in, a, nullptr);
    } catch (const std::runtime_error& e) {
      finding("a compiled material was refused", e.what());
    }
  } else {
    loaded = material_resource::load(nullptr, &name, in, a, nullptr);
  }
  if (!loaded)
    return;
  MaterialResource& r = *static_cast<MaterialResource*>(loaded);
  for (const auto& slot : r.materials) {
    if (!r.has_material(slot.key) || r.material(slot.key).data() != nullptr)
      finding("look-up", "a loaded material is not found by its name, or was brought in before it resolved");
  }
  if (editor.resource_count() != resources + 1 || editor.material_count() != materials + r.materials.size())
    finding("editor", "a loaded resource or its materials are not listed");
  material_resource::unload(nullptr, loaded, a, nullptr);
  if (editor.resource_count() != resources || editor.material_count() != materials)
    finding("editor", "an unloaded resource or its materials stay listed");
}

}  // namespace

int fuzz_material_source(const uint8_t* data, size_t size) {
  if (size > LARGEST_MATERIAL_INPUT)
    return 0;
  ensure_memory_globals();
  const ScratchTree tree("material_source");
  write_input(tree.sources + "/fuzz/x.material", data, size);
  // Any fatal error may end the compile of a malformed source; what it makes must load.
  in_both_modes({""}, [&](Allocator& a) {
    EditorScope globals(a);
    compile_source(tree, "fuzz/x.material", material_resource::compile, a, [&](CompileOutput& out, DataCompileParams&) {
      InputArchive in(SharedPtr<InputBuffer>(a.make_new<MemoryInputBuffer>(out.data, out.size), a), a);
      load_and_unload(in, a, true);
      // Every material of a source that compiled without a report is in what it made.
      if (error_mode() != ERROR_MODE_THROW)
        return;
      TempAllocator ta;
      DynamicConfigValue root(ta);
      const char* text = reinterpret_cast<const char*>(data);
      parse_simplified_json(text, text + size, root);
      InputArchive again(SharedPtr<InputBuffer>(a.make_new<MemoryInputBuffer>(out.data, out.size), a), a);
      const IdString64 name("fuzz/x");
      auto* r = static_cast<MaterialResource*>(material_resource::load(nullptr, &name, again, a, nullptr));
      for (const auto& member : root.to_object()) {
        if (!r->has_material(IdString32(member.key)))
          finding("compile", ("material " + std::string(member.key.c_str()) + " is missing").c_str());
      }
      material_resource::unload(nullptr, r, a, nullptr);
    });
  });
  return 0;
}

int fuzz_material_resource(const uint8_t* data, size_t size) {
  if (size > LARGEST_MATERIAL_INPUT)
    return 0;
  ensure_memory_globals();
  const std::initializer_list<const char*> known = {
      "Corrupt material resource fuzz/x",
      "Assertion failed: _wanted_version == _actual_version\nversion error",
      "Assertion failed: n <= _size - _position\nReading past end of file",
  };
  in_both_modes(known, [&](Allocator& a) {
    EditorScope globals(a);
    InputArchive in(SharedPtr<InputBuffer>(a.make_new<MemoryInputBuffer>(data, u32(size)), a), a);
    load_and_unload(in, a, false);
  });
  return 0;
}

}  // namespace tundra
