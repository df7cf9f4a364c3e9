#pragma once

#include "foundation/collection/hash_set.h"
#include "foundation/utility/id_string.h"

namespace tundra {

// A resource by type and name: the element of package lists. Equal when both ids are equal (the
// texts are not compared).
struct ResourcePair {
  IdString64 type;
  IdString64 name;
  bool operator==(const ResourcePair& o) const { return type == o.type && name == o.name; }
  bool operator!=(const ResourcePair& o) const { return !(*this == o); }
};

// The ids are hashes already: their low halves, combined, spread well enough.
struct ResourcePairHash {
  u32 operator()(const ResourcePair& p) const { return u32(p.type.id()) ^ u32(p.name.id()); }
};

// The pairs already listed.
using ResourcePairSet = HashSet<ResourcePair, ResourcePairHash>;

}  // namespace tundra
