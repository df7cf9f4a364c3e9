#pragma once

#include "foundation/utility/id_string.h"

namespace tundra {

class Allocator;
class InputArchive;
class ResourceManager;

// Builds a resource from its compiled bytes. Runs on the resource loader thread and may use only
// what it is given: the archive over the compiled data, the allocator to allocate the resource
// from (thread-safe), the context of the load request (null without a context provider) and the
// type's user data.
using ResourceLoadFunction = void* (*)(void* user_data, const IdString64* name, InputArchive& archive,
                                       Allocator& allocator, void* context);
// Gives back everything load took, to the same allocator. Main thread.
using ResourceUnloadFunction = void (*)(void* user_data, void* resource, Allocator& allocator,
                                        void* context);
// Called when a resource comes online and before it goes offline. Main thread.
using ResourceOnlineFunction = void (*)(void* user_data, void* resource);
using ResourceOfflineFunction = void (*)(void* user_data, void* resource);
// A second pass after loading, in which a resource may look up others (resource is null when it
// is not online). Main thread.
using ResourceResolveFunction = void (*)(void* user_data, void* resource, ResourceManager& manager);
// Whether every resource that a freshly loaded resource names can be had now
// (ResourceManager::can_get), asked before it resolves in place of an older one. When one cannot,
// the reason is written in words that follow the resource ("names the texture t/rock, which no
// loaded package holds") and the result is false. Main thread.
using ResourceNamesFunction = bool (*)(void* user_data, const void* resource, ResourceManager& manager, char* reason,
                                       u32 size);

// What a runtime resource type registers with the resource manager. Every entry may be null: a
// type without load receives the compiled bytes verbatim in one block of the request's
// allocator, and without unload that block is given back to the allocator.
struct ResourceTypeCallbacks {
  void* user_data = nullptr;
  ResourceLoadFunction load = nullptr;
  ResourceUnloadFunction unload = nullptr;
  ResourceOnlineFunction online = nullptr;
  ResourceOfflineFunction offline = nullptr;
  ResourceResolveFunction resolve = nullptr;
  ResourceNamesFunction names_present = nullptr;
};

}  // namespace tundra
