#pragma once

#include "foundation/memory/allocator.h"

namespace tundra {

class PageAllocator;

// The process-wide allocator set. The program's entry builds it first (memory_globals_init) and
// tears it down last (memory_globals_shutdown), both on the main thread while no other thread
// runs; between the two the set is fixed and the accessors below are read without locking.
// Before init and after shutdown they return null, except debug_allocator, which stays usable
// until the process ends once it exists.

// The engine's default allocator ("generic_allocator").
Allocator* default_allocator();
// "debug_allocator": a fixed heap in static storage that never touches the page allocator, for
// error reporting whatever state the other allocators are in.
Allocator* debug_allocator();
// "page_allocator": whole pages from the operating system.
PageAllocator* page_allocator();
// "application_static_allocator": an arena for objects that live for the whole run.
Allocator* application_static_allocator();

}  // namespace tundra
