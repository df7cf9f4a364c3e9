/*
 * Keeps bounding spheres packed in an array parallel to their owners and tests them against the
 * frustum in a job. Ids reach their entries through an index, because removal changes positions.
 * gather_visible_transforms has to run before frustum_cull for moved objects to be tested at their
 * new place.
 */
#include "engine/renderer/culling_list.h"

#include <cstring>

#include "engine/renderer/line_object.h"
#include "engine/renderer/render_scene_graph.h"
#include "foundation/error/error.h"
#include "foundation/thread/job_manager.h"

namespace tundra {

namespace {

enum StreamUid : i32 { ENTRIES_IN = 0, ENTRIES_OUT = 1, PLANES = 2 };

bool sphere_touches(const CullEntry& e, const Plane* planes) {
  const f32 cx = e.world.v[12], cy = e.world.v[13], cz = e.world.v[14];
  for (u32 i = 0; i < PLANE_COUNT; ++i) {
    const Plane& p = planes[i];
    // The left side is the centre's signed distance to the plane. With radius 2, a distance of
    // -1.5 still touches and -3 is outside. A sphere near a corner can pass all six tests without
    // touching the frustum.
    if (p.x * cx + p.y * cy + p.z * cz - p.d < -e.radius)
      return false;
  }
  return true;
}

}  // namespace

void frustum_culling_kernel(WorkloadStreams streams) {
  const WorkloadStream& in = streams.input(ENTRIES_IN);
  const WorkloadStream& out = streams.output(ENTRIES_OUT);
  Plane planes[PLANE_COUNT];
  memcpy(planes, streams.input(PLANES).data, sizeof planes);
  for (u32 i = 0; i < streams.count(); ++i) {
    CullEntry e;
    memcpy(&e, static_cast<const u8*>(in.data) + i * in.stride, sizeof e);
    // Recomputed every time: an object that leaves the frustum must stop being drawn.
    e.flags = u8(e.flags & ~CullEntry::IN_FRUSTUM);
    if (sphere_touches(e, planes))
      e.flags |= CullEntry::IN_FRUSTUM;
    memcpy(static_cast<u8*>(out.data) + i * out.stride, &e, sizeof e);
  }
}

void CullingList::add(const CullEntry& entry, const CullOwner& owner) {
  const u32 id = entry.owner_handle;
  // The id is itself the subscript: adding id 5 to an empty list makes six slots, of which 0 to 4
  // stay NOT_HELD.
  while (_index.size() <= id)
    _index.push_back(NOT_HELD);
  // Read before the push, the size is the position the new entry will take.
  _index[id] = _entries.size();
  _entries.push_back(entry);
  _owners.push_back(owner);
}

u32 CullingList::held_position(u32 id, const char* operation) const {
  if (!has(id)) {
    XERROR("CullingList::%s of object %u, which the list does not hold", operation, id);
    return NOT_HELD;
  }
  return _index[id];
}

void CullingList::remove(u32 id) {
  const u32 pos = held_position(id, "remove");
  // Needed even after the report, since the reporter may return.
  if (pos == NOT_HELD)
    return;
  const u32 last = _entries.size() - 1;
  if (pos != last) {
    _entries[pos] = _entries[last];
    _owners[pos] = _owners[last];
    // Reads the id from the entry just moved in, so it must follow the copy. Removing id 7 from 7,
    // 8, 9 puts 9 at position 0.
    _index[_entries[pos].owner_handle] = pos;
  }
  _entries.pop_back();
  _owners.pop_back();
  _index[id] = NOT_HELD;
}

void CullingList::set_flag(u32 id, bool visible) {
  const u32 pos = held_position(id, "set_flag");
  if (pos == NOT_HELD)
    return;
  u8& flags = _entries[pos].flags;
  flags = visible ? u8(flags | CullEntry::VISIBLE) : u8(flags & ~CullEntry::VISIBLE);
}

u32 CullingList::frustum_cull(JobManager& jobs, const Plane planes[PLANE_COUNT], Vector<CullEntry>& out) {
  // The job can outlive this call, so it reads the list's copy of the planes and not the caller's
  // array.
  memcpy(_planes, planes, sizeof _planes);
  // Sized before its data pointer goes into the stream, as a later resize could move the storage.
  out.resize(_entries.size());
  Workload w("frustum_culling_job", 0);
  w.set_kernel(frustum_culling_kernel);
  w.set_count(_entries.size());
  w.streams().set_input(ENTRIES_IN, {_entries.data(), _entries.size(), sizeof(CullEntry)});
  w.streams().set_output(ENTRIES_OUT, {out.data(), out.size(), sizeof(CullEntry)});
  // Every chunk reads all six planes: stride 0 keeps the stream at its start.
  w.streams().set_input(PLANES, {_planes, PLANE_COUNT, 0});
  return jobs.run(w);
}

void CullingList::debug_draw(LineObject& lines) const {
  for (const CullEntry& e : _entries)
    lines.add_sphere(0xFFFF0000u, {e.world.v[12], e.world.v[13], e.world.v[14]}, e.radius, 20, 2);
}

void CullingList::gather_visible_transforms() {
  const RenderSceneGraph* graph = nullptr;
  bool graph_changed = false;
  for (u32 i = 0; i < _entries.size(); ++i) {
    const CullOwner& o = _owners[i];
    // Only neighbours share the look: owners in graphs A, A, B, A ask three times.
    if (o.scene_graph != graph) {
      // Consecutive entries of one scene graph share one look at its changes.
      graph = o.scene_graph;
      graph_changed = graph && graph->changed();
    }
    // graph_changed is true only for a non-null graph, so testing it first guards the calls after
    // it.
    if (graph_changed && o.node < graph->node_count() && graph->node_changed(o.node))
      _entries[i].world = graph->world(o.node);
  }
}

}  // namespace tundra
