/*
 * Keeps the transforms of a node hierarchy current, builds such hierarchies from source nodes and
 * sends changed poses to the renderer. The pose setters store a matrix and mark the node;
 * update_world later walks the nodes in index order, carries the marks from parents to children
 * and hands out the set it touched, which write_pose_message can turn into a message. That single
 * pass rests on every parent having a lower index than its children, an order number_node produces
 * and check confirms. A linked graph follows its link node only if update_link_transform runs
 * before update_world, once the graph it hangs under has been updated.
 */
#include "engine/scene/scene_graph.h"

#include <bit>
#include <cstdio>
#include <cstring>

#include "engine/renderer/line_object.h"
#include "engine/renderer/render_scene_graph.h"
#include "foundation/math/matrix.h"

namespace tundra {

namespace {

// out = a x b, through a temporary, so out may be either operand. Each row of the product is a
// sum of b's rows scaled by the elements of a's row, which the compiler keeps in vector registers.
inline void multiply(Matrix4x4& out, const Matrix4x4& a, const Matrix4x4& b) {
  Matrix4x4 r;
  for (u32 i = 0; i < 4; ++i) {
    const f32 x = a.v[4 * i], y = a.v[4 * i + 1], z = a.v[4 * i + 2], w = a.v[4 * i + 3];
    for (u32 j = 0; j < 4; ++j)
      r.v[4 * i + j] = x * b.v[j] + y * b.v[4 + j] + z * b.v[8 + j] + w * b.v[12 + j];
  }
  out = r;
}

Matrix4x4 identity() {
  Matrix4x4 m = {};
  m.v[0] = m.v[5] = m.v[10] = m.v[15] = 1.f;
  return m;
}

Vector3 translation(const Matrix4x4& m) { return {m.v[12], m.v[13], m.v[14]}; }

}  // namespace

namespace {

// Marks the referenced node dirty, its world pose given or not; false (a fatal error) for a node
// outside its graph.
bool mark(const SceneGraphNodeRef& r, bool world_given) {
  // A null graph counts as zero nodes, so every index is refused below before the pointer is used.
  const u32 nodes = r.graph ? r.graph->node_count() : 0;
  if (r.index < 0 || u32(r.index) >= nodes) {
    XERROR("Node %d is outside its scene graph of %u nodes", r.index, nodes);
    return false;
  }
  const u32 i = u32(r.index);
  r.graph->mark_dirty(i);
  const u8 bit = u8(1u << (i % 8));
  // The last setter called before an update decides which matrix is the source. Setting a local
  // pose must clear the bit, or update_world would overwrite the new local transform with one
  // derived from the world transform. Node 10 is bit 2 of byte 1.
  r.graph->world_set[i / 8] = world_given ? r.graph->world_set[i / 8] | bit : r.graph->world_set[i / 8] & u8(~bit);
  return true;
}

}  // namespace

void SceneGraphNodeRef::set_local_pose(const Matrix4x4& m) const {
  if (mark(*this, false))
    graph->local[u32(index)] = m;
}

void SceneGraphNodeRef::set_world_pose(const Matrix4x4& m) const {
  if (mark(*this, true))
    graph->world[u32(index)] = m;
}

SceneGraph::SceneGraph(Allocator& a)
    : local(a), world(a), parents(a), names(a), changes{}, world_set{}, link_node(0), link_graph(nullptr),
      root_transform(identity()) {}

SceneGraph::SceneGraph(const SceneGraph& from) : SceneGraph(from.world.allocator(), from) {}

SceneGraph::SceneGraph(Allocator& a, const SceneGraph& from) : SceneGraph(a) { *this = from; }

SceneGraph& SceneGraph::operator=(const SceneGraph& from) {
  if (this == &from)
    return *this;
  local = from.local;
  world = from.world;
  parents = from.parents;
  names = from.names;
  changes = from.changes;
  memcpy(world_set, from.world_set, sizeof world_set);
  link_node = from.link_node;
  // The pointer is shared: both graphs then follow the same link graph, which must stay alive as
  // long as either calls update_link_transform.
  link_graph = from.link_graph;
  root_transform = from.root_transform;
  return *this;
}

i32 SceneGraph::find(IdString32 name) const {
  for (u32 i = 0; i < names.size(); ++i) {
    if (names[i] == name)
      return i32(i);
  }
  return NOT_FOUND;
}

SceneGraphNodeRef SceneGraph::node_by_name(IdString32 name) {
  const i32 i = find(name);
  XASSERT_MSG(i != NOT_FOUND, "No such node");
  return {i, this};
}

SceneGraphNodeRef SceneGraph::node(u32 index) {
  if (index >= node_count())
    XERROR("Node %u is outside its scene graph of %u nodes", index, node_count());
  return {i32(index), this};
}

void SceneGraph::update_world(SceneGraphChanges* out) {
  // The pass works on a copy of the dirty set in words and on the vectors' storage directly: byte
  // stores into the set could otherwise alias every matrix and vector field and be reread.
  static_assert(std::endian::native == std::endian::little, "bit i of word w is node 64 w + i");
  // 512 / 64 = 8 words, the same 64 bytes as the dirty set. Node 70 is bit 6 of byte 8 there and
  // bit 6 of word 1 here.
  u64 bits[MAX_NODES / 64];
  memcpy(bits, changes.dirty, sizeof bits);
  auto is_set = [&](u32 node) { return (bits[node / 64] >> (node % 64)) & 1; };
  Matrix4x4* l = local.data();
  Matrix4x4* w = world.data();
  const i32* p = parents.data();
  const u32 n = node_count();
  bool any = changes.changed;
  // A parent is finished before its children are reached. With the chain 0 <- 1 <- 2 and only node
  // 0 dirty, node 0 takes its local transform, node 1 sees bit 0 and sets bit 1, and node 2 sees
  // bit 1; a clean ROOT node 3 is skipped.
  for (u32 i = 0; i < n; ++i) {
    const i32 b = p[i];
    if ((world_set[i / 8] >> (i % 8)) & 1) {
      // The world transform was given: the local one is what puts it there under the parent.
      if (b == ROOT) {
        l[i] = w[i];
      } else {
        Matrix4x4 parent_inverse;
        // From world = local x parent follows local = world x inverse(parent). The parent's world
        // transform is already this update's, because its index is lower.
        inverse(parent_inverse, b == LINKED ? root_transform : w[b]);
        multiply(l[i], w[i], parent_inverse);
      }
    } else if (b == LINKED)
      multiply(w[i], l[i], root_transform);
    else if (!is_set(i) && !(b >= 0 && is_set(u32(b))))
      continue;
    else if (b == ROOT)
      w[i] = l[i];
    else
      multiply(w[i], l[i], w[b]);
    // Set for every recomputed node, not just the marked ones, since its children test this bit to
    // learn that they must follow.
    bits[i / 64] |= u64(1) << (i % 64);
    any = true;
  }
  if (out) {
    // The working bits go out rather than changes.dirty, which lacks the nodes that were reached
    // through a parent or a link.
    memcpy(out->dirty, bits, sizeof bits);
    out->changed = any;
  }
  changes = {};
  memset(world_set, 0, sizeof world_set);
}

Matrix4x4 SceneGraph::pose_from_locals(u32 index) const {
  Matrix4x4 pose = local[index];
  i32 p = parents[index];
  // Climbs towards the top, multiplying each ancestor on the right: for node 2 under 1 under 0 the
  // result is local[2] x local[1] x local[0]. A world pose that was set but not yet updated has no
  // effect here, because its local transform is derived only in update_world.
  for (; p >= 0; p = parents[u32(p)])
    multiply(pose, pose, local[u32(p)]);
  // The climb stops at the first negative parent, ROOT or LINKED; only LINKED has a further
  // transform above it.
  if (p == LINKED)
    multiply(pose, pose, root_transform);
  return pose;
}

bool SceneGraph::is_below(u32 index, u32 top) const {
  for (i32 n = i32(index); n >= 0; n = parents[u32(n)])
    if (u32(n) == top)
      return true;
  return false;
}

void SceneGraph::transform(const Matrix4x4& m) {
  for (u32 i = 0; i < node_count(); ++i) {
    multiply(world[i], world[i], m);
    // Other locals are relative to a parent whose world transform takes m already; multiplying
    // them too would apply m twice at the next recomputation.
    if (parents[i] == ROOT)
      multiply(local[i], local[i], m);
  }
}

void SceneGraph::update_link_transform() {
  // Reads the world transform as the link graph's last update_world left it, so poses set there
  // since then do not show yet.
  if (link_graph)
    root_transform = link_graph->world[u32(link_node)];
}

void SceneGraph::draw_tree(LineObject& lines) const {
  for (u32 i = 0; i < node_count(); ++i) {
    if (parents[i] >= 0)
      lines.add_line(0xffffffffu, translation(world[i]), translation(world[u32(parents[i])]));
  }
}

bool SceneGraph::check(const char* source) const {
  const u32 n = node_count();
  if (n > MAX_NODES) {
    XERROR("Damaged scene graph in %s: %u nodes, more than the %u a graph holds", source, n, MAX_NODES);
    return false;
  }
  // The sizes are compared before the loop, which indexes parents up to n.
  if (local.size() != n || parents.size() != n || names.size() != n) {
    XERROR("Damaged scene graph in %s: %u world transforms, %u local transforms, %u parents and %u names",
           source, n, local.size(), parents.size(), names.size());
    return false;
  }
  for (u32 i = 0; i < n; ++i) {
    const i32 b = parents[i];
    // Requiring a lower index rules out cycles as well as bad indices, so the upward walks in
    // pose_from_locals and is_below end. For node 3, parents 0 to 2 pass and 3 is refused.
    if (b != ROOT && b != LINKED && (b < 0 || u32(b) >= i)) {
      XERROR("Damaged scene graph in %s: node %u has parent %d", source, i, b);
      return false;
    }
  }
  return true;
}

SceneGraphBuilder::SceneGraphBuilder(Allocator& a)
    : _allocator(a), _nodes(a), _prerequisites(a), _parent(a), _number(a), _local_transform(a), _name(a),
      _next_number(0) {}

void SceneGraphBuilder::add_node(const void* node, const void* parent, IdString32 name) {
  const Key key = Key(node);
  // _name has an entry for every added node, so it also serves as the record of which nodes exist.
  if (_name.has(key)) {
    XERROR("Scene graph node %s is added twice", describe(key));
    return;
  }
  _nodes.push_back(key);
  _parent.insert(key)->value = Key(parent);
  _name.insert(key)->value = name;
  // The parent need not have been added yet; number_node checks that it exists when the graph is
  // built.
  if (parent)
    add_parent_link(node, parent);
}

void SceneGraphBuilder::add_parent_link(const void* node, const void* prerequisite) {
  _prerequisites.insert(Key(node))->value.push_back(Key(prerequisite));
}

void SceneGraphBuilder::set_local_transform(const void* node, const Matrix4x4& m) {
  _local_transform.insert(Key(node))->value = m;
}

void SceneGraphBuilder::reference(const void* node, SceneGraphNodeRef& ref) const {
  // The address only travels in the pointer field and must not be used as a graph until node_index
  // has replaced it. The index is left untouched.
  ref.graph = reinterpret_cast<SceneGraph*>(const_cast<void*>(node));
}

const char* SceneGraphBuilder::describe(Key node) const {
  auto it = _name.find(node);
  if (it == _name.end()) {
    // One buffer per thread: a second unnamed node in the same message would overwrite the first
    // one's text.
    thread_local char text[32];
    snprintf(text, sizeof text, "at %#llx", static_cast<unsigned long long>(node));
    return text;
  }
  const IdString32& name = it->value;
  return name.name_text();
}

// Depth first: a node takes the next number only after all its prerequisites have theirs. If child
// C was added before its parent P, the visit to C first numbers P as 0 and then C as 1.
bool SceneGraphBuilder::number_node(Key node, Set<Key>& open) {
  if (_number.has(node))
    return true;
  if (open.has(node)) {
    XERROR("Scene graph node %s must be numbered before itself: its prerequisites form a cycle", describe(node));
    return false;
  }
  open.insert(node);
  auto prerequisites = _prerequisites.find(node);
  if (prerequisites != _prerequisites.end()) {
    for (Key p : prerequisites->value) {
      if (!_name.has(p)) {
        XERROR("Scene graph node %s needs node %s, which was never added", describe(node), describe(p));
        return false;
      }
      if (!number_node(p, open))
        return false;
    }
  }
  // `open` holds just the current path. A node needed by two others is found in _number the second
  // time and is not mistaken for a cycle.
  open.erase(node);
  _number.insert(node)->value = _next_number++;
  return true;
}

void SceneGraphBuilder::build(SceneGraph& graph) {
  const u32 n = _nodes.size();
  if (n > SceneGraph::MAX_NODES) {
    XERROR("A scene graph of %u nodes is more than the %u a graph holds", n, SceneGraph::MAX_NODES);
    return;
  }
  _number.clear();
  _next_number = 0;
  Set<Key> open(_allocator);
  // All numbers are settled before the graph is touched, so a failure here leaves it unchanged.
  // Clearing _number then makes node_index report that the graph was not built.
  for (Key node : _nodes) {
    if (!number_node(node, open)) {
      _number.clear();
      return;
    }
  }

  graph.local.resize(n);
  graph.world.resize(n);
  graph.parents.resize(n);
  graph.names.resize(n);
  for (Key node : _nodes) {
    // Each node goes to its number, which differs from its position when a child was added before
    // its parent.
    const u32 i = _number[node];
    const Key parent = _parent[node];
    // The lookup finds the parent because add_node made it a prerequisite, so it was numbered, and
    // with a lower number than i.
    graph.parents[i] = parent ? i32(_number[parent]) : SceneGraph::ROOT;
    auto m = _local_transform.find(node);
    graph.local[i] = m != _local_transform.end() ? m->value : identity();
    graph.world[i] = identity();
    graph.names[i] = _name[node];
  }
  // Every node is marked so that the update computes all world transforms from the locals,
  // replacing the identities stored above.
  memset(graph.changes.dirty, 0xff, sizeof graph.changes.dirty);
  graph.changes.changed = 1;
  graph.update_world(nullptr);
}

void SceneGraphBuilder::node_index(SceneGraphNodeRef& ref, SceneGraph& graph) const {
  // Resolve each reference once: afterwards the field holds the graph's own address, which is not
  // a node's key.
  const Key node = Key(ref.graph);
  auto it = _number.find(node);
  if (it == _number.end()) {
    XERROR("Scene graph node %s has no number: %s", describe(node),
           _name.has(node) ? "the graph was not built" : "it was never added");
    return;
  }
  ref = {i32(it->value), &graph};
}

void write_pose_message(CommandStream& stream, const SceneGraph& graph, const u8* changed_mask) {
  if (graph.state.handle == RenderStateObject::NOT_INITIALIZED)
    return;
  auto changed = [&](u32 node) { return (changed_mask[node / 8] >> (node % 8)) & 1; };
  const u32 nodes = graph.node_count();
  // The message is sized before it is written, so the changed nodes are counted first. A mask of
  // bytes 0x01, 0x02 names nodes 0 and 9: two records after the head.
  u32 count = 0;
  for (u32 n = 0; n < nodes; ++n)
    count += changed(n);

  using Head = RenderSceneGraph::PoseHead;
  using Record = RenderSceneGraph::PoseRecord;
  u8* p = static_cast<u8*>(stream.write_message(0, u32(sizeof(Head) + count * sizeof(Record))));
  const Head head = {{render_object_type::SCENE_GRAPH, graph.state.handle}, count, u32(sizeof(Head))};
  memcpy(p, &head, sizeof head);
  u8* out = p + sizeof head;
  for (u32 n = 0; n < nodes; ++n) {
    if (!changed(n))
      continue;
    // The index fits 16 bits because a graph holds at most 512 nodes.
    Record r = {graph.world[n], i16(n), {}};
    memcpy(out, &r, sizeof r);
    out += sizeof r;
  }
}

}  // namespace tundra
