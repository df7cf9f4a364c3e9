#pragma once

namespace tundra {

class CommandLine;

// The data-compile mode: compiles the source tree of the command line into its data directory
// (and bundles, when a bundle directory is given). From its start every fatal error ends the
// process with exit status 255 (-1), without any teardown.
void compile_data(const CommandLine& command_line);

}  // namespace tundra
