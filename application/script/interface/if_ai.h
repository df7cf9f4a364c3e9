#pragma once

namespace tundra {

class LuaEnvironment;

// The modules "Broadphase" and "AI" of the main environment: proximity tests on units.
//
// Broadphase(max_radius, expected_items) makes a grid index of spheres whose handle the Lua
// collector destroys. Its items hold unit references: query returns, nearest first by the
// distance between centres, a reference per item found, also one whose unit was destroyed without
// being removed (it no longer resolves). Ids are checked before use, radii against the grid's
// maximum, positions for being finite and in reach, and query's result must be a table: each
// refusal is a Lua error naming the function and the argument.
//
// AI.find_intersecting_units(units, radius) returns {i1, j1, i2, j2, ...}, the zero-based
// positions in `units` of every pair of units whose spheres of that radius around their root
// nodes may touch, swept along the larger of the x and y extents of their positions.
void load_ai_interface(LuaEnvironment& env);
void register_broadphase(LuaEnvironment& env);

}  // namespace tundra
