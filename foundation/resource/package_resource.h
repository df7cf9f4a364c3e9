#pragma once

#include "foundation/collection/string.h"
#include "foundation/collection/vector.h"
#include "foundation/resource/resource_pair.h"

namespace tundra {

namespace key_table {
struct Table;
}

class DataCompileParams;
class OutputArchive;
struct CompileOutput;

// The package compilers: the list of resources that are loaded together, following the
// references between resource sources so that a package holds everything its resources need.
//
// The "package" resource (little-endian, no version word): u32 count, then count (u64 type id,
// u64 name id) in list order.
//
// A package source is a simplified-JSON object whose members are resource type names with arrays
// of resource names (source paths without extension). The list holds the resources in the order
// the walk first meets them: members by ascending type name, array order within a member, and
// every resource's references right after it, depth first. A resource met again is not listed
// again, but its references are walked again. References, by type:
//   "unit": name + ".unit" is read; "material" name when name + ".material" exists; "bones" = its
//     "animation_blender_bones" and "state_machine" = its "animation_state_machine" when strings;
//   "material": name + ".material" is read; "texture" = every value of "textures" of every
//     top-level member;
//   "state_machine": name + ".state_machine" is read; "animation" = the "animation" of every
//     state of every layer, when not empty;
//   "particles": "material" name when name + ".material" exists;
//   "config": name + ".config" is read; "shader_library" = every element of
//     "shader_libraries"; "unit" = every "proxy_geometry" value anywhere below
//     "resource_generators".
// Every path taken from data must stay inside the source tree (see DataCompileParams).
namespace package_resource {

// The keys of a package source: the resource types a package lists, each an array of names. A
// type the table lacks is warned about (the compile then looks for its sources as for any other).
const key_table::Table& keys();

// A package source compiled into its package resource.
void compile(DataCompileParams& params, CompileOutput& out);
// The package of a unit source: the unit and everything it references, the unit first.
void compile_from_unit(DataCompileParams& params, CompileOutput& out);
// Reads the package source of params and appends its resources to list; named_by, when given,
// gets for each of them the source path that names it first (the package's own, or that of the
// unit, material, state machine or configuration referring to it), texts that live as long as
// params.
void collect(DataCompileParams& params, Vector<ResourcePair>& list, Vector<const char*>* named_by = nullptr);
// Lists (type, name) unless seen, then follows its references.
void add_resource(Vector<ResourcePair>& list, const String& type, const String& name,
                  DataCompileParams& params, ResourcePairSet& seen);
void write_list(const Vector<ResourcePair>& list, OutputArchive& out);

}  // namespace package_resource
}  // namespace tundra
