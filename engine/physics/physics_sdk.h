#pragma once

#include "foundation/memory/trace_allocator.h"
#include "platform/physics/sdk.h"

namespace tundra {

class DynamicConfigValue;
class JobManager;
class LineObjectManager;
class PhysicsWorld;

// Bullet's memory, through the "physics" trace allocator (thread-safe: meshes are made on the
// loader thread), whose destruction checks that everything came back.
class PhysicsAllocator : public physics::UserAllocator {
public:
  explicit PhysicsAllocator(Allocator& backing);
  void* malloc(size_t size) override;
  void* realloc(void* p, size_t size) override;
  void free(void* p) override;
  TraceAllocator& trace() { return _trace; }

private:
  TraceAllocator _trace;
};

// The layer's reports: a debug warning is logged, a print is logged as information, everything
// else is fatal.
class PhysicsOutputStream : public physics::UserOutputStream {
public:
  void report_error(i32 code, const char* message, const char* file, i32 line) override;
  i32 report_assert_violation(const char* message, const char* file, i32 line) override;
  void print(const char* message) override;
};

// The process's one owner of the physics SDK, made by the Application after the resource manager
// and destroyed after the autoloaded resources. Worlds read its debug switches; unit resources
// make their meshes through it.
class PhysicsSDK {
public:
  explicit PhysicsSDK(JobManager* jobs);
  PhysicsSDK(JobManager* jobs, Allocator& backing);
  // Fatal while worlds or meshes are alive (naming how many), or when the allocators were not
  // given everything back.
  ~PhysicsSDK() noexcept(false);
  PhysicsSDK(const PhysicsSDK&) = delete;
  PhysicsSDK& operator=(const PhysicsSDK&) = delete;

  // Meshes from cooked bytes, on any thread; null with what is wrong in *error for bytes that do
  // not hold a whole mesh of the kind. Each is released once.
  physics::TriangleMesh* create_triangle_mesh(const u8* cooked, u32 size, const char** error);
  physics::ConvexMesh* create_convex_mesh(const u8* cooked, u32 size, const char** error);
  void release_triangle_mesh(physics::TriangleMesh* mesh);
  void release_convex_mesh(physics::ConvexMesh* mesh);

  // A world with an empty scene, drawing into line objects of `lines`; destroyed through
  // destroy_world, after its units gave back their actors, joints and movers.
  PhysicsWorld* create_world(LineObjectManager& lines);
  void destroy_world(PhysicsWorld* world);

  // The console command "physics": context is the PhysicsSDK, the arguments are the strings of
  // the message's "arg" array.
  static void console_command(void* sdk, DynamicConfigValue& message);

  Allocator& allocator() { return _allocator; }
  JobManager* job_manager() const { return _job_manager; }
  physics::Sdk& sdk() { return *_sdk; }
  PhysicsAllocator& physics_allocator() { return *_physics_allocator; }

  TraceAllocator _allocator;
  // Draw every actor's collision shapes; draw the scene queries' rays.
  bool _debug = false;
  bool _debug_raycasts = false;
  // Physics worlds alive (made and destroyed through the SDK).
  u32 _world_count = 0;

private:
  void command(DynamicConfigValue& message);

  JobManager* _job_manager;
  physics::Sdk* _sdk = nullptr;
  PhysicsAllocator* _physics_allocator = nullptr;
  PhysicsOutputStream* _output = nullptr;
};

}  // namespace tundra
