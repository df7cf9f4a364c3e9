#pragma once

#include "foundation/collection/string.h"
#include "foundation/config/const_config.h"

namespace tundra {
namespace key_table {
struct Table;
}

class DataCompileParams;
class DynamicConfigValue;
class DataCompiler;
class ExplodedDatabaseBuilder;
struct CompileOutput;

// Whether a shader library of that name can be had (compiled, or loaded).
using ShaderLibraryAvailable = bool (*)(void* user_data, const char* name);

// What the device reads of the render caps at every frame, and reads as a bool: a value of another
// kind, from the configuration or from a settings file's "win_caps", would end the frame that reads
// it. kind_of(key) tells what the caps hold at the key: the refusal's text, or null when the
// device can read them.
enum class CapKind { ABSENT, BOOL, OTHER };
template <class KindOf> const char* device_caps_fault(KindOf&& kind_of) {
  if (kind_of("use_deferred_contexts") == CapKind::OTHER)
    return "\"win_caps\" member \"use_deferred_contexts\" must be true or false";
  return nullptr;
}

// Checks a render configuration whole before anything of it is applied, so that a configuration
// that the set-up would stop at is refused (at compile, or at a reload that keeps the running one)
// instead of ending the program half-way through replacing the running one. It holds when:
// - it is an object with a "layer_configs" object (otherwise it is no render configuration);
// - "render_settings" and "win_caps" are objects of plain values;
// - "texture_channels" is an array of names;
// - "shader_libraries" is an array of names of libraries that are available;
// - "global_resources" is an object, each entry an object whose "type" is "render_target" or
//   "texture", and a target's "depends_on" names "back_buffer" or a target declared before it;
// - "resource_generators" and "viewports" are objects (the set-up reads every one of these
//   members, and stops at one that is absent as at one of another form);
// - every layer has a "name", "render_targets" (at most seven names separated by spaces) and a
//   "depth_stencil_target" (not empty), each naming a render target: "back_buffer", or a global
//   resource or a resource of a viewport whose "type" is not "texture"; a known "sort" mode; and a "resource_generator" that "resource_generators" defines;
// - every viewport is an object whose "layer_config" names a layer configuration;
// - the global resources (with "back_buffer"), every viewport's resources and the layer
//   configurations load without a report, read by the code the set-up reads them with.
// False, with the reason in reason, at the first thing that does not hold.
// reason must be a dynamic string.
bool check_render_config(const ConstConfigValue& config, ShaderLibraryAvailable available,
                         void* user_data, String& reason);

// The config compiler with a check of render configurations (those with "layer_configs"): one
// that the runtime's set-up would stop at is a fatal error naming the source and what is wrong;
// a shader library counts as available when the source tree has its ".shaders" source.
void compile_checked_config(DataCompileParams& params, CompileOutput& out);
// The top-level keys of a render configuration, which that compile checks its source against (the
// members below them are the checks above).
const key_table::Table& render_config_keys();

// A check of the compile run (DataCompiler::RunCheck): every material's shader must be a shader
// that a shader library of the run compiles, and every texture channel it sets one that a render
// configuration of the run lists in "texture_channels", and every variable it sets one its shader
// reads as the kind its "type" gives, or does not read. Otherwise the run stops with a fatal error
// naming the material's source, the material and the name (and for a variable, both kinds).
void check_material_names(DataCompiler& compiler, ExplodedDatabaseBuilder& builder);

// A check of the compile run (DataCompiler::RunCheck): what a render configuration names of the
// run's other data must be there as it needs it: the unit a deferred-shading modifier takes its
// light proxies from ("proxy_geometry") must be compiled by the run and have each "proxy_mesh" of
// its light types. Otherwise the run stops with a fatal error naming the configuration's source,
// the generator and the key.
void check_render_config_data(DataCompiler& compiler, ExplodedDatabaseBuilder& builder);

// Part of the compile's check of a settings file (check_boot_package), parsed from its source:
// what it sets of the renderer must be of the kind the program reads it as: each "win_caps" member
// the device reads at every frame (device_caps_fault), and each member of its "render_settings"
// and "win_caps" that a branch of the generators of the render configuration it names
// ("render_config") tests as a bool or a text. Otherwise a fatal error naming the settings file
// and the key.
void check_settings_render_variables(DataCompiler& compiler, ExplodedDatabaseBuilder& builder, const String& source,
                                     const DynamicConfigValue& settings);

}  // namespace tundra
