/*
 * Keeps the table of loaded resources by type and name, and moves each through queueing, loading,
 * going online, reloading and unloading. A load passes the checks in queue and is posted to the
 * loader; its answer changes the table only when flush or update hands it to take_answer. Type
 * callbacks do the type-specific work, on resources from the allocator the caller names. Autoload
 * and reload build on the same path: they queue, flush, test that the names a resource refers to
 * can be had, and then resolve. Nothing here locks, so the tables belong to the one thread that
 * posts and takes answers.
 */
#include "foundation/resource/resource_manager.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "foundation/error/error.h"
#include "foundation/error/log.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/temp_allocator.h"
#include "foundation/resource/resource_loader.h"

namespace tundra {

namespace {

// Meant for use at once inside a single report; keep a copy if the text has to outlast it.
const char* id_text(const IdString64& id) { return id.report_name(); }

}  // namespace

ResourceManager::ResourceManager(ResourceLoader& loader) : ResourceManager(loader, *default_allocator()) {}

// Autoloaded resources have a trace allocator of their own, whose address also serves as the owner
// under which autoload finds its refusals. The loader is only pointed to and must outlive the
// manager's use of it.
ResourceManager::ResourceManager(ResourceLoader& loader, Allocator& backing)
    : _allocator("resource_manager", backing, true), _loader(&loader), _types(_allocator),
      _context_owner(nullptr), _acquire_context(nullptr), _release_context(nullptr),
      _autoload_enabled(false), _autoload_allocator("resource_manager_autoload", backing, true),
      _autoloaded(_autoload_allocator), _refusal(_allocator), _refused(false), _owner_refusals(_allocator) {}

// Refusal texts nobody took are blocks of _allocator, so they are freed here, before that
// allocator is destroyed and checked.
ResourceManager::~ResourceManager() noexcept(false) {
  for (OwnerRefusal& r : _owner_refusals)
    _allocator.deallocate(r.reason);
  // Members go in reverse: the autoload list, the autoload allocator (checked), the type table,
  // then this allocator (checked).
}

// A type may be registered once. The table is sorted again after each insertion, ready for the
// lookups that follow.
void ResourceManager::register_type(const IdString64& type, const ResourceTypeCallbacks& callbacks) {
  XASSERT(!_types.has(type));
  TypeData data(_allocator);
  data.callbacks = callbacks;
  _types.insert(type, data);
  _types.sort();
}

// The provider must not change while loads are outstanding: take_answer releases a context with
// the owner and function set at that moment, not with those that acquired it.
void ResourceManager::set_context_provider(void* owner, AcquireContext acquire, ReleaseContext release) {
  _context_owner = owner;
  _acquire_context = acquire;
  _release_context = release;
}

// For types known to be registered; unlike loadable it reports nothing about an unknown one.
ResourceManager::TypeData& ResourceManager::type_data(const IdString64& type) { return _types[type]; }

ResourceManager::TypeData* ResourceManager::loadable(const IdString64& type) {
  auto* it = _types.find(type);
  if (it == _types.end()) {
    XERROR("Don't know how to load %s", id_text(type));
    return nullptr;
  }
  return &it->value;
}

void ResourceManager::load(const IdString64& type, const IdString64& name, Bundle* bundle,
                           Allocator& allocator) {
  queue(type, name, bundle, allocator, UNCHECKED);
}

void ResourceManager::load_checked(const IdString64& type, const IdString64& name, Bundle* bundle,
                                   Allocator& allocator) {
  queue(type, name, bundle, allocator, OWNER);
}

// Refusals are matched by the allocator's address, the one given to load_checked. Taking one
// removes it, so a later refusal for the same owner is recorded afresh.
bool ResourceManager::take_load_refusal(const Allocator& owner, String& reason) {
  for (u32 i = 0; i < _owner_refusals.size(); ++i) {
    if (_owner_refusals[i].owner != &owner)
      continue;
    // The text is copied out before its block is freed, and the entry goes last because both steps
    // read it.
    reason = String(_owner_refusals[i].reason);
    _allocator.deallocate(_owner_refusals[i].reason);
    _owner_refusals.erase(_owner_refusals.begin() + i);
    return true;
  }
  return false;
}

// Tests in the order load_refusal does (type, online, queued), but reports what it finds. A
// rejected call has changed nothing and holds no context. An accepted name stays in the queued set
// until take_answer removes it.
void ResourceManager::queue(const IdString64& type, const IdString64& name, Bundle* bundle, Allocator& allocator,
                            Check check) {
  TypeData* data = loadable(type);
  if (!data)
    return;
  if (is_online(type, name)) {
    XERROR("Resource already loaded %s %s", id_text(type), id_text(name));
    return;
  }
  if (data->queued.has(name.id())) {
    XERROR("Resource already queued %s %s", id_text(type), id_text(name));
    return;
  }
  data->queued.make_room();
  data->queued.insert(name.id());
  ResourceLoadRequest request = make_request(type, name, bundle, allocator);
  // Acquired only once the request is certain to be posted; the matching release is in
  // take_answer.
  request.context = _acquire_context ? _acquire_context(_context_owner) : nullptr;
  request.load = data->callbacks.load;
  request.user_data = data->callbacks.user_data;
  // Kept in the record so that take_answer knows where a refusal goes: to the owner's list for
  // OWNER, to the single reload reason otherwise.
  request.checked = check;
  _loader->post(request);
}

// The type must be registered, since the result of find is used untested. The fields start out
// null or 0, so load_skipped can post the record with no context to release and no callback to
// run.
ResourceLoadRequest ResourceManager::make_request(const IdString64& type, const IdString64& name, Bundle* bundle,
                                                  Allocator& allocator) const {
  ResourceLoadRequest request;
  // The registered id carries the type's text, which an id read from a package lacks: the
  // loader's reports name the type by it.
  request.type = _types.find(type)->key;
  request.name = name;
  request.bundle = bundle;
  request.allocator = &allocator;
  request.context = nullptr;
  request.load = nullptr;
  request.user_data = nullptr;
  request.result = nullptr;
  request.cancelled = 0;
  request.checked = 0;
  request.refusal = nullptr;
  return request;
}

namespace {
// The cancelled byte of a request posted only to read past a bundle record: it was never queued.
constexpr u8 SKIPPED = 2;
}  // namespace

// Moves a bundle's stream past one record without loading it. The name is neither checked nor
// queued, so it may already be online or queued through another load.
void ResourceManager::load_skipped(const IdString64& type, const IdString64& name, Bundle* bundle,
                                   Allocator& allocator) {
  if (!loadable(type))
    return;
  ResourceLoadRequest request = make_request(type, name, bundle, allocator);
  // The loader treats any value but 0 as cancelled, and its cancel leaves a request already marked
  // alone, so this value comes back unchanged in the answer.
  request.cancelled = SKIPPED;
  _loader->post(request);
}

// Only marks the request: the name stays queued, and its context held, until the answer is taken.
void ResourceManager::cancel_load(const IdString64& type, const IdString64& name) {
  if (loadable(type))
    _loader->cancel(type, name);
}

// Turns one answer into a change of the tables: skipped and cancelled requests end early, refused
// ones are cleaned up and recorded, and the rest go online.
void ResourceManager::take_answer(const ResourceLoadRequest& answer) {
  // Done before the early returns, so that cancelled and refused loads give their context back
  // too.
  if (answer.context && _release_context)
    _release_context(_context_owner, answer.context);
  TypeData& data = type_data(answer.type);
  // Returns before the queued set is touched: an entry there under this name would belong to a
  // different, real load.
  if (answer.cancelled == SKIPPED)
    return;
  // Whatever the outcome, the name may be queued again from here on.
  data.queued.erase(answer.name.id());
  if (answer.cancelled)
    return;
  // A checked load that gave neither a result nor a refusal counts as refused as well, with a
  // stock reason.
  if (answer.checked && (answer.refusal || !answer.result)) {
    // Damaged data never comes online: what the load made of it goes back.
    if (answer.result)
      destroy(data, answer.result, *answer.allocator);
    const char* reason = answer.refusal ? answer.refusal : "it did not load";
    if (answer.checked == OWNER) {
      // The first refusal per owner is kept: if the third and fifth resources loaded for one
      // allocator are refused, take_load_refusal gives the reason of the third.
      bool known = false;
      for (const OwnerRefusal& r : _owner_refusals)
        known = known || r.owner == answer.allocator;
      if (!known) {
        const u32 size = u32(strlen(reason)) + 1;
        char* copy = static_cast<char*>(_allocator.allocate(size, 1));
        memcpy(copy, reason, size);
        _owner_refusals.push_back({answer.allocator, copy});
      }
    } else if (!_refused) {
      _refused = true;
      _refusal = String(reason);
    }
    // The text belongs to the request's allocator, and both branches above have copied what they
    // keep, so it can go now.
    if (answer.refusal)
      answer.allocator->deallocate(answer.refusal);
    return;
  }
  // An unchecked load that failed stores null here, which is_online reads as not online.
  data.online[answer.name.id()] = answer.result;
  if (data.callbacks.online)
    data.callbacks.online(data.callbacks.user_data, answer.result);
}

// Blocks until the loader has no request outstanding, whoever posted it. Loads posted while
// answers are being taken are waited for too, as the loader counts them as pending.
void ResourceManager::flush() {
  ResourceLoadRequest answer;
  while (_loader->pop_answer(answer))
    take_answer(answer);
}

// Takes the answers that are ready and returns without waiting for the others.
void ResourceManager::update() {
  ResourceLoadRequest answer;
  while (_loader->try_pop_answer(answer))
    take_answer(answer);
}

// Null both for a name without an entry and for an entry holding null, so callers need not tell
// the two apart.
void* ResourceManager::online_resource(const TypeData& data, const IdString64& name) {
  const u32 i = data.online.find(name.id());
  return i != data.online.END_OF_LIST ? data.online.entry(i).value : nullptr;
}

bool ResourceManager::is_online(const IdString64& type, const IdString64& name) {
  return online_resource(type_data(type), name) != nullptr;
}

bool ResourceManager::knows_type(const IdString64& type) const { return _types.find(type) != _types.end(); }

// Gives the names sorted, quoted and separated by commas: types unit and material become
// "material", "unit".
void ResourceManager::type_names(String& out) const {
  TempAllocator ta;
  // Copied at once: report names live in a ring that later ones overwrite.
  Vector<String> names(ta);
  for (const auto& e : _types)
    names.push_back(String(ta, e.key.text() ? e.key.text() : e.key.report_name()));
  std::sort(names.begin(), names.end(), [](const String& a, const String& b) { return strcmp(a.c_str(), b.c_str()) < 0; });
  out.clear();
  for (const String& name : names) {
    if (!out.empty())
      out.append(", ");
    out.append("\"");
    out.append(name.c_str());
    out.append("\"");
  }
}

// Null for NONE, which has no reason to give.
const char* load_refusal_text(LoadRefusal refusal) {
  switch (refusal) {
  case LoadRefusal::UNKNOWN_TYPE: return "unknown type";
  case LoadRefusal::ALREADY_LOADED: return "already loaded";
  case LoadRefusal::ALREADY_QUEUED: return "already queued";
  default: return nullptr;
  }
}

// Foretells what queue would reject, without raising an error.
LoadRefusal ResourceManager::load_refusal(const IdString64& type, const IdString64& name) {
  const auto* it = _types.find(type);
  if (it == _types.end())
    return LoadRefusal::UNKNOWN_TYPE;
  if (online_resource(it->value, name))
    return LoadRefusal::ALREADY_LOADED;
  return it->value.queued.has(name.id()) ? LoadRefusal::ALREADY_QUEUED : LoadRefusal::NONE;
}

// Not a pure query: with autoload on it may load the resource and wait for the loader to finish.
bool ResourceManager::can_get(const IdString64& type, const IdString64& name) {
  if (is_online(type, name))
    return true;
  // With autoload on, a name the database holds is loaded now, checked, so that a caller that asks
  // before it gets finds damaged data refused here rather than at the get.
  return _autoload_enabled && has_database() && _loader->has(type, name) && autoload(type, name);
}

// Without a database the answer is true, and reload then reports the missing database itself.
bool ResourceManager::can_reload(const IdString64& type, const IdString64& name) {
  return !has_database() || _loader->has(type, name);
}

void* ResourceManager::lookup(const IdString64& type, const IdString64& name) {
  return type_data(type).online[name.id()];
}

// Accepts a type that is not registered, answering null for it.
const void* ResourceManager::find_online(const IdString64& type, const IdString64& name) const {
  const auto* it = _types.find(type);
  return it != _types.end() ? online_resource(it->value, name) : nullptr;
}

// With autoload on, a miss loads the resource on the spot and so waits for the loader.
void* ResourceManager::get(const IdString64& type, const IdString64& name) {
  void* resource = lookup(type, name);
  if (!resource && _autoload_enabled)
    resource = autoload(type, name);
  if (!resource)
    XERROR("Resource not loaded: %s %s", id_text(type), id_text(name));
  return resource;
}

// The callback receives null when the resource is not online.
void ResourceManager::resolve(const IdString64& type, const IdString64& name) {
  TypeData& data = type_data(type);
  if (!data.callbacks.resolve)
    return;
  void* resource = online_resource(data, name);
  data.callbacks.resolve(data.callbacks.user_data, resource, *this);
}

// Without an unload callback the resource is taken to be a single block, as the loader's verbatim
// copy makes it. The allocator must be the one the resource was loaded from.
void ResourceManager::destroy(TypeData& data, void* resource, Allocator& allocator) {
  if (!data.callbacks.unload) {
    allocator.deallocate(resource);
    return;
  }
  const bool provider = _acquire_context != nullptr;
  void* context = provider ? _acquire_context(_context_owner) : nullptr;
  data.callbacks.unload(data.callbacks.user_data, resource, allocator, context);
  if (provider && _release_context)
    _release_context(_context_owner, context);
}

void ResourceManager::unload(const IdString64& type, const IdString64& name, Allocator& allocator) {
  TypeData& data = type_data(type);
  void* resource = online_resource(data, name);
  if (!resource) {
    XERROR("Resource not loaded %s %s", id_text(type), id_text(name));
    return;
  }
  // The type hears of the loss while the resource still exists and is still listed as online.
  if (data.callbacks.offline)
    data.callbacks.offline(data.callbacks.user_data, resource);
  destroy(data, resource, allocator);
  data.online.erase(name.id());
}

// Anything online under the name is unloaded with the same allocator, so that resource must have
// come from it.
void ResourceManager::set(const IdString64& type, const IdString64& name, Allocator& allocator,
                          void* resource) {
  if (is_online(type, name))
    unload(type, name, allocator);
  type_data(type).online[name.id()] = resource;
}

// The old entry has to go before queue is called, which would otherwise reject the name as already
// loaded. The caller now holds the old resource and must free it or put it back.
void* ResourceManager::take_for_reload(const IdString64& type, const IdString64& name,
                                       Allocator& allocator) {
  TypeData& data = type_data(type);
  void* old = online_resource(data, name);
  data.online.erase(name.id());
  queue(type, name, nullptr, allocator, RELOAD);
  return old;
}

// Hands over the one reason kept since the last call and clears it, making room for the next.
bool ResourceManager::take_refusal(String& reason) {
  if (!_refused)
    return false;
  reason = _refusal;
  _refusal.clear();
  _refused = false;
  return true;
}

bool ResourceManager::names_present(const IdString64& type, const IdString64& name, char* reason, u32 size) {
  const TypeData& data = type_data(type);
  return !data.callbacks.names_present ||
         data.callbacks.names_present(data.callbacks.user_data, online_resource(data, name), *this, reason, size);
}

// Judges the entries from first on, the ones the current call added: with first 3 and 5 entries,
// entries 3 and 4. True leaves the old resources in the list to be freed later; false means they
// were put back.
bool ResourceManager::keep_reloaded(Vector<ReloadEntry>& list, u32 first, const IdString64& type,
                                    const IdString64& name, Allocator& allocator) {
  // What resolves must find the resources it found before: a refused load, or new data naming
  // what cannot be had, puts every old one of this call back.
  bool whole = true;
  for (u32 i = first; i < list.size() && whole; ++i)
    whole = is_online(list[i].type, list[i].name);
  // Names are tested only once every new resource is online, since a callback may look for one
  // reloaded beside it.
  for (u32 i = first; i < list.size() && whole; ++i) {
    const ReloadEntry& e = list[i];
    char why[256];
    if (names_present(e.type, e.name, why, sizeof why))
      continue;
    whole = false;
    char text[384];
    // When one name was asked for, the caller knows which resource is meant; for a whole type (id
    // 0) the text has to name it.
    if (name.id() != 0)
      snprintf(text, sizeof text, "it %s", why);
    else
      snprintf(text, sizeof text, "%s %s %s", id_text(type), id_text(e.name), why);
    // A reason recorded earlier, such as one from take_answer, is kept over this one.
    if (!_refused)
      _refusal = String(text);
    _refused = true;
  }
  if (whole)
    return true;
  for (u32 i = first; i < list.size(); ++i) {
    ReloadEntry& e = list[i];
    // set unloads the new resource, if one came online, before the old one takes its place.
    if (e.old_resource)
      set(e.type, e.name, allocator, e.old_resource);
    // Cleared so that destroy_reloaded does not free a resource that is online again.
    e.old_resource = nullptr;
    e.owner = nullptr;
  }
  return false;
}

// Undoes a reload for the entries without an owner; those a package owns are left as they are.
void ResourceManager::restore_reloaded(Vector<ReloadEntry>& list) {
  bool restored = false;
  for (ReloadEntry& e : list) {
    if (e.owner || !e.old_resource)
      continue;
    set(e.type, e.name, _autoload_allocator, e.old_resource);
    e.old_resource = nullptr;
    restored = true;
  }
  // What resolved against the new resources finds the old ones again.
  if (restored)
    for (const ResourcePair& p : _autoloaded)
      resolve(p.type, p.name);
}

void ResourceManager::destroy_resource(const IdString64& type, void* resource, Allocator& allocator) {
  destroy(type_data(type), resource, allocator);
}

bool ResourceManager::has_database() const { return _loader->database() != nullptr; }

// Logs instead of raising an error, so callers return normally. A name of id 0, as in the reload
// of a whole type, is printed as nothing.
bool ResourceManager::check_database(const char* what, const IdString64& type, const IdString64& name) {
  if (has_database())
    return true;
  log_error("ResourceManager", "Cannot %s %s %s: running from bundles, there is no database",
            what, id_text(type), name.id() ? id_text(name) : "");
  return false;
}

// The resource is online before its names are tested, so one that refers back to it finds it
// through can_get instead of loading it again. It joins the autoloaded list only after passing.
void* ResourceManager::autoload(const IdString64& type, const IdString64& name) {
  XASSERT(_autoload_enabled);
  if (!check_database("autoload", type, name))
    return nullptr;
  if (is_online(type, name)) {
    XERROR("Resource already loaded %s %s", id_text(type), id_text(name));
    return lookup(type, name);
  }
  // Checked as a package's loads are: damaged data is refused with its report and never served.
  load_checked(type, name, nullptr, _autoload_allocator);
  // Waits for every outstanding load, not just this one.
  flush();
  String reason(_allocator);
  if (take_load_refusal(_autoload_allocator, reason)) {
    log_error("ResourceManager", "Cannot autoload %s %s: %s", id_text(type), id_text(name), reason.c_str());
    return nullptr;
  }
  // What it names is autoloaded with it, as a package's resources are had together: a name that
  // cannot be had refuses it whole, before anything resolves against it or a caller gets it.
  char why[256];
  if (!names_present(type, name, why, sizeof why)) {
    log_error("ResourceManager", "Cannot autoload %s %s: it %s", id_text(type), id_text(name), why);
    unload(type, name, _autoload_allocator);
    return nullptr;
  }
  _autoloaded.push_back({type, name});
  resolve(type, name);
  return lookup(type, name);
}

void ResourceManager::reload(const IdString64& type, const IdString64& name, Vector<ReloadEntry>& list) {
  if (!XCHECK(type.id() != 0))
    return;
  if (!check_database("reload", type, name))
    return;
  // The list may already hold entries of earlier calls; keep_reloaded must judge only those added
  // from here.
  const u32 first = list.size();
  for (const ResourcePair& p : _autoloaded) {
    // A name of id 0 selects every autoloaded resource of the type.
    if (p.type != type || (name.id() != 0 && p.name != name))
      continue;
    void* old = take_for_reload(p.type, p.name, _autoload_allocator);
    list.push_back({p.type, p.name, old, nullptr});
  }
  flush();
  keep_reloaded(list, first, type, name, _autoload_allocator);
  // All are resolved, not just the reloaded ones, because others may hold pointers to what was
  // replaced; this runs also after the old ones were put back.
  for (const ResourcePair& p : _autoloaded)
    resolve(p.type, p.name);
}

// Call it only when nothing uses the old resources any more. Cleared entries make a second call on
// the same list harmless.
void ResourceManager::destroy_reloaded(Vector<ReloadEntry>& list) {
  for (ReloadEntry& e : list) {
    if (e.owner)
      continue;
    // An entry already released by its package, or one whose resource never came online, has
    // nothing left to free.
    if (e.old_resource)
      destroy_resource(e.type, e.old_resource, _autoload_allocator);
    e.old_resource = nullptr;
    e.owner = nullptr;
  }
}

void ResourceManager::unload_autoloaded() {
  for (const ResourcePair& p : _autoloaded) {
    TypeData& data = type_data(p.type);
    void* resource = online_resource(data, p.name);
    if (resource)
      destroy(data, resource, _autoload_allocator);
    data.online.erase(p.name.id());
  }
  // Gives back the list's storage as well, which comes from the autoload allocator.
  _autoloaded.set_capacity(0);
}

}  // namespace tundra
