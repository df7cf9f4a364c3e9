/*
 * Turns a COLLADA geometry, whose corners index several streams separately, into one interleaved
 * vertex buffer with a single index per corner. compile derives the declaration and stride,
 * gathers each corner into a scratch vertex, welds it through a WeldTable, then writes indices and
 * bounds. The table holds vertex numbers and reads the bytes back from mesh.vertex_data, so a
 * vertex must be appended there before its number is entered. The declaration, the layouts and the
 * corner loop share one order of elements and must change together. A failure empties the mesh,
 * whatever had been built by then.
 */
#include "engine/geometry/mesh_geometry.h"

#include <cmath>
#include <cstring>

#include "engine/scene/mesh_geometry.h"
#include "foundation/error/error.h"
#include "foundation/memory/temp_allocator.h"

namespace tundra::mesh_geometry {

namespace {

// Marks a free slot and is also find's answer for an absent vertex. Its bytes are all 0xFF, which
// lets rehash clear the slots with memset; the corner limit in compile keeps vertex numbers below
// it.
constexpr u32 EMPTY = 0xFFFFFFFFu;
constexpr u32 NEGATIVE_ZERO = 0x80000000u;

// values can be smaller than the stream's component count, so reading steps by components and
// writing by values. offset is looked up again for each primitive; the other fields hold for the
// whole compile.
struct StreamLayout {
  const collada::Stream* stream;
  u32 values;    // appended per vertex
  u32 elements;  // in the stream's data
  u32 offset;    // of its input in the current primitive's index tuples
};

// The position in NAMES is the returned code, so its order must match Semantic: TEXTANGENT at 2
// gives TANGENT. A stream of another name becomes UNUSED but still takes up room in the vertex.
u32 semantic_code(const String& semantic) {
  static const char* const NAMES[] = {"POSITION", "NORMAL", "TEXTANGENT", "TEXBINORMAL", "TEXCOORD", "COLOR"};
  for (u32 code = 0; code < 6; ++code) {
    if (strcmp(semantic.c_str(), NAMES[code]) == 0)
      return code;
  }
  return UNUSED;
}

// A format code is one less than the number of 4-byte values: code 2 is three values, 12 bytes.
// Strides are therefore multiples of 4, which the word-wise hashing relies on.
u32 element_bytes(u32 format) { return (format + 1) * 4; }

// Vertices are hashed and compared as bit patterns, so joint indices that travel in float slots
// stay exact whatever the floating-point mode; -0.0 is taken as 0.0 before either happens.
u32 hash_words(const u8* bytes, u32 n) {
  u64 h = 0x84222325CBF29CE4ull;
  for (u32 i = 0; i < n; ++i) {
    u32 word;
    memcpy(&word, bytes + 4 * i, 4);
    h = (h ^ word) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
  }
  // The table masks off all but the low bits, so the high half is folded into them.
  return u32(h ^ (h >> 32));
}

// The welding table: vertex numbers in open slots probed linearly, kept at most half full by
// doubling, the vertices themselves in the mesh's vertex bytes.
class WeldTable {
public:
  // The vertices are held by reference and data() is fetched at each use, so the buffer may move
  // as compile grows it. Capacities start at a power of two and double, as the mask requires.
  WeldTable(Allocator& a, const Vector<u8>& vertices, u32 stride) : _slots(a), _vertices(vertices), _stride(stride) {
    rehash(1024, 0);
  }

  // The number of the vertex whose bytes equal `vertex`, or EMPTY.
  u32 find(const u8* vertex, u32& slot) const {
    // Different vertices can share a slot, so the bytes decide and the probe moves on past a
    // mismatch. The loop ends because the table is at most half full. On EMPTY, slot is where the
    // vertex belongs, until the next insert.
    for (slot = hash_words(vertex, _stride / 4) & _mask;; slot = (slot + 1) & _mask) {
      const u32 v = _slots[slot];
      if (v == EMPTY || memcmp(_vertices.data() + u64(v) * _stride, vertex, _stride) == 0)
        return v;
    }
  }
  // Enters vertex number `count` (its bytes already stored) at the slot find returned.
  void insert(u32 slot, u32 count) {
    _slots[slot] = count;
    // count + 1 vertices are now held. With 1024 slots, vertex 511 makes 512 and the table stays;
    // vertex 512 makes 513, and 1026 > 1024 doubles it to 2048.
    if (2 * (count + 1) > _mask + 1)
      rehash(2 * (_mask + 1), count + 1);
  }

private:
  void rehash(u32 capacity, u32 count) {
    _slots.resize(capacity);
    memset(_slots.data(), 0xFF, u64(capacity) * sizeof(u32));
    _mask = capacity - 1;
    // Slots depend on the mask, so the vertices are placed anew from their stored bytes. They are
    // already distinct, so the first free slot will do without a comparison.
    for (u32 v = 0; v < count; ++v) {
      u32 slot = hash_words(_vertices.data() + u64(v) * _stride, _stride / 4) & _mask;
      while (_slots[slot] != EMPTY)
        slot = (slot + 1) & _mask;
      _slots[slot] = v;
    }
  }

  Vector<u32> _slots;
  const Vector<u8>& _vertices;
  u32 _stride;
  u32 _mask = 0;
};

void reset(MeshGeometry& mesh) {
  mesh.declaration.element_count = 0;
  mesh.vertex_data.clear();
  mesh.index_data.clear();
  mesh.batches.clear();
  mesh.vertex_stream.count = mesh.vertex_stream.stride = 0;
  mesh.index_stream.count = mesh.index_stream.stride = 0;
  mesh.bounds_min = mesh.bounds_max = {0.f, 0.f, 0.f};
  mesh.radius = 0.f;
}

}  // namespace

// Reports an error about the geometry being compiled, then leaves the record empty.
#define MESH_FAIL(format, ...)                                                                          \
  do {                                                                                                  \
    XERROR(format " (geometry \"%s\" in %s)", ##__VA_ARGS__, geometry.id.c_str(), source ? source : "?"); \
    reset(mesh);                                                                                        \
    return false;                                                                                       \
  } while (0)
// Checks the condition; when it fails, reports it as MESH_FAIL does, with the condition as the rule.
#define MESH_CHECK(condition, format, ...)                                                                       \
  do {                                                                                                           \
    if (!XCHECK_MSG(condition, format " (geometry \"%s\" in %s)", ##__VA_ARGS__, geometry.id.c_str(),           \
                    source ? source : "?")) {                                                                    \
      reset(mesh);                                                                                               \
      return false;                                                                                              \
    }                                                                                                            \
  } while (0)

// The result refers into `inputs` or to the static empty input, so it must not be used after
// `inputs` is gone.
const collada::Input& find_input(const String& semantic, const Vector<collada::Input>& inputs) {
  static const String VERTEX("VERTEX");
  const String& wanted = strcmp(semantic.c_str(), "POSITION") == 0 ? VERTEX : semantic;
  for (const collada::Input& input : inputs) {
    if (input.semantic == wanted)
      return input;
  }
  static const collada::Input none;
  return none;
}

bool compile(const collada::Geometry& geometry, const collada::Skin* skin, MeshGeometry& mesh, const char* source) {
  reset(mesh);
  TempAllocator temp;
  const u32 stream_count = geometry.streams.size();
  const u32 element_count = stream_count + (skin ? 2 : 0);
  // Tested before the loops below write declaration.elements by index.
  if (element_count > VertexDeclaration::MAX_ELEMENTS)
    MESH_FAIL("The %u vertex elements (%u streams%s) do not fit the %u of a declaration", element_count,
              stream_count, skin ? " and the skin's two" : "", VertexDeclaration::MAX_ELEMENTS);
  const u32 influences = skin ? skin->max_vertex_weights : 0;
  // At most four influences keep the format code, influences - 1, within 0 to 3. Zero is refused
  // next, as the unsigned subtraction would wrap.
  MESH_CHECK(influences <= 4, "Skin \"%s\" has %u influences on a vertex", skin->id.c_str(), influences);
  if (skin && influences == 0)
    MESH_FAIL("Skin \"%s\" has no influences", skin->id.c_str());

  // The declaration: one element per stream, then the skin's weights and joint indices.
  Vector<StreamLayout> layouts(temp);
  layouts.resize(stream_count);
  u32 stride = 0;
  i32 position_offset = -1;
  u32 position_values = 0;
  for (u32 k = 0; k < stream_count; ++k) {
    const collada::Stream& s = *geometry.streams[k];
    VertexElement& e = mesh.declaration.elements[k];
    e = VertexElement();
    e.semantic = semantic_code(s.semantic);
    // Texture coordinates are cut to two values. A TEXCOORD stream of 3 components gets format 1:
    // two values are copied per vertex, while the source still advances by 3.
    e.format = e.semantic == TEXCOORD && s.components > 1 ? 1 : s.components - 1;
    // The batches share one declaration, so the set number comes from the first primitive.
    e.semantic_index = geometry.primitives.empty() ? 0 : find_input(s.semantic, geometry.primitives[0]->inputs).set;
    if (e.semantic == POSITION && position_offset < 0) {
      position_offset = i32(stride);
      position_values = e.format + 1;
    }
    layouts[k] = {&s, e.format + 1, s.data.size() / s.components, 0};
    stride += element_bytes(e.format);
  }
  if (skin) {
    // Weights come first, at stream_count, and joint indices at stream_count + 1, because the
    // comparison adds 0 or 1. The corner loop writes them in this order.
    for (const u32 semantic : {u32(BLENDWEIGHTS), u32(BLENDINDICES)}) {
      VertexElement& e = mesh.declaration.elements[stream_count + (semantic == BLENDINDICES)];
      e = VertexElement();
      e.semantic = semantic;
      e.format = influences - 1;
      stride += element_bytes(e.format);
    }
  }
  mesh.declaration.element_count = element_count;
  // A geometry without primitives succeeds with a declaration but no vertices, indices or batches.
  if (geometry.primitives.empty())
    return true;
  if (position_offset < 0)
    MESH_FAIL("Triangles without a POSITION stream");

  u64 corner_count = 0;
  for (const collada::Primitive* p : geometry.primitives)
    corner_count += u64(p->count) * 3;
  // Summed in 64 bits, then limited so that four bytes per index still fit a 32-bit size.
  if (corner_count > 0xFFFFFFFFull / 4)
    MESH_FAIL("The %llu triangle corners are more than a mesh holds", (unsigned long long)corner_count);

  WeldTable table(temp, mesh.vertex_data, stride);
  Vector<u32> indices(temp);
  indices.set_capacity(u32(corner_count));
  const u32 words = stride / 4;
  Vector<u32> vertex(temp);
  vertex.resize(words);
  u32 vertex_count = 0;

  mesh.batches.resize(geometry.primitives.size());
  u32 first_triangle = 0;
  for (u32 i = 0; i < geometry.primitives.size(); ++i) {
    const collada::Primitive& p = *geometry.primitives[i];
    MeshGeometryBatch& batch = mesh.batches[i];
    batch.material = IdString32(IdString32(p.material).id());
    batch.first_triangle = first_triangle;
    batch.triangle_count = p.count;
    first_triangle += p.count;

    u32 tuple = 1;
    // Inputs may share an offset, so the tuple length is the largest offset plus one, not the
    // number of inputs: offsets 0, 1, 1 give tuples of 2.
    for (const collada::Input& input : p.inputs)
      tuple = input.offset + 1 > tuple ? input.offset + 1 : tuple;
    // Dividing avoids the overflow that count * 3 * tuple could have. 12 indices in tuples of 2
    // are enough for 12 / 3 / 2 = 2 triangles.
    if (p.indices.size() / 3 / tuple < p.count)
      MESH_FAIL("Primitive %u has %u indices, short of %u triangles of %u", i, p.indices.size(), p.count, tuple);
    // Primitives may arrange their inputs differently, so the offsets are renewed before the
    // corners are read.
    for (StreamLayout& l : layouts)
      l.offset = find_input(l.stream->semantic, p.inputs).offset;
    // Skin weights are stored per position, so they are found with the corner's position index.
    const u32 weight_offset = find_input(String("VERTEX"), p.inputs).offset;

    for (u32 t = 0; t < p.count; ++t) {
      for (u32 c = 0; c < 3; ++c) {
        const u32* tuple_indices = p.indices.data() + (t * 3 + c) * tuple;
        u32* out = vertex.data();
        for (const StreamLayout& l : layouts) {
          const u32 e = tuple_indices[l.offset];
          if (e >= l.elements)
            MESH_FAIL("Corner %u of triangle %u of primitive %u names element %u of stream \"%s\", which has %u", c, t,
                      i, e, l.stream->semantic.c_str(), l.elements);
          memcpy(out, l.stream->data.data() + u64(e) * l.stream->components, l.values * 4);
          out += l.values;
        }
        if (skin) {
          const u32 e = tuple_indices[weight_offset];
          if (e >= skin->weights.size())
            MESH_FAIL("Corner %u of triangle %u of primitive %u names position %u, which skin \"%s\" does not weight (it "
                      "weights %u)",
                      c, t, i, e, skin->id.c_str(), skin->weights.size());
          const collada::VertexWeights& w = skin->weights[e];
          // Vertices with fewer influences are padded with weight 0 and joint 0: two out of four
          // give weights a, b, 0, 0, then joints i, j, 0, 0. Without the padding, values left from
          // the previous corner would remain.
          for (u32 k = 0; k < influences; ++k) {
            const f32 weight = k < w.size() ? w[k].weight : 0.f;
            memcpy(out + k, &weight, 4);
            out[influences + k] = k < w.size() ? u32(w[k].joint) : 0u;
          }
          out += 2 * influences;
        }
        // Must precede find: 0.0 and -0.0 are equal as numbers but differ in bits, and would keep
        // otherwise equal corners apart.
        for (u32 k = 0; k < words; ++k) {
          if (vertex[k] == NEGATIVE_ZERO)
            vertex[k] = 0;
        }
        u32 slot;
        const u32 found = table.find(reinterpret_cast<const u8*>(vertex.data()), slot);
        if (found != EMPTY) {
          indices.push_back(found);
          continue;
        }
        // The bytes go in before insert, which may rehash and then reads this vertex from the
        // buffer too.
        mesh.vertex_data.resize((vertex_count + 1) * stride);
        memcpy(mesh.vertex_data.data() + u64(vertex_count) * stride, vertex.data(), stride);
        table.insert(slot, vertex_count);
        indices.push_back(vertex_count++);
      }
    }
  }

  mesh.vertex_stream.buffer_kind = 0;
  mesh.vertex_stream.stream_type = geometry::DATA;
  mesh.vertex_stream.count = vertex_count;
  mesh.vertex_stream.stride = stride;

  const u32 n = indices.size();
  // The width follows the number of indices, not of vertices. Vertex numbers are below n, so they
  // fit 16 bits whenever n does: 21,845 triangles make 65,535 indices and stay narrow, 21,846 make
  // 65,538 and go wide. The stream's stride is a code here, 1 or 0, not a byte size.
  const bool wide = n > 0xFFFF;
  mesh.index_stream.buffer_kind = 0;
  mesh.index_stream.stream_type = geometry::DATA;
  mesh.index_stream.count = n;
  mesh.index_stream.stride = wide ? 1 : 0;
  mesh.index_data.resize(n * (wide ? 4 : 2));
  if (wide) {
    memcpy(mesh.index_data.data(), indices.data(), u64(n) * 4);
  } else {
    u8* out = mesh.index_data.data();
    for (u32 k = 0; k < n; ++k, out += 2) {
      const u16 index = u16(indices[k]);
      memcpy(out, &index, 2);
    }
  }

  // Bounds of the positions; components a position lacks are 0.
  f32 radius_squared = 0.f;
  for (u32 v = 0; v < vertex_count; ++v) {
    f32 p[3] = {0.f, 0.f, 0.f};
    memcpy(p, mesh.vertex_data.data() + u64(v) * stride + u32(position_offset), position_values * 4);
    const Vector3 q = {p[0], p[1], p[2]};
    // The first vertex seeds the box; starting from zero would stretch it to the origin.
    if (v == 0) {
      mesh.bounds_min = mesh.bounds_max = q;
    } else {
      mesh.bounds_min = {fminf(mesh.bounds_min.x, q.x), fminf(mesh.bounds_min.y, q.y), fminf(mesh.bounds_min.z, q.z)};
      mesh.bounds_max = {fmaxf(mesh.bounds_max.x, q.x), fmaxf(mesh.bounds_max.y, q.y), fmaxf(mesh.bounds_max.z, q.z)};
    }
    // The radius is measured from the mesh's origin, not from the centre of the box: a farthest
    // position of (3, 4, 0) gives 5. Squares are compared so that one root at the end is enough.
    radius_squared = fmaxf(radius_squared, q.x * q.x + q.y * q.y + q.z * q.z);
  }
  mesh.radius = sqrtf(radius_squared);
  return true;
}

}  // namespace tundra::mesh_geometry
