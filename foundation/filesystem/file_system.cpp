#include "foundation/filesystem/file_system.h"

#include <cstring>

#include "foundation/error/error.h"
#include "foundation/filesystem/path.h"
#include "foundation/io/file_buffers.h"
#include "platform/os/file.h"

namespace tundra {

namespace {

// True when no component of the path is "..".
bool stays_below_root(const char* path) {
  const char* component = path;
  for (const char* c = path;; ++c) {
    if (*c == '/' || *c == '\\' || *c == 0) {
      if (c - component == 2 && component[0] == '.' && component[1] == '.')
        return false;
      if (*c == 0)
        return true;
      component = c + 1;
    }
  }
}

// The full path of a path below the root, as the system wants it.
class FullPath {
public:
  FullPath(const String& root, const String& path) {
    XASSERT_MSG(root.empty() || stays_below_root(path.c_str()), "Path outside the root %s",
                path.c_str());
    const u32 nr = root.size(), np = path.size();
    const u32 n = nr == 0 ? np : (np == 0 ? nr : nr + 1 + np);
    XASSERT_MSG(n < MAX_SYSTEM_PATH, "Path too long %s", path.c_str());
    if (n >= MAX_SYSTEM_PATH) {
      _text[0] = 0;
      return;
    }
    char* out = _text;
    memcpy(out, root.c_str(), nr);
    out += nr;
    if (nr != 0 && np != 0)
      *out++ = '\\';
    memcpy(out, path.c_str(), np);
    _text[n] = 0;
    for (char* c = _text; *c; ++c)
      if (*c == '\\')
        *c = '/';
  }
  const char* c_str() const { return _text; }
  // The first folder between the root (its first root_length bytes) and the entry that is a
  // link, as a full path in out; false when there is none. Components are looked at as they are,
  // links not followed, from the root down.
  bool link_along(u32 root_length, char (&out)[MAX_SYSTEM_PATH]) const {
    if (root_length == 0)
      return false;
    memcpy(out, _text, MAX_SYSTEM_PATH);
    for (u32 i = root_length + 1; out[i] != 0; ++i) {
      if (out[i] != '/')
        continue;
      out[i] = 0;
      if (find_entry_kind(out) == EntryKind::LINK)
        return true;
      out[i] = '/';
    }
    return false;
  }

protected:
  char _text[MAX_SYSTEM_PATH];
};

// The full path of an entry that is written (created, opened for writing, moved or removed):
// nothing is written through a link below the root, so a folder along the way that is a link is
// the fatal error naming it; the path then is empty, and the write fails.
class WrittenPath : public FullPath {
public:
  WrittenPath(const String& root, const String& path) : FullPath(root, path) {
    char link[MAX_SYSTEM_PATH];
    if (link_along(root.size(), link)) {
      XERROR("Cannot write %s: %s is a link, and nothing is written through a link", _text, link);
      _text[0] = 0;
    }
  }
};

// The entry at an existing path.
FileEntry existing_entry(const String& root, const String& path) {
  FileEntry entry;
  const FullPath full(root, path);
  const bool found = find_file_entry(full.c_str(), entry);
  // The full path: a user needs to know where it was looked for (the data or bundle directory).
  XASSERT_MSG(found, "File does not exist %s", full.c_str());
  return entry;
}

}  // namespace

FileSystem::FileSystem(const String& root) : _root(root) {}

void FileSystem::full_path(const String& path, String& out) const {
  XASSERT(out.is_dynamic());
  out = String(FullPath(_root, path).c_str());
}

bool FileSystem::exists(const String& path) const {
  FileEntry entry;
  return find_file_entry(FullPath(_root, path).c_str(), entry);
}

EntryKind FileSystem::entry_kind(const String& path) const {
  return find_entry_kind(FullPath(_root, path).c_str());
}

bool FileSystem::link_along(const String& path, String& link) const {
  XASSERT(link.is_dynamic());
  char found[MAX_SYSTEM_PATH];
  if (!FullPath(_root, path).link_along(_root.size(), found))
    return false;
  link = String(found);
  return true;
}

bool FileSystem::is_directory(const String& path) const {
  return existing_entry(_root, path).directory;
}

u64 FileSystem::last_modified(const String& path) const {
  return existing_entry(_root, path).last_write_time;
}

bool FileSystem::find_last_modified(const String& path, u64& time) const {
  FileEntry entry;
  if (!find_file_entry(FullPath(_root, path).c_str(), entry))
    return false;
  time = entry.last_write_time;
  return true;
}

u32 FileSystem::size(const String& path) const {
  const u64 size = existing_entry(_root, path).size;
  XASSERT_MSG((size >> 32) == 0, "File size overflow");
  return u32(size);
}

void FileSystem::create_directory(const String& path) {
  const WrittenPath full(_root, path);
  const bool res = create_directory_at(full.c_str());
  // The full path: the directory asked for may be the root itself (an empty relative path).
  XASSERT_MSG(res, "Cannot create directory %s: %s", full.c_str(), system_error_text());
}

void FileSystem::delete_file(const String& path) {
  // Through a link, the file is not below the root: as good as deleted.
  const FullPath full(_root, path);
  char link[MAX_SYSTEM_PATH];
  if (!full.link_along(_root.size(), link))
    delete_file_at(full.c_str());
}

SharedPtr<InputBuffer> FileSystem::open_input(const String& file, Allocator& allocator,
                                              bool async) const {
  const FullPath full(_root, file);
  XASSERT_MSG(exists(file), "File does not exist %s", full.c_str());
  const u32 file_size = size(file);
  const FileHandle h = open_file_for_reading(full.c_str());
  XASSERT_MSG(h != INVALID_FILE_HANDLE, "Cannot open %s: %s", file.c_str(), system_error_text());
  if (h == INVALID_FILE_HANDLE)
    return SharedPtr<InputBuffer>();
  const SystemFile system_file(h, file_size, async, full.c_str());
  return SharedPtr<InputBuffer>(allocator.make_new<FileInputBuffer>(system_file, allocator),
                                allocator);
}

SharedPtr<OutputBuffer> FileSystem::open_output(const String& file, Allocator& allocator,
                                                bool append) {
  const WrittenPath full(_root, file);
  const FileHandle h = open_file_for_writing(full.c_str(), append);
  XASSERT_MSG(h != INVALID_FILE_HANDLE, "Cannot open %s: %s", file.c_str(), system_error_text());
  if (h == INVALID_FILE_HANDLE)
    return SharedPtr<OutputBuffer>();
  const SystemFile system_file(h, size(file), false, full.c_str());
  return SharedPtr<OutputBuffer>(allocator.make_new<FileOutputBuffer>(system_file, allocator),
                                 allocator);
}

void FileSystem::rename(const String& from, const String& to) {
  const bool res = rename_file_at(WrittenPath(_root, from).c_str(), WrittenPath(_root, to).c_str());
  XASSERT_MSG(res, "Cannot rename %s to %s: %s", from.c_str(), to.c_str(), system_error_text());
}

namespace {
void append_visible_name(void* user, const char* name) {
  if (name[0] == '.')
    return;
  Vector<String>& names = *static_cast<Vector<String>*>(user);
  names.resize(names.size() + 1);
  names.back() = String(name);
}
}  // namespace

void FileSystem::list(const String& directory, Vector<String>& names) const {
  const FullPath full(_root, directory);
  const bool listed = list_directory(full.c_str(), append_visible_name, &names);
  XASSERT_MSG(listed, "Cannot list dir %s", full.c_str());
}

void FileSystem::list_paths(const String& directory, Vector<String>& out) const {
  const u32 first = out.size();
  list(directory, out);
  String joined(out.allocator());
  for (u32 i = first; i < out.size(); ++i) {
    path::join(directory, out[i], joined);
    out[i] = joined;
  }
}

void make_path(FileSystem& fs, const String& path) {
  // The built path grows one component at a time in place, as path::split and path::join would
  // build it, without allocating.
  char built[MAX_SYSTEM_PATH];
  u32 n = 0;
  built[0] = 0;
  const char* text = path.c_str();
  const char* component = text;
  for (const char* c = text;; ++c) {
    if (*c != '/' && *c != '\\' && *c != 0)
      continue;
    const u32 length = u32(c - component);
    if (length > 0) {
      const u32 grown = n + (n > 0 ? 1 : 0) + length;
      XASSERT_MSG(grown < MAX_SYSTEM_PATH, "Path too long %s", text);
      if (grown >= MAX_SYSTEM_PATH)
        return;
      if (n > 0)
        built[n++] = '\\';
      memcpy(built + n, component, length);
      n = grown;
      built[n] = 0;
      const String built_path(built);
      // As the entry is, a link not followed: creating below a link would create where it points.
      switch (fs.entry_kind(built_path)) {
      case EntryKind::MISSING:
        fs.create_directory(built_path);
        break;
      case EntryKind::DIRECTORY:
        break;
      case EntryKind::LINK:
        XERROR("Cannot make the folder %s%s%s: it is a link, and nothing is written through a link",
               fs.root().c_str(), fs.root().empty() ? "" : "/", built);
        return;
      default:
        XASSERT_MSG(fs.is_directory(built_path), "Not a directory %s", built);
        return;
      }
    }
    if (*c == 0)
      break;
    component = c + 1;
  }
}

void list_files_recursive(FileSystem& fs, const String& path, Vector<String>& files) {
  if (!fs.is_directory(path)) {
    files.resize(files.size() + 1);
    files.back() = path;  // a copy on the vector's allocator
    return;
  }
  Vector<String> entries(files.allocator());
  fs.list_paths(path, entries);
  for (const String& entry : entries)
    list_files_recursive(fs, entry, files);
}

}  // namespace tundra
