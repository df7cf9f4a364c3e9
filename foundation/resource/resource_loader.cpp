#include "foundation/resource/resource_loader.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <optional>

#include "foundation/error/captured_errors.h"
#include "foundation/error/error.h"
#include "foundation/error/error_context.h"
#include "foundation/io/archive.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/page_allocator.h"
#include "foundation/memory/temp_allocator.h"
#include "foundation/resource/bundle.h"
#include "foundation/resource/resource_database.h"
#include "foundation/thread/thread_registry.h"

namespace tundra {

namespace {

constexpr u32 MIN_RING_SIZE = 16;
constexpr u32 SEMAPHORE_MAXIMUM = 2147483647;
// The loader thread's scratch pages. A database read takes four pages (the stream's records, its
// two 32 KiB windows and the records made after them); keeping that many free pages between
// requests spares the system a map and an unmap of each for every resource.
constexpr u32 SCRATCH_PAGE_SIZE = 4096;
constexpr u32 SCRATCH_FREE_PAGE_LIMIT = 4;

// Reads and drops what is left of the archive. A callback that stops early must not leave the
// rest of its resource in a bundle's stream, where the next request would find it.
void skip_rest(InputArchive& archive) {
  char buffer[4096];
  while (archive.remaining() > 0) {
    const u64 left = archive.remaining();
    const u32 n = left < sizeof buffer ? u32(left) : u32(sizeof buffer);
    // A failed read (reported already) leaves the position; stop rather than spin.
    if (archive.read(buffer, n) != n)
      return;
  }
}

// The compiled bytes verbatim, in one block of the request's allocator. A resource is online
// when its pointer is not null, so an empty resource still gets a block.
void* copy_bytes(InputArchive& archive, Allocator& allocator) {
  const u64 size = archive.size();
  XASSERT_MSG(size < 0xffffffffull, "Resource too large to load");
  const u32 n = size < 0xffffffffull ? u32(size) : 0;
  void* block = allocator.allocate(n > 0 ? n : 1, 4);
  archive.read(block, n);
  return block;
}

const char* id_text(const IdString64& id) { return id.report_name(); }

// "type name", each by its text or, read back from data without one, by its id.
void describe(const ResourceLoadRequest& request, String& out) {
  const char* type = id_text(request.type);
  out.append(String(type));
  out.append_char(' ');
  out.append(String(id_text(request.name)));
}

}  // namespace

void RequestRing::push(const ResourceLoadRequest& request) {
  if (_count == _slots.size())
    grow();
  _slots[(_read + _count) % _slots.size()] = request;
  ++_count;
}

ResourceLoadRequest RequestRing::pop() {
  XASSERT(_count > 0);
  const ResourceLoadRequest r = _slots[_read];
  _read = (_read + 1) % _slots.size();
  --_count;
  return r;
}

void RequestRing::grow() {
  const u32 old_size = _slots.size();
  const u32 new_size = old_size * 2 <= MIN_RING_SIZE ? MIN_RING_SIZE : old_size * 2;
  _slots.resize(new_size);
  // Entries that had wrapped to the front move to where their place falls in the larger ring.
  for (u32 j = old_size - _read; j < _count; ++j)
    _slots[(_read + j) % new_size] = _slots[(_read + j) % old_size];
}

ResourceLoader::ResourceLoader(ThreadRegistry& registry, ResourceDatabase* database)
    : ResourceLoader(registry, database, *default_allocator()) {}

ResourceLoader::ResourceLoader(ThreadRegistry& registry, ResourceDatabase* database, Allocator& backing)
    : _database(database), _registry(&registry), _allocator("resource_loader", backing, true),
      _pending(0), _requests(_allocator), _answers(_allocator), _thread_id(0), _stop(false),
      _exit_event(Event::AUTO_RESET), _request_semaphore(0, SEMAPHORE_MAXIMUM),
      _answer_semaphore(0, SEMAPHORE_MAXIMUM) {
  _thread_id = registry.create_thread("resource_loader", thread_main, this);
}

ResourceLoader::~ResourceLoader() noexcept(false) {
  // The handle is listed only while the thread runs, and it runs until told to stop.
  const ThreadHandle handle = _registry->thread_handle(_thread_id);
  _stop.store(true);
  _request_semaphore.release(1);
  _exit_event.wait();
  _registry->wait_for_exit(handle);
}

void ResourceLoader::post(const ResourceLoadRequest& request) {
  ScopedLock lock(&_lock);
  _requests.push(request);
  _request_semaphore.release(1);
  ++_pending;
}

bool ResourceLoader::try_pop_answer(ResourceLoadRequest& out) {
  ScopedLock lock(&_lock);
  if (!_answer_semaphore.wait(0))
    return false;
  out = _answers.pop();
  --_pending;
  return true;
}

bool ResourceLoader::pop_answer(ResourceLoadRequest& out) {
  {
    ScopedLock lock(&_lock);
    if (_pending == 0)
      return false;
  }
  // Never wait while holding the lock: the thread needs it to answer.
  _answer_semaphore.wait();
  ScopedLock lock(&_lock);
  out = _answers.pop();
  --_pending;
  return true;
}

void ResourceLoader::cancel(const IdString64& type, const IdString64& name) {
  ScopedLock lock(&_lock);
  for (u32 j = 0; j < _requests.count(); ++j) {
    ResourceLoadRequest& r = _requests.at(j);
    if (r.type == type && r.name == name && !r.cancelled)
      r.cancelled = 1;
  }
}

bool ResourceLoader::has(const IdString64& type, const IdString64& name) {
  if (!XCHECK(_database))
    return false;
  return _database->has(type, name);
}

u32 ResourceLoader::pending() {
  ScopedLock lock(&_lock);
  return _pending;
}

void ResourceLoader::thread_main(void* loader) { static_cast<ResourceLoader*>(loader)->run(); }

void ResourceLoader::run() {
  // Fatal reports on this thread say which resource of which file was being read: a damaged
  // bundle or data file is otherwise found only by its symptom.
  ErrorContext::create_thread_stack(_allocator);
  {
    TempMemory memory(*page_allocator(), SCRATCH_PAGE_SIZE, SCRATCH_FREE_PAGE_LIMIT, _allocator);
    // Remade after every request, so everything a request needed for reading goes at once.
    alignas(TempAllocator) unsigned char storage[sizeof(TempAllocator)];
    TempAllocator* scratch = new (storage) TempAllocator(memory);
    _request_semaphore.wait();
    while (!_stop.load()) {
      ResourceLoadRequest request;
      {
        ScopedLock lock(&_lock);
        request = _requests.pop();
      }
      execute(request, *scratch);
      {
        ScopedLock lock(&_lock);
        _answers.push(request);
      }
      _answer_semaphore.release(1);
      scratch->~TempAllocator();
      scratch = new (storage) TempAllocator(memory);
      _request_semaphore.wait();
    }
    scratch->~TempAllocator();
  }
  ErrorContext::destroy_thread_stack(_allocator);
  _exit_event.set();
}

void ResourceLoader::execute(ResourceLoadRequest& request, TempAllocator& scratch) {
  String resource(scratch);
  describe(request, resource);
  String file(scratch);
  if (request.bundle) {
    request.bundle->file_path(file);
    file.append(String(" of package "));
    file.append(String(id_text(request.bundle->package())));
  } else if (_database) {
    _database->file_path(request.type, request.name, file);
  }
  // The file first: a report's first line names what to mend or replace.
  std::optional<ErrorContext> reading;
  if (!file.empty())
    reading.emplace(request.bundle ? "From bundle:" : "From file:", file);
  const ErrorContext loading("While loading:", resource);
  if (request.cancelled) {
    // The bundle still serves this record next: read past it, or the next request of the
    // bundle would find this one.
    if (request.bundle) {
      InputArchive archive = request.bundle->read_resource(request.type, request.name, scratch);
      skip_rest(archive);
    }
    return;
  }
  XASSERT_MSG(request.allocator, "ResourceLoader request has no allocator");
  if (!request.allocator)
    return;
  std::optional<CapturedErrors> captured;
  if (request.checked)
    captured.emplace();
  const auto load = [&request](InputArchive& archive) -> void* {
    if (request.load)
      return request.load(request.user_data, &request.name, archive, *request.allocator,
                          request.context);
    return copy_bytes(archive, *request.allocator);
  };
  // The refusal is one line that names the file once.
  const auto check = [&]() {
    if (!captured || !captured->any())
      return;
    String refusal(scratch);
    refusal_of_file(file.empty() ? resource.c_str() : file.c_str(), captured->message(), refusal);
    const u32 size = refusal.size() + 1;
    request.refusal = static_cast<char*>(request.allocator->allocate(size, 1));
    memcpy(request.refusal, refusal.c_str(), size);
  };
  if (request.bundle) {
    InputArchive archive = request.bundle->read_resource(request.type, request.name, scratch);
    request.result = load(archive);
    skip_rest(archive);
    check();
    return;
  }
  XASSERT_MSG(_database, "Database load attempted in bundled mode");
  if (!_database)
    return;
  // A file that cannot be opened was reported; where the report returns there is nothing to read.
  const SharedPtr<InputBuffer> buffer = _database->open(request.type, request.name, scratch);
  if (buffer) {
    InputArchive archive(buffer, scratch);
    request.result = load(archive);
  }
  check();
}

}  // namespace tundra
