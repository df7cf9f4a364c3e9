#pragma once

#include <cstring>

#include "foundation/error/error.h"
#include "foundation/filesystem/path.h"
#include "foundation/resource/data_compile_params.h"
#include "foundation/resource/data_compiler.h"
#include "foundation/resource/exploded_database_builder.h"
#include "foundation/resource/file_replacement.h"

namespace tundra::test {

// A compile run over a source tree that drives the database builder as the data compiler does,
// with one stand-in compiler: every ".src" file compiles to the resource of type "res" that holds
// its text followed by the text of every file named on a line "use <path>" and, for a line
// "maybe <path>", of that file when it exists. With fail_at > 0 the run stops with a fatal error
// at its fail_at-th compile, after writing that file's numbered file.
inline void compile_tree(DataCompiler& compiler, u32 fail_at = 0) {
  ExplodedDatabaseBuilder builder(&compiler.data_directory(), compiler);
  Vector<String> files(compiler);
  list_files_recursive(compiler.source_directory(), String(), files);
  u32 compiled = 0;
  String extension(compiler), name(compiler), other(compiler);
  for (String& file : files) {
    for (char* c = file.data(); *c; ++c)
      if (*c == '\\')
        *c = '/';
    path::extension(file, extension);
    if (extension != "src")
      continue;
    path::change_extension(file, "res", name);
    if (!builder.needs_compile(name, compiler.source_directory())) {
      builder.keep(name);
      continue;
    }
    DataCompileParams params(compiler, compiler, compiler.platform());
    params.set_source_path(file);
    Vector<char> out(compiler);
    auto append = [&](const char* text, u32 n) {
      const u32 at = out.size();
      out.resize(at + n);
      memcpy(out.data() + at, text, n);
    };
    u32 size;
    const char* text = params.read(&size);
    append(text, size);
    for (const char* line = text; *line;) {
      const char* end = strchr(line, '\n');
      const u32 length = end ? u32(end - line) : u32(strlen(line));
      const bool use = length > 4 && strncmp(line, "use ", 4) == 0;
      const bool maybe = length > 6 && strncmp(line, "maybe ", 6) == 0;
      if (use || maybe) {
        const u32 skip = use ? 4 : 6;
        other = String(compiler, line + skip, length - skip);
        if (use || params.exists(other)) {
          u32 n;
          const char* bytes = params.read_file(other, &n);
          append(bytes, n);
        }
      }
      line += length + (end ? 1 : 0);
    }
    FileReplacement output;
    builder.open_output(name, compiler, output);
    OutputBuffer& stream = *output.stream();
    for (u32 done = 0; done < out.size();) {
      if (stream.available() == 0)
        stream.flush();
      const u32 n = out.size() - done < stream.available() ? out.size() - done : stream.available();
      memcpy(stream._cursor, out.data() + done, n);
      stream._cursor += n;
      done += n;
    }
    output.commit();
    builder.set_dependencies(name, params.dependencies(), params.missing_files(), compiler.source_directory());
    if (++compiled == fail_at)
      XERROR("Failing on purpose at %s", name.c_str());
  }
  builder.save();
  builder.delete_stale_files();
}

}  // namespace tundra::test
