#pragma once

#include "foundation/collection/fixed_vector.h"
#include "foundation/collection/map.h"
#include "foundation/collection/string.h"
#include "foundation/collection/vector.h"
#include "foundation/math/math_types.h"
#include "foundation/memory/arena_allocator.h"

namespace tundra {

class XmlNode;
class ColladaDocument;

// The records a COLLADA document is read into. Every string and container of a record lives on
// the document (an arena), so the records are never destroyed one by one.
namespace collada {

// One input of a primitive: which stream a position of each index tuple refers to.
struct Input {
  Input() = default;  // empty semantic and source, offset 0, set 0
  explicit Input(Allocator& a) : semantic(a), source(a) {}
  String semantic;
  String source;   // source id, without the leading '#'
  u32 offset = 0;  // position of this input in each index tuple
  u32 set = 0;
};

// A list of triangles: `count` triangles of index tuples back to back. Polygons are stored as
// the fans of triangles they are made of.
struct Primitive {
  explicit Primitive(Allocator& a) : material(a), inputs(a), indices(a) {}
  String material;
  u32 count = 0;
  Vector<Input> inputs;
  Vector<u32> indices;
};

// One vertex attribute: `components` values per vertex, back to back. Positions are in metres.
struct Stream {
  explicit Stream(Allocator& a) : semantic(a), data(a) {}
  String semantic;
  u32 components = 0;
  Vector<f32> data;
};

struct Geometry {
  explicit Geometry(Allocator& a) : id(a), name(a), primitives(a), streams(a) {}
  String id;
  String name;
  Vector<Primitive*> primitives;
  Vector<Stream*> streams;
};

struct Joint {
  explicit Joint(Allocator& a) : name(a) {}
  String name;  // as the joint source writes it: a node sid or id
  Matrix4x4 inverse_bind_matrix{};
};

struct Influence {
  i32 joint;  // index into the skin's joints
  f32 weight;
};

using VertexWeights = FixedVector<Influence, 5>;

struct Skin {
  explicit Skin(Allocator& a) : id(a), name(a), joints(a), weights(a) {}
  String id;
  String name;
  Geometry* geometry = nullptr;
  Matrix4x4 bind_shape_matrix{};
  Vector<Joint> joints;
  Vector<VertexWeights> weights;  // one per vertex
  u32 max_vertex_weights = 0;
};

struct Node {
  explicit Node(Allocator& a) : id(a), name(a), children(a), geometries(a), skins(a) {}
  String id;
  String name;
  Node* parent = nullptr;
  Vector<Node*> children;
  Matrix4x4 transform{};  // local, row vectors, translation in metres
  Vector<Geometry*> geometries;
  Vector<Skin*> skins;
};

struct Animation {
  explicit Animation(Allocator& a) : target(a), parameter(a), times(a), values(a) {}
  String target;     // the channel target before its first '/'
  String parameter;  // after it: "matrix" or "yfov"
  Vector<f32> times;
  Vector<f32> values;  // the values of each key back to back
};

// Where the elements of a source lie in its array: element i, used component c is the value at
// offset + i * stride + (the position of the c-th set bit of component_mask). Reading checks that
// every element lies within the array, so lookups of elements below count never leave it.
struct AccessorLayout {
  u32 count = 0;
  u32 offset = 0;
  u32 stride = 0;
  u32 components = 0;      // component positions that are read
  u32 component_mask = 0;  // bit j set when position j of an element is read
  u32 width = 0;           // component positions the params describe (at most 32)

  // Reads an accessor element and returns the id of the array it names. With `use_names`,
  // unnamed params are skipped (their positions are not read).
  String read(const XmlNode& accessor, bool use_names, Allocator& a);
  // Checks that the elements fit in an array of `size` values; `source` names the source in the
  // report.
  void check_extent(u32 size, const XmlNode& source) const;
  // The position in an element of used component c, or -1.
  i32 position(u32 c) const;
};

template <class T> struct Accessor : AccessorLayout {
  const Vector<T>* array = nullptr;

  // Used component c of element i; zero (an empty name) when there is no such component or
  // element.
  const T& value(u32 i, u32 c) const {
    static const T zero{};
    const i32 j = position(c);
    if (!array || j < 0 || i >= count)
      return zero;
    return (*array)[offset + i * stride + u32(j)];
  }
  const T& get(u32 i) const { return value(i, 0); }
};

// A geometry source: its float values.
using MeshSource = Accessor<f32>;

// A typed array of a controller or animation source; only the vector of its type is filled.
struct SourceArray {
  explicit SourceArray(Allocator& a) : id(a), floats(a), ints(a), bools(a), names(a) {}
  String id;
  Vector<f32> floats;
  Vector<i32> ints;
  Vector<bool> bools;
  Vector<String> names;
};

// A controller or animation source: the accessor of its array's type is filled, the others are
// empty.
struct Source {
  Accessor<f32> floats;
  Accessor<i32> ints;
  Accessor<bool> bools;
  Accessor<String> names;
};

// Reads one number of a text in single precision: optional sign, digits, an optional fraction
// and an optional exponent. Sets *end after the number, or to text when there is none.
f32 parse_float(const char* text, const char** end);

// Appends the numbers of a white-space separated list (the word NaN reads as 0) to out. Returns
// null, or the position of the first token that is no number or whose value is not finite.
const char* parse_float_list(const char* text, Vector<f32>& out);

}  // namespace collada

// A COLLADA 1.4 document read into plain records for the data compilers: geometries (meshes),
// skin controllers, the node tree of the visual scene and animation channels, every length in
// metres. The document is itself the arena every record lives in, so destroying it releases all
// of them at once.
//
// Unsupported or damaged input is a fatal error naming the file. Where the reporter returns, the
// read ends at the first error and ok() is false; what was read until then stays.
class ColladaDocument : public ArenaAllocator {
public:
  static constexpr u32 BLOCK_SIZE = 0x20000;

  // Reads `size` bytes of text followed by a NUL. `name` (the file) names the document in error
  // reports and must outlive the constructor. The arenas take their blocks from `backing` (the
  // page allocator in the data compiler).
  ColladaDocument(const char* text, u32 size, const char* name, Allocator& backing);
  ~ColladaDocument() override;

  bool ok() const { return _ok; }
  // The file, as reports name it.
  const char* name() const { return _name; }

  // A copy of the name of the node whose "sid" is `sid`, or an empty string.
  String node_name_for_sid(const String& sid) const;

  // Reads a source of a controller or animation element into the reader's maps while the document
  // is read: its array (kept in the document) by the array's id, and the source by its own id.
  void read_source(const XmlNode& source, Map<String, collada::SourceArray*>& arrays,
                   Map<String, collada::Source>& sources);

  f32 _unit_meter = 1.0f;  // metres per document unit
  String _author;
  Map<String, collada::Node*> _node_map;
  Vector<collada::Node*> _nodes;
  Vector<collada::Geometry*> _geometries;
  Map<String, collada::Geometry*> _geometry_map;
  Vector<collada::Animation*> _animations;
  Vector<collada::Skin*> _skins;
  Map<String, collada::Skin*> _skin_map;
  Map<String, String> _sid_map;

private:
  void read(const XmlNode& root, Allocator& temp);
  void read_unit(const XmlNode& root);
  void read_author(const XmlNode& root);
  void read_geometries(const XmlNode& root, Allocator& temp);
  void read_geometry(const XmlNode& geometry, Allocator& temp);
  void read_controllers(const XmlNode& root, Allocator& temp);
  void read_controller(const XmlNode& controller, Allocator& temp);
  void read_visual_scene(const XmlNode& root);
  void read_node(const XmlNode& xml, collada::Node& node);
  void read_animations(const XmlNode& root, Allocator& temp);
  void read_animation(const XmlNode& animation, Allocator& temp);

  const char* _name;
  bool _ok = false;
};

}  // namespace tundra
