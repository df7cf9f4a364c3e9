#pragma once

#include "foundation/collection/string.h"
#include "foundation/collection/vector.h"
#include "foundation/memory/trace_allocator.h"
#include "foundation/resource/reload_entry.h"
#include "foundation/resource/resource_pair.h"

namespace tundra {

class Bundle;
class FileSystem;
class InputArchive;
class ResourceManager;

// Resources that are loaded, brought online and unloaded together, and allocated from the
// package itself, so that the package proves on destruction that everything it loaded came
// back. Filled with add (from a "package" resource) or, running from bundles, from the header of
// the package's bundle.
//
// States and what moves between them:
//   CREATED  --add, use_bundle-->  CREATED  --load-->  QUEUED  --has_loaded true-->  LOADED
//   QUEUED, LOADED  --flush-->  FLUSHED;  QUEUED, LOADED  --unload (cancel, flush, unload what
//   came online)-->  UNLOADED;  FLUSHED  --unload-->  UNLOADED;  FLUSHED  --reload,
//   release_reloaded-->  FLUSHED.  Destroyed only when CREATED, FLUSHED (unloaded first) or
//   UNLOADED. Any other call is fatal.
//
// A resource that is online already when the package loads (another package, or the program,
// loaded it) is shared: the package does not load it again, and neither unloads nor reloads it;
// whoever loaded it does. Its owner must therefore not unload it while this package is loaded
// (the scripts' unload refuses that, resource_users).
//
// Main thread only. The loader thread allocates the resources from the package (a thread-safe
// trace allocator); the package's bundle is read by the loader thread between load and flush.
class ResourcePackage : public TraceAllocator {
public:
  enum State : u32 { CREATED = 0, QUEUED = 1, LOADED = 2, FLUSHED = 3, UNLOADED = 4 };

  // The list lives on allocator, which the package also takes its memory from.
  ResourcePackage(Allocator& allocator, ResourceManager& manager);
  ~ResourcePackage() noexcept(false) override;
  ResourcePackage(const ResourcePackage&) = delete;
  ResourcePackage& operator=(const ResourcePackage&) = delete;

  void add(const IdString64& type, const IdString64& name);
  // Opens the bundle of the package name in bundle_directory and lists its resources in the
  // bundle's order; the resources are then read from it.
  void use_bundle(FileSystem* bundle_directory, const IdString64& package);
  // Makes the loads of `load` checked (a script's packages): when a resource's data is damaged,
  // nothing of the package is served. has_loaded or flush, whichever learns of it, takes back
  // what came online (resolving nothing) and leaves the package UNLOADED, with refusal() naming
  // the file and what is wrong with it. CREATED only.
  void set_checked(bool checked);
  // Queues every resource, in list order (the order a bundle serves them).
  void load();
  // Takes the answers that are ready; true once every resource is online. False, too, when a
  // checked load was refused: the package is then UNLOADED.
  bool has_loaded();
  // Waits for every load, then resolves every resource; closes the bundle. A refused checked
  // load, or a checked package whose resource names one that cannot be had (a material's
  // texture no loaded package holds), leaves the package UNLOADED instead.
  void flush();
  // Unloads every resource; a package still loading cancels first and unloads only what came
  // online.
  void unload();
  // Loads the package's resources of the type named name (every one of the type when name is
  // empty) again from the database, appending one entry per resource to list; then resolves
  // every resource of the package. Refused, with a logged message, when running from bundles.
  // Each load is checked: when one finds its data damaged, the entries of this call are restored
  // (and cleared) before the resolve, and the manager keeps the reason (take_refusal).
  void reload(const IdString64& type, const IdString64& name, Vector<ReloadEntry>& list);
  // Frees the old resources of the entries this package owns and clears those entries.
  void release_reloaded(Vector<ReloadEntry>& list);
  // Undoes a reload that is not to be applied: for the entries this package owns, the new
  // resource is unloaded and the old one is online again; the entries are cleared, and the
  // package's resources resolve again.
  void restore_reloaded(Vector<ReloadEntry>& list);

  u32 state() const { return _state; }
  // Why a checked load refused the package: the first damaged file and what is wrong with it;
  // null while nothing was refused.
  const char* refusal() const { return _refused ? _refusal.c_str() : nullptr; }
  // Whether the refusal is of damaged data (else of a name that cannot be had).
  bool refused_damaged() const { return _refused && !_names_refused; }
  const Vector<ResourcePair>& resources() const { return _resources; }
  // Whether the package loaded resource i itself (else it shares it, or has not loaded yet).
  bool owns(u32 i) const { return i < _owned.size() && _owned[i] != 0; }
  // Whether the package, loading or loaded, shares the resource that another loaded.
  bool shares(const ResourcePair& resource) const;
  // The name of the "package" resource or bundle it was made from; empty for a list of pairs.
  void set_name(const IdString64& name) { _name = name; }
  const IdString64& name() const { return _name; }
  // What reports call it: "'name'", or for a package made from a list "of N resources, the first
  // the <type> '<name>'" (an empty one "of no resources"). Written into text, which it returns.
  const char* describe(char* text, u32 size) const;
  // This package as a report to `asking`, another package, names it: "the package 'x'", or, when
  // the two describe alike (made from one list), "another, <order> package 'x'", with `order`
  // ("earlier", "later") telling them apart. `text` holds at least 300 bytes.
  const char* describe_beside(const ResourcePackage& asking, const char* order, char* text, u32 size) const;
  ResourceManager& manager() const { return *_manager; }
  Bundle* bundle() const { return _bundle; }

private:
  void close_bundle();
  // Takes the refusals of this package's checked loads from the manager, keeping the first;
  // whether there was one.
  bool take_refusals();
  // A checked load was refused: the loads still out are cancelled and what came online goes.
  void refuse();
  // Whether every resource of the package names only what can be had (the type's
  // names_present); when not, the first that does not is the refusal.
  bool names_present();

  ResourceManager* _manager;
  u32 _state;
  Vector<ResourcePair> _resources;
  // One flag per resource, set by load: 1 when the package loaded it, 0 when it shares it.
  Vector<u8> _owned;
  Bundle* _bundle;
  IdString64 _name;
  bool _checked = false;
  bool _refused = false;
  bool _names_refused = false;
  String _refusal;
};

// reload and release_reloaded of every FLUSHED package of the list, in list order.
void reload_resources(const Vector<ResourcePackage*>& packages, const IdString64& type,
                      const IdString64& name, Vector<ReloadEntry>& list);
void release_reloaded_resources(const Vector<ResourcePackage*>& packages, Vector<ReloadEntry>& list);
// restore_reloaded of every FLUSHED package of the list.
void restore_reloaded_resources(const Vector<ResourcePackage*>& packages, Vector<ReloadEntry>& list);

// The "package" resource type's callbacks (registered with no user data). Its runtime form is a
// Vector of ResourcePair made, with its storage, on the load's allocator; its compiled form is
// u32 count, then count (u64 type id, u64 name id), read without texts.
namespace package_resource {

void* load(void* user_data, const IdString64* name, InputArchive& archive, Allocator& allocator,
           void* context);
void unload(void* user_data, void* resource, Allocator& allocator, void* context);

}  // namespace package_resource
}  // namespace tundra
