#pragma once

#include <atomic>

#include "foundation/collection/vector.h"
#include "foundation/memory/trace_allocator.h"
#include "foundation/resource/resource_type_callbacks.h"
#include "platform/os/critical_section.h"
#include "platform/os/event.h"
#include "platform/os/semaphore.h"

namespace tundra {

class Bundle;
class ResourceDatabase;
class TempAllocator;
class ThreadRegistry;

// One load: posted by the resource manager, carried out by the loader thread and handed back as
// the answer, the same record with its result filled in. Copied by value into and out of the
// rings.
struct ResourceLoadRequest {
  IdString64 type;
  IdString64 name;
  Bundle* bundle;          // read from this bundle, or null for the database
  Allocator* allocator;    // the resource is allocated from it (thread-safe, never null)
  void* context;           // handed to the load callback
  ResourceLoadFunction load;  // null: the compiled bytes verbatim
  void* user_data;
  void* result;            // null until loaded, and for a cancelled request
  u8 cancelled;
  // A checked load (a reload, or a package a script loads) runs its callback with its fatal errors
  // captured: when the data is damaged, refusal is the file and what is wrong with it, a text of
  // `allocator` that the taker frees, and a result the callback still gave back must be unloaded,
  // never used. The loader reads any value but 0 as checked; the manager tells by it whose
  // refusal it is.
  u8 checked = 0;
  char* refusal = nullptr;
};

// A queue of requests: a ring over a vector of slots whose size is the capacity, entry j
// (0 <= j < count) in slot (read + j) mod size. A full ring doubles before a push (to 16 slots
// at least) and moves the entries that had wrapped past the old end so that the order stays.
// No lock of its own.
class RequestRing {
public:
  explicit RequestRing(Allocator& a) : _slots(a) {}

  void push(const ResourceLoadRequest& request);
  // Takes the oldest entry; the ring must not be empty.
  ResourceLoadRequest pop();
  // Entry j, the oldest being 0.
  ResourceLoadRequest& at(u32 j) { return _slots[(_read + j) % _slots.size()]; }

  u32 size() const { return _slots.size(); }
  u32 count() const { return _count; }
  u32 read_index() const { return _read; }

private:
  void grow();

  Vector<ResourceLoadRequest> _slots;
  u32 _read = 0;
  u32 _count = 0;
};

// The thread "resource_loader" that reads compiled resources, one request at a time in the order
// posted: it opens each resource in the request's bundle or in the database, runs the type's
// load callback on it (or copies the bytes) and hands the request back as an answer. Requests and
// answers travel through two rings under one lock, each with a semaphore that counts what waits.
//
// The main thread posts, cancels and takes answers; the loader thread takes requests and pushes
// answers. The thread runs from construction to destruction; requests still queued then are
// dropped unanswered. Scratch memory for reading comes from the thread's own pages and is
// dropped after every request.
//
// A bundle is one forward stream: requests for it must come in its order, and every request for
// it, cancelled or not, moves the stream past its record, so the next one finds its own.
class ResourceLoader {
public:
  // database is null when the program runs from bundles. The rings live on a trace allocator
  // "resource_loader" over backing (the default allocator by default).
  ResourceLoader(ThreadRegistry& registry, ResourceDatabase* database);
  ResourceLoader(ThreadRegistry& registry, ResourceDatabase* database, Allocator& backing);
  // Stops the thread (ending the request it is on) and waits for it.
  ~ResourceLoader() noexcept(false);
  ResourceLoader(const ResourceLoader&) = delete;
  ResourceLoader& operator=(const ResourceLoader&) = delete;

  void post(const ResourceLoadRequest& request);
  // The oldest answer, waiting for it; false at once when no request is outstanding.
  bool pop_answer(ResourceLoadRequest& out);
  // The oldest answer when one is ready; never waits.
  bool try_pop_answer(ResourceLoadRequest& out);
  // Marks every request of (type, name) that the thread has not taken yet as cancelled: it is
  // answered with a null result. One already taken is answered normally.
  void cancel(const IdString64& type, const IdString64& name);
  // Whether the database holds the resource; there must be a database.
  bool has(const IdString64& type, const IdString64& name);

  ResourceDatabase* database() const { return _database; }
  // Requests posted and not yet taken back as answers.
  u32 pending();
  u32 thread_id() const { return _thread_id; }

private:
  static void thread_main(void* loader);
  void run();
  void execute(ResourceLoadRequest& request, TempAllocator& scratch);

  ResourceDatabase* _database;
  ThreadRegistry* _registry;
  TraceAllocator _allocator;
  u32 _pending;
  RequestRing _requests;
  RequestRing _answers;
  CriticalSection _lock;
  u32 _thread_id;
  std::atomic<bool> _stop;
  Event _exit_event;
  Semaphore _request_semaphore;
  Semaphore _answer_semaphore;
};

}  // namespace tundra
