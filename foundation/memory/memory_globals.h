#pragma once

#include "foundation/memory/allocator.h"

namespace tundra {

class PageAllocator;
class TraceAllocator;

// The process-wide allocator set. The program's entry builds it first (memory_globals_init) and
// tears it down last (memory_globals_shutdown), both on the main thread while no other thread
// runs; between the two the set is fixed and the accessors below are read without locking.
// Before init and after shutdown they return null, except debug_allocator, which stays usable
// until the process ends once it exists. The set is built once per process.
//
// Order of construction (and registration): an unnamed bootstrap heap in a static 64 KiB block
// that holds the registry and the allocator objects, "debug_allocator" (a heap in a static
// 10 MiB block), "page_allocator", "system_allocator", "slot_allocator", "heap_allocator"
// (2 MiB initial block, growable), "application_static_allocator" (an arena of 128 KiB blocks)
// and "generic_allocator", the default, with its "generic_page", "generic_heap" and
// "generic_slot". Shutdown destroys every thread's TempMemory, then the allocators in reverse,
// each reporting what it still holds; "debug_allocator" and the bootstrap heap stay.

// Returns the default allocator.
Allocator* memory_globals_init();
void memory_globals_shutdown();

// The engine's default allocator ("generic_allocator").
Allocator* default_allocator();
// "debug_allocator": a fixed heap in static storage that never touches the page allocator, for
// error reporting whatever state the other allocators are in.
Allocator* debug_allocator();
// "page_allocator": whole pages from the operating system.
PageAllocator* page_allocator();
// "application_static_allocator": an arena for objects that live for the whole run.
Allocator* application_static_allocator();

// Creates the process-wide trace allocator "thread" over the default allocator, on the
// application static arena (which gives its memory back at shutdown).
void create_thread_allocator();
// "thread", null until create_thread_allocator.
TraceAllocator* thread_allocator();

}  // namespace tundra
