#pragma once

#include "engine/material/material.h"
#include "foundation/collection/sort_map.h"

namespace tundra {

class DataCompileParams;
class InputArchive;
struct CompileOutput;

// One material of a resource: its compiled data and the default Material that units, guis and
// viewports copy. A new slot's Material is not listed with the editor: the resource lists its
// defaults once they are in place.
struct MaterialSlot {
  explicit MaterialSlot(Allocator& a) : data(a), material(a, Material::UNLISTED) {}

  MaterialData data;
  Material material;
};

// A loaded "material" resource: its materials by name id. The default Materials are listed with
// the material editor by address, so they are listed only once every slot is in its place.
class MaterialResource {
public:
  explicit MaterialResource(Allocator& a) : allocator(&a), materials(a), name(a) {}

  bool has_material(IdString32 name) const { return materials.has(name); }
  // The default Material of a present name; fatal for an absent one.
  const Material& material(IdString32 name) const { return materials[name].material; }
  // Whether m is one of this resource's own default Materials.
  bool is_default(const Material* m) const;
  // The name of the material of this resource that m was made from (its data is that
  // material's), or null.
  const IdString32* material_of(const Material* m) const;

  Allocator* allocator;
  SortMap<IdString32, MaterialSlot> materials;
  u32 resolved = 0;  // 1 once its textures have been looked up
  // Set when it was resolved before any texture-channel table was known: the lookup waits for
  // the render configuration (MaterialEditor::resolve_waiting).
  bool waiting_for_channels = false;
  String name;  // the resource's name (its id in hexadecimal when the text is not known), for reports
  IdString64 id;  // the resource's name, for finding its file
  // Its file once resolved (empty when it is not known), for reports of what is made from it later.
  char file[256] = {};
};

// The "material" resource type. Its source is simplified JSON whose root members are the
// materials by name, each {"shader": template name, "textures": {channel: texture resource},
// "variables": {name: {"type": "scalar" | "vector2" | "vector3", "value": number or array}}}.
namespace key_table {
struct Table;
}

namespace material_resource {

// 6: a variable's type and value are checked (a "color" was left out, a vector3 of one number
// ended the compile), and the loader refuses a variable of another type or past the values.
constexpr u32 VERSION = 6;

// The keys of one material of a source (the source is an object: material name to material):
// its shader, textures and variables, a variable's type one of "scalar", "vector2", "vector3".
const key_table::Table& keys();

// Malformed sources are fatal assertions of the config value that was read.
void compile(DataCompileParams& params, CompileOutput& out);

// The runtime type's callbacks (no user data, no online or offline callback). load runs on the
// loader thread and registers the resource with the material editor; resolve looks the textures
// up when the resource's package comes online (or, when that is before the render configuration
// gave the texture channels, once it has); unload unregisters it and frees it. A channel that is
// not in the table is the fatal error of texture_channels::index, reported with the resource's
// name.
void* load(void* user_data, const IdString64* name, InputArchive& archive, Allocator& allocator, void* context);
void resolve(void* user_data, void* resource, ResourceManager& manager);
// Whether every texture the materials name can be had (a reload's new data is refused when not).
bool names_present(void* user_data, const void* resource, ResourceManager& manager, char* reason, u32 size);
void unload(void* user_data, void* resource, Allocator& allocator, void* context);

}  // namespace material_resource
}  // namespace tundra
