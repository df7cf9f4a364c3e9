/*
 * Cross-checks each settings source of a compile run against the package compiled in that run. For
 * every "ini" key of the builder, the source text is parsed again, the package it names is looked
 * up among the builder's keys, and the ids of the needed resources are searched for in that
 * package's compiled bytes. The package's result must therefore be readable by the time the check
 * runs.
 */
#include "application/boot_package_check.h"

#include <cstring>

#include "application/rendering/render_config_check.h"
#include "foundation/config/dynamic_config_value.h"
#include "foundation/config/simplified_json.h"
#include "foundation/config/source_reading.h"
#include "foundation/error/error.h"
#include "foundation/memory/temp_allocator.h"
#include "foundation/resource/data_compiler.h"
#include "foundation/resource/exploded_database_builder.h"
#include "foundation/utility/id_string.h"

namespace tundra {

namespace {

// What the boot package must hold of what a settings file names: the setting and its type.
struct Needed {
  const char* setting;
  const char* type;
};
// Each row pairs a setting with the resource type its value names; a further row makes the check
// below demand that resource as well.
constexpr Needed NEEDED[] = {{"render_config", "config"}, {"boot_script", "lua"}};

// The result points into the builder's own list, so it holds only while that list is unchanged.
// Null means that no key matches both type and name.
const ExplodedDatabaseBuilder::Key* find_key(ExplodedDatabaseBuilder& builder, const char* type, const String& name) {
  for (const ExplodedDatabaseBuilder::Key& key : builder.current())
    if (key.type == type && key.name == name)
      return &key;
  return nullptr;
}

// Whether the compiled package (u32 count, then count pairs of u64 type and name ids) lists the
// pair.
bool package_holds(const char* bytes, u32 size, const char* type, const String& name) {
  const u64 type_id = IdString64(type).id(), name_id = IdString64(name.c_str()).id();
  u32 count = 0;
  if (size < sizeof count)
    return false;
  // Copied rather than cast: the pairs start at offset 4, which leaves their u64 values unaligned
  // for a block that starts on an 8-byte boundary.
  memcpy(&count, bytes, sizeof count);
  // The size bounds the walk as well as the count: with 36 bytes and a count of 5, pairs 0 and 1
  // end at 20 and 36 and are read, while pair 2 would end at 52 and stops the loop.
  for (u32 i = 0; i < count && sizeof count + (i + 1) * 16 <= size; ++i) {
    u64 pair[2];
    memcpy(pair, bytes + sizeof count + i * 16, sizeof pair);
    if (pair[0] == type_id && pair[1] == name_id)
      return true;
  }
  return false;
}

}  // namespace

void check_boot_package(DataCompiler& compiler, ExplodedDatabaseBuilder& builder) {
  for (const ExplodedDatabaseBuilder::Key& key : builder.current()) {
    const String* source = key.type == "ini" ? DataCompiler::source_of(builder, key) : nullptr;
    if (!source)
      continue;
    // Made anew for each settings file and declared before the settings, which are thus destroyed
    // while their allocator still exists.
    TempAllocator ta;
    u32 size = 0;
    char* text = compiler.read_source_file(*source, ta, &size);
    DynamicConfigValue settings(ta);
    const SourceName named(*source, settings);
    parse_simplified_json(text, text + size, settings);
    // The program starts by loading the package the settings name, which the data must hold.
    const String boot_package("boot_package");
    if (!settings.is_object() || !settings.has(boot_package)) {
      XERROR("%s: \"boot_package\" is missing: the program starts by loading the package it names", source->c_str());
      continue;
    }
    check_settings_render_variables(compiler, builder, *source, settings);
    if (!settings[boot_package].is_string())
      continue;  // refused by the settings' own compile
    const String& package = settings[boot_package].to_string();
    const ExplodedDatabaseBuilder::Key* package_key = find_key(builder, "package", package);
    if (!package_key) {
      XERROR("%s: \"boot_package\" names the package %s, which no package source of the data makes",
             source->c_str(), package.c_str());
      // Keeps the null key from being dereferenced below should the report return.
      continue;
    }
    u32 package_size = 0;
    const char* bytes = compiler.read_result(builder, *package_key, ta, &package_size);
    for (const Needed& needed : NEEDED) {
      const String setting(needed.setting);
      if (!settings.has(setting) || !settings[setting].is_string())
        continue;
      const String& name = settings[setting].to_string();
      if (!package_holds(bytes, package_size, needed.type, name))
        XERROR("%s: the boot package \"%s\" holds no %s \"%s\", which the setting \"%s\" names: the program loads "
               "only the boot package before it needs it",
               source->c_str(), package.c_str(), needed.type, name.c_str(), needed.setting);
    }
  }
}

}  // namespace tundra
