#include "foundation/resource/resource_package.h"

#include <cstdio>
#include <cstring>

#include "foundation/error/error.h"
#include "foundation/io/archive.h"
#include "foundation/resource/bundle.h"
#include "foundation/resource/resource_manager.h"

namespace tundra {

ResourcePackage::ResourcePackage(Allocator& allocator, ResourceManager& manager)
    : TraceAllocator("ResourcePackage", allocator, true), _manager(&manager), _state(CREATED),
      _resources(allocator), _owned(allocator), _bundle(nullptr), _refusal(allocator) {}

const char* ResourcePackage::describe(char* text, u32 size) const {
  if (_name.id() != 0)
    snprintf(text, size, "'%s'", _name.report_name());
  else if (_resources.empty())
    snprintf(text, size, "of no resources");
  else
    snprintf(text, size, "of %u resource%s, the first the %s '%s'", _resources.size(), _resources.size() == 1 ? "" : "s",
             _resources[0].type.report_name(), _resources[0].name.report_name());
  return text;
}

const char* ResourcePackage::describe_beside(const ResourcePackage& asking, const char* order, char* text,
                                             u32 size) const {
  char mine[256], theirs[256];
  describe(mine, sizeof mine);
  asking.describe(theirs, sizeof theirs);
  if (strcmp(mine, theirs) == 0)
    snprintf(text, size, "another, %s package %s", order, mine);
  else
    snprintf(text, size, "the package %s", mine);
  return text;
}

ResourcePackage::~ResourcePackage() noexcept(false) {
  XASSERT(_state == CREATED || _state == FLUSHED || _state == UNLOADED);
  if (_state == CREATED)
    close_bundle();
  if (_state == FLUSHED)
    unload();
  // A refusal the manager still keeps would be taken by a later package at this address. Only
  // checked loads leave refusals: an unchecked package may outlive its manager.
  if (_checked)
    take_refusals();
  if (_bundle) {
    make_delete(_bundle);
    _bundle = nullptr;
  }
  // The list goes with the members; the trace allocator base then checks that nothing is left.
}

void ResourcePackage::close_bundle() {
  if (_bundle && _bundle->is_open())
    _bundle->close();
}

void ResourcePackage::add(const IdString64& type, const IdString64& name) {
  XASSERT(_state == CREATED);
  _resources.push_back({type, name});
}

void ResourcePackage::use_bundle(FileSystem* bundle_directory, const IdString64& package) {
  XASSERT(_state == CREATED);
  XASSERT(_bundle == 0);
  if (_bundle)
    return;
  _bundle = make_new<Bundle>(bundle_directory, package, backing());
  _bundle->open(_resources);
}

void ResourcePackage::set_checked(bool checked) {
  XASSERT(_state == CREATED);
  _checked = checked;
}

bool ResourcePackage::shares(const ResourcePair& resource) const {
  if (_state != QUEUED && _state != LOADED && _state != FLUSHED)
    return false;
  for (u32 i = 0; i < _resources.size(); ++i)
    if (!owns(i) && _resources[i] == resource)
      return true;
  return false;
}

void ResourcePackage::load() {
  XASSERT(_state == CREATED);
  _owned.resize(_resources.size());
  for (u32 i = 0; i < _resources.size(); ++i) {
    const ResourcePair& p = _resources[i];
    // Online already: shared, not loaded twice. A bundle serves its records in order: the shared
    // one is read past (a cancelled load).
    _owned[i] = !_manager->is_online(p.type, p.name);
    if (!_owned[i]) {
      if (_bundle)
        _manager->load_skipped(p.type, p.name, _bundle, *this);
      continue;
    }
    if (_checked)
      _manager->load_checked(p.type, p.name, _bundle, *this);
    else
      _manager->load(p.type, p.name, _bundle, *this);
  }
  _state = QUEUED;
}

bool ResourcePackage::take_refusals() {
  bool any = false;
  String reason(backing());
  while (_manager->take_load_refusal(*this, reason)) {
    if (!_refused)
      _refusal = reason;
    _refused = true;
    any = true;
  }
  return any;
}

bool ResourcePackage::names_present() {
  for (const ResourcePair& p : _resources) {
    char why[256];
    if (_manager->names_present(p.type, p.name, why, sizeof why))
      continue;
    char text[384];
    snprintf(text, sizeof text, "the %s '%s' %s", p.type.report_name(), p.name.report_name(), why);
    if (!_refused) {
      _refusal = String(text);
      _names_refused = true;
    }
    _refused = true;
    return false;
  }
  return true;
}

void ResourcePackage::refuse() {
  for (u32 i = 0; i < _resources.size(); ++i)
    if (owns(i))
      _manager->cancel_load(_resources[i].type, _resources[i].name);
  _manager->flush();
  take_refusals();
  close_bundle();
  // Not resolved, so not used: what came online goes back at once.
  for (u32 i = 0; i < _resources.size(); ++i)
    if (owns(i) && _manager->is_online(_resources[i].type, _resources[i].name))
      _manager->unload(_resources[i].type, _resources[i].name, *this);
  _state = UNLOADED;
}

bool ResourcePackage::has_loaded() {
  XASSERT(_state == QUEUED || _state == LOADED || _state == FLUSHED);
  if (_state == LOADED || _state == FLUSHED)
    return true;
  _manager->update();
  if (_checked && take_refusals()) {
    refuse();
    return false;
  }
  // Requests are answered in order, so the last one it loads online means all are. Online, not
  // "could be got": with autoload enabled the database has every resource long before it is loaded.
  for (u32 i = _resources.size(); i-- > 0;) {
    if (!owns(i))
      continue;
    if (!_manager->is_online(_resources[i].type, _resources[i].name))
      return false;
    break;
  }
  _state = LOADED;
  return true;
}

void ResourcePackage::flush() {
  XASSERT(_state == QUEUED || _state == LOADED);
  _manager->flush();
  if (_checked && (take_refusals() || !names_present())) {
    refuse();
    return;
  }
  for (const ResourcePair& p : _resources)
    _manager->resolve(p.type, p.name);
  _state = FLUSHED;
  close_bundle();
}

void ResourcePackage::unload() {
  bool cancelled = false;
  if (_state == QUEUED || _state == LOADED) {
    for (u32 i = 0; i < _resources.size(); ++i)
      if (owns(i))
        _manager->cancel_load(_resources[i].type, _resources[i].name);
    _manager->flush();
    _state = FLUSHED;
    close_bundle();
    cancelled = true;
  }
  XASSERT(_state == FLUSHED);
  for (u32 i = 0; i < _resources.size(); ++i) {
    const ResourcePair& p = _resources[i];
    // Shared ones stay with whoever loaded them. After a cancellation only what came online
    // before it took effect is there to unload.
    if (owns(i) && (!cancelled || _manager->is_online(p.type, p.name)))
      _manager->unload(p.type, p.name, *this);
  }
  _state = UNLOADED;
}

void ResourcePackage::reload(const IdString64& type, const IdString64& name, Vector<ReloadEntry>& list) {
  XASSERT(_state == FLUSHED);
  if (!XCHECK(type.id() != 0))
    return;
  if (!_manager->check_database("reload", type, name))
    return;
  const u32 first = list.size();
  for (u32 i = 0; i < _resources.size(); ++i) {
    const ResourcePair& p = _resources[i];
    // A shared resource is reloaded by whoever loaded it.
    if (!owns(i) || p.type != type || (name.id() != 0 && p.name != name))
      continue;
    void* old = _manager->take_for_reload(p.type, p.name, *this);
    list.push_back({p.type, p.name, old, this});
  }
  _manager->flush();
  // What resolves must find the resources it found before: a refused load (damaged data), or new
  // data naming what no package holds, puts every old resource of this call back.
  _manager->keep_reloaded(list, first, type, name, *this);
  for (const ResourcePair& p : _resources)
    _manager->resolve(p.type, p.name);
}

void ResourcePackage::release_reloaded(Vector<ReloadEntry>& list) {
  XASSERT(_state == FLUSHED);
  for (ReloadEntry& e : list) {
    if (e.owner != this)
      continue;
    if (e.old_resource)
      _manager->destroy_resource(e.type, e.old_resource, *this);
    e.old_resource = nullptr;
    e.owner = nullptr;
  }
}

void ResourcePackage::restore_reloaded(Vector<ReloadEntry>& list) {
  XASSERT(_state == FLUSHED);
  bool restored = false;
  for (ReloadEntry& e : list) {
    if (e.owner != this || !e.old_resource)
      continue;
    _manager->set(e.type, e.name, *this, e.old_resource);
    e.old_resource = nullptr;
    e.owner = nullptr;
    restored = true;
  }
  // What resolved against the new resources finds the old ones again.
  if (restored)
    for (const ResourcePair& p : _resources)
      _manager->resolve(p.type, p.name);
}

void reload_resources(const Vector<ResourcePackage*>& packages, const IdString64& type,
                      const IdString64& name, Vector<ReloadEntry>& list) {
  for (ResourcePackage* p : packages) {
    if (p->state() == ResourcePackage::FLUSHED)
      p->reload(type, name, list);
  }
}

void release_reloaded_resources(const Vector<ResourcePackage*>& packages, Vector<ReloadEntry>& list) {
  for (ResourcePackage* p : packages) {
    if (p->state() == ResourcePackage::FLUSHED)
      p->release_reloaded(list);
  }
}

void restore_reloaded_resources(const Vector<ResourcePackage*>& packages, Vector<ReloadEntry>& list) {
  for (ResourcePackage* p : packages) {
    if (p->state() == ResourcePackage::FLUSHED)
      p->restore_reloaded(list);
  }
}

namespace package_resource {

void* load(void* manager, const IdString64* package, InputArchive& archive, Allocator& allocator, void*) {
  u32 count = archive.read_value<u32>();
  // Each pair takes 16 bytes: a count the data cannot hold must not size the list.
  XASSERT_MSG(count <= archive.remaining() / 16, "Count exceeds the archive");
  if (count > archive.remaining() / 16)
    count = 0;
  auto* list = allocator.make_new<Vector<ResourcePair>>(allocator);
  list->resize(count);
  for (ResourcePair& p : *list) {
    p.type = IdString64(archive.read_value<u64>());
    p.name = IdString64(archive.read_value<u64>());
  }
  // A type the program does not know is damage: refused here, where the report names the
  // package's file, rather than when the package loads its resources.
  const ResourceManager* resources = static_cast<const ResourceManager*>(manager);
  for (const ResourcePair& p : *list) {
    if (resources && !resources->knows_type(p.type)) {
      XERROR("The package %s lists the %s '%s', whose type the program does not know", package ? package->report_name() : "",
             p.type.report_name(), p.name.report_name());
      allocator.make_delete(list);
      return nullptr;
    }
  }
  return list;
}

void unload(void*, void* resource, Allocator& allocator, void*) {
  allocator.make_delete(static_cast<Vector<ResourcePair>*>(resource));
}

}  // namespace package_resource
}  // namespace tundra
