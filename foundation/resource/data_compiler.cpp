#include "foundation/resource/data_compiler.h"

#include <cstdio>
#include <cstring>

#include "foundation/collection/hash_map.h"
#include "foundation/collection/string_stream.h"
#include "foundation/config/simplified_json.h"
#include "foundation/error/error.h"
#include "foundation/error/error_context.h"
#include "foundation/error/log.h"
#include "foundation/filesystem/path.h"
#include "foundation/io/archive.h"
#include "foundation/io/checksum.h"
#include "foundation/io/memory_buffers.h"
#include "foundation/memory/shared_ptr.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/temp_allocator.h"
#include "foundation/resource/bundle.h"
#include "foundation/resource/data_compile_params.h"
#include "foundation/resource/exploded_database.h"
#include "foundation/resource/exploded_database_builder.h"
#include "foundation/resource/file_replacement.h"
#include "foundation/resource/package_resource.h"
#include "foundation/resource/resource_pair.h"
#include "foundation/utility/id_string_repository.h"
#include "platform/os/clock.h"

namespace tundra {

namespace {

// The directory of a file system, created when missing.
void create_when_missing(FileSystem& fs) {
  if (!fs.exists(String()))
    fs.create_directory(String());
}

// The absolute path of a directory without links, with slashes; empty when it cannot be found.
void resolved(const String& directory, char (&out)[MAX_SYSTEM_PATH]) {
  char text[MAX_SYSTEM_PATH];
  snprintf(text, sizeof text, "%s", directory.empty() ? "." : directory.c_str());
  for (char* c = text; *c; ++c)
    if (*c == '\\')
      *c = '/';
  if (!resolve_path(text, out, MAX_SYSTEM_PATH))
    out[0] = 0;
}

// The path of directory relative to the source root when it lies strictly inside it.
void inside_source(const char* source, const String& directory, String& out) {
  char path[MAX_SYSTEM_PATH];
  resolved(directory, path);
  const size_t n = strlen(source);
  if (n > 0 && path[0] != 0 && strncmp(path, source, n) == 0 && path[n] == '/')
    out = String(path + n + 1);
}

// The versions file as this compiler writes it: lines `type = version`, type names made of
// lower-case letters, digits and underscores. Anything else counts as damaged.
bool versions_text_is_sound(const char* text, u32 size) {
  const char* end = text + size;
  for (const char* p = text; p < end;) {
    const char* line_end = static_cast<const char*>(memchr(p, '\n', size_t(end - p)));
    if (!line_end)
      line_end = end;
    if (line_end > p) {
      const char* c = p;
      while (c < line_end && ((*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9') || *c == '_'))
        ++c;
      if (c == p || line_end - c < 4 || strncmp(c, " = ", 3) != 0)
        return false;
      c += 3;
      if (*c == '-')
        ++c;
      const char* digits = c;
      while (c < line_end && *c >= '0' && *c <= '9')
        ++c;
      // A leading zero is no number this compiler writes, and the reader takes "06" for two.
      if (c == digits || c != line_end || c - digits > 9 || (*digits == '0' && c - digits > 1))
        return false;
    }
    p = line_end + 1;
  }
  return true;
}

// The whole file and a NUL after it, on allocator; size (when not null) gets the byte count. A
// file that cannot be opened was reported as a fatal error; when the report returns, it reads as
// empty.
char* read_whole_file(const FileSystem& fs, const String& path, Allocator& allocator, u32* size) {
  const SharedPtr<InputBuffer> buffer = fs.open_input(path, allocator, false);
  if (!buffer) {
    char* empty = static_cast<char*>(allocator.allocate(1, 4));
    empty[0] = 0;
    if (size)
      *size = 0;
    return empty;
  }
  InputArchive in(buffer, allocator);
  const u32 n = u32(in.size());
  char* data = static_cast<char*>(allocator.allocate(n + 1, 4));
  in.read(data, n);
  data[n] = 0;
  if (size)
    *size = n;
  return data;
}

// The text of an id: its name where it is known, its hash otherwise.
const char* id_text(const IdString64& id) { return id.report_name(); }

// DATA_REPLACEMENT_LOCK_FILE_NAME held for its lifetime. The lock goes with the process however
// it ends; the file stays, as a reader may be waiting on it.
class ReplacementLock {
public:
  ReplacementLock(FileSystem& data_directory, Allocator& allocator) : _handle(INVALID_FILE_HANDLE) {
    String path(allocator);
    data_directory.full_path(DATA_REPLACEMENT_LOCK_FILE_NAME, path);
    _handle = lock_file(path.c_str());
    // Nothing is replaced unprotected: a program reading the data meanwhile could miss it.
    XASSERT_MSG(_handle != INVALID_FILE_HANDLE, "Cannot lock %s (%s): nothing of this compile was put in place",
                path.c_str(), system_error_text());
  }
  ~ReplacementLock() {
    if (_handle != INVALID_FILE_HANDLE)
      close_file(_handle);
  }
  ReplacementLock(const ReplacementLock&) = delete;
  ReplacementLock& operator=(const ReplacementLock&) = delete;

private:
  FileHandle _handle;
};

}  // namespace

const char* const STAGED_DIRECTORY = ".staged";

void copy_compile(DataCompileParams& params, CompileOutput& out) {
  u32 size = 0;
  const char* bytes = params.read(&size);
  out.data = params.allocator().allocate(size > 0 ? size : 1, 4);
  memcpy(out.data, bytes, size);
  out.size = size;
}

DataCompiler::DataCompiler(const String& source_directory, const String& data_directory,
                           const String& bundle_directory, const String& platform)
    : DataCompiler(source_directory, data_directory, bundle_directory, platform,
                   *default_allocator()) {}

DataCompiler::DataCompiler(const String& source_directory, const String& data_directory,
                           const String& bundle_directory, const String& platform,
                           Allocator& backing)
    : TraceAllocator("data_compiler", backing),
      _source_directory(String(*this, source_directory.c_str())),
      _data_directory(String(*this, data_directory.c_str())),
      _bundle_directory(String(*this, bundle_directory.c_str())), _has_bundle(false),
      _platform(*this, platform.c_str()), _compilers(*this), _settings_file(*this),
      _console_pump(nullptr), _data_inside_source(*this), _bundle_inside_source(*this),
      _staged(*this), _run_checks(*this), _compile_lock(INVALID_FILE_HANDLE) {
  XASSERT(_platform == "win32");
  create_when_missing(_data_directory);
  lock_data_directory();
  _has_bundle = !bundle_directory.empty();
  if (_has_bundle)
    create_when_missing(_bundle_directory);
  char source[MAX_SYSTEM_PATH];
  resolved(source_directory, source);
  inside_source(source, data_directory, _data_inside_source);
  if (_has_bundle)
    inside_source(source, bundle_directory, _bundle_inside_source);
  create_id_string_repository(_data_directory, "strings.txt", *this);
  // A run that fails leaves nothing aside, also when a fatal error ends the process.
  set_error_exit_hook(&DataCompiler::discard_staged_files, this);
}

void DataCompiler::discard_staged_files(void* compiler) {
  DataCompiler& c = *static_cast<DataCompiler*>(compiler);
  for (const StagedFile& f : c._staged)
    c._data_directory.delete_file(f.staged);
  c._staged.clear();
}

void DataCompiler::lock_data_directory() {
  String path(*this);
  _data_directory.full_path(DATA_COMPILE_LOCK_FILE_NAME, path);
  bool held = false;
  _compile_lock = try_lock_file(path.c_str(), &held);
  if (_compile_lock == INVALID_FILE_HANDLE && held) {
    log_info("Compiler", "Waiting for the compile that holds %s to finish", path.c_str());
    _compile_lock = lock_file(path.c_str());
  }
  XASSERT_MSG(_compile_lock != INVALID_FILE_HANDLE, "Cannot lock the data directory %s (%s: %s): nothing was compiled",
              _data_directory.root().c_str(), path.c_str(), system_error_text());
}

DataCompiler::~DataCompiler() noexcept(false) {
  set_error_exit_hook(nullptr, nullptr);
  // A run that stopped leaves nothing aside.
  discard_staged_files(this);
  destroy_id_string_repository();
  if (_compile_lock != INVALID_FILE_HANDLE)
    close_file(_compile_lock);
  // The other members go before the trace allocator base checks that everything came back.
}

void DataCompiler::add_compiler(const char* type, const char* source_extension, i32 version,
                                u32 flags, CompileFunction compile) {
  const CompilerRecord record{String(type), String(source_extension), version, flags, compile,
                              false, false};
  _compilers.insert(String(source_extension))->value.push_back(record);
}

void DataCompiler::add_compiler(const char* type, i32 version, u32 flags,
                                CompileFunction compile) {
  add_compiler(type, type, version, flags, compile);
}

void DataCompiler::add_copy_compiler(const char* type) {
  add_compiler(type, type, 1, 0, copy_compile);
}

void DataCompiler::set_plain_copy(const char* source_extension) {
  for (CompilerRecord& r : _compilers.insert(String(source_extension))->value)
    r.copy = true;
}

void DataCompiler::set_settings_file(const String& name) { _settings_file = name; }

void DataCompiler::pump_console() {
  if (_console_pump)
    _console_pump();
}

void DataCompiler::list_sources(const String& directory, Vector<String>& files) {
  Vector<String> names(*this);
  _source_directory.list(directory, names);
  String entry(*this);
  for (const String& name : names) {
    entry = directory;
    if (!entry.empty())
      entry.append_char('/');
    entry.append(name);
    switch (_source_directory.entry_kind(entry)) {
    case EntryKind::FILE:
      files.resize(files.size() + 1);
      files.back() = entry;
      break;
    case EntryKind::DIRECTORY:
      if (entry != _data_inside_source && entry != _bundle_inside_source)
        list_sources(entry, files);
      break;
    default:
      // Links, pipes and devices are no sources: a pipe would never end.
      break;
    }
  }
}

void DataCompiler::compile() {
  // A run killed while it put its index or its bundles in place is finished first: the directory
  // then holds that run whole, and this run starts from it.
  finish_killed_switch(_data_directory);
  remove_staged_files(_data_directory, true);
  if (_has_bundle) {
    finish_killed_switch(_bundle_directory);
    remove_partial_files(_bundle_directory, *this);
    remove_staged_files(_bundle_directory, false);
  }
  load_compile_versions();
  ExplodedDatabaseBuilder builder(&_data_directory, *this);
  // The names of compiled resources reach the names file only while they are compiled: a file
  // that lacks some (lost, or left short by a run of an older build) is made whole again only by
  // compiling everything.
  if (!builder.names_recorded()) {
    log_warning("Compiler", "strings.txt lacks names of compiled resources: everything is compiled again");
    for (auto& entry : _compilers)
      for (CompilerRecord& record : entry.value)
        record.force = true;
  }
  Vector<String> files(*this);
  list_sources(String(), files);
  String extension(*this);
  for (String& file : files) {
    pump_console();
    for (char* c = file.data(); *c; ++c)
      if (*c == '\\')
        *c = '/';
    XASSERT_MSG(string::is_lowercase(file), "Files must be lowercase strings: '%s'", file.c_str());
    path::extension(file, extension);
    const auto it = _compilers.find(extension);
    if (it == _compilers.end())
      continue;
    for (CompilerRecord& record : it->value)
      compile_file(builder, record, file);
  }
  // Nothing of the last run is replaced before the whole run is known to be good.
  check_package_references(builder);
  for (RunCheck check : _run_checks)
    check(*this, builder);
  if (_has_bundle) {
    for (const String& name : {String("settings.ini"), _settings_file})
      if (!name.empty())
        XASSERT_MSG(_source_directory.exists(name),
                    "The source directory has no %s, which goes beside the bundles", name.c_str());
  }
  {
    // A program that reads the data directory meanwhile and misses a resource in the index it
    // holds waits for this before it reads the index again (ExplodedDatabase).
    const ReplacementLock lock(_data_directory, *this);
    // The numbered files go to numbers the index in place does not name, so it stays whole until
    // the new one replaces it. The plain copies (the settings a program reads first) and the
    // index then take their places as one switch.
    publish_staged_files(false);
    DirectorySwitch data(_data_directory, *this);
    for (u32 i = 0; i < _staged.size();) {
      if (!_staged[i].plain) {
        ++i;
        continue;
      }
      data.add(_staged[i].staged, _staged[i].target);
      _staged.erase(_staged.begin() + i);
    }
    char staged_index[MAX_SYSTEM_PATH];
    snprintf(staged_index, sizeof staged_index, "%s/%s", STAGED_DIRECTORY, EXPLODED_DATABASE_FILE_NAME);
    builder.save(&data, staged_index);
    data.commit();
    save_compile_versions();
    builder.delete_stale_files();
  }

  if (_has_bundle) {
    // The bundles and the settings beside them are written aside, then put in place as one
    // switch: a program running from the directory finds one run's bundles, never a mix.
    ExplodedDatabase database(_data_directory, *this);
    DirectorySwitch bundles(_bundle_directory, *this);
    for (const String& file : files) {
      path::extension(file, extension);
      if (extension != "package")
        continue;
      pump_console();
      make_bundle(database, file, bundles);
    }
    copy_to_bundles("settings.ini", bundles);
    if (!_settings_file.empty() && _settings_file != "settings.ini")
      copy_to_bundles(_settings_file, bundles);
    const ReplacementLock lock(_bundle_directory, *this);
    bundles.commit();
  }
}

void DataCompiler::compile_file(ExplodedDatabaseBuilder& builder, CompilerRecord& record,
                                const String& source_path) {
  ErrorContext context("While compiling:", source_path);
  String name(*this);
  path::change_extension(source_path, record.type, name);
  // A plain copy damaged or removed since the last run, or left behind by a run killed before it
  // put it in place, is made again with its numbered file.
  if (!record.force && !builder.needs_compile(name, _source_directory) &&
      !(record.copy && (builder.changed_since_saved(name) || !builder.holds_output(name, name)))) {
    builder.keep(name);
    return;
  }
  const u64 start = performance_counter();
  log_info("Compiler", "Compiling %s", name.c_str());
  DataCompileParams params(*this, *this, _platform);
  params.set_flags(record.flags);
  params.set_source_path(source_path);
  CompileOutput out;
  record.compile(params, out);

  // Written aside under its number; it takes its place once the whole run has succeeded.
  char staged[MAX_SYSTEM_PATH];
  const u32 number = builder.take_number(name, out.size, checksum(out.data, out.size));
  snprintf(staged, sizeof staged, "%s/%u", STAGED_DIRECTORY, number);
  char target[NUMBERED_FILE_PATH_SIZE];
  numbered_file_path(number, target);
  stage(String(staged), String(target), out);
  builder.set_dependencies(name, params.dependencies(), params.missing_files(), _source_directory);
  if (record.copy) {
    snprintf(staged, sizeof staged, "%s/copy%u", STAGED_DIRECTORY, _staged.size());
    stage(String(staged), name, out);
  }
  deallocate(out.data);
  log_info("Compiler", "Compiled %s in %f seconds", name.c_str(),
           counter_seconds(start, performance_counter()));
}

void DataCompiler::stage(const String& staged, const String& target, const CompileOutput& out) {
  FileReplacement output;
  output.open(_data_directory, staged, *this);
  if (out.size > 0) {
    OutputArchive archive(output.stream(), *this);
    archive.write(out.data, out.size);
  }
  output.commit();
  // Compiled twice in one run (two sources of one resource): the later result is what goes.
  for (const StagedFile& f : _staged)
    if (f.staged == staged)
      return;
  _staged.resize(_staged.size() + 1);
  _staged.back().staged = staged;
  _staged.back().target = target;
  _staged.back().plain = !is_numbered_file_path(target.c_str());
}

void DataCompiler::remove_staged_files(FileSystem& directory, bool numbered) {
  // The compile's own folders, the numbered ones by their names of digits (listings never see
  // STAGED_DIRECTORY, whose name begins with a point).
  const String staged(STAGED_DIRECTORY);
  Vector<String> own(*this);
  if (numbered) {
    directory.list(String(), own);
    for (u32 i = own.size(); i-- > 0;)
      if (!is_numbered_name(own[i].c_str()))
        own.erase(own.begin() + i);
  }
  own.push_back(staged);
  // One that is no folder is no folder of a run: a link goes (itself, never what it points to),
  // and with it every write that would pass through it.
  String full(*this);
  for (const String& name : own) {
    const EntryKind kind = directory.entry_kind(name);
    if (kind == EntryKind::MISSING || kind == EntryKind::DIRECTORY)
      continue;
    directory.full_path(name, full);
    log_warning("Compiler", "%s is %s: it is removed, and this compile makes a folder of its own there%s", full.c_str(),
                kind == EntryKind::LINK ? "a link" : "no folder",
                kind == EntryKind::LINK ? " (what the link points to is left as it is)" : "");
    directory.delete_file(name);
  }
  if (directory.entry_kind(staged) == EntryKind::MISSING) {
    directory.create_directory(staged);
    return;
  }
  Vector<String> names(*this);
  directory.list_paths(staged, names);
  for (const String& name : names)
    directory.delete_file(name);
}

void DataCompiler::finish_killed_switch(FileSystem& directory) {
  if (!switch_pending(directory))
    return;
  const ReplacementLock lock(directory, *this);
  finish_switch(directory, *this);
}

void DataCompiler::publish_staged_files(bool plain) {
  String directory(*this);
  for (u32 i = 0; i < _staged.size();) {
    const StagedFile& f = _staged[i];
    if (f.plain != plain) {
      ++i;
      continue;
    }
    path::directory(f.target, directory);
    if (!directory.empty())
      make_path(_data_directory, directory);
    _data_directory.rename(f.staged, f.target);
    _staged.erase(_staged.begin() + i);
  }
}

String DataCompiler::result_path(ExplodedDatabaseBuilder& builder, const ExplodedDatabaseBuilder::Key& key) {
  const u32 number = builder.file_numbers().find(key)->value;
  char file[MAX_SYSTEM_PATH];
  snprintf(file, sizeof file, "%s/%u", STAGED_DIRECTORY, number);
  String path(*this, file);
  if (!_data_directory.exists(path)) {
    char numbered[NUMBERED_FILE_PATH_SIZE];
    numbered_file_path(number, numbered);
    path = String(numbered);
  }
  return path;
}

char* DataCompiler::read_result(ExplodedDatabaseBuilder& builder, const ExplodedDatabaseBuilder::Key& key,
                                Allocator& allocator, u32* size) {
  return read_whole_file(_data_directory, result_path(builder, key), allocator, size);
}

void* DataCompiler::load_result(ExplodedDatabaseBuilder& builder, const ExplodedDatabaseBuilder::Key& key,
                                ResourceLoadFunction load, Allocator& allocator) {
  const String* source = source_of(builder, key);
  const ErrorContext context("While checking the result of:", source ? *source : key.name);
  u32 size = 0;
  char* bytes = read_result(builder, key, *this, &size);
  const IdString64 name(key.name);
  void* loaded = nullptr;
  {
    InputArchive in(SharedPtr<InputBuffer>(make_new<MemoryInputBuffer>(bytes, size), *this), *this);
    loaded = load(nullptr, &name, in, allocator, nullptr);
  }
  deallocate(bytes);
  return loaded;
}

const String* DataCompiler::source_of(const ExplodedDatabaseBuilder& builder, const ExplodedDatabaseBuilder::Key& key) {
  const auto deps = builder.dependencies().find(key);
  return deps == builder.dependencies().end() || deps->value.empty() ? nullptr : &deps->value[0];
}

void DataCompiler::check_package_references(ExplodedDatabaseBuilder& builder) {
  TempAllocator ta;
  ResourcePairSet produced(ta);
  for (const ExplodedDatabaseBuilder::Key& key : builder.current()) {
    produced.make_room();
    produced.insert({IdString64(key.type), IdString64(key.name)});
  }
  String extension(ta);
  Vector<ResourcePair> list(ta);
  // The first package source that lists each resource, by its place in sources: a resource that
  // two packages hold is loaded once, by the package loaded first, and shared by the other.
  Vector<const String*> sources(ta);
  HashMap<ResourcePair, u32, ResourcePairHash> holder(ta);
  for (const ExplodedDatabaseBuilder::Key& key : builder.current()) {
    if (key.type != "package")
      continue;
    // Only package sources are checked: the package a unit yields lists the unit, which nothing
    // compiles yet, and it gets no bundle.
    const String* source = source_of(builder, key);
    if (!source)
      continue;
    path::extension(*source, extension);
    if (extension != "package")
      continue;
    list.clear();
    if (!read_package_list(builder, key, list)) {
      String full(ta);
      _data_directory.full_path(result_path(builder, key), full);
      XERROR("The compiled package %s of %s is damaged: delete it and compile again", full.c_str(),
             source->c_str());
      continue;
    }
    for (const ResourcePair& p : list)
      if (!produced.has(p)) {
        report_missing_reference(*source, p);
        break;
      }
    sources.push_back(source);
    for (const ResourcePair& p : list) {
      const u32 at = holder.find(p);
      if (at == holder.END_OF_LIST)
        holder[p] = sources.size() - 1;
      else
        warn_shared(p, *sources[holder.entry(at).value], *source);
    }
  }
}

void DataCompiler::warn_shared(const ResourcePair& resource, const String& first, const String& second) {
  String type(*this), name(*this);
  name_listed(second, resource, type, name, nullptr);
  log_warning("Compiler", "The %s '%s' is in two packages, %s and %s: a program that loads both loads it once, with "
              "the package it loads first, and the other shares it",
              type.c_str(), name.c_str(), first.c_str(), second.c_str());
}

bool DataCompiler::name_listed(const String& package_source, const ResourcePair& listed, String& type, String& name,
                               String* by) {
  // The compiled list holds ids only: the names come from collecting the source's list again.
  DataCompileParams params(*this, *this, _platform);
  params.set_source_path(package_source);
  TempAllocator ta;
  Vector<ResourcePair> named(ta);
  Vector<const char*> named_by(ta);
  String extension(ta);
  path::extension(package_source, extension);
  if (extension == "package" && _source_directory.exists(package_source))
    package_resource::collect(params, named, &named_by);
  type = String(id_text(listed.type));
  name = String(id_text(listed.name));
  for (u32 i = 0; i < named.size(); ++i)
    if (named[i] == listed) {
      type = String(id_text(named[i].type));
      name = String(id_text(named[i].name));
      if (by)
        *by = String(named_by[i]);
      return true;
    }
  return false;
}

void DataCompiler::report_missing_reference(const String& package_source, const ResourcePair& missing) {
  String type(*this), name(*this), named_by(*this);
  const bool named = name_listed(package_source, missing, type, name, &named_by);
  const char* by = named ? named_by.c_str() : nullptr;
  // Blamed on the source that names it: the package itself, or the unit, material, state machine
  // or configuration it lists.
  if (!by)
    XERROR("%s needs %s '%s' (itself or through a resource it lists), but no source makes it",
           package_source.c_str(), type.c_str(), name.c_str());
  else if (package_source == by)
    XERROR("%s lists %s '%s', but no source makes it", package_source.c_str(), type.c_str(), name.c_str());
  else
    XERROR("%s names %s '%s', but no source makes it (%s needs it)", by, type.c_str(), name.c_str(),
           package_source.c_str());
}

bool DataCompiler::read_package_list(ExplodedDatabaseBuilder& builder, const ExplodedDatabaseBuilder::Key& key,
                                     Vector<ResourcePair>& list) {
  u32 size = 0;
  char* bytes = read_result(builder, key, *this, &size);
  u32 count = 0;
  bool sound = size >= 4;
  if (sound) {
    memcpy(&count, bytes, 4);
    sound = count <= (size - 4) / 16 && size == 4 + 16 * count;
  }
  if (sound) {
    list.set_capacity(count);
    for (u32 i = 0; i < count; ++i) {
      u64 ids[2];
      memcpy(ids, bytes + 4 + 16 * i, 16);
      list.push_back({IdString64(ids[0]), IdString64(ids[1])});
    }
  }
  deallocate(bytes);
  return sound;
}

char* DataCompiler::read_source_file(const String& path, Allocator& allocator, u32* size) {
  return read_whole_file(_source_directory, path, allocator, size);
}

void DataCompiler::write_source_file(const String& path, Allocator& allocator, u32 size,
                                     const void* bytes) {
  // A file that already holds the bytes is left alone: two compiles of one source tree write the
  // same file, and the second writer would be refused while the first holds it.
  if (_source_directory.exists(path)) {
    u32 held = 0;
    char* text = read_whole_file(_source_directory, path, allocator, &held);
    const bool same = held == size && memcmp(text, bytes, size) == 0;
    allocator.deallocate(text);
    if (same)
      return;
  }
  OutputArchive out(_source_directory.open_output(path, allocator, false), allocator);
  out.write(bytes, size);
}

void DataCompiler::load_compile_versions() {
  DynamicConfigValue versions(*this);
  const String file(COMPILE_VERSIONS_FILE_NAME);
  if (_data_directory.exists(file)) {
    u32 size = 0;
    char* text = read_whole_file(_data_directory, file, *this, &size);
    if (versions_text_is_sound(text, size))
      parse_simplified_json(text, text + size, versions);
    else
      log_warning("Compiler", "Ignoring damaged %s: every compiler runs again",
                  COMPILE_VERSIONS_FILE_NAME);
    deallocate(text);
  }
  for (auto& entry : _compilers)
    for (CompilerRecord& record : entry.value) {
      const DynamicConfigValue& recorded = versions[record.type];
      if (!recorded.is_integer() || recorded.to_integer() != record.version)
        record.force = true;
    }
}

void DataCompiler::save_compile_versions() {
  DynamicConfigValue versions(*this);
  versions.set_empty_object();
  for (const auto& entry : _compilers)
    for (const CompilerRecord& record : entry.value)
      versions[record.type].set_integer(record.version);
  StringStream text(*this);
  write_simplified_json(versions, text);
  replace_file(_data_directory, COMPILE_VERSIONS_FILE_NAME, text.buffer().data(),
               text.buffer().size(), *this);
}

void DataCompiler::make_bundle(ExplodedDatabase& database, const String& package_source_path,
                               DirectorySwitch& bundles) {
  const ErrorContext context("While making the bundle of:", package_source_path);
  const u64 start = performance_counter();
  String package_name(*this);
  path::strip_extension(package_source_path, package_name);
  char file_name[BUNDLE_FILE_NAME_SIZE];
  bundle_file_name(IdString64(package_name), file_name);
  const String bundle_file(file_name);

  DataCompileParams params(*this, *this, _platform);
  params.set_source_path(package_source_path);
  Vector<ResourcePair> list(*this);
  package_resource::collect(params, list);

  const u64 newest = newest_resource_time(list, database);
  const u64 package_time = _source_directory.last_modified(package_source_path);
  const u64 bundle_time =
      _bundle_directory.exists(bundle_file) ? _bundle_directory.last_modified(bundle_file) : 0;
  if (newest <= bundle_time && package_time <= bundle_time) {
    // Time stamps say nothing of a bundle that was cut short, altered or copied over.
    bool intact;
    {
      InputArchive in(_bundle_directory.open_input(bundle_file, *this, false), *this);
      intact = bundle_matches(list, database, in);
    }
    if (intact) {
      log_info("Compiler", "Skipping unmodified bundle %s -> %s", package_name.c_str(), file_name);
      return;
    }
    log_warning("Compiler", "Bundle %s does not hold what package %s lists: it is made again",
                file_name, package_name.c_str());
  }
  log_info("Compiler", "Making bundle %s -> %s", package_name.c_str(), file_name);
  char staged[MAX_SYSTEM_PATH];
  snprintf(staged, sizeof staged, "%s/%s", STAGED_DIRECTORY, file_name);
  {
    FileReplacement file;
    file.open(_bundle_directory, String(staged), *this);
    {
      OutputArchive out(file.stream(), *this);
      write_bundle(list, database, out);
    }
    file.commit();
  }
  bundles.add(String(staged), bundle_file);
  log_info("Compiler", "Made bundle %s in %f seconds, size %i MB", file_name,
           counter_seconds(start, performance_counter()),
           i32(_bundle_directory.size(String(staged)) / 1024 / 1024));
}

void DataCompiler::copy_to_bundles(const String& name, DirectorySwitch& bundles) {
  u32 size = 0;
  char* bytes = read_source_file(name, *this, &size);
  // Aside under the name with its slashes made points: one directory holds what is aside.
  char staged[MAX_SYSTEM_PATH];
  snprintf(staged, sizeof staged, "%s/%s", STAGED_DIRECTORY, name.c_str());
  for (char* c = staged + strlen(STAGED_DIRECTORY) + 1; *c; ++c)
    if (*c == '/' || *c == '\\')
      *c = '.';
  replace_file(_bundle_directory, String(staged), bytes, size, *this);
  bundles.add(String(staged), name);
  deallocate(bytes);
}

}  // namespace tundra
