#pragma once

namespace tundra {

class DataCompiler;
class ExplodedDatabaseBuilder;

// A check of the compile run (DataCompiler::RunCheck): the program loads the boot package that a
// settings file names ("boot_package") and nothing else before it sets up the renderer with the
// render configuration ("render_config") and runs the boot script ("boot_script"), so the boot
// package must hold both. Otherwise the run stops with a fatal error naming the settings file,
// the package and what it lacks. A settings file that names no boot package, or one the run does
// not make, stops the run too: the program would refuse to start from it. What it sets of the
// renderer is checked too (check_settings_render_variables).
void check_boot_package(DataCompiler& compiler, ExplodedDatabaseBuilder& builder);

}  // namespace tundra
