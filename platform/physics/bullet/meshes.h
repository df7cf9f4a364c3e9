#pragma once

#include <btBulletCollisionCommon.h>

#include <atomic>
#include <mutex>

#include "platform/physics/sdk.h"

class btGImpactMeshShape;

namespace tundra::physics {

// The objects behind the opaque meshes, for the rest of the layer.
struct BulletTriangleMesh : TriangleMesh {
  std::atomic<u32> references{1};
  u32 vertices = 0;
  u32 triangles = 0;
  f32* positions = nullptr;  // 3 a vertex
  i32* indices = nullptr;    // 3 a triangle
  btTriangleIndexVertexArray* array = nullptr;
  btBvhTriangleMeshShape* bvh = nullptr;
  MassProperties mass;
  // The form moving bodies collide with, made at its first use.
  std::mutex dynamic_lock;
  btGImpactMeshShape* dynamic = nullptr;

  btGImpactMeshShape* dynamic_shape();
};

struct BulletConvexMesh : ConvexMesh {
  std::atomic<u32> references{1};
  u32 vertices = 0;
  // The cooked hull, for drawing.
  u32 triangles = 0;
  f32* positions = nullptr;  // 3 a vertex
  u32* indices = nullptr;    // 3 a triangle
  // The hull moved inward by its margin, so the surface Bullet collides with is the hull.
  btConvexHullShape* shape = nullptr;
  MassProperties mass;
};

}  // namespace tundra::physics
