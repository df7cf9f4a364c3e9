#pragma once

#include "foundation/utility/id_string.h"

namespace tundra {

class Allocator;
class InputArchive;

// A load callback's work for resources read in place: the compiled bytes read whole into one
// block of the allocator (alignment 4) and kept once `valid` accepts them. Otherwise (fewer than
// `smallest` bytes, 4 GiB or more, or refused by `valid`) the fatal error "Corrupt <type> resource
// <name>" and null, nothing kept.
void* load_checked(const IdString64* name, InputArchive& archive, Allocator& allocator, const char* type,
                   u64 smallest, bool (*valid)(const void* bytes, u64 size));

}  // namespace tundra
