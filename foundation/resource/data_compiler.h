#pragma once

#include "foundation/collection/map.h"
#include "foundation/collection/string.h"
#include "foundation/collection/vector.h"
#include "foundation/filesystem/file_system.h"
#include "foundation/resource/exploded_database_builder.h"
#include "foundation/resource/resource_type_callbacks.h"
#include "foundation/memory/trace_allocator.h"

namespace tundra {

class DataCompileParams;
struct ResourcePair;
class ExplodedDatabase;
class DirectorySwitch;

// What a compiler returns: one block of compiled bytes from the parameters' allocator (alignment
// given with allocate), which the data compiler writes whole and then frees. A size of 0 is a
// valid, empty resource.
struct CompileOutput {
  void* data = nullptr;
  u32 size = 0;
};

// A resource compiler: reads its inputs only through the parameters (so that they are recorded)
// and fills the output.
using CompileFunction = void (*)(DataCompileParams& params, CompileOutput& out);

struct CompilerRecord {
  String type;              // the resource type produced: a view of the registering caller's text
  String source_extension;  // likewise
  i32 version;
  u32 flags;                // handed to the compiler unchanged
  CompileFunction compile;
  bool force;  // the recorded version differs: compile every source regardless of time stamps
  bool copy;   // also write the output as a plain file at the resource's path
};

// The directory of the data directory where a run writes its results until the whole run has
// succeeded. Its name begins with a point, so listings never see it.
extern const char* const STAGED_DIRECTORY;

// The file of the data directory that a compile holds locked (lock_file) from its start to its
// end: a second compile of the directory waits for the first, saying so once on the log.
constexpr const char* DATA_COMPILE_LOCK_FILE_NAME = ".compiling";

// The name of the file that records each compiler's version in the data directory.
constexpr const char* COMPILE_VERSIONS_FILE_NAME = "compile_versions.sjson";

// Turns a source tree of resource descriptions and assets into the compiled data that the runtime
// loads. Compilers are registered by source-file extension; one compile run walks every file of
// the source directory, runs each compiler registered for the file's extension when the compiled
// result is out of date, and writes the results into the exploded database of the data directory.
// With a bundle directory it then packs every package source into a bundle there and copies the
// settings file beside the bundles.
//
// The compiled resource of source path p by a compiler of type t is named p with its extension
// replaced by t (units/box.unit gives units/box.unit and units/box.package).
//
// The walk visits regular files only, in byte order of the names within each directory, never
// follows a link, never sees names that begin with a point, and leaves out the data and bundle
// directories when they lie inside the source tree. A compile run stops at its first fatal
// error, and a run that stops changes nothing the runtime reads: each compiled result is written
// aside (into ".staged" in the data directory) and every resource that a package needs is checked
// to have been compiled or kept; only then do the results take their places: the numbered files
// (under numbers the index in place does not name), the builder data, then the plain copies and
// the index together as one DirectorySwitch, then the versions file. The bundles
// and the settings beside them are then written aside in the bundle directory and put in place
// together, as one DirectorySwitch that the next run finishes should this one be killed in it.
//
// Everything a compile run allocates comes from the compiler itself, a trace allocator named
// "data_compiler", so a leak is reported when it is destroyed. While it exists, every hashed name
// is recorded in "strings.txt" in the data directory. Main thread only.
class DataCompiler : public TraceAllocator {
public:
  // One update of the console server, so that a connected tool sees the run's log.
  using ConsolePump = void (*)();
  // A check of names that one resource gives and a later step looks up in others (a material's
  // shader, say), made once every source is compiled or kept and before anything of the last run
  // is replaced: a fatal error in it stops the run as a compiler's does.
  using RunCheck = void (*)(DataCompiler& compiler, ExplodedDatabaseBuilder& builder);

  // Over the default allocator.
  DataCompiler(const String& source_directory, const String& data_directory,
               const String& bundle_directory, const String& platform);
  // Creates the data directory and, when given, the bundle directory when they are missing (one
  // level only), then locks the data directory (DATA_COMPILE_LOCK_FILE_NAME) until it is
  // destroyed, waiting for another compile that holds it; a directory that cannot be locked is
  // fatal. The platform must be "win32".
  DataCompiler(const String& source_directory, const String& data_directory,
               const String& bundle_directory, const String& platform, Allocator& backing);
  ~DataCompiler() noexcept(false) override;
  DataCompiler(const DataCompiler&) = delete;
  DataCompiler& operator=(const DataCompiler&) = delete;

  // Appends a compiler to those of the extension; compilers of one extension run in the order
  // they were added. The texts must outlive the compiler.
  void add_compiler(const char* type, const char* source_extension, i32 version, u32 flags,
                    CompileFunction compile);
  // The type is also the source extension.
  void add_compiler(const char* type, i32 version, u32 flags, CompileFunction compile);
  // A verbatim copy of the source, version 1.
  void add_copy_compiler(const char* type);
  // Every compiler of the extension also writes its output as a plain file at the resource's
  // path in the data directory.
  void set_plain_copy(const char* source_extension);
  // A settings file other than "settings.ini" that is copied beside the bundles as well.
  void set_settings_file(const String& name);
  void set_console_pump(ConsolePump pump) { _console_pump = pump; }
  // Checks run in the order they were added.
  void add_run_check(RunCheck check) { _run_checks.push_back(check); }

  // One complete run.
  void compile();
  // One source with one compiler: compiled when its result is out of date (or forced). The
  // result is written aside; publish_staged_files puts it in place.
  void compile_file(ExplodedDatabaseBuilder& builder, CompilerRecord& record,
                    const String& source_path);
  // Fatal, naming the package's source and the resource, when a package of the run needs a
  // resource that no source of the run produced.
  void check_package_references(ExplodedDatabaseBuilder& builder);
  // Moves the results written aside to their places in the data directory: the numbered files,
  // or the plain copies.
  void publish_staged_files(bool plain);
  // The compiled bytes of a resource of the run (written aside when this run compiled it, in
  // place when it was kept) and a NUL after them, on allocator; size gets the byte count.
  char* read_result(ExplodedDatabaseBuilder& builder, const ExplodedDatabaseBuilder::Key& key,
                    Allocator& allocator, u32* size);
  // A resource of the run read as the runtime loads it: `load` (the type's load callback) over its
  // compiled bytes, within an error context naming its source. What the callback made, on
  // allocator, or null when it refused the bytes.
  void* load_result(ExplodedDatabaseBuilder& builder, const ExplodedDatabaseBuilder::Key& key,
                    ResourceLoadFunction load, Allocator& allocator);
  // The source that made a resource of the run (what its compile read first); null when the
  // builder has no record of it.
  static const String* source_of(const ExplodedDatabaseBuilder& builder, const ExplodedDatabaseBuilder::Key& key);

  // The whole source file and a NUL after it, on allocator (alignment 4); size (when not null)
  // gets the byte count without the NUL. A missing file is fatal.
  char* read_source_file(const String& path, Allocator& allocator, u32* size);
  // Creates or truncates a file of the source tree; one that holds the bytes already is not
  // written.
  void write_source_file(const String& path, Allocator& allocator, u32 size, const void* bytes);

  // Forces every compiler whose type's recorded version differs from its own (or is missing).
  // A versions file that does not parse counts as missing, with a warning.
  void load_compile_versions();
  void save_compile_versions();
  // Writes the bundle of one package source aside and adds it to the switch of the bundle
  // directory, or leaves the bundle in place when it is newer than the package source and every
  // resource of the package.
  void make_bundle(ExplodedDatabase& database, const String& package_source_path, DirectorySwitch& bundles);

  FileSystem& source_directory() { return _source_directory; }
  FileSystem& data_directory() { return _data_directory; }
  FileSystem& bundle_directory() { return _bundle_directory; }
  bool has_bundle() const { return _has_bundle; }
  const String& platform() const { return _platform; }
  const Map<String, Vector<CompilerRecord>>& compilers() const { return _compilers; }

private:
  // Every regular file below directory, as paths with slashes, depth first.
  void list_sources(const String& directory, Vector<String>& files);
  void pump_console();
  // Copies a settings file from the source root aside in the bundle directory, to take its
  // place there with the switch.
  void copy_to_bundles(const String& name, DirectorySwitch& bundles);
  // Finishes the switch of a run killed while it put its files in place in the directory.
  void finish_killed_switch(FileSystem& directory);
  // Removes what a run that stopped left aside in the data or bundle directory. The run's own
  // folders there -- STAGED_DIRECTORY and, when numbered, the folders of numbered files -- that
  // are no folders (links above all) are removed first, with a warning naming each:
  //   "<path> is a link: it is removed, and this compile makes a folder of its own there (what
  //   the link points to is left as it is)"
  // so that nothing of the run is read or written through a link.
  void remove_staged_files(FileSystem& directory, bool numbered);
  void lock_data_directory();
  // Deletes the files this run wrote aside (the error reporter calls it when a fatal error ends
  // the process).
  static void discard_staged_files(void* compiler);
  // Writes a result aside, to take target's place in the data directory at publish_staged_files.
  void stage(const String& staged, const String& target, const CompileOutput& out);
  // The fatal report of a resource that a package needs and no source makes.
  void report_missing_reference(const String& package_source, const ResourcePair& missing);
  // The warning that two package sources list the same resource.
  void warn_shared(const ResourcePair& resource, const String& first, const String& second);
  // The type and name texts of a resource the package source lists (with the source that names it
  // in by); false, and the ids' texts, when collecting the list again does not find it.
  bool name_listed(const String& package_source, const ResourcePair& listed, String& type, String& name, String* by);
  // The list of a compiled package; false when its bytes are no such list.
  bool read_package_list(ExplodedDatabaseBuilder& builder, const ExplodedDatabaseBuilder::Key& key,
                         Vector<ResourcePair>& list);
  // Where a resource's compiled bytes are: aside when this run compiled it, in place otherwise.
  String result_path(ExplodedDatabaseBuilder& builder, const ExplodedDatabaseBuilder::Key& key);

  // A result written aside: where it is, and where it goes.
  struct StagedFile {
    explicit StagedFile(Allocator& a) : staged(a), target(a), plain(false) {}
    String staged;
    String target;
    bool plain;  // a plain copy, not a numbered file
  };

  FileSystem _source_directory;
  FileSystem _data_directory;
  FileSystem _bundle_directory;
  bool _has_bundle;
  String _platform;
  Map<String, Vector<CompilerRecord>> _compilers;
  String _settings_file;
  ConsolePump _console_pump;
  // The data and bundle directories relative to the source root, when they lie inside it.
  String _data_inside_source;
  String _bundle_inside_source;
  Vector<StagedFile> _staged;
  Vector<RunCheck> _run_checks;
  // DATA_COMPILE_LOCK_FILE_NAME, held from the constructor to the destructor.
  FileHandle _compile_lock;
};

// The verbatim copy of the source file.
void copy_compile(DataCompileParams& params, CompileOutput& out);

}  // namespace tundra
