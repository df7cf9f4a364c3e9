/*
 * Stores compiled units, loads them and decides when a loaded one may be freed. One template,
 * visit_unit, walks the fields in stream order with a Writer or a Reader, so both directions share
 * one description of the format; serialize and deserialize put the version in front of it. The
 * resource callbacks then create and release render resources and physics meshes. In an
 * application, an unloaded record first waits for its last living unit, then passes through the
 * pending and sealed lists, moved on by fence_created and fence_passed, until no render object
 * reads its skins.
 */
#include "application/world/unit_resource.h"

#include <cstdarg>
#include <cstdio>

#include "application/application.h"
#include "application/world/camera_keys.h"
#include "application/world/unit_keys.h"
#include "engine/physics/physics_sdk.h"
#include "engine/renderer/render_resource_context.h"
#include "engine/geometry/skinning.h"
#include "foundation/error/error.h"
#include "foundation/error/log.h"
#include "foundation/io/archive.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/resource/resource_manager.h"

namespace tundra {

namespace {

// The fewest bytes a stored element of each vector takes, to bound counts by the bytes left.
constexpr u32 MATRIX_BYTES = 64;
// Vertex byte count 4, vertex stream 16, element count 4, index stream 16, index byte count 4,
// batch count 4 and seven bounds floats 28, together 76 for a mesh with nothing in it. A field
// added to visit_mesh belongs in this sum.
constexpr u32 MESH_BYTES = 4 + 16 + 4 + 16 + 4 + 4 + 28;
constexpr u32 BATCH_BYTES = 12;
// Two counts, of matrices and of joint nodes, either of which may be zero.
constexpr u32 SKIN_BYTES = 8;
constexpr u32 NODE_BYTES = 8;
// Five fields of 4 bytes: name, node, mesh ordinal, skin ordinal and visibility.
constexpr u32 RENDERABLE_BYTES = 20;
constexpr u32 ACTOR_BYTES = 4;
constexpr u32 CAMERA_BYTES = 24;
// Twelve fields of 4 bytes: name, node, three of color, two of falloff, intensity, two spot
// angles, type and flags.
constexpr u32 LIGHT_BYTES = 48;
constexpr u32 PAIR_BYTES = 8;
// The name id and the lengths of two strings that may both be empty.
constexpr u32 EVENT_BYTES = 12;
constexpr u32 GROUP_BYTES = 8;

// The two sides of the stream. `visit_unit` walks the record's fields once in stream order with
// either: the writer puts each field out, the reader takes it in, checking what it takes against
// the bytes left and the records read so far. After a failed read the reader takes nothing more.
class Writer {
public:
  // Lets the shared walk drop the steps that make sense for one side only at compile time, through
  // if constexpr.
  static constexpr bool READING = false;

  explicit Writer(OutputArchive& archive) : _archive(archive) {}
  bool ok() const { return true; }

  // Puts out the value's bytes as they lie in memory, so changing the type of a visited field
  // changes the format and calls for a new VERSION.
  template <class T> void value(T& v) { _archive.write(&v, sizeof v); }
  void name(IdString32& id) {
    u32 v = id.id();
    value(v);
  }
  void bytes(void* p, u32 n) {
    if (n)
      _archive.write(p, n);
  }
  // The length goes first and no terminating zero is stored; Reader::string relies on both.
  void string(String& s) {
    u32 n = s.size();
    value(n);
    bytes(const_cast<char*>(s.c_str()), n);
  }
  // The element count of a vector (or any sized container).
  template <class V> u32 count(V& v, u32) {
    u32 n = v.size();
    value(n);
    return n;
  }
  // Element i of a vector of owned records; registered records get the next ordinal.
  template <class T, class... Args> T& record(Vector<T*>& v, u32 i, bool registered, Args&...) {
    // Ordinals are given in the order of these calls, so both sides must register the same records
    // in the same order, or stored ordinals would name other records.
    if (registered)
      _archive.add_pointer(v[i]);
    return *v[i];
  }
  // A pointer to a record of `kind`, which holds the records of ordinals first + 1 on.
  template <class T> void ordinal(T*& p, const Vector<T*>&, u32) {
    u32 o = _archive.pointer_index(p);
    value(o);
  }
  // The writer verifies nothing: the checks in the shared walk take effect in the reader alone.
  void check(bool, const char*, ...) {}
  void actor(ActorResource& a) { a.write(_archive); }
  template <class T> void physics_record(T& r) { r.write(_archive); }

private:
  OutputArchive& _archive;
};

// Keeps the first failure. Once _ok is false, reads leave their targets unchanged and counts come
// back as zero, so the walk can run on to its end without testing after every field; loops test
// ok() to stop early.
class Reader {
public:
  static constexpr bool READING = true;

  Reader(InputArchive& archive, Allocator& a, const char* resource)
      : _archive(archive), _allocator(a), _resource(resource) {}
  bool ok() const { return _ok; }

  template <class T> void value(T& v) { bytes(&v, sizeof v); }
  void name(IdString32& id) {
    u32 v = 0;
    value(v);
    id = IdString32(v);
  }
  void bytes(void* p, u32 n) {
    if (!_ok || n == 0)
      return;
    // Tested before anything is taken, so a short stream leaves both the target and the archive's
    // position as they were.
    if (n > _archive.remaining()) {
      fail("the data ends inside a record");
      return;
    }
    _archive.read(p, n);
  }
  void string(String& s) {
    u32 n = 0;
    value(n);
    if (!_ok)
      return;
    // The length is bounded before the string is resized, so a damaged one cannot ask for a huge
    // allocation.
    if (n > _archive.remaining()) {
      fail("a string of %u bytes beyond the data", n);
      return;
    }
    s.clear();
    if (n) {
      s.resize(n);
      bytes(s.data(), n);
    }
  }
  template <class V> u32 count(V& v, u32 min_bytes) {
    u32 n = 0;
    value(n);
    // The product is taken in 64 bits: a count of 0x40000000 matrices of 64 bytes is 2^36, which
    // would wrap to 0 in 32 bits and pass.
    if (_ok && u64(n) * min_bytes > _archive.remaining())
      fail("a count of %u beyond the data", n);
    if (!_ok)
      return 0;
    // Vectors get their final length here, which is what lets record() store at index i. A
    // container without resize is filled by its caller, as visit_sorted does.
    if constexpr (requires { v.resize(n); })
      v.resize(n);
    return n;
  }
  template <class T, class... Args> T& record(Vector<T*>& v, u32 i, bool registered, Args&... args) {
    // Stored in the vector before its fields are read, so that the destructor of UnitResource
    // frees it also when a later field fails.
    v[i] = _allocator.make_new<T>(args...);
    if (registered)
      _archive.add_pointer(v[i]);
    return *v[i];
  }
  template <class T> void ordinal(T*& p, const Vector<T*>& kind, u32 first) {
    u32 o = 0;
    value(o);
    p = nullptr;
    if (!_ok || o == 0)
      return;
    // With 3 meshes and 2 skins, the meshes have ordinals 1 to 3 and the skins, asked for with
    // first = 3, have 4 and 5. For a skin, 2 is refused by the first test and 6 by the second, as
    // 6 - 3 exceeds 2. The first test also keeps the subtraction from wrapping, and both together
    // make the cast below valid. Ordinal 0 stands for no record.
    if (o <= first || o - first > kind.size()) {
      fail("ordinal %u names no record of its kind", o);
      return;
    }
    p = static_cast<T*>(_archive.pointer(o));
  }
  void check(bool holds, const char* format, ...) {
    // A later problem is dropped, since it may be a mere consequence of the first; the message is
    // cut to the size of _problem.
    if (holds || !_ok)
      return;
    va_list args;
    va_start(args, format);
    vsnprintf(_problem, sizeof _problem, format, args);
    va_end(args);
    _ok = false;
  }
  // A failure here leaves _problem empty, and deserialize then reports the resource without a
  // detail.
  void actor(ActorResource& a) {
    if (_ok && !a.read(_archive, _resource))
      _ok = false;
  }
  template <class T> void physics_record(T& r) {
    if (_ok && !r.read(_archive, _resource))
      _ok = false;
  }

  const char* problem() const { return _problem; }

private:
  template <class... Args> void fail(const char* format, Args... args) { check(false, format, args...); }

  InputArchive& _archive;
  Allocator& _allocator;
  const char* _resource;
  bool _ok = true;
  char _problem[160] = "";
};

// A value read from the stream that its key's table would refuse in a source: the loader refuses
// it as the compiler would have.
template <class S> void check_value(S& s, const key_table::Table& table, const char* key, f32 value, const char* what,
                                    u32 index) {
  const key_table::Key* k = key_table::find(table, key);
  // A key that the table lacks sets no limit, so the key text passed in must match the table's
  // exactly.
  if (!k || key_table::number_fits(*k, value))
    return;
  char wanted[128];
  key_table::wanted(*k, wanted, sizeof wanted);
  s.check(false, "%s %u has the %s %g, where %s is wanted", what, index, key, double(value), wanted);
}

// Relies on the unit table having a "lights" key with members: neither pointer is tested.
const key_table::Table& light_table() { return *key_table::find(unit_keys::table(), "lights")->members; }

template <class S> void visit_matrices(S& s, Vector<Matrix4x4>& v) {
  const u32 n = s.count(v, MATRIX_BYTES);
  if (n)
    s.bytes(v.data(), n * MATRIX_BYTES);
}

// The last two fields are passed in because their order differs: a vertex stream stores count then
// stride, an index stream stride then count.
template <class S> void visit_stream(S& s, StreamDescriptor& stream, u32& third, u32& fourth) {
  s.value(stream.stream_type);
  s.value(stream.buffer_kind);
  s.value(third);
  s.value(fourth);
}

template <class S> void visit_mesh(S& s, MeshGeometry& m, u32 index) {
  const u32 vertex_bytes = s.count(m.vertex_data, 1);
  s.bytes(m.vertex_data.data(), vertex_bytes);
  visit_stream(s, m.vertex_stream, m.vertex_stream.count, m.vertex_stream.stride);
  VertexDeclaration& d = m.declaration;
  s.value(d.element_count);
  // Must come before the loop, which indexes an array of MAX_ELEMENTS with the count just read.
  s.check(d.element_count <= VertexDeclaration::MAX_ELEMENTS, "mesh %u declares %u vertex elements", index,
          d.element_count);
  for (u32 e = 0; s.ok() && e < d.element_count; ++e) {
    VertexElement& element = d.elements[e];
    s.value(element.semantic);
    s.value(element.format);
    s.value(element.semantic_index);
    s.value(element.input_slot);
    s.value(element.per_instance);
    s.check(element.semantic <= VERTEX_SEMANTIC_UNUSED && element.format < VERTEX_ELEMENT_TYPES &&
                element.input_slot < VERTEX_INPUT_SLOTS,
            "mesh %u vertex element %u has semantic %u, type %u and input slot %u, which no device draws with", index,
            e, element.semantic, element.format, element.input_slot);
  }
  visit_stream(s, m.index_stream, m.index_stream.stride, m.index_stream.count);
  const u32 index_bytes = s.count(m.index_data, 1);
  s.bytes(m.index_data.data(), index_bytes);
  const u32 batches = s.count(m.batches, BATCH_BYTES);
  for (u32 b = 0; b < batches && s.ok(); ++b) {
    MeshGeometryBatch& batch = m.batches[b];
    s.name(batch.material);
    s.value(batch.first_triangle);
    s.value(batch.triangle_count);
  }
  // Gathered into one array so that both sides move the 28 bytes at once. It starts from the
  // mesh's values, so a failed read copies those back rather than anything uninitialised.
  f32 bounds[7] = {m.bounds_min.x, m.bounds_min.y, m.bounds_min.z, m.bounds_max.x,
                   m.bounds_max.y, m.bounds_max.z, m.radius};
  s.bytes(bounds, sizeof bounds);
  if constexpr (S::READING) {
    m.bounds_min = {bounds[0], bounds[1], bounds[2]};
    m.bounds_max = {bounds[3], bounds[4], bounds[5]};
    m.radius = bounds[6];
  }
}

// The largest of `count` indices of type T at `p`: one pass without branches, which the compiler
// turns into vector code.
template <class T> u32 largest_index(const u8* p, u32 count) {
  T largest = 0;
  for (u32 i = 0; i < count; ++i) {
    T v;
    // Copied rather than read through a T pointer, because a byte buffer promises no alignment for
    // T.
    memcpy(&v, p + u64(i) * sizeof(T), sizeof(T));
    largest = v > largest ? v : largest;
  }
  return largest;
}

// What the device will read of a mesh lies within its bytes: every vertex, every index below the
// vertex count, every batch within the indices.
template <class S> void check_mesh(S& s, const MeshGeometry& m, u32 index) {
  const u32 vertices = m.vertex_stream.count;
  // The stride of an index stream serves as a flag here: zero means 16-bit indices, anything else
  // 32-bit ones.
  const u32 width = m.index_stream.stride ? 4 : 2;
  s.check(u64(vertices) * m.vertex_stream.stride == m.vertex_data.size(),
          "mesh %u has %u bytes for %u vertices of %u", index, m.vertex_data.size(), vertices, m.vertex_stream.stride);
  s.check(u64(m.index_stream.count) * width == m.index_data.size(), "mesh %u has %u bytes for %u indices", index,
          m.index_data.size(), m.index_stream.count);
  // The scan below reads count times width bytes, which lie within index_data only if the size
  // checks held.
  if (!s.ok())
    return;
  const u8* p = m.index_data.data();
  const u32 count = m.index_stream.count;
  const u32 top = width == 4 ? largest_index<u32>(p, count) : largest_index<u16>(p, count);
  // Without indices the largest is reported as 0, which would wrongly refuse a mesh that has no
  // vertices either; hence the test of count.
  if (count > 0 && top >= vertices) {
    s.check(false, "mesh %u has index %u at or past its %u vertices", index, top, vertices);
    return;
  }
  for (u32 b = 0; b < m.batches.size(); ++b) {
    const MeshGeometryBatch& batch = m.batches[b];
    // A batch starting at triangle 10 with 5 triangles needs (10 + 5) * 3 = 45 indices. The sum is
    // widened first, so a huge first_triangle cannot wrap round to a small one.
    s.check((u64(batch.first_triangle) + batch.triangle_count) * 3 <= m.index_stream.count,
            "mesh %u batch %u lies past its indices", index, b);
  }
}

template <class S> void visit_node(S& s, i32& node, u32 nodes, const char* what, u32 index) {
  s.value(node);
  s.check(node >= 0 && u32(node) < nodes, "%s %u names node %d of %u", what, index, node, nodes);
}

// A sort map of records keyed by their name ids, in ascending id order: `fields` visits one record's
// fields. The reader takes the records in the stored order and refuses any out of it.
template <class S, class V, class Fields>
void visit_sorted(S& s, SortMap<u32, V>& map, u32 min_bytes, const char* what, Allocator& a, Fields&& fields) {
  // The reader refuses entries out of order, so an unsorted map has to be caught while writing.
  if (!S::READING)
    XASSERT_MSG(map.is_sorted(), "SortMap not sorted");
  const u32 n = s.count(map, min_bytes);
  for (u32 i = 0; i < n && s.ok(); ++i) {
    if constexpr (S::READING) {
      // Read into a local record first, because the key is the record's own name and is known only
      // after its fields are read.
      V record(a);
      fields(record, i);
      // The comparison is strict, so a repeated id is refused as well: of the ids 5, 9, 9 the
      // third fails.
      s.check(map.size() == 0 || map.entry(map.size() - 1).key < record.name.id(), "%s %u is out of order", what, i);
      if (s.ok())
        map.insert(record.name.id(), record);
    } else {
      fields(map.entry(i).value, i);
    }
  }
  if constexpr (S::READING)
    map.sort();
}

}  // namespace

// The order of the sections is the format, and later ones lean on earlier ones: renderables need
// the meshes and skins for their ordinals, cameras and lights the node count, collision pairs the
// actors, visibility groups the renderables. Moving, adding or removing a field needs a new
// VERSION. Returns false after the reader's first failure; with the writer it returns true.
template <class S> bool visit_unit(S& s, UnitResource& r) {
  Allocator& a = r._allocator;

  // Meshes.
  const u32 meshes = s.count(r.meshes, MESH_BYTES);
  for (u32 i = 0; i < meshes && s.ok(); ++i) {
    MeshGeometry& m = s.record(r.meshes, i, true, a);
    visit_mesh(s, m, i);
    if constexpr (S::READING)
      check_mesh(s, m, i);
  }

  // Skins.
  const u32 skins = s.count(r.skins, SKIN_BYTES);
  for (u32 i = 0; i < skins && s.ok(); ++i) {
    // The joint nodes cannot be checked yet, as the scene graph comes later in the stream; that
    // happens once the graph is read.
    SkinData& skin = s.record(r.skins, i, true, a);
    visit_matrices(s, skin.bind_matrices);
    const u32 joints = s.count(skin.joint_nodes, 4);
    s.bytes(skin.joint_nodes.data(), joints * 4);
  }

  // Scene graph.
  SceneGraph& g = r.scene_graph;
  visit_matrices(s, g.local);
  visit_matrices(s, g.world);
  const u32 parents = s.count(g.parents, 4);
  s.bytes(g.parents.data(), parents * 4);
  const u32 names = s.count(g.names, 4);
  for (u32 i = 0; i < names && s.ok(); ++i)
    s.name(g.names[i]);
  const u32 graph_nodes = g.parents.size();
  if constexpr (S::READING) {
    s.check(graph_nodes <= SceneGraph::MAX_NODES, "%u scene graph nodes", graph_nodes);
    // The four vectors run in parallel, one element per node, so an index checked against
    // graph_nodes is valid in all of them.
    s.check(g.local.size() == graph_nodes && g.world.size() == graph_nodes && g.names.size() == graph_nodes,
            "the scene graph's vectors differ in length");
    // A parent comes before its children, which also rules out cycles: node 3 may have the parent
    // ROOT, 0, 1 or 2.
    for (u32 i = 0; i < graph_nodes && s.ok(); ++i)
      s.check(g.parents[i] == SceneGraph::ROOT || (g.parents[i] >= 0 && u32(g.parents[i]) < i),
              "scene graph node %u has parent %d", i, g.parents[i]);
    for (u32 i = 0; i < r.skins.size() && s.ok(); ++i)
      for (const i32 joint : r.skins[i]->joint_nodes)
        s.check(joint >= 0 && u32(joint) < graph_nodes, "skin %u names node %d of %u", i, joint, graph_nodes);
  }

  // Nodes.
  const u32 nodes = s.count(r.nodes, NODE_BYTES);
  for (u32 i = 0; i < nodes && s.ok(); ++i) {
    UnitNode& n = s.record(r.nodes, i, true);
    s.name(n.name);
    visit_node(s, n.node.index, graph_nodes, "node", i);
  }

  // Renderables.
  const u32 renderables = s.count(r.renderables, RENDERABLE_BYTES);
  for (u32 i = 0; i < renderables && s.ok(); ++i) {
    MeshObject& m = s.record(r.renderables, i, true, a);
    s.name(m.name);
    visit_node(s, m.node, graph_nodes, "renderable", i);
    // Local copies, because ordinal() takes a pointer to a non-const record by reference: the
    // writer only looks it up, the reader assigns it, and the result is stored back below.
    MeshGeometry* mesh = const_cast<MeshGeometry*>(m.geometry);
    SkinData* skin = const_cast<SkinData*>(m.skin);
    // Ordinals run across kinds: the meshes take the first, the skins follow.
    s.ordinal(mesh, r.meshes, 0);
    s.ordinal(skin, r.skins, r.meshes.size());
    s.value(m.visibility);
    if constexpr (S::READING) {
      // A mesh is required, while a null skin is accepted and means an unskinned renderable.
      s.check(mesh != nullptr, "renderable %u has no mesh", i);
      m.geometry = mesh;
      m.skin = skin;
      // Not stored with the renderable but taken over from its mesh. The test for null is needed
      // because a failed check does not leave the loop body.
      m.radius = mesh ? mesh->radius : 0.f;
    }
  }

  // Actors.
  const u32 actors = s.count(r.actors, ACTOR_BYTES);
  for (u32 i = 0; i < actors && s.ok(); ++i)
    s.actor(s.record(r.actors, i, true, a));

  // Cameras.
  const u32 cameras = s.count(r.cameras, CAMERA_BYTES);
  for (u32 i = 0; i < cameras && s.ok(); ++i) {
    Camera& c = s.record(r.cameras, i, true);
    s.name(c.name);
    visit_node(s, c.node, graph_nodes, "camera", i);
    s.value(c.values.near_range);
    s.value(c.values.far_range);
    s.value(c.values.vertical_fov);
    s.value(c.projection_type);
    check_value(s, camera_keys::table(), "near_range", c.values.near_range, "camera", i);
    check_value(s, camera_keys::table(), "far_range", c.values.far_range, "camera", i);
    check_value(s, camera_keys::table(), "vertical_fov", c.values.vertical_fov, "camera", i);
    // A relation between two values, which the range of a single key cannot express.
    s.check(camera_keys::ranges_fit(c.values.near_range, c.values.far_range),
            "camera %u has the far_range %g, not beyond its near_range %g", i, double(c.values.far_range),
            double(c.values.near_range));
  }

  // Lights.
  const u32 lights = s.count(r.lights, LIGHT_BYTES);
  for (u32 i = 0; i < lights && s.ok(); ++i) {
    Light& l = s.record(r.lights, i, true);
    LightValues& v = l.values;
    s.name(l.name);
    visit_node(s, l.node, graph_nodes, "light", i);
    s.value(v.color.x);
    s.value(v.color.y);
    s.value(v.color.z);
    s.value(v.falloff_start);
    s.value(v.falloff_end);
    s.value(v.intensity);
    s.value(v.spot_angle_start);
    s.value(v.spot_angle_end);
    s.value(v.type);
    s.value(v.flags);
    s.check(v.type < 3, "light %u has the type %u, where 0 to 2 (omni, spot, directional) is wanted", i, v.type);
    const key_table::Table& keys = light_table();
    // The key describes a list of three numbers with one range, so each component is tested
    // against it separately.
    for (f32 c : {v.color.x, v.color.y, v.color.z})
      check_value(s, keys, "color", c, "light", i);
    check_value(s, keys, "falloff_start", v.falloff_start, "light", i);
    check_value(s, keys, "falloff_end", v.falloff_end, "light", i);
    // The source's falloff_exponent is held in the field intensity.
    check_value(s, keys, "falloff_exponent", v.intensity, "light", i);
    check_value(s, keys, "spot_angle_start", v.spot_angle_start, "light", i);
    check_value(s, keys, "spot_angle_end", v.spot_angle_end, "light", i);
  }

  // Joints, movers, collision pairs.
  const u32 joints = s.count(r.joints, JointDesc::FIXED_SIZE);
  // Joints, movers and pairs are held by value: count() has already made the elements, and they
  // take no ordinals.
  for (u32 i = 0; i < joints && s.ok(); ++i)
    s.physics_record(r.joints[i]);
  const u32 movers = s.count(r.movers, MoverDesc::SIZE);
  for (u32 i = 0; i < movers && s.ok(); ++i)
    s.physics_record(r.movers[i]);
  const u32 pairs = s.count(r.disabled_collision_pairs, PAIR_BYTES);
  for (u32 i = 0; i < pairs && s.ok(); ++i) {
    CollisionPair& p = r.disabled_collision_pairs[i];
    s.value(p.first);
    s.value(p.second);
    // Both ends are indices into the actors, which have been read by now; they are signed, so
    // negative values are refused explicitly.
    s.check(p.first >= 0 && u32(p.first) < r.actors.size() && p.second >= 0 && u32(p.second) < r.actors.size(),
            "collision pair %u names actors %d and %d of %u", i, p.first, p.second, r.actors.size());
  }

  // Script events, in ascending id order.
  visit_sorted(s, r.script_events, EVENT_BYTES, "script event", a, [&](UnitScriptEvent& e, u32) {
    s.name(e.name);
    s.string(e.object);
    s.string(e.function);
  });

  // An empty string means that the unit names no such resource; names_present skips it.
  s.string(r.animation_blender_bones);
  s.string(r.animation_state_machine);

  // Script data.
  if constexpr (S::READING) {
    Vector<char> image(a);
    const u32 n = s.count(image, 1);
    s.bytes(image.data(), n);
    // The arguments are evaluated even after a failure, so !s.ok() comes first to keep assign from
    // seeing an image that was not read.
    s.check(!s.ok() || r.data.assign(image.data(), n), "the script data image is damaged");
  } else {
    // The const is cast away only to fit the signatures shared with the reader; the writer does
    // not change the image.
    Vector<char>& image = const_cast<Vector<char>&>(r.data.buffer());
    const u32 n = s.count(image, 1);
    s.bytes(image.data(), n);
  }

  // Visibility groups, in ascending id order.
  visit_sorted(s, r.visibility_groups, GROUP_BYTES, "visibility group", a, [&](VisibilityGroup& group, u32 i) {
    s.name(group.name);
    const u32 n = s.count(group.meshes, 4);
    s.bytes(group.meshes.data(), n * 4);
    // The entries of meshes are indices into the renderables, not into the mesh vector.
    for (const u32 m : group.meshes)
      s.check(m < r.renderables.size(), "visibility group %u names renderable %u of %u", i, m, r.renderables.size());
  });
  return s.ok();
}

UnitResource::UnitResource(Allocator& a)
    : meshes(a), skins(a), actors(a), joints(a), movers(a), disabled_collision_pairs(a), script_events(a),
      animation_blender_bones(a), animation_state_machine(a), visibility_groups(a), scene_graph(a), nodes(a),
      renderables(a), data(a), cameras(a), lights(a), _allocator(a) {}

// Deletes the records held by pointer; joints, movers and pairs go with their vectors. The records
// must come from _allocator, as Reader::record makes them.
UnitResource::~UnitResource() {
  const auto delete_all = [this](const auto& records) {
    for (auto* record : records)
      _allocator.make_delete(record);
  };
  delete_all(meshes);
  delete_all(skins);
  delete_all(actors);
  delete_all(nodes);
  delete_all(renderables);
  delete_all(cameras);
  delete_all(lights);
}

void UnitResource::serialize(OutputArchive& archive) const {
  u32 version = VERSION;
  archive.write_value(version);
  Writer w(archive);
  // The cast is needed because the walk takes a non-const record for the reader's sake; the Writer
  // leaves the fields as they are.
  visit_unit(w, const_cast<UnitResource&>(*this));
}

bool UnitResource::deserialize(InputArchive& archive, const char* resource) {
  if (archive.remaining() < 4) {
    XERROR("Corrupt unit resource %s: no version", resource);
    return false;
  }
  const u32 version = archive.read_value<u32>();
  // Nothing past the version is interpreted unless it matches exactly, since the fields carry no
  // tags of their own.
  if (!XCHECK_MSG(version == VERSION, "version error: unit %s is version %u, not %u", resource, version, VERSION))
    return false;
  Reader r(archive, _allocator, resource);
  // Bytes left over mean that writer and reader disagree about the format, so they count as
  // corruption even though every field was read. On false the record may be partly filled and is
  // fit only for deletion.
  if (visit_unit(r, *this))
    r.check(archive.remaining() == 0, "%llu bytes after the visibility groups",
            static_cast<unsigned long long>(archive.remaining()));
  if (r.ok())
    return true;
  if (r.problem()[0])
    XERROR("Corrupt unit resource %s: %s", resource, r.problem());
  else
    XERROR("Corrupt unit resource %s", resource);
  return false;
}

// Returns the mesh of the first renderable with that name, or null if there is none; the mesh
// stays owned by the resource.
MeshGeometry* UnitResource::mesh(IdString32 node_name) const {
  for (const MeshObject* m : renderables)
    if (m->name == node_name)
      return const_cast<MeshGeometry*>(m->geometry);
  return nullptr;
}

// Searches to the end, so the last actor of a name wins: with the name at 1 and 4 the result is 4.
// Without a match it is -1.
i32 UnitResource::actor_index(IdString32 name) const {
  i32 found = -1;
  for (u32 i = 0; i < actors.size(); ++i)
    if (actors[i]->name == name)
      found = i32(i);
  return found;
}

namespace unit_resource {

namespace {
PhysicsSDK* physics_sdk(void* application) {
  return application ? static_cast<Application*>(application)->physics_sdk() : nullptr;
}

UnitResource* g_pending = nullptr;  // unloaded since the last fence was made
UnitResource* g_sealed = nullptr;   // unloaded before the last fence was made

// One skin in use keeps the whole record, because the skins are freed together with it.
bool read_by_render_thread(const UnitResource& unit) {
  for (const SkinData* skin : unit.skins)
    if (skin->render_users.load(std::memory_order_acquire) != 0)
      return true;
  return false;
}

// Frees the records of a list that no render object reads (every record with `all`); keeps the
// rest.
void free_list(UnitResource*& list, bool all) {
  // Walks the links rather than the records, so removing the head needs no special case. With A,
  // B, C and B still read, A is freed, the walk steps over B, and C is freed, leaving B. A record
  // is unlinked before its deletion because the next pointer lies inside it.
  UnitResource** at = &list;
  while (*at) {
    UnitResource* unit = *at;
    if (!all && read_by_render_thread(*unit)) {
      at = &unit->next_unloaded;
      continue;
    }
    *at = unit->next_unloaded;
    unit->allocator().make_delete(unit);
  }
}

// The record is no more in use on the main thread: its meshes go, the record waits for a fence.
void retire(UnitResource& unit, PhysicsSDK* sdk) {
  // Physics meshes need not wait for the render thread, so they go at once; without an SDK there
  // are none to destroy.
  if (sdk)
    for (ActorResource* actor : unit.actors)
      actor->destroy_meshes(*sdk);
  unit.next_unloaded = g_pending;
  g_pending = &unit;
}
}  // namespace

void* load(void* application, const IdString64* name, InputArchive& archive, Allocator& package, void* context) {
  // An application's records may outlive the package (see the header).
  Allocator& a = application ? *default_allocator() : package;
  // Frees the record when reading fails, also when the failure's report does not return.
  struct Owner {
    Allocator& a;
    UnitResource* unit;
    ~Owner() { a.make_delete(unit); }
  } owner{a, a.make_new<UnitResource>(a)};
  UnitResource* unit = owner.unit;
  const char* text = !name ? "" : name->report_name();
  if (!unit->deserialize(archive, text))
    return nullptr;
  // Reading succeeded, so the record now belongs to the caller and the guard has nothing left to
  // free.
  owner.unit = nullptr;
  // Created only after a successful read, so the failure path has no render resources to release.
  if (context)
    for (MeshGeometry* m : unit->meshes)
      m->create_render_resources(*static_cast<RenderResourceContext*>(context));
  if (name)
    unit->name = *name;
  return unit;
}

// Render resources are released in every case; what happens to the record depends on who still
// uses it. Without an application it is deleted at once with the allocator given, which must be
// the one load received as the package's.
void unload(void* application, void* resource, Allocator& a, void* context) {
  auto* unit = static_cast<UnitResource*>(resource);
  if (!unit)
    return;
  if (context)
    for (MeshGeometry* m : unit->meshes)
      m->release_render_resources(*static_cast<RenderResourceContext*>(context));
  if (!application) {
    a.make_delete(unit);
    return;
  }
  PhysicsSDK* sdk = physics_sdk(application);
  if (unit->live_units > 0) {
    log_error("Unit", "The unit resource %s is unloaded while %u of its units live; it is kept until the last one goes",
              unit->name.report_name(), unit->live_units);
    // unit_gone finishes the unload when the count reaches zero, and needs the SDK kept here
    // because it gets no application.
    unit->unloaded = true;
    unit->unload_sdk = sdk;
    return;
  }
  retire(*unit, sdk);
}

// Creates the actors' physics meshes; without a physics SDK, as in a run without an application,
// there is nothing to do.
void online(void* application, void* resource) {
  PhysicsSDK* sdk = physics_sdk(application);
  if (!resource || !sdk)
    return;
  auto* unit = static_cast<UnitResource*>(resource);
  unit->offline_sdk = nullptr;  // online again before its last unit went: the meshes stay
  for (ActorResource* actor : unit->actors)
    actor->create_meshes(*sdk);
}

void offline(void* application, void* resource) {
  PhysicsSDK* sdk = physics_sdk(application);
  if (!resource || !sdk)
    return;
  auto* unit = static_cast<UnitResource*>(resource);
  if (unit->live_units > 0) {
    log_error("Unit",
              "The unit resource %s goes offline while %u of its units live; its physics meshes stay until the last one goes",
              unit->name.report_name(), unit->live_units);
    // Remembered so that unit_gone can release the meshes later; going online again clears it and
    // cancels the release.
    unit->offline_sdk = sdk;
    return;
  }
  for (ActorResource* actor : unit->actors)
    actor->release_meshes(*sdk);
}

// Each call must be matched by one unit_gone, or the record is never retired after an unload.
void unit_made(UnitResource& resource) { ++resource.live_units; }

void unit_gone(UnitResource& resource) {
  XASSERT(resource.live_units > 0);
  if (--resource.live_units > 0)
    return;
  // A delayed offline is settled before a delayed unload, keeping the order of release_meshes
  // before destroy_meshes.
  if (PhysicsSDK* sdk = resource.offline_sdk) {
    resource.offline_sdk = nullptr;
    for (ActorResource* actor : resource.actors)
      actor->release_meshes(*sdk);
  }
  if (resource.unloaded)
    retire(resource, resource.unload_sdk);
}

// Say A is unloaded, a fence is made, then B is unloaded. A is now sealed and B pending, so
// passing that fence can free A but not B, which the render thread may have met after the fence
// was made. The pending list is appended to the sealed one, since records from earlier fences may
// still wait there.
void fence_created() {
  // What was sealed before is freed at the next pass only: fences are waited in order.
  UnitResource** end = &g_sealed;
  while (*end)
    end = &(*end)->next_unloaded;
  *end = g_pending;
  g_pending = nullptr;
}

// Records whose skins are still read stay sealed and are tried again at the next pass.
void fence_passed() { free_list(g_sealed, false); }

// Frees without looking at the skins' users, so the caller must make sure that the render thread
// reads no unit any more.
void free_unloaded() {
  free_list(g_sealed, true);
  free_list(g_pending, true);
}

// Counts both lists; a record that still waits for its living units is in neither and is not
// counted.
u32 unloaded_waiting() {
  u32 n = 0;
  for (const UnitResource* list : {g_pending, g_sealed})
    for (const UnitResource* u = list; u; u = u->next_unloaded)
      ++n;
  return n;
}

// A missing resource or an empty name counts as present. The search stops at the first name not
// found, and reason is written only then.
bool names_present(void*, const void* resource, ResourceManager& manager, char* reason, u32 size) {
  if (!resource)
    return true;
  const auto& unit = *static_cast<const UnitResource*>(resource);
  const struct {
    const char* type;
    const String& name;
  } named[] = {{"bones", unit.animation_blender_bones}, {"state_machine", unit.animation_state_machine}};
  for (const auto& n : named) {
    if (!n.name.empty() && !manager.can_get(IdString64(n.type), IdString64(n.name.c_str()))) {
      snprintf(reason, size, "names the %s %s, which no loaded package holds", n.type, n.name.c_str());
      return false;
    }
  }
  return true;
}

ResourceTypeCallbacks callbacks(void* application) {
  return ResourceTypeCallbacks{application, load, unload, online, offline, nullptr, names_present};
}

}  // namespace unit_resource
}  // namespace tundra
