#include <cmath>
#include <cstring>

#include "engine/collada/collada_document.h"
#include "engine/collada/collada_reading.h"
#include "engine/collada/xml_document.h"
#include "foundation/collection/string_stream.h"
#include "foundation/error/log.h"

namespace tundra {

using namespace collada;

namespace {

Matrix4x4 identity() {
  Matrix4x4 m{};
  m.v[0] = m.v[5] = m.v[10] = m.v[15] = 1.0f;
  return m;
}

// a x b for row vectors: a point goes through a first, then b.
Matrix4x4 multiply(const Matrix4x4& a, const Matrix4x4& b) {
  Matrix4x4 out{};
  for (u32 r = 0; r < 4; ++r) {
    for (u32 c = 0; c < 4; ++c) {
      f32 sum = 0.0f;
      for (u32 k = 0; k < 4; ++k)
        sum += a.v[r * 4 + k] * b.v[k * 4 + c];
      out.v[r * 4 + c] = sum;
    }
  }
  return out;
}

// A matrix as COLLADA writes it (row by row, for column vectors) as the engine keeps it (row
// vectors, translation in the last row), its translation in metres.
Matrix4x4 engine_matrix(const f32* written, f32 unit_meter) {
  Matrix4x4 m;
  for (u32 r = 0; r < 4; ++r) {
    for (u32 c = 0; c < 4; ++c)
      m.v[r * 4 + c] = written[c * 4 + r];
  }
  for (u32 c = 0; c < 3; ++c)
    m.v[12 + c] *= unit_meter;
  return m;
}

// Reads `count` floats of an element's text by stream extraction (classic locale); fewer is an
// error naming the element and `owner`.
void read_floats(const XmlNode& xml, f32* out, u32 count, const char* owner_kind, const char* owner) {
  IStringStream s(xml.text().c_str(), xml.text().size());
  u32 read = 0;
  while (read < count && s >> out[read])
    ++read;
  if (read < count)
    COLLADA_FAIL(xml, "The %s of %s \"%s\" holds %u values of the %u it needs", xml.name().c_str(), owner_kind, owner,
                 read, count);
}

// Reads ints by stream extraction up to the first that is none.
void read_ints(const XmlNode& xml, Vector<i32>& out) {
  IStringStream s(xml.text().c_str(), xml.text().size());
  for (i32 v; s >> v;)
    out.push_back(v);
}

// The source a reference attribute of an input names; a name that is not among the sources reads
// as an empty source.
const Source& input_source(const XmlNode& input, const Map<String, Source>& sources, Allocator& temp) {
  static const Source EMPTY{};
  if (!input.exists())
    return EMPTY;
  const auto found = sources.find(resolve_uri(input, "source", temp));
  return found == sources.end() ? EMPTY : found->value;
}

Vector3 vector_of(const f32* v) { return {v[0], v[1], v[2]}; }
Vector3 operator-(Vector3 a, Vector3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vector3 operator*(Vector3 a, f32 k) { return {a.x * k, a.y * k, a.z * k}; }
f32 dot(Vector3 a, Vector3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vector3 cross(Vector3 a, Vector3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
// The unit vector along v, or zero when v is shorter than 0.0001.
Vector3 normalised(Vector3 v) {
  const f32 length = std::sqrt(dot(v, v));
  return length < 0.0001f ? Vector3{0, 0, 0} : v * (1.0f / length);
}

void set_row(Matrix4x4& m, u32 r, Vector3 v, f32 w) {
  m.v[r * 4 + 0] = v.x;
  m.v[r * 4 + 1] = v.y;
  m.v[r * 4 + 2] = v.z;
  m.v[r * 4 + 3] = w;
}

// The matrix of a transform element, or false when the element is none.
bool transform_element(const XmlNode& xml, const char* node, f32 unit_meter, Matrix4x4& e) {
  f32 v[16];
  e = identity();
  if (named(xml, "translate")) {
    read_floats(xml, v, 3, "node", node);
    for (u32 c = 0; c < 3; ++c)
      e.v[12 + c] = v[c] * unit_meter;
  } else if (named(xml, "scale")) {
    read_floats(xml, v, 3, "node", node);
    for (u32 c = 0; c < 3; ++c)
      e.v[c * 5] = v[c];
  } else if (named(xml, "rotate")) {
    read_floats(xml, v, 4, "node", node);
    const f32 theta = v[3] * 0.017453292f;
    if (theta == 0.0f)
      return true;
    const f32 s = std::sin(theta * 0.5f);
    const f32 qx = v[0] * s, qy = v[1] * s, qz = v[2] * s, qw = std::cos(theta * 0.5f);
    const f32 n2 = qx * qx + qy * qy + qz * qz + qw * qw;
    const f32 k = n2 == 0.0f ? 1.0f : 2.0f / n2;
    const f32 xx = k * qx * qx, xy = k * qx * qy, xz = k * qx * qz, yy = k * qy * qy, yz = k * qy * qz,
              zz = k * qz * qz, wx = k * qw * qx, wy = k * qw * qy, wz = k * qw * qz;
    set_row(e, 0, {1 - yy - zz, xy + wz, xz - wy}, 0);
    set_row(e, 1, {xy - wz, 1 - xx - zz, yz + wx}, 0);
    set_row(e, 2, {xz + wy, yz - wx, 1 - xx - yy}, 0);
  } else if (named(xml, "matrix")) {
    read_floats(xml, v, 16, "node", node);
    e = engine_matrix(v, unit_meter);
  } else if (named(xml, "skew")) {
    read_floats(xml, v, 7, "node", node);
    const f32 t = std::tan(v[0] * f32(M_PI / 180.0));
    for (u32 i = 0; i < 3; ++i) {
      for (u32 j = 0; j < 3; ++j)
        e.v[i * 4 + j] = (i == j ? 1.0f : 0.0f) + t * v[1 + i] * v[4 + j];
    }
  } else if (named(xml, "lookat")) {
    read_floats(xml, v, 9, "node", node);
    for (f32& x : v)
      x *= unit_meter;
    const Vector3 eye = vector_of(v), target = vector_of(v + 3), up = vector_of(v + 6);
    const Vector3 f = normalised(target - eye);
    const Vector3 u = normalised(up - f * dot(f, up));
    set_row(e, 0, cross(f, u), 0);
    set_row(e, 1, f, 0);
    set_row(e, 2, u, 0);
    set_row(e, 3, eye, 1);
  } else {
    return false;
  }
  return true;
}

// Turns a top-level node's animated matrix into the axes the runtime's root uses: the first three
// rows' rotation parts move down by one (row 2 first), then column 1 becomes -column 2 and
// column 2 becomes column 1.
void convert_root_matrix(Matrix4x4& m) {
  const Matrix4x4 old = m;
  for (u32 c = 0; c < 3; ++c) {
    m.v[0 * 4 + c] = old.v[2 * 4 + c];
    m.v[1 * 4 + c] = old.v[0 * 4 + c];
    m.v[2 * 4 + c] = old.v[1 * 4 + c];
  }
  for (u32 r = 0; r < 4; ++r) {
    const f32 column1 = m.v[r * 4 + 1];
    m.v[r * 4 + 1] = -m.v[r * 4 + 2];
    m.v[r * 4 + 2] = column1;
  }
}

}  // namespace

void ColladaDocument::read_controllers(const XmlNode& root, Allocator& temp) {
  const XmlNode& library = root.child("library_controllers");
  for (u32 i = 0; i < library.size(); ++i) {
    if (named(library(i), "controller"))
      read_controller(library(i), temp);
  }
}

void ColladaDocument::read_controller(const XmlNode& xml, Allocator& temp) {
  Skin* skin = make_new<Skin>(*this);
  skin->name = String(xml.attribute("name"));
  skin->id = String(xml.attribute("id"));
  skin->bind_shape_matrix = identity();
  const char* id = skin->id.c_str();
  const XmlNode& skin_xml = xml.child("skin");
  COLLADA_CHECK(xml, skin_xml.exists(), "Only skin controllers supported. (controller \"%s\")", id);
  const String mesh_name = resolve_uri(skin_xml, "source", temp);
  const auto mesh = _geometry_map.find(mesh_name);
  COLLADA_CHECK(skin_xml, mesh != _geometry_map.end(), "Geometry \"%s\" of controller \"%s\"", mesh_name.c_str(), id);
  skin->geometry = mesh->value;

  Map<String, SourceArray*> arrays(temp);
  Map<String, Source> sources(temp);
  for (u32 i = 0; i < skin_xml.size(); ++i) {
    if (named(skin_xml(i), "source"))
      read_source(skin_xml(i), arrays, sources);
  }

  const XmlNode& bind_shape = skin_xml.child("bind_shape_matrix");
  if (bind_shape.exists()) {
    f32 v[16];
    read_floats(bind_shape, v, 16, "controller", id);
    skin->bind_shape_matrix = engine_matrix(v, _unit_meter);
  }

  const XmlNode& joints = skin_xml.child("joints");
  const Source& joint_source = input_source(joints.child("input", "semantic", "JOINT"), sources, temp);
  const Source& matrix_source = input_source(joints.child("input", "semantic", "INV_BIND_MATRIX"), sources, temp);
  for (u32 j = 0; j < joint_source.names.count; ++j) {
    Joint& joint = skin->joints.push_back(Joint(*this));
    joint.name = joint_source.names.get(j);
    f32 written[16];
    for (u32 c = 0; c < 16; ++c)
      written[c] = matrix_source.floats.value(j, c);
    joint.inverse_bind_matrix = engine_matrix(written, _unit_meter);
  }

  const XmlNode& vertex_weights = skin_xml.child("vertex_weights");
  const u32 n = read_u32(vertex_weights, "count", nullptr);
  Vector<i32> vcount(temp);
  Vector<i32> v(temp);
  read_ints(vertex_weights.child("vcount"), vcount);
  read_ints(vertex_weights.child("v"), v);
  const Accessor<f32>& weights = input_source(vertex_weights.child("input", "semantic", "WEIGHT"), sources, temp).floats;
  if (vcount.size() < n)
    COLLADA_FAIL(vertex_weights, "Controller \"%s\" counts %u vertices but weights %u", id, n, vcount.size());
  skin->weights.resize(n);
  u32 pair = 0;
  u32 unweighted = 0;
  for (u32 i = 0; i < n; ++i) {
    VertexWeights& influences = skin->weights[i];
    if (vcount[i] < 0 || u64(pair) + u64(vcount[i]) > v.size() / 2)
      COLLADA_FAIL(vertex_weights, "Vertex %u of controller \"%s\" has %d influences past the end of v", i, id,
                   vcount[i]);
    f32 sum = 0.0f;
    for (i32 k = 0; k < vcount[i]; ++k, ++pair) {
      const i32 joint = v[pair * 2];
      const i32 weight = v[pair * 2 + 1];
      if (joint < 0 || u32(joint) >= skin->joints.size())
        COLLADA_FAIL(vertex_weights, "Vertex %u of controller \"%s\" names joint %d of %u", i, id, joint,
                     skin->joints.size());
      if (weight < 0 || u32(weight) >= weights.count)
        COLLADA_FAIL(vertex_weights, "Vertex %u of controller \"%s\" names weight %d of %u", i, id, weight,
                     weights.count);
      COLLADA_CHECK(vertex_weights, influences.size() < 5, "Vertex %u of controller \"%s\" has more than 5 influences",
                    i, id);
      influences.push_back({joint, weights.get(u32(weight))});
      sum += weights.get(u32(weight));
    }
    // Weights that sum to zero have no share to take: they stay as they are.
    const f32 scale = 1.0f / sum;
    if (std::isfinite(scale)) {
      for (Influence& influence : influences)
        influence.weight *= scale;
    } else if (vcount[i] > 0) {
      ++unweighted;
    }
    skin->max_vertex_weights = u32(vcount[i]) > skin->max_vertex_weights ? u32(vcount[i]) : skin->max_vertex_weights;
  }
  if (unweighted != 0)
    log_warning("Collada", "%u vertices of controller \"%s\" in %s have weights summing to 0; they keep them as read",
                unweighted, id, _name);

  _skins.push_back(skin);
  _skin_map.insert(skin->id)->value = skin;
}

void ColladaDocument::read_visual_scene(const XmlNode& root) {
  const XmlNode& scene = root.child("library_visual_scenes").child("visual_scene");
  COLLADA_CHECK(root, scene.exists(), "No visual scene");
  for (u32 i = 0; i < scene.size(); ++i) {
    if (!named(scene(i), "node"))
      continue;
    Node* node = make_new<Node>(*this);
    read_node(scene(i), *node);
    if (node->name != String("EnvironmentAmbientLight"))
      _nodes.push_back(node);
  }
}

void ColladaDocument::read_node(const XmlNode& xml, Node& node) {
  node.id = String(xml.attribute("id"));
  _node_map.insert(node.id)->value = &node;
  node.name = String(xml.attribute("name"));
  if (xml.has("sid"))
    _sid_map.insert(String(xml.attribute("sid")))->value = node.name;
  node.transform = identity();
  const char* name = node.name.c_str();
  for (u32 i = 0; i < xml.size(); ++i) {
    const XmlNode& child = xml(i);
    Matrix4x4 e;
    if (named(child, "node")) {
      Node* c = make_new<Node>(*this);
      c->parent = &node;
      node.children.push_back(c);
      read_node(child, *c);
    } else if (transform_element(child, name, _unit_meter, e)) {
      node.transform = multiply(e, node.transform);
    } else if (named(child, "instance_geometry")) {
      const char* url = required(child, "url");
      const auto found = _geometry_map.find(resolve_uri(child, "url", *this));
      COLLADA_CHECK(child, found != _geometry_map.end(), "Geometry \"%s\" of node \"%s\"", url, name);
      node.geometries.push_back(found->value);
    } else if (named(child, "instance_controller")) {
      const char* url = required(child, "url");
      const auto found = _skin_map.find(resolve_uri(child, "url", *this));
      COLLADA_CHECK(child, found != _skin_map.end(), "Controller \"%s\" of node \"%s\"", url, name);
      node.skins.push_back(found->value);
    }
  }
}

void ColladaDocument::read_animations(const XmlNode& root, Allocator& temp) {
  const XmlNode& library = root.child("library_animations");
  for (u32 i = 0; i < library.size(); ++i) {
    if (named(library(i), "animation"))
      read_animation(library(i), temp);
  }
}

void ColladaDocument::read_animation(const XmlNode& xml, Allocator& temp) {
  for (u32 i = 0; i < xml.size(); ++i) {
    if (named(xml(i), "animation"))
      read_animation(xml(i), temp);
  }
  const XmlNode& sampler = xml.child("sampler");
  const XmlNode& channel = xml.child("channel");
  if (!channel.exists())
    return;
  Map<String, SourceArray*> arrays(temp);
  Map<String, Source> sources(temp);
  for (u32 i = 0; i < xml.size(); ++i) {
    if (named(xml(i), "source"))
      read_source(xml(i), arrays, sources);
  }
  const char* target = required(channel, "target");
  const char* slash = strchr(target, '/');
  const String node_part(temp, target, slash ? u32(slash - target) : u32(strlen(target)));
  const String parameter(slash ? slash + 1 : "");
  const bool matrix = parameter == String("matrix");
  if (!matrix && parameter != String("yfov"))
    return;

  static const Source EMPTY{};
  const Source* input = &EMPTY;
  const Source* output = &EMPTY;
  const Source* interpolation = &EMPTY;
  for (u32 i = 0; i < sampler.size(); ++i) {
    const XmlNode& input_xml = sampler(i);
    COLLADA_CHECK(input_xml, named(input_xml, "input"), "Element \"%s\" in the sampler of \"%s\"",
                  input_xml.name().c_str(), target);
    const char* semantic = input_xml.attribute("semantic");
    if (strcmp(semantic, "INPUT") == 0)
      input = &input_source(input_xml, sources, temp);
    else if (strcmp(semantic, "OUTPUT") == 0)
      output = &input_source(input_xml, sources, temp);
    else if (strcmp(semantic, "INTERPOLATION") == 0)
      interpolation = &input_source(input_xml, sources, temp);
  }
  const Accessor<f32>& times = input->floats;
  const Accessor<f32>& values = output->floats;
  const Accessor<String>& interpolations = interpolation->names;
  COLLADA_CHECK(channel, times.count == values.count, "Channel \"%s\" has %u times and %u values", target,
                times.count, values.count);
  const u32 components = matrix ? 16 : 1;
  if (values.count != 0 && values.components != components)
    COLLADA_FAIL(channel, "Channel \"%s\" has values of %u components, not %u", target, values.components, components);

  Animation* animation = make_new<Animation>(*this);
  animation->target = node_part;
  animation->parameter = parameter;
  const u32 count = times.count;
  for (u32 i = 0; i < count; ++i) {
    const String& kind = interpolations.get(i);
    COLLADA_CHECK(channel, kind != String("BEZIER"), "Bezier interpolation not supported (channel \"%s\", key %u)",
                  target, i);
    const bool step = kind == String("STEP");
    COLLADA_CHECK(channel, step || kind == String("LINEAR"), "Channel \"%s\", key %u: \"%s\"", target, i,
                  kind.c_str());
    if (i > 0 && times.get(i) < times.get(i - 1))
      COLLADA_FAIL(channel, "Key %u of channel \"%s\" goes back in time", i, target);
    animation->times.push_back(times.get(i));
    for (u32 c = 0; c < components; ++c)
      animation->values.push_back(values.value(i, c));
    if (step && i + 1 < count) {
      animation->times.push_back(times.get(i + 1));
      for (u32 c = 0; c < components; ++c)
        animation->values.push_back(values.value(i, c));
    }
  }

  if (matrix) {
    bool top_level = false;
    for (const Node* node : _nodes)
      top_level = top_level || node->name == node_part;
    for (u32 g = 0; g + 16 <= animation->values.size(); g += 16) {
      Matrix4x4 m = engine_matrix(&animation->values[g], _unit_meter);
      if (top_level)
        convert_root_matrix(m);
      memcpy(&animation->values[g], m.v, sizeof m.v);
    }
  }
  _animations.push_back(animation);
}

}  // namespace tundra
