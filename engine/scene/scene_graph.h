#pragma once

#include <cstdint>

#include "engine/renderer/state_reflection.h"
#include "foundation/collection/map.h"
#include "foundation/collection/set.h"
#include "foundation/collection/vector.h"
#include "foundation/math/math_types.h"
#include "foundation/utility/id_string.h"

namespace tundra {

class LineObject;
class SceneGraph;

// One node of a scene graph: how units, effects, sounds, scripts and the unit compiler address it.
struct SceneGraphNodeRef {
  // Stores m as the node's local transform and marks the node dirty, so the next update_world
  // recomputes it and its subtree. A node outside its graph is fatal.
  void set_local_pose(const Matrix4x4& m) const;
  // Stores m as the node's world transform and marks the node dirty: the next update_world keeps
  // it and derives the local transform from the parent's world transform of that update (so a
  // node under a parent that moved in the same update still ends where it was put). A node
  // outside its graph is fatal.
  void set_world_pose(const Matrix4x4& m) const;

  i32 index;
  SceneGraph* graph;
};

// What update_world hands out: one bit per node that changed in that update (node i is bit i % 8
// of byte i / 8), then a byte that is 1 when any did. write_pose_message reads its bits.
struct SceneGraphChanges {
  u8 dirty[64];
  u8 changed;
};
static_assert(sizeof(SceneGraphChanges) == 65);

// The node hierarchy of a unit: a local and a world transform, a parent and a name per node, in an
// order where every parent comes before its children, so one forward pass computes every world
// transform. Row vectors: world = local x parent's world.
//
// The four vectors hold one entry per node. A graph has no lock: one thread at a time writes it.
class SceneGraph {
public:
  // The dirty set holds one bit per node.
  static constexpr u32 MAX_NODES = 512;
  // The answer of a name lookup that finds nothing.
  static constexpr i32 NOT_FOUND = -1;
  // Parent values that are not nodes.
  static constexpr i32 ROOT = -1;    // world = local
  static constexpr i32 LINKED = -2;  // world = local x the root transform, on every update

  explicit SceneGraph(Allocator& a);
  // A copy of every field on the source's allocator, or on `a`. The copy has no render twin: a
  // twin takes the poses of one graph only.
  SceneGraph(const SceneGraph& from);
  SceneGraph(Allocator& a, const SceneGraph& from);
  // Keeps this graph's allocator and render twin; every other field becomes the source's.
  SceneGraph& operator=(const SceneGraph& from);

  u32 node_count() const { return world.size(); }

  // The index of the first node named `name`, or NOT_FOUND.
  i32 find(IdString32 name) const;
  // The first node named `name`; a name that no node has is fatal.
  SceneGraphNodeRef node_by_name(IdString32 name);
  // Node `index`; an index outside the graph is fatal.
  SceneGraphNodeRef node(u32 index);

  // Recomputes the world transforms of the dirty nodes, their subtrees and every LINKED node, then
  // copies the change record into `changes` when given and clears it.
  void update_world(SceneGraphChanges* changes);
  // The world transform node `index` would get from the local transforms as they stand now (its
  // parents' included), without waiting for update_world.
  Matrix4x4 pose_from_locals(u32 index) const;
  // Whether node `index` is `top` or lies below it.
  bool is_below(u32 index, u32 top) const;
  // world = world x m for every node and local = local x m for every ROOT node; marks nothing
  // dirty. Places a freshly copied graph at its spawn pose.
  void transform(const Matrix4x4& m);
  // Copies the link node's world transform into the root transform, when the graph is linked.
  void update_link_transform();
  // One white line from every node that has a parent node to that parent, between the
  // translations of their world transforms.
  void draw_tree(LineObject& lines) const;

  // Whether the graph is whole: at most MAX_NODES nodes, one entry per node in every vector, and
  // every parent ROOT, LINKED or a lower node. A damaged graph is reported as a fatal error naming
  // `source` (the file it was read from). Readers of stored graphs run it before the first update.
  bool check(const char* source) const;

  bool dirty(u32 node) const { return (changes.dirty[node / 8] >> (node % 8)) & 1; }
  bool world_given(u32 node) const { return (world_set[node / 8] >> (node % 8)) & 1; }
  void mark_dirty(u32 node) {
    changes.dirty[node / 8] |= u8(1u << (node % 8));
    changes.changed = 1;
  }

  RenderStateObject state;  // the render twin that takes the poses
  Vector<Matrix4x4> local;
  Vector<Matrix4x4> world;
  Vector<i32> parents;
  Vector<IdString32> names;
  SceneGraphChanges changes;  // nodes set or recomputed since the last update_world
  u8 world_set[MAX_NODES / 8];  // nodes whose world transform was given since the last update_world
  i32 link_node;              // of link_graph
  SceneGraph* link_graph;     // the graph this one hangs under, or null
  Matrix4x4 root_transform;   // the link node's world transform, for LINKED nodes
};

// The data compiler's side of scene graphs: nodes of a source scene are added one by one, by their
// addresses, then numbered parents first into a graph. Everything lives on the builder's allocator.
//
// Calling order: add_node and set_local_transform for every node, reference for every record that
// names a node, build, then node_index for every such record.
class SceneGraphBuilder {
public:
  explicit SceneGraphBuilder(Allocator& a);
  SceneGraphBuilder(const SceneGraphBuilder&) = delete;
  SceneGraphBuilder& operator=(const SceneGraphBuilder&) = delete;

  // Adds a node with its parent (null for none) and name; the parent must be numbered first. A
  // node added twice is fatal.
  void add_node(const void* node, const void* parent, IdString32 name);
  // `prerequisite` is numbered before `node`.
  void add_parent_link(const void* node, const void* prerequisite);
  // The node's local transform (the identity when none is set); a later call replaces it.
  void set_local_transform(const void* node, const Matrix4x4& m);
  // Parks the node's address in `ref` until node_index resolves it.
  void reference(const void* node, SceneGraphNodeRef& ref) const;
  // Numbers the nodes, prerequisites first, and fills `graph` with them at their numbers, its
  // world transforms computed and its change record empty. More than MAX_NODES nodes, a
  // prerequisite that was never added and a prerequisite cycle are fatal and leave the graph as
  // it was.
  void build(SceneGraph& graph);
  // After build: turns a reference into {the parked node's number, graph}. A node that build did
  // not number is fatal.
  void node_index(SceneGraphNodeRef& ref, SceneGraph& graph) const;

private:
  using Key = uintptr_t;
  // Numbers the node after its prerequisites; `open` holds the nodes being numbered further up.
  bool number_node(Key node, Set<Key>& open);
  const char* describe(Key node) const;

  Allocator& _allocator;
  Vector<Key> _nodes;  // in the order added
  Map<Key, Vector<Key>> _prerequisites;
  Map<Key, Key> _parent;  // 0 for none
  Map<Key, u32> _number;
  Map<Key, Matrix4x4> _local_transform;
  Map<Key, IdString32> _name;
  u32 _next_number;
};

// Writes the pose message for the graph's render twin into `stream` (the world's serial stream,
// or the stream of the reflection work's chunk): the world matrix of every node whose bit is set
// in `changed_mask` (node n at bit n % 8 of byte n / 8: the dirty bits of the change record
// update_world handed out), in increasing node order. With no node changed the message is its head
// alone. Nothing is written while the graph has no render twin.
void write_pose_message(CommandStream& stream, const SceneGraph& graph, const u8* changed_mask);

}  // namespace tundra
