#include "foundation/resource/file_replacement.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "foundation/error/captured_errors.h"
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
  // Whatever a run left under the temporary's name goes first: a link there is replaced, not
  // written through.
  fs.delete_file(String(_temporary));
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

// In a directory named by digits, entries named by digits are the numbered files of a data
// directory: they are not looked at, so the walk costs one listing per directory.
void remove_partial_files_below(FileSystem& fs, const String& directory, bool numbered,
                                Allocator& allocator) {
  char partial[MAX_SYSTEM_PATH];
  snprintf(partial, sizeof partial, "%s%s%s", directory.c_str(), directory.empty() ? "" : "/",
           PARTIAL_FILE_NAME);
  if (fs.entry_kind(String(partial)) != EntryKind::MISSING)
    fs.delete_file(String(partial));
  Vector<String> names(allocator);
  fs.list(directory, names);
  String entry(allocator);
  for (const String& name : names) {
    const bool digits = is_numbered_name(name.c_str());
    if (numbered && digits)
      continue;
    path::join(directory, name, entry);
    // A link is not followed: what it points to is no part of the directory.
    if (fs.entry_kind(entry) == EntryKind::DIRECTORY)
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

namespace {

// Why a journal cannot be carried out, as the log says it.
struct Refusal {
  char text[2 * MAX_SYSTEM_PATH + 256] = "";
};

// Words why into the refusal; false, for the caller to return.
__attribute__((format(printf, 2, 3))) bool refuse(Refusal& refusal, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(refusal.text, sizeof refusal.text, format, arguments);
  va_end(arguments);
  return false;
}

// Whether the moves (staged, target, staged, target ...) can be carried out: every path stays
// below the root and passes through no link there, every staged entry still there is a file and
// no target is a folder. Checked before the first move, so that moves refused have moved nothing.
bool moves_allowed(const FileSystem& fs, const Vector<String>& moves, u32 count, Refusal& refusal) {
  if (count / 2 > MAX_SWITCH_MOVES)
    return refuse(refusal, "it lists %u moves, more than the %u of a switch", count / 2, MAX_SWITCH_MOVES);
  String link(moves.allocator());
  for (u32 i = 0; i + 1 < count; i += 2) {
    const String& staged = moves[i];
    const String& target = moves[i + 1];
    for (const String* path : {&staged, &target}) {
      if (!below_root(path->c_str()))
        return refuse(refusal, "it moves %s, which is no path below the directory", path->c_str());
      if (fs.root().size() + 1 + path->size() >= MAX_SYSTEM_PATH)
        return refuse(refusal, "it moves a path of %u bytes, longer than the system takes (%.40s...)", path->size(),
                      path->c_str());
    }
    const EntryKind kind = fs.entry_kind(staged);
    // Moved before the switch was broken off: already in place.
    if (kind == EntryKind::MISSING)
      continue;
    for (const String* path : {&staged, &target})
      if (fs.link_along(*path, link))
        return refuse(refusal, "it moves %s, and %s is a link: nothing is moved through a link", path->c_str(), link.c_str());
    if (kind != EntryKind::FILE)
      return refuse(refusal, "it moves %s, which is no file", staged.c_str());
    if (fs.entry_kind(target) == EntryKind::DIRECTORY)
      return refuse(refusal, "it moves %s over the folder %s", staged.c_str(), target.c_str());
  }
  return true;
}

const char* kind_text(EntryKind kind) {
  switch (kind) {
  case EntryKind::DIRECTORY:
    return "a folder";
  case EntryKind::LINK:
    return "a link";
  default:
    return "a named pipe, a device or a socket";
  }
}

// Reads the journal into moves (paths, then "end"): true when it reads whole.
bool read_journal(const FileSystem& fs, Vector<String>& moves, Refusal& refusal) {
  const String journal(SWITCH_JOURNAL_FILE_NAME);
  const EntryKind kind = fs.entry_kind(journal);
  if (kind != EntryKind::FILE)
    return refuse(refusal, "it is %s, not a file", kind_text(kind));
  Allocator& allocator = moves.allocator();
  String path(allocator);
  fs.full_path(journal, path);
  FileEntry entry;
  if (!find_file_entry(path.c_str(), entry))
    return refuse(refusal, "it cannot be read (%s)", system_error_text());
  if (entry.size > MAX_SWITCH_JOURNAL_BYTES)
    return refuse(refusal, "it holds %llu bytes, more than the %u of a switch", static_cast<unsigned long long>(entry.size),
                  MAX_SWITCH_JOURNAL_BYTES);
  const FileHandle file = open_regular_file_for_reading(path.c_str());
  if (file == INVALID_FILE_HANDLE)
    return refuse(refusal, "it cannot be read (%s)", system_error_text());
  const u32 size = u32(entry.size);
  char* text = static_cast<char*>(allocator.allocate(size + 1, 1));
  const i64 got = read_file(file, text, size);
  const int error = errno;
  close_file(file);
  // One path a line, staged and target by turns, and "end": a journal is whole or refused. The
  // lines are counted before any is kept.
  u32 lines = 0;
  for (u32 i = 0; got == i64(size) && i < size; ++i)
    lines += text[i] == '\n' ? 1 : 0;
  const bool counted = got == i64(size) && lines / 2 <= MAX_SWITCH_MOVES;
  const char* start = text;
  if (counted) {
    moves.set_capacity(lines);
    for (const char* c = text; c < text + size; ++c)
      if (*c == '\n') {
        moves.push_back(String(allocator, start, u32(c - start)));
        start = c + 1;
      }
  }
  const bool whole = counted && start == text + size && memchr(text, 0, size) == nullptr && moves.size() % 2 == 1 &&
                     moves.back() == String("end");
  allocator.deallocate(text);
  if (got < 0) {
    errno = error;
    return refuse(refusal, "it cannot be read (%s)", system_error_text());
  }
  if (got != i64(size))
    return refuse(refusal, "it changed while it was read");
  if (!counted)
    return refuse(refusal, "it lists more than the %u moves of a switch", MAX_SWITCH_MOVES);
  if (!whole)
    return refuse(refusal, "it does not read whole: it is no list of files to put in place");
  return true;
}

// Carries out checked moves; a move that fails (its error captured in errors) stops them, and
// whatever was moved stays moved.
bool carry_out(FileSystem& fs, const Vector<String>& moves, u32 count, const CapturedErrors& errors) {
  String directory(moves.allocator());
  for (u32 i = 0; i + 1 < count && !errors.any(); i += 2) {
    if (fs.entry_kind(moves[i]) == EntryKind::MISSING)
      continue;
    path::directory(moves[i + 1], directory);
    if (!directory.empty())
      make_path(fs, directory);
    if (!errors.any())
      fs.rename(moves[i], moves[i + 1]);
  }
  return !errors.any();
}

// Moves the journal out of the way, under the first free name of SWITCH_JOURNAL_ASIDE_NAME and its
// numbered followers, with the one line that says so.
void set_journal_aside(FileSystem& fs, const Refusal& refusal, Allocator& allocator) {
  constexpr u32 MOST_ASIDE = 100;
  char name[64];
  for (u32 n = 1; n <= MOST_ASIDE; ++n) {
    if (n == 1)
      snprintf(name, sizeof name, "%s", SWITCH_JOURNAL_ASIDE_NAME);
    else
      snprintf(name, sizeof name, "%s.%u", SWITCH_JOURNAL_ASIDE_NAME, n);
    if (fs.entry_kind(String(name)) == EntryKind::MISSING)
      break;
  }
  const String journal(SWITCH_JOURNAL_FILE_NAME);
  String journal_path(allocator), aside_path(allocator);
  fs.full_path(journal, journal_path);
  fs.full_path(String(name), aside_path);
  CapturedErrors errors;
  fs.rename(journal, String(name));
  if (errors.any())
    log_error("FileReplacement", "%s cannot be carried out (%s), nor set aside (%s). The directory is read as it is",
              journal_path.c_str(), refusal.text, errors.message());
  else
    log_error("FileReplacement", "%s is set aside as %s: %s. The directory is read as it is; the next compile puts it "
              "right",
              journal_path.c_str(), aside_path.c_str(), refusal.text);
}

}  // namespace

void DirectorySwitch::commit() {
  if (_moves.empty())
    return;
  Allocator& allocator = _moves.allocator();
  Refusal refusal;
  if (!moves_allowed(_fs, _moves, _moves.size(), refusal)) {
    XERROR("Cannot put the files of this compile in place in %s: %s. The directory keeps what it held",
           _fs.root().c_str(), refusal.text);
    return;
  }
  String text(allocator);
  for (const String& path : _moves) {
    text.append(path);
    text.append_char('\n');
  }
  text.append("end\n");
  XASSERT_MSG(text.size() <= MAX_SWITCH_JOURNAL_BYTES,
              "Cannot put the files of this compile in place in %s: their list takes %u bytes, more than the %u of a "
              "switch",
              _fs.root().c_str(), text.size(), MAX_SWITCH_JOURNAL_BYTES);
  replace_file(_fs, String(SWITCH_JOURNAL_FILE_NAME), text.c_str(), text.size(), allocator);
  XASSERT_MSG(finish_switch(_fs, allocator) == SwitchEnd::FINISHED,
              "The files of this compile were not all put in place in %s (the line above says why)",
              _fs.root().c_str());
  _moves.clear();
}

bool switch_pending(const FileSystem& fs) {
  return fs.entry_kind(String(SWITCH_JOURNAL_FILE_NAME)) != EntryKind::MISSING;
}

SwitchEnd finish_switch(FileSystem& fs, Allocator& allocator) {
  const String journal(SWITCH_JOURNAL_FILE_NAME);
  if (!switch_pending(fs))
    return SwitchEnd::NO_JOURNAL;
  Refusal refusal;
  bool finished;
  {
    // Whatever the journal holds is no fatal error (a path too long, a move the system refuses):
    // each step goes on only while nothing was reported.
    CapturedErrors errors;
    Vector<String> moves(allocator);
    // The last line is "end".
    finished = read_journal(fs, moves, refusal) && !errors.any() &&
               moves_allowed(fs, moves, moves.size() - 1, refusal) && !errors.any() &&
               carry_out(fs, moves, moves.size() - 1, errors);
    // A captured report holds the words alone, without the rule it broke.
    if (errors.any())
      finished = refuse(refusal, "%s", errors.message());
  }
  if (finished) {
    fs.delete_file(journal);
    return SwitchEnd::FINISHED;
  }
  set_journal_aside(fs, refusal, allocator);
  return SwitchEnd::SET_ASIDE;
}

void finish_interrupted_switch(FileSystem& fs, Allocator& allocator, u32 wait_seconds) {
  if (!switch_pending(fs))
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
