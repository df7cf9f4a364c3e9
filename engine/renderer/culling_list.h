#pragma once

#include "engine/renderer/camera.h"
#include "foundation/collection/vector.h"
#include "foundation/thread/workload_streams.h"

namespace tundra {

class JobManager;
class LineObject;
class RenderSceneGraph;

// One drawable object as the culling sees it: its bounding sphere is the translation row of its
// node's world matrix and its radius.
struct CullEntry {
  enum Flags : u8 {
    VISIBLE = 1,     // the owner wants to be drawn (mesh visibility)
    IN_FRUSTUM = 2,  // set by the last culling when the sphere touches the frustum
  };
  u32 owner_type;    // render-object type id of the owner
  u32 owner_handle;  // the owner's render handle: the list's id of the entry
  Matrix4x4 world;
  f32 radius;
  u8 flags;
  u8 padding[3];
};
static_assert(sizeof(CullEntry) == 80);

// Where an entry's transform comes from.
struct CullOwner {
  const RenderSceneGraph* scene_graph;
  u32 node;
};

// The drawable objects of one kind of view (the camera's, the shadow casters', the lights), kept
// contiguous so the culling work walks them with the entry size as its stride.
class CullingList {
public:
  explicit CullingList(Allocator& a) : _entries(a), _owners(a), _index(a) {}

  // Appends the entry, found from now on by its owner handle.
  void add(const CullEntry& entry, const CullOwner& owner);
  // The last entry moves into the removed one's place. An id the list does not hold is fatal.
  void remove(u32 id);
  // Bit 0 of the entry's flags. An id the list does not hold is fatal.
  void set_flag(u32 id, bool visible);

  // Copies every entry into `out` (resized to the entry count) with bit 1 set where the sphere
  // lies inside or across all six planes and cleared elsewhere, as the workload
  // "frustum_culling_job". Returns its completion key; neither the list nor `out` may change
  // until it has been waited for.
  u32 frustum_cull(JobManager& jobs, const Plane planes[PLANE_COUNT], Vector<CullEntry>& out);

  // A red sphere (20 segments, 2 rings) around every entry's bounding sphere.
  void debug_draw(LineObject& lines) const;

  // Takes the node world matrices of the scene-graph nodes that changed into their entries.
  void gather_visible_transforms();

  u32 size() const { return _entries.size(); }
  const CullEntry& entry(u32 i) const { return _entries[i]; }
  CullEntry& entry(u32 i) { return _entries[i]; }
  const CullOwner& owner(u32 i) const { return _owners[i]; }
  bool has(u32 id) const { return id < _index.size() && _index[id] != NOT_HELD; }
  // The position of a held id's entry.
  u32 position(u32 id) const { return _index[id]; }

private:
  static constexpr u32 NOT_HELD = 0xFFFFFFFFu;
  u32 held_position(u32 id, const char* operation) const;

  Vector<CullEntry> _entries;
  Vector<CullOwner> _owners;
  Vector<u32> _index;  // id -> position
  Plane _planes[PLANE_COUNT];  // the last culling's planes, read by its chunks
};

// The kernel of "frustum_culling_job": input 0 the entries, output 1 their copies, input 2 the
// six planes.
void frustum_culling_kernel(WorkloadStreams streams);

}  // namespace tundra
