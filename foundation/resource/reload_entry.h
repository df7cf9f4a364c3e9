#pragma once

#include "foundation/utility/id_string.h"

namespace tundra {

class ResourcePackage;

// One resource swapped by a hot reload: the new one is online, the old one waits here until its
// owner frees it (the package that owns it, or null for an autoloaded resource, which the
// resource manager frees). Reload lists are vectors of these, owned by the caller.
struct ReloadEntry {
  IdString64 type;
  IdString64 name;
  void* old_resource;
  ResourcePackage* owner;
};

}  // namespace tundra
