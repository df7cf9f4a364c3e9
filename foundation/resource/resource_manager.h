#pragma once

#include "foundation/collection/hash_map.h"
#include "foundation/collection/hash_set.h"
#include "foundation/collection/sort_map.h"
#include "foundation/collection/vector.h"
#include "foundation/collection/string.h"
#include "foundation/memory/trace_allocator.h"
#include "foundation/resource/reload_entry.h"
#include "foundation/resource/resource_pair.h"
#include "foundation/resource/resource_type_callbacks.h"

namespace tundra {

class Bundle;
class ResourceLoader;
struct ResourceLoadRequest;

// Why ResourceManager::load would refuse a pair; load_refusal_text gives the words of each
// ("unknown type", "already loaded", "already queued"; null for NONE).
enum class LoadRefusal { NONE, UNKNOWN_TYPE, ALREADY_LOADED, ALREADY_QUEUED };
const char* load_refusal_text(LoadRefusal refusal);

// The runtime registry of resource types and of the resources that are online. A load of
// (type, name) goes to the resource loader, whose thread runs the type's load callback; `flush`
// (waiting) and `update` (polling, once a frame) take the answers back, enter them in the type's
// online table and call its online callback. Resources are then looked up, resolved, unloaded,
// swapped for hot reload, or, once a script has enabled it, loaded on demand ("autoload").
//
// Per resource: absent -> queued (load) -> online (answer taken, not cancelled) -> absent
// (unload, take_for_reload); a cancelled load goes back to absent when its answer arrives.
//
// Main thread only; no lock. The loader thread never touches these tables: it gets the callback,
// user data, allocator and context inside the request. Allocators handed to loads must be
// thread-safe (packages and the autoload allocator are). Loaded resources live in the allocator
// of their load; autoloaded ones in the trace allocator "resource_manager_autoload".
//
// Running from bundles there is no database to reach: autoload and reload are refused with a
// logged message, and `can_get` reports only what is online.
class ResourceManager {
public:
  // Supplies the context of each load and unload (the render interface installs one).
  using AcquireContext = void* (*)(void* owner);
  using ReleaseContext = void (*)(void* owner, void* context);

  // The trace allocators "resource_manager" and "resource_manager_autoload" are made over
  // backing (the default allocator by default).
  explicit ResourceManager(ResourceLoader& loader);
  ResourceManager(ResourceLoader& loader, Allocator& backing);
  // Everything autoloaded must have been destroyed (unload_autoloaded).
  ~ResourceManager() noexcept(false);
  ResourceManager(const ResourceManager&) = delete;
  ResourceManager& operator=(const ResourceManager&) = delete;

  // Types are registered at start-up, before any load, each once.
  void register_type(const IdString64& type, const ResourceTypeCallbacks& callbacks);
  // All null clears it.
  void set_context_provider(void* owner, AcquireContext acquire, ReleaseContext release);
  void set_autoload_enabled(bool enabled) { _autoload_enabled = enabled; }
  bool autoload_enabled() const { return _autoload_enabled; }

  // Queues a load from bundle (null: the database) into allocator.
  void load(const IdString64& type, const IdString64& name, Bundle* bundle, Allocator& allocator);
  // The same load, checked: data the type's load callback finds damaged does not come online, and
  // the reason (the file and what is wrong with it) is kept for the allocator, the load's owner,
  // until take_load_refusal.
  void load_checked(const IdString64& type, const IdString64& name, Bundle* bundle, Allocator& allocator);
  // Whether a checked load into owner was refused since the last call; reason then gets the first
  // refusal, and the others of owner are dropped.
  bool take_load_refusal(const Allocator& owner, String& reason);
  // A resource of a bundle that its package shares (another loaded it): the loader reads past its
  // record, in order with the package's loads, and nothing comes online.
  void load_skipped(const IdString64& type, const IdString64& name, Bundle* bundle, Allocator& allocator);
  // Cancels every queued request of the pair; it stays queued until its answer comes back.
  void cancel_load(const IdString64& type, const IdString64& name);
  // Waits until the loader has answered every outstanding request and takes the answers.
  void flush();
  // Takes the answers that are ready; never waits.
  void update();

  bool is_online(const IdString64& type, const IdString64& name);
  // The type is registered. Types are registered before any load, so any thread may ask.
  bool knows_type(const IdString64& type) const;
  // The registered types' names, in alphabetical order and each quoted, joined by ", " into out.
  void type_names(String& out) const;
  // Why load would refuse the pair, or LoadRefusal::NONE when it would queue it.
  LoadRefusal load_refusal(const IdString64& type, const IdString64& name);
  // Online, or (with autoload enabled and a database) in the database and autoloaded now without
  // refusal.
  bool can_get(const IdString64& type, const IdString64& name);
  // Whether a reload of the resource would find it: false only when there is a database and it
  // lacks the resource (running from bundles, a reload refuses with a message of its own).
  bool can_reload(const IdString64& type, const IdString64& name);
  // The online resource or null; the name is entered with null when absent.
  void* lookup(const IdString64& type, const IdString64& name);
  // The online resource or null, changing nothing (no autoload, no entry, an unknown type is
  // null): other threads may call it while the main thread leaves the tables alone.
  const void* find_online(const IdString64& type, const IdString64& name) const;
  // The online resource, autoloaded when absent and autoload is enabled; fatal otherwise.
  void* get(const IdString64& type, const IdString64& name);
  void resolve(const IdString64& type, const IdString64& name);
  // Takes the resource offline and gives it back to allocator.
  void unload(const IdString64& type, const IdString64& name, Allocator& allocator);
  // Makes resource the online entry, unloading the one online first (into allocator).
  void set(const IdString64& type, const IdString64& name, Allocator& allocator, void* resource);

  // Takes the resource out of the online table and queues a fresh, checked load of it from the
  // database into allocator; returns the old one. A load that finds the data damaged brings
  // nothing online and keeps the reason for take_refusal.
  void* take_for_reload(const IdString64& type, const IdString64& name, Allocator& allocator);
  // Whether a reload's load was refused since the last call; reason then gets the first refusal
  // (the file and what is wrong with it), and the others are dropped.
  bool take_refusal(String& reason);
  // Whether every resource the online resource names can be had (its type's names_present); when
  // not, why, in words that follow the resource's name.
  bool names_present(const IdString64& type, const IdString64& name, char* reason, u32 size);
  // After the loads of a reload into allocator (the entries of list from `first` on; type and
  // name are the reload's, name empty for every resource of the type): whether every new resource
  // came online and names only resources that can be had (the type's names_present). When not,
  // each old one of those entries goes back online in place of its new one and the entries are
  // cleared; a name that cannot be had is kept as the refusal (take_refusal), the resource called
  // "it" when the reload named it.
  bool keep_reloaded(Vector<ReloadEntry>& list, u32 first, const IdString64& type, const IdString64& name,
                     Allocator& allocator);
  // Undoes the reload of the autoloaded entries of the list: each old resource goes online again
  // in place of the new one, which is destroyed; then every autoloaded resource resolves again.
  void restore_reloaded(Vector<ReloadEntry>& list);
  // Gives a resource back as unload does, without the offline callback or the online table.
  void destroy_resource(const IdString64& type, void* resource, Allocator& allocator);

  // Loads the resource now into the autoload allocator, checked; autoload must be enabled. Damaged
  // data is logged ("Cannot autoload type name: reason") and gives null.
  void* autoload(const IdString64& type, const IdString64& name);
  // Reloads the autoloaded resources of the type named name, or all of the type when name is
  // empty, and appends one entry per resource to list; then resolves every autoloaded resource.
  // When a load is refused, the entries of this call are restored before that.
  void reload(const IdString64& type, const IdString64& name, Vector<ReloadEntry>& list);
  // Frees the old resources of the entries without owner and clears them.
  void destroy_reloaded(Vector<ReloadEntry>& list);
  // Destroys every autoloaded resource (no offline callback) and forgets them.
  void unload_autoloaded();

  // Whether loads can reach a database (false when running from bundles).
  bool has_database() const;
  // has_database, logging that `what` (autoload, reload) of the resource is refused when false.
  bool check_database(const char* what, const IdString64& type, const IdString64& name);
  ResourceLoader& loader() const { return *_loader; }
  TraceAllocator& autoload_allocator() { return _autoload_allocator; }
  const Vector<ResourcePair>& autoloaded() const { return _autoloaded; }

private:
  // Bucket of a name: the high 32 bits of its id.
  struct NameHash {
    u32 operator()(u64 name) const { return u32(name >> 32); }
  };
  struct TypeData {
    explicit TypeData(Allocator& a) : online(a), queued(a) {}
    ResourceTypeCallbacks callbacks;
    HashMap<u64, void*, NameHash> online;
    HashSet<u64, NameHash> queued;
  };
  struct TypeLess {
    bool operator()(const IdString64& a, const IdString64& b) const { return a.id() < b.id(); }
  };

  TypeData& type_data(const IdString64& type);
  // The online entry without entering the name: null when absent.
  static void* online_resource(const TypeData& data, const IdString64& name);
  // The type's data, or the fatal "Don't know how to load %s".
  TypeData* loadable(const IdString64& type);
  void take_answer(const struct ResourceLoadRequest& answer);
  // How a load is checked: not, as a reload's (refusals kept for take_refusal) or as an owner's
  // (kept for take_load_refusal).
  enum Check : u8 { UNCHECKED = 0, RELOAD = 1, OWNER = 2 };
  void queue(const IdString64& type, const IdString64& name, Bundle* bundle, Allocator& allocator, Check check);
  // A request of a registered type with no callback, context or check yet.
  ResourceLoadRequest make_request(const IdString64& type, const IdString64& name, Bundle* bundle,
                                   Allocator& allocator) const;
  void destroy(TypeData& data, void* resource, Allocator& allocator);

  TraceAllocator _allocator;
  ResourceLoader* _loader;
  SortMap<IdString64, TypeData, TypeLess> _types;
  void* _context_owner;
  AcquireContext _acquire_context;
  ReleaseContext _release_context;
  bool _autoload_enabled;
  TraceAllocator _autoload_allocator;
  Vector<ResourcePair> _autoloaded;
  // The first refusal of a checked load since take_refusal, and whether there was one.
  String _refusal;
  bool _refused;
  // The first refusal of each owner's checked loads not yet taken; reason is a text of _allocator.
  struct OwnerRefusal {
    const Allocator* owner;
    char* reason;
  };
  Vector<OwnerRefusal> _owner_refusals;
};

}  // namespace tundra
