#pragma once

#include "application/world/unit_reference.h"
#include "foundation/collection/vector.h"
#include "foundation/math/math_types.h"

namespace tundra {

class LuaEnvironment;

// The units the scripts of one job environment moved, with the frames each is to stay in its
// world's update list. The list belongs to the environment's thread while jobs run; the main
// thread hands it to the worlds after the run.
class UnitMoves {
public:
  explicit UnitMoves(Allocator& a) : _moves(a), _carries(a) {}

  // The unit is to stay moving for `frames` frames from the hand-over on; a later record of the
  // same unit takes the place of this one, as a later World::set_unit_moving would.
  void record(UnitReference unit, u32 frames);
  // The dynamic bodies on node `node` of the unit and below it are to go where the node puts them
  // at the hand-over, if the node's pose then differs from `before` (the first record of a unit's
  // node counts).
  void carry(UnitReference unit, u32 node, const Matrix4x4& before);
  // Main thread, no job running: World::set_unit_moving for every recorded unit that still
  // lives, and the bodies to carry of those units put in place; then the lists are empty.
  void hand_over();
  u32 size() const { return _moves.size(); }

private:
  void hand_over_carries();

  struct Move {
    UnitReference unit;
    u32 frames;
  };
  struct Carry {
    UnitReference unit;
    u32 node;
    Matrix4x4 before;
  };
  Vector<Move> _moves;
  Vector<Carry> _carries;
};

// The "Unit" module. Every function takes a unit reference first; a stale one raises "Accessing a
// deleted unit." (Unit.alive answers false instead).
//
// `job_moves` null: the main environment. Otherwise a script-job environment on a pool thread:
// the node setters and set_moving change only the unit itself and record it in `job_moves` (the
// dynamic bodies a node setter moves are put in place at the hand-over); the
// functions that reach what the unit shares with its world (its physics world, debug lines,
// state reflection, animation resources and state machines) raise "Unit.<name> is not available
// in script jobs", and set_data refuses tables and functions, whose registry references would
// outlive the job environment.
//
// Script input never reaches the engine unchecked: node indices outside the unit's graph, values
// that are not finite, unknown visibility groups, animations that are not loaded and actors of
// another kind raise Lua errors naming the function and the argument.
void register_unit(LuaEnvironment& env, UnitMoves* job_moves = nullptr);

}  // namespace tundra
