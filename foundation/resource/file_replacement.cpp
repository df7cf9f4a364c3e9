#include "foundation/resource/file_replacement.h"

#include <cstdio>
#include <cstring>

#include "foundation/error/error.h"
#include "foundation/filesystem/path.h"

namespace tundra {

const char* const PARTIAL_FILE_NAME = ".partial";

FileReplacement::FileReplacement() : _fs(nullptr) {
  _path[0] = 0;
  _temporary[0] = 0;
}

FileReplacement::~FileReplacement() noexcept(false) {
  if (_fs)
    close_and_remove();
}

void FileReplacement::open(FileSystem& fs, const String& path, Allocator& allocator) {
  XASSERT(_fs == nullptr);
  const char* text = path.c_str();
  const u32 length = path.size();
  XASSERT_MSG(length + strlen(PARTIAL_FILE_NAME) + 1 < MAX_SYSTEM_PATH, "Path too long %s", text);
  memcpy(_path, text, length + 1);
  // The temporary sits in the target's directory, so the rename never crosses file systems.
  u32 directory = length;
  while (directory > 0 && text[directory - 1] != '/' && text[directory - 1] != '\\')
    --directory;
  memcpy(_temporary, text, directory);
  strcpy(_temporary + directory, PARTIAL_FILE_NAME);
  _stream = fs.open_output(String(_temporary), allocator, false);
  _fs = &fs;
}

void FileReplacement::commit() {
  XASSERT(_fs != nullptr);
  XASSERT_MSG(_stream.use_count() == 1, "The stream of %s is still in use", _path);
  // The last share of the stream writes the window and closes the file, fatal on any failure,
  // so the rename below only ever publishes a complete file.
  _stream.reset();
  FileSystem* fs = _fs;
  _fs = nullptr;
  fs->rename(String(_temporary), String(_path));
}

void FileReplacement::close_and_remove() {
  FileSystem* fs = _fs;
  _fs = nullptr;
  _stream.reset();
  fs->delete_file(String(_temporary));
}

void replace_file(FileSystem& fs, const String& path, const void* bytes, u32 size,
                  Allocator& allocator) {
  FileReplacement file;
  file.open(fs, path, allocator);
  OutputBuffer& out = *file.stream();
  const char* source = static_cast<const char*>(bytes);
  while (size > 0) {
    if (out.available() == 0)
      out.flush();
    const u32 n = size < out.available() ? size : out.available();
    memcpy(out._cursor, source, n);
    out._cursor += n;
    source += n;
    size -= n;
  }
  file.commit();
}

namespace {

bool all_digits(const char* text) {
  if (*text == 0)
    return false;
  for (; *text; ++text)
    if (*text < '0' || *text > '9')
      return false;
  return true;
}

// In a directory named by digits, entries named by digits are the numbered files of a data
// directory: they are not looked at, so the walk costs one listing per directory.
void remove_partial_files_below(FileSystem& fs, const String& directory, bool numbered,
                                Allocator& allocator) {
  char partial[MAX_SYSTEM_PATH];
  snprintf(partial, sizeof partial, "%s%s%s", directory.c_str(), directory.empty() ? "" : "/",
           PARTIAL_FILE_NAME);
  if (fs.exists(String(partial)))
    fs.delete_file(String(partial));
  Vector<String> names(allocator);
  fs.list(directory, names);
  String entry(allocator);
  for (const String& name : names) {
    const bool digits = all_digits(name.c_str());
    if (numbered && digits)
      continue;
    path::join(directory, name, entry);
    if (fs.is_directory(entry))
      remove_partial_files_below(fs, entry, directory.empty() && digits, allocator);
  }
}

}  // namespace

void remove_partial_files(FileSystem& fs, Allocator& allocator) {
  remove_partial_files_below(fs, String(), false, allocator);
}

}  // namespace tundra
