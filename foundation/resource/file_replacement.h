#pragma once

#include "foundation/collection/string.h"
#include "foundation/collection/vector.h"
#include "foundation/filesystem/file_system.h"
#include "foundation/io/byte_stream.h"
#include "foundation/memory/shared_ptr.h"
#include "platform/os/file.h"

namespace tundra {

// The name under which a file is written before it takes its target's place, one per directory.
// It begins with a point, so directory listings, and with them the source walk, never see it.
extern const char* const PARTIAL_FILE_NAME;

// Writes a file so that nobody ever finds it half written: the bytes go to PARTIAL_FILE_NAME in
// the target's directory, and commit moves that file over the target in one step once every
// byte is written and the file closed (each write and the close are checked; a failure is
// fatal). A process that dies before the commit leaves the target as it was and a temporary
// that remove_partial_files clears. The data compiler writes every file of the data and bundle
// directories this way.
//
// Only one replacement per directory may be open at a time (they share the temporary's name).
class FileReplacement {
public:
  FileReplacement();
  // An open replacement that was not committed closes and removes its temporary.
  ~FileReplacement() noexcept(false);
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  // Starts writing path below the file system's root; the stream lives on allocator. The
  // directory must exist.
  void open(FileSystem& fs, const String& path, Allocator& allocator);
  // The stream into the temporary. Archives over it must be gone before commit.
  const SharedPtr<OutputBuffer>& stream() const { return _stream; }
  // Writes the last bytes, closes the temporary and moves it over the target.
  void commit();

private:
  void close_and_remove();

  FileSystem* _fs;
  SharedPtr<OutputBuffer> _stream;
  char _path[MAX_SYSTEM_PATH];
  char _temporary[MAX_SYSTEM_PATH];
};

// Writes size bytes to path through a FileReplacement.
void replace_file(FileSystem& fs, const String& path, const void* bytes, u32 size,
                  Allocator& allocator);

// Removes every temporary that an unfinished replacement left below the root; the listings are
// made on allocator.
void remove_partial_files(FileSystem& fs, Allocator& allocator);

// The journal of a DirectorySwitch in the directory it switches: while it is there, the
// directory is between two runs.
constexpr const char* SWITCH_JOURNAL_FILE_NAME = ".switch";
// The name a journal that cannot be carried out is set aside under (".2", ".3" ... after it when
// it is taken), kept for whoever wants to see what it held. It begins with a point, so listings
// never see it.
constexpr const char* SWITCH_JOURNAL_ASIDE_NAME = ".switch.aside";
// The most moves a switch holds and the most bytes its journal takes: a journal beyond them was
// not written by a switch, and reading it would hold up a program's start.
constexpr u32 MAX_SWITCH_MOVES = 65536;
constexpr u32 MAX_SWITCH_JOURNAL_BYTES = 16u << 20;

// Replaces several files of one directory as one step, so that a reader finds the old set or the
// new one whole, whatever moment the writer is killed at. The new files are written aside first
// (each through a FileReplacement) and added; commit writes the journal, a list of every move
// (SWITCH_JOURNAL_FILE_NAME, itself replaced in one step), then moves each file over its target
// and removes the journal. Up to the journal nothing has changed; once it is there the switch is
// made, and whoever finds it later (the next compile, a program starting on the directory)
// finishes the moves with finish_switch. The writer holds the directory's
// DATA_REPLACEMENT_LOCK_FILE_NAME from before the journal to its removal, and so does whoever
// finishes a switch, so a journal found under that lock belongs to a writer that died.
//
// No move passes through a link: a path of a move whose folder below the root is a link, a
// staged entry that is no file or a target that is a folder make the moves impossible, and
// nothing is moved.
class DirectorySwitch {
public:
  DirectorySwitch(FileSystem& fs, Allocator& allocator);
  DirectorySwitch(const DirectorySwitch&) = delete;
  DirectorySwitch& operator=(const DirectorySwitch&) = delete;

  // The file written aside at staged takes target's place at commit; paths below the root.
  void add(const String& staged, const String& target);
  bool empty() const { return _moves.empty(); }
  // Moves that cannot be carried out (more than a switch holds, or as above) are the fatal error
  // naming why, with nothing moved; a move that fails midway sets the journal aside as
  // finish_switch does, and is a fatal error.
  void commit();

private:
  FileSystem& _fs;
  Vector<String> _moves;  // staged, target, staged, target, ...
};

enum class SwitchEnd : u32 { NO_JOURNAL, FINISHED, SET_ASIDE };

// Whether the directory holds a journal: any entry at its name, a link or a pipe included (one
// that is no journal a switch wrote is set aside, never followed).
bool switch_pending(const FileSystem& fs);

// Finishes the switch whose journal the directory holds, if any: moves each file that is still
// aside to its target and removes the journal. The caller holds the directory's
// DATA_REPLACEMENT_LOCK_FILE_NAME. A journal is read only when it is a regular file of at most
// MAX_SWITCH_JOURNAL_BYTES, opened without waiting (a named pipe holds nothing up). One that
// cannot be carried out -- of another kind or size, not whole, listing more than MAX_SWITCH_MOVES
// moves or a move refused as above, or a move that fails -- is set aside under
// SWITCH_JOURNAL_ASIDE_NAME, with one error on the log:
//   "<journal> is set aside as <aside>: <why>. The directory is read as it is; the next compile
//   puts it right"
// Nothing of it is fatal: the directory is then read as it is.
SwitchEnd finish_switch(FileSystem& fs, Allocator& allocator);

// What a program starting on a directory does first: when a switch was left unfinished there, it
// takes the directory's DATA_REPLACEMENT_LOCK_FILE_NAME, waiting for a compile that holds it at
// most wait_seconds (saying so once on the log, naming the lock), and finishes it. A directory
// it cannot finish the switch of is read as it is, after an error on the log naming it.
void finish_interrupted_switch(FileSystem& fs, Allocator& allocator, u32 wait_seconds);

}  // namespace tundra
