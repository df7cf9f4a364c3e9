#pragma once

#include "foundation/collection/string.h"
#include "foundation/collection/vector.h"

namespace tundra {

// The process's options, parsed once at start-up and read for the rest of the process.
//
// Options (each compared whole, case included; the first match wins; "value" is the next
// argument): "-data-dir" value, "-compile", "-continue", "-source-dir" value, "-bundle-dir"
// value, "-wait" seconds, "-hold", "-ini" name (".ini" is appended), "-@N" value with N a digit
// (defines macro N), "-window" handle, and "--", which ends the options. Anything else is
// skipped. An option that needs a value but stands last is a fatal error.
//
// Macros: in the values of "-data-dir", "-source-dir", "-bundle-dir" and "-ini", each '@'
// followed by a digit N is replaced by macro N as defined so far (empty when never defined), and
// the value is scanned again from its start, so macro text may name further macros. An '@' not
// followed by a digit stays as it is. Substitution that does not end (a macro that names itself)
// is a fatal error.
class CommandLine {
public:
  // The process's own arguments.
  CommandLine();
  // The given arguments, the program's path first.
  explicit CommandLine(const Vector<String>& arguments);
  ~CommandLine();
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  static void substitute_macros(String& value, const Vector<String>& macros);

  String _data_dir;
  bool _compile;
  bool _continue;
  String _platform;
  String _source_dir;
  String _bundle_dir;
  f32 _wait;  // seconds
  bool _hold;
  String _ini;
  i32 _window;

private:
  void parse(const Vector<String>& arguments);
};

// Appends the process's arguments, the program's path first, as strings on out's allocator.
void command_line_arguments(Vector<String>& out);

}  // namespace tundra
