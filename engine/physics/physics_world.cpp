#include "engine/physics/physics_world.h"

#include "engine/physics/physics_sdk.h"
#include "engine/renderer/line_object.h"
#include "foundation/error/error.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/profiler/thread_profiler.h"
#include "platform/physics/scene.h"

namespace tundra {

PhysicsWorld::PhysicsWorld(PhysicsSDK& sdk, LineObjectManager& lines, JobManager* jobs)
    : _sdk(&sdk),
      _allocator("physics_world", *default_allocator(), false),
      _actors(_allocator),
      _dynamic_actors(_allocator),
      _kinematic_actors(_allocator),
      _line_objects(&lines),
      _events(_allocator),
      _job_manager(jobs) {
  _debug_lines = _line_objects->create();
  _ray_lines = _line_objects->create();
}

PhysicsWorld::~PhysicsWorld() noexcept(false) {
  _line_objects->destroy(_debug_lines);
  _line_objects->destroy(_ray_lines);
  for (auto& entry : _actors) {
    entry.key->tag = 0;
    _allocator.make_delete(entry.key);
  }
}

void PhysicsWorld::create_scene() { _scene = _sdk->sdk().create_scene(); }

void PhysicsWorld::release_scene() {
  _sdk->sdk().release_scene(_scene);
  _scene = nullptr;
}

void PhysicsWorld::update(f32 dt) {
  ProfilerScope scope("PhysicsWorld::update");
  scope.step("mirror kinematic");
  scope.step("simulate");
  _scene->simulate(dt);
  // The lines of the last update go even when nothing is drawn any more.
  _debug_lines->reset();
  scope.step("mirror dynamic");
}

void PhysicsWorld::dispatch_line_objects() {
  _line_objects->dispatch(*_debug_lines);
  _line_objects->dispatch(*_ray_lines);
}

}  // namespace tundra
