#pragma once

#include "foundation/error/error.h"

namespace tundra {

// A compiled resource whose type has a format version begins with that version as a u32,
// written by its compiler with the compiler's registered version. Its reader compares it with
// the version it was written for; a difference means the data must be compiled again, which is
// fatal here.
inline void check_resource_version(u32 _wanted_version, u32 _actual_version) {
  XASSERT_MSG(_wanted_version == _actual_version, "version error");
}

}  // namespace tundra
