/*
 * Holds the physics layer for the process: the allocator and output stream it works with, the
 * meshes and worlds made through it, and the console command that steers its debug drawing. A
 * process-wide flag lets one PhysicsSDK exist at a time. Worlds and meshes have to be given back
 * before the destructor runs, or it leaves the layer standing. The command changes the debug flags
 * of this object and the parameters of the layer.
 */
#include "engine/physics/physics_sdk.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/physics/physics_world.h"
#include "foundation/collection/string.h"
#include "foundation/config/dynamic_config_value.h"
#include "foundation/error/error.h"
#include "foundation/error/log.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/reallocate.h"

namespace tundra {

namespace {

// Set by the constructor and cleared only at the end of a complete teardown. After a destructor
// that gave up because of live worlds or meshes it stays set, and no further SDK can be made in
// this process.
std::atomic<bool> g_live{false};

// Bullet keeps SIMD vectors in its blocks.
constexpr u32 PHYSICS_ALIGNMENT = physics::UserAllocator::ALIGNMENT;

// The layer reports this when a moving actor gets a triangle mesh, which is intended here.
const char* const DYNAMIC_MESH_MESSAGE = "createActor: Dynamic triangle mesh instantiated!";

struct VisualizationParameter {
  const char* name;
  u32 parameter;
};

// In the order "show" and "hide" list them.
const VisualizationParameter VISUALIZATION_PARAMETERS[] = {
    {"world_axes", physics::PARAMETER_VISUALIZE_WORLD_AXES},
    {"body_axes", physics::PARAMETER_VISUALIZE_BODY_AXES},
    {"body_mass_axes", physics::PARAMETER_VISUALIZE_BODY_MASS_AXES},
    {"body_lin_velocity", physics::PARAMETER_VISUALIZE_BODY_LIN_VELOCITY},
    {"body_ang_velocity", physics::PARAMETER_VISUALIZE_BODY_ANG_VELOCITY},
    {"body_joint_groups", physics::PARAMETER_VISUALIZE_BODY_JOINT_GROUPS},
    {"joint_local_axes", physics::PARAMETER_VISUALIZE_JOINT_LOCAL_AXES},
    {"joint_world_axes", physics::PARAMETER_VISUALIZE_JOINT_WORLD_AXES},
    {"joint_limits", physics::PARAMETER_VISUALIZE_JOINT_LIMITS},
    {"contact_point", physics::PARAMETER_VISUALIZE_CONTACT_POINT},
    {"contact_normal", physics::PARAMETER_VISUALIZE_CONTACT_NORMAL},
    {"contact_force", physics::PARAMETER_VISUALIZE_CONTACT_FORCE},
    {"actor_axes", physics::PARAMETER_VISUALIZE_ACTOR_AXES},
    {"contact_error", physics::PARAMETER_VISUALIZE_CONTACT_ERROR},
    {"collision_aabbs", physics::PARAMETER_VISUALIZE_COLLISION_AABBS},
    {"collision_shapes", physics::PARAMETER_VISUALIZE_COLLISION_SHAPES},
    {"collision_axes", physics::PARAMETER_VISUALIZE_COLLISION_AXES},
    {"collision_compounds", physics::PARAMETER_VISUALIZE_COLLISION_COMPOUNDS},
    {"collision_vnormals", physics::PARAMETER_VISUALIZE_COLLISION_VNORMALS},
    {"collision_fnormals", physics::PARAMETER_VISUALIZE_COLLISION_FNORMALS},
    {"collision_edges", physics::PARAMETER_VISUALIZE_COLLISION_EDGES},
    {"collision_spheres", physics::PARAMETER_VISUALIZE_COLLISION_SPHERES},
};
static_assert(sizeof(VISUALIZATION_PARAMETERS) / sizeof(VISUALIZATION_PARAMETERS[0]) == 22);

const char* const DEFAULT_DEBUGGER_HOST = "localhost";
const char* const DEFAULT_DEBUGGER_PORT = "5425";

// The string argument i of a command message, or null.
const char* argument(const DynamicConfigValue& message, u32 i) {
  // Each test guards the next: the array is indexed only once it is known to be one and long
  // enough. An argument of another kind, such as a bare number, counts as missing.
  if (!message.is_object() || !message.to_object().has("arg"))
    return nullptr;
  const DynamicConfigValue& args = message["arg"];
  if (!args.is_array() || args.size() <= i || !args[i].is_string())
    return nullptr;
  return args[i].to_string().c_str();
}

void print_help() {
  log_command("debug        - toggles debug drawing");
  log_command("debug_raycasts - toggles debug drawing of raycasts");
  log_command("scale [s]    - set visualization scale, 0 disables");
  log_command("show [param] - shows the specified visualization parameter");
  log_command("hide [param] - hides the specified visualization parameter");
  log_command("connect [host] [port] - connects to visual debugger (host: %s, port: %s)", DEFAULT_DEBUGGER_HOST,
              DEFAULT_DEBUGGER_PORT);
  log_command("disconnect - disconnects from visual debugger");
}

}  // namespace

PhysicsAllocator::PhysicsAllocator(Allocator& backing) : _trace("physics", backing, true) {}

void* PhysicsAllocator::malloc(size_t size) {
  // The trace allocator takes a u32, and the cast would wrap: a request of 0x100000010 bytes would
  // come back as a block of 16.
  if (size > 0xFFFFFFFFu)
    return nullptr;
  return _trace.allocate(u32(size), PHYSICS_ALIGNMENT);
}

void* PhysicsAllocator::realloc(void* p, size_t size) {
  // Refused before the old block is touched, so it stays valid and still belongs to the caller.
  if (size > 0xFFFFFFFFu)
    return nullptr;
  // What the block holds is what the trace allocator counts for it.
  return reallocate(_trace, p, p ? _trace.allocated_size(p) : 0, u32(size), PHYSICS_ALIGNMENT);
}

void PhysicsAllocator::free(void* p) { _trace.deallocate(p); }

void PhysicsOutputStream::report_error(i32 code, const char* message, const char* file, i32 line) {
  // Compared as a whole text, so the message gets through again if the layer words it differently.
  if (strcmp(message, DYNAMIC_MESH_MESSAGE) == 0)
    return;
  // Only this one code is a warning; every other code is reported as an error.
  if (code == physics::DEBUG_WARNING)
    log_warning("Physics", "Physics: %s %s %i", message, file, line);
  else
    XERROR("Physics: %s %s %i", message, file, line);
}

i32 PhysicsOutputStream::report_assert_violation(const char* message, const char* file, i32 line) {
  XERROR("Physics: %s %s %i", message, file, line);
  return 0;
}

void PhysicsOutputStream::print(const char* message) { log_info("Physics", "%s", message); }

PhysicsSDK::PhysicsSDK(JobManager* jobs) : PhysicsSDK(jobs, *default_allocator()) {}

PhysicsSDK::PhysicsSDK(JobManager* jobs, Allocator& backing)
    : _allocator("physics_sdk", backing, true), _job_manager(jobs) {
  // The exchange sets the flag and returns its old value in one step, so of two threads that get
  // here together only one goes on.
  if (g_live.exchange(true)) {
    // Nothing is made: the live SDK keeps the physics memory.
    XERROR("A second PhysicsSDK: only one may exist at a time");
    return;
  }
  // The allocator and the output stream come first because the layer's SDK is built on both.
  _physics_allocator = _allocator.make_new<PhysicsAllocator>(backing);
  _output = _allocator.make_new<PhysicsOutputStream>();
  _sdk = _allocator.make_new<physics::Sdk>(*_physics_allocator, *_output);
  _sdk->set_parameter(physics::PARAMETER_CONTINUOUS_CD, 1.0f);
}

// May throw, so that an exception raised while reporting live objects can leave the destructor; a
// destructor is noexcept by default, and the program would end there.
PhysicsSDK::~PhysicsSDK() noexcept(false) {
  // Without an `_sdk` there is nothing to take down, and the flag has to stay as it is: it belongs
  // to the SDK that is alive.
  if (!_sdk)
    return;
  const u32 meshes = _sdk->mesh_count();
  if (_world_count != 0 || meshes != 0) {
    // Their memory would go with the allocators: they are left alive instead.
    XERROR("PhysicsSDK destroyed with %u worlds and %u meshes alive", _world_count, meshes);
    return;
  }
  // The reverse of construction: the layer's SDK goes while its allocator and output stream still
  // exist.
  _allocator.make_delete(_sdk);
  _sdk = nullptr;
  _allocator.make_delete(_output);
  _allocator.make_delete(_physics_allocator);
  // Cleared last, so no new SDK can start while this one is still being taken down.
  g_live.store(false);
}

// The mesh has to go back through `release_triangle_mesh` before this object is destroyed, as the
// destructor gives up while the layer counts any mesh.
physics::TriangleMesh* PhysicsSDK::create_triangle_mesh(const u8* cooked, u32 size, const char** error) {
  return _sdk->create_triangle_mesh(cooked, size, error);
}

physics::ConvexMesh* PhysicsSDK::create_convex_mesh(const u8* cooked, u32 size, const char** error) {
  return _sdk->create_convex_mesh(cooked, size, error);
}

void PhysicsSDK::release_triangle_mesh(physics::TriangleMesh* mesh) { _sdk->release_triangle_mesh(mesh); }

void PhysicsSDK::release_convex_mesh(physics::ConvexMesh* mesh) { _sdk->release_convex_mesh(mesh); }

// The world is made first and its scene after, and it is counted once both are done. It has to be
// given back through `destroy_world`, which lowers the count the destructor looks at.
PhysicsWorld* PhysicsSDK::create_world(LineObjectManager& lines) {
  PhysicsWorld* world = _allocator.make_new<PhysicsWorld>(*this, lines, _job_manager);
  world->create_scene();
  ++_world_count;
  return world;
}

// Takes null. The scene is released while the world still exists, and the memory returns to the
// allocator of this object, so the world must be one that this SDK made.
void PhysicsSDK::destroy_world(PhysicsWorld* world) {
  if (!world)
    return;
  world->release_scene();
  _allocator.make_delete(world);
  --_world_count;
}

// The entry point for the console, which hands back a plain pointer: `sdk` has to point to a
// PhysicsSDK.
void PhysicsSDK::console_command(void* sdk, DynamicConfigValue& message) {
  static_cast<PhysicsSDK*>(sdk)->command(message);
}

// Argument 0 names the sub-command and argument 1 is its value; without a sub-command the help is
// printed.
void PhysicsSDK::command(DynamicConfigValue& message) {
  const char* sub = argument(message, 0);
  const char* value = argument(message, 1);
  if (!sub)
    sub = "help";
  if (strcmp(sub, "debug") == 0) {
    _debug = !_debug;
    log_command("physics debug drawing: %s", _debug ? "on" : "off");
  } else if (strcmp(sub, "scale") == 0) {
    char* end = nullptr;
    const f64 scale = value ? strtod(value, &end) : 0.0;
    // `end == value` catches text with no number in it, `*end` catches leftovers as in "2x", and
    // the finite test is needed because strtod accepts "nan" and "inf". A missing value is tested
    // first, as `end` is still null then.
    if (!value || end == value || *end || !std::isfinite(scale) || scale < 0.0) {
      log_command("physics scale: the scale must be a number from 0 on (0 switches visualization off), not \"%s\"; "
                  "nothing changed", value ? value : "");
      return;
    }
    _sdk->set_parameter(physics::PARAMETER_VISUALIZATION_SCALE, f32(scale));
    log_command("physics scale %g", scale);
  } else if (strcmp(sub, "show") == 0 || strcmp(sub, "hide") == 0) {
    const char* name = value ? value : "";
    // Only "show" and "hide" reach this point, so the first letter tells them apart.
    const bool show = sub[0] == 's';
    for (const VisualizationParameter& p : VISUALIZATION_PARAMETERS) {
      if (strcmp(p.name, name) != 0)
        continue;
      _sdk->set_parameter(p.parameter, show ? 1.0f : 0.0f);
      // At scale 0 the visualization is off and showing a parameter would have no effect, so the
      // scale goes to 1. A scale already set is kept, and hiding leaves it alone.
      if (show && _sdk->parameter(physics::PARAMETER_VISUALIZATION_SCALE) == 0.0f)
        _sdk->set_parameter(physics::PARAMETER_VISUALIZATION_SCALE, 1.0f);
      log_command("physics %s %s", sub, name);
      // Leaves on the first match, so the list below is printed only for a name that is not in the
      // table, or for none at all.
      return;
    }
    log_error("Physics", "Parameter not found \"%s\"; the parameters are:", name);
    for (const VisualizationParameter& p : VISUALIZATION_PARAMETERS)
      log_command("    %s", p.name);
  } else if (strcmp(sub, "connect") == 0) {
    const char* host = value ? value : DEFAULT_DEBUGGER_HOST;
    const char* port = argument(message, 2);
    char* end = nullptr;
    const long number = strtol(port ? port : DEFAULT_DEBUGGER_PORT, &end, 10);
    // Only a port that was given is checked. "80x" fails on what is left over, 0 and 70000 on the
    // range; a number too large for a long is clamped by strtol and fails on the range as well.
    if (port && (end == port || *end || number < 1 || number > 65535)) {
      log_command("physics connect: the port must be a number from 1 to 65535, not \"%s\"", port);
      return;
    }
    log_info("Physics", "No visual debugger in this build: not connecting to %s port %ld", host, number);
  } else if (strcmp(sub, "disconnect") == 0) {
    log_info("Physics", "No visual debugger in this build: nothing to disconnect");
  } else if (strcmp(sub, "debug_raycasts") == 0) {
    _debug_raycasts = !_debug_raycasts;
    log_command("physics raycast debug drawing: %s", _debug_raycasts ? "on" : "off");
  } else {
    // An unknown sub-command is named first and then gets the same help as "help".
    if (strcmp(sub, "help") != 0)
      log_command("physics: no sub-command \"%s\"", sub);
    print_help();
  }
}

}  // namespace tundra
