/*
 * Runs the data compile that the command line asks for. The error mode is set, a console is
 * opened, and a DataCompiler is given the directories and platform, its compilers and a set of
 * checks before one compile() call does the work. Meanwhile the compiler calls back into
 * compile_console_update, which serves the console and can end the process on a request to stop.
 * Otherwise the console, the error context stack and the compiler are taken down in that order,
 * and control returns to the caller.
 */
#include "game/compile_data.h"

#include "application/boot_package_check.h"
#include "application/command_line.h"
#include "application/gui/font_resource.h"
#include "application/particle/particles_resource.h"
#include "application/rendering/render_config_check.h"
#include "application/rendering/shader_library_resource.h"
#include "application/settings_keys.h"
#include "application/script/lua_resource.h"
#include "application/sound/wav_resource.h"
#include "application/world/unit_checks.h"
#include "application/world/unit_compiler.h"
#include "engine/animation/animation_resource.h"
#include "engine/animation/animation_state_machine.h"
#include "engine/image/texture_resource.h"
#include "engine/material/material_resource.h"
#include "engine/physics/physics_properties.h"
#include "foundation/error/error.h"
#include "foundation/error/error_context.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/network/console_server.h"
#include "foundation/resource/config_resource.h"
#include "foundation/resource/data_compiler.h"
#include "foundation/resource/package_resource.h"
#include "game/compile_console.h"

namespace tundra {

namespace {

// The compilers of the program, in registration order. Each subsystem adds its own here as it
// arrives.
void register_compilers(DataCompiler& compiler) {
  compiler.add_compiler("config", 2, 0, compile_checked_config);
  compiler.add_compiler("ini", 2, 0, settings_keys::compile);
  compiler.set_plain_copy("ini");
  compiler.add_compiler("package", 6, 0, package_resource::compile);
  // The form with two names gives the type made, then the kind of source it is made from. A unit
  // source therefore has two compilers: this one makes a package from it, and the unit entry at
  // the end makes the unit itself.
  compiler.add_compiler("package", "unit", 6, 0, package_resource::compile_from_unit);
  compiler.add_compiler("texture", 2, 0, texture_resource::compile);
  compiler.add_compiler("material", material_resource::VERSION, 0, material_resource::compile);
  compiler.add_compiler("shader_library", "shaders", shader_library_resource::VERSION, 0,
                        shader_library_resource::compile);
  compiler.add_compiler("physics_properties", physics_properties::VERSION, 0, physics_properties::compile);
  compiler.add_compiler("lua", lua_resource::VERSION, 0, lua_resource::compile);
  compiler.add_compiler("particles", particles_resource::VERSION, 0, particles_resource::compile);
  compiler.add_compiler("animation", animation_resource::VERSION, 0, animation_resource::compile);
  compiler.add_compiler("bones", bones_resource::VERSION, 0, bones_resource::compile);
  compiler.add_compiler("camera_animation", camera_animation_resource::VERSION, 0, camera_animation_resource::compile);
  compiler.add_compiler("state_machine", state_machine_resource::VERSION, 0, state_machine_resource::compile);
  compiler.add_compiler("font", font_resource::VERSION, 0, font_resource::compile);
  compiler.add_compiler("wav", wav_resource::VERSION, 0, wav_resource::compile);
  compiler.add_compiler("unit", UnitResource::VERSION, 0, unit_resource::compile);
}

}  // namespace

void compile_data(const CommandLine& command_line) {
  // Set before the assertion below, so that a missing source directory is already reported under
  // this mode.
  set_error_mode(ERROR_MODE_EXIT);
  set_error_report_words_first(true);
  // Without it the compiler would list the executable's own directory and say only that an empty
  // name cannot be listed.
  XASSERT_MSG(command_line._source_dir.size() > 0,
              "-compile needs -source-dir: the directory of the sources to compile");
  ErrorContext::create_thread_stack(*debug_allocator());
  compile_console_start(command_line._continue ? CONSOLE_PORT : COMPILE_CONSOLE_PORT,
                        command_line._wait);
  DataCompiler* compiler = default_allocator()->make_new<DataCompiler>(
      command_line._source_dir, command_line._data_dir, command_line._bundle_dir,
      command_line._platform);
  // On SIGTERM or SIGINT this callback leaves the process from inside compile() with status 255,
  // so the teardown after compile() does not run on that path.
  compiler->set_console_pump(compile_console_update);
  compiler->set_settings_file(command_line._ini);
  register_compilers(*compiler);
  // Like the compilers, the checks have to be added before compile(), which is called once.
  compiler->add_run_check(check_material_names);
  compiler->add_run_check(check_unit_physics_names);
  compiler->add_run_check(check_unit_materials);
  compiler->add_run_check(check_render_config_data);
  compiler->add_run_check(check_boot_package);
  compiler->compile();
  compile_console_stop();
  // The stack goes back to the debug_allocator() it was created from, and the compiler to
  // default_allocator().
  ErrorContext::destroy_thread_stack(*debug_allocator());
  default_allocator()->make_delete(compiler);
  set_error_report_words_first(false);
}

}  // namespace tundra
