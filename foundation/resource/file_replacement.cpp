#include "foundation/resource/file_replacement.h"

#include <cstdio>
#include <cstring>

#include "foundation/error/error.h"
#include "foundation/error/log.h"
#include "foundation/filesystem/path.h"
#include "foundation/io/archive.h"
#include "foundation/resource/exploded_database.h"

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

// A relative path without a ".." part.
bool below_root(const char* path) {
  if (*path == 0 || *path == '/' || *path == '\\')
    return false;
  for (const char* part = path; part;) {
    if (part[0] == '.' && part[1] == '.' && (part[2] == 0 || part[2] == '/' || part[2] == '\\'))
      return false;
    const char* slash = strpbrk(part, "/\\");
    part = slash ? slash + 1 : nullptr;
  }
  return true;
}

}  // namespace

void remove_partial_files(FileSystem& fs, Allocator& allocator) {
  remove_partial_files_below(fs, String(), false, allocator);
}

DirectorySwitch::DirectorySwitch(FileSystem& fs, Allocator& allocator) : _fs(fs), _moves(allocator) {}

void DirectorySwitch::add(const String& staged, const String& target) {
  XASSERT_MSG(!strchr(staged.c_str(), '\n') && !strchr(target.c_str(), '\n'), "A line break in %s", target.c_str());
  // Copies: the caller's texts may be views of its buffers.
  _moves.push_back(String(_moves.allocator(), staged.c_str()));
  _moves.push_back(String(_moves.allocator(), target.c_str()));
}

void DirectorySwitch::commit() {
  if (_moves.empty())
    return;
  Allocator& allocator = _moves.allocator();
  // One path a line, staged and target by turns, and "end": a journal is whole or refused.
  String text(allocator);
  for (const String& path : _moves) {
    text.append(path);
    text.append_char('\n');
  }
  text.append("end\n");
  replace_file(_fs, String(SWITCH_JOURNAL_FILE_NAME), text.c_str(), text.size(), allocator);
  finish_switch(_fs, allocator);
  _moves.clear();
}

bool finish_switch(FileSystem& fs, Allocator& allocator) {
  const String journal(SWITCH_JOURNAL_FILE_NAME);
  if (!fs.exists(journal))
    return false;
  u32 size = 0;
  char* text = nullptr;
  {
    InputArchive in(fs.open_input(journal, allocator, false), allocator);
    size = u32(in.size());
    text = static_cast<char*>(allocator.allocate(size + 1, 1));
    in.read(text, size);
    text[size] = 0;
  }
  Vector<String> lines(allocator);
  const char* end = text + size;
  const char* start = text;
  for (const char* c = text; c < end; ++c)
    if (*c == '\n') {
      lines.push_back(String(allocator, start, u32(c - start)));
      start = c + 1;
    }
  bool whole = start == end && memchr(text, 0, size) == nullptr && lines.size() % 2 == 1 &&
               lines.back() == String("end");
  // Every move stays below the root.
  for (u32 i = 0; whole && i + 1 < lines.size(); ++i)
    whole = below_root(lines[i].c_str());
  allocator.deallocate(text);
  if (!whole) {
    String path(allocator);
    fs.full_path(journal, path);
    log_warning("FileReplacement", "Ignoring %s: it is no list of files to put in place", path.c_str());
  } else {
    String directory(allocator);
    for (u32 i = 0; i + 1 < lines.size(); i += 2) {
      // Moved before the switch was broken off: already in place.
      if (!fs.exists(lines[i]))
        continue;
      path::directory(lines[i + 1], directory);
      if (!directory.empty())
        make_path(fs, directory);
      fs.rename(lines[i], lines[i + 1]);
    }
  }
  fs.delete_file(journal);
  return true;
}

void finish_interrupted_switch(FileSystem& fs, Allocator& allocator, u32 wait_seconds) {
  if (!fs.exists(String(SWITCH_JOURNAL_FILE_NAME)))
    return;
  String lock(allocator);
  fs.full_path(String(DATA_REPLACEMENT_LOCK_FILE_NAME), lock);
  wait_for_replacement(lock.c_str(), wait_seconds, "FileReplacement");
  bool held = false;
  const FileHandle handle = try_lock_file(lock.c_str(), &held);
  if (handle == INVALID_FILE_HANDLE) {
    log_error("FileReplacement", "Cannot finish what a compile began to put in place in %s (%s): it is read as it is",
              fs.root().c_str(), held ? "a compile holds it" : system_error_text());
    return;
  }
  finish_switch(fs, allocator);
  close_file(handle);
}

}  // namespace tundra
