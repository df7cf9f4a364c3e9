#pragma once

#include "application/script/lua_stack.h"
#include "foundation/collection/vector.h"

struct lua_State;

namespace tundra {

class LuaEnvironment;
class PhysicsWorld;
class World;

// The modules "PhysicsWorld", "Raycast", "Actor" and "Mover" of the main environment.
//
// A physics world reaches scripts as a "PhysicsWorld" userdata (push_physics_world), a raycast
// object as a "Raycast" userdata; actors and movers as handles (LuaStack::push_pointer), so a
// value kept past its object's life raises "Accessing a destroyed Actor." (or Mover) instead of
// reaching freed memory. `worlds` are the live worlds (the Application's): a PhysicsWorld value or
// a raycast whose world is not among theirs raises "Accessing a released PhysicsWorld.".
//
// Raycast and overlap answers reach their Lua callbacks during a later update of the world; a
// world released with answers pending drops them, and with them its callbacks' references.
// Script input never reaches the physics unchecked: numbers and vectors that are not finite,
// negative sizes, radii, masses and damping, and template, material and filter names the physics
// properties lack raise Lua errors naming the function and the argument.
void load_physics_interface(LuaEnvironment& env, const Vector<World*>& worlds);
// PhysicsWorld and Raycast; Actor; Mover.
void register_physics_world(LuaEnvironment& env, const Vector<World*>& worlds);
void register_actor(LuaEnvironment& env);
void register_mover(LuaEnvironment& env);

// Pushes a new "PhysicsWorld" userdata naming the world (nil for null).
void push_physics_world(lua_State* L, PhysicsWorld* world);
// The physics world of a "PhysicsWorld" userdata at the index, whether live or not (null for any
// other value); the bindings check it against the live worlds before use.
PhysicsWorld* to_physics_world(lua_State* L, int index);

}  // namespace tundra
