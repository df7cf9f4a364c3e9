/*
 * Reads the mesh geometries of a document into primitives (triangle index lists) and vertex
 * streams. For each geometry a MeshReading first gathers the float sources by id, then reads the
 * primitives with their inputs and indices, and last copies the sources that the inputs name into
 * tightly packed streams. That order matters, because building streams needs both the sources and
 * the first primitive's inputs. Records and array values live on the document, while the lookup
 * maps and scratch lists use the temporary allocator.
 */
#include <cstring>

#include "engine/collada/collada_document.h"
#include "engine/collada/collada_reading.h"
#include "engine/collada/xml_document.h"

namespace tundra {

using namespace collada;

namespace {

// Appends the indices of a white-space separated list to out: each the integer part of a number
// as written ("2.7" gives 2). Returns null, or the first token that is no index (a sign, an
// exponent, a value past 32 bits, a word).
const char* parse_index_list(const char* text, Vector<u32>& out) {
  // "3.0 +4" gives 3 and 4, and ".5" gives 0. Indices read before a bad token stay in out.
  const char* p = text;
  for (;;) {
    while (is_list_white(*p))
      ++p;
    if (*p == 0)
      return nullptr;
    const char* token = p;
    // A '+' is stepped over; a '-' is left in place, where it fails the digit test below.
    if (*p == '+')
      ++p;
    u64 v = 0;
    bool digits = false;
    for (; *p >= '0' && *p <= '9'; ++p, digits = true) {
      // The limit is tested after every digit, so v stays far below the range of u64 and cannot
      // wrap, however long the token is. 4294967295 is the largest index accepted.
      v = v * 10 + u64(*p - '0');
      if (v > 0xFFFFFFFFu)
        return token;
    }
    if (*p == '.') {
      for (++p; *p >= '0' && *p <= '9'; ++p)
        digits = true;
    }
    // The token has to end at white space or at the end of the text; "1e3" stops at the 'e' and is
    // refused whole rather than read as 1.
    if (!digits || (*p && !is_list_white(*p)))
      return token;
    out.push_back(u32(v));
  }
}

// What one geometry's reading keeps until its streams are built.
struct MeshReading {
  // References to objects owned by the caller: a MeshReading must not outlive the read_geometry
  // call that makes it.
  ColladaDocument& doc;
  const XmlNode& xml;
  Geometry& geometry;
  Allocator& temp;
  // Keyed by source id without the '#'. Each entry points to a vector on the document, so copying
  // a MeshSource copies the layout and not the values.
  Map<String, MeshSource> sources;
  Map<String, Vector<f32>*> arrays;

  const char* id() const { return geometry.id.c_str(); }

  // The arrays of all sources of the mesh share one map, so an accessor may name the array of an
  // earlier source as well as its own.
  void read_sources(const XmlNode& mesh) {
    for (u32 i = 0; i < mesh.size(); ++i) {
      const XmlNode& source = mesh(i);
      if (!named(source, "source"))
        continue;
      // An int_array stands in when there is no float_array; its numbers are read as f32 too, so
      // later steps deal with one type.
      const XmlNode* array_xml = &source.child("float_array");
      if (!array_xml->exists())
        array_xml = &source.child("int_array");
      if (array_xml->exists()) {
        Vector<f32>* values = doc.make_new<Vector<f32>>(doc);
        const char* array_id = required(*array_xml, "id");
        if (const char* bad = parse_float_list(array_xml->text().c_str(), *values))
          COLLADA_FAIL(*array_xml, "Invalid number \"%.*s\" in array \"%s\" of geometry \"%s\"", token_length(bad), bad,
                       array_id, id());
        arrays.insert(String(array_id))->value = values;
      }
      const XmlNode& accessor = source.child("technique_common").child("accessor");
      MeshSource s;
      // Unnamed params are skipped here, so a source with stride 4 and params X, Y, Z and one
      // unnamed yields three components.
      const String array_name = s.read(accessor, true, temp);
      const auto array = arrays.find(array_name);
      COLLADA_CHECK(accessor, array != arrays.end(), "Array \"%s\" of source \"%s\"", array_name.c_str(),
                    source.attribute("id"));
      // This check is what lets add_stream read elements by plain pointer arithmetic, without
      // bounds tests.
      s.check_extent(array->value->size(), accessor);
      s.array = array->value;
      sources.insert(String(source.attribute("id")))->value = s;
    }
  }

  // Has to run before the indices are read: the offsets collected here decide how many values make
  // up one index tuple.
  void read_inputs(const XmlNode& primitive_xml, Primitive& primitive) {
    for (u32 i = 0; i < primitive_xml.size(); ++i) {
      const XmlNode& input_xml = primitive_xml(i);
      if (!named(input_xml, "input"))
        continue;
      Input& input = primitive.inputs.push_back(Input(doc));
      input.semantic = String(required(input_xml, "semantic"));
      input.offset = read_u32(input_xml, "offset", nullptr);
      input.set = read_u32(input_xml, "set", "0");
      // The reference's first byte is dropped unread: it is the '#' of a local reference.
      const char* source = input_xml.attribute("source");
      input.source = String(*source ? source + 1 : source);
      // Texture-coordinate sets of sources named after a map count from 1; colour sets do not,
      // and a set 0 stays 0.
      if (input.semantic != String("COLOR") && strstr(input.source.c_str(), "map") && input.set > 0)
        --input.set;
    }
  }

  // Values in each index tuple: one past the largest offset.
  static u32 tuple_size(const Primitive& primitive) {
    // Inputs may share an offset: offsets 0, 1 and 1 give a tuple of 2, not 3. Starting at 1 keeps
    // the divisor in read_polygons from being 0 when there are no inputs.
    u32 size = 1;
    for (const Input& input : primitive.inputs)
      size = input.offset + 1 > size ? input.offset + 1 : size;
    return size;
  }

  void read_indices(const XmlNode& p, Vector<u32>& out, const char* kind) {
    if (const char* bad = parse_index_list(p.text().c_str(), out))
      COLLADA_FAIL(p, "Invalid index \"%.*s\" in %s of geometry \"%s\"", token_length(bad), bad, kind, id());
  }

  void read_triangles(const XmlNode& primitive_xml, Primitive& primitive) {
    read_indices(primitive_xml.child("p"), primitive.indices, "triangles");
    // 12 triangles with a tuple of 3 need 12 * 3 * 3 = 108 indices. More than that is accepted and
    // the surplus stays in the list, so users must go by count and not by the size of indices.
    const u64 needed = u64(primitive.count) * 3 * tuple_size(primitive);
    if (primitive.indices.size() < needed)
      COLLADA_FAIL(primitive_xml, "The triangles of geometry \"%s\" hold %u indices of the %llu their count needs", id(),
                   primitive.indices.size(), (unsigned long long)needed);
  }

  // Each polygon becomes the fan of its first vertex: n - 2 triangles.
  void read_polygons(const XmlNode& primitive_xml, Primitive& primitive) {
    // A quad with corners 0 1 2 3 becomes the triangles 0 1 2 and 0 2 3. Whole tuples are copied
    // for each corner, so every input keeps its own index.
    const u32 tuple = tuple_size(primitive);
    Vector<u32> polygon(temp);
    u32 triangles = 0;
    for (u32 i = 0; i < primitive_xml.size(); ++i) {
      const XmlNode& p = primitive_xml(i);
      // Stands before the filter on "p", which would otherwise skip a polygon with holes silently.
      COLLADA_CHECK(p, !named(p, "ph"), "A polygon with holes in geometry \"%s\"", id());
      if (!named(p, "p"))
        continue;
      polygon.clear();
      read_indices(p, polygon, "polygons");
      const u32 vertices = polygon.size() / tuple;
      // A remainder means a torn tuple. Fewer than three vertices has to be refused as well, since
      // vertices - 2 below is unsigned and would wrap.
      if (polygon.size() % tuple != 0 || vertices < 3)
        COLLADA_FAIL(p, "A polygon of geometry \"%s\" has %u indices: not three or more vertices of %u each", id(),
                     polygon.size(), tuple);
      for (u32 k = 1; k + 1 < vertices; ++k) {
        for (const u32 corner : {0u, k, k + 1})
          primitive.indices.insert(primitive.indices.end(), polygon.begin() + corner * tuple,
                                   polygon.begin() + (corner + 1) * tuple);
      }
      triangles += vertices - 2;
    }
    // Replaces the polygon count taken from the attribute: from here on count means triangles, as
    // for a primitive read by read_triangles.
    primitive.count = triangles;
  }

  void read_primitives(const XmlNode& mesh) {
    for (u32 i = 0; i < mesh.size(); ++i) {
      const XmlNode& child = mesh(i);
      const char* name = child.name().c_str();
      // These are refused because skipping them would lose part of the mesh without a word. Other
      // children, such as source and vertices, are passed over further down.
      for (const char* unsupported : {"lines", "linestrips", "polylist", "trifans", "tristrips"})
        COLLADA_CHECK(child, strcmp(name, unsupported) != 0, "Unsupported primitive: %s (geometry \"%s\")", name, id());
      const bool triangles = strcmp(name, "triangles") == 0;
      if (!triangles && strcmp(name, "polygons") != 0)
        continue;
      Primitive* primitive = doc.make_new<Primitive>(doc);
      // Attached before it is filled, so an error can leave it incomplete; the geometry itself
      // joins the document only after all its parts are read.
      geometry.primitives.push_back(primitive);
      primitive->count = read_u32(child, "count", nullptr);
      primitive->material = String(child.attribute("material"));
      read_inputs(child, *primitive);
      if (triangles)
        read_triangles(child, *primitive);
      else
        read_polygons(child, *primitive);
    }
  }

  // Copies the used components of each element back to back, dropping the gaps that stride and
  // skipped params leave. A source with stride 4 and mask 0b111 gives three values per vertex.
  void add_stream(const char* semantic, const MeshSource& source, bool positions) {
    // The upper bound also protects the position array below, which has four entries.
    if (source.components == 0 || source.components > 4)
      COLLADA_FAIL(xml, "Stream \"%s\" of geometry \"%s\" has %u components, not 1 to 4", semantic, id(),
                   source.components);
    Stream* stream = doc.make_new<Stream>(doc);
    stream->semantic = String(semantic);
    stream->components = source.components;
    stream->data.resize(source.count * source.components);
    const f32 scale = positions ? doc._unit_meter : 1.0f;
    i32 position[4];
    // Looked up once per component instead of once per value. None is -1, because c stays below
    // the number of set bits.
    for (u32 c = 0; c < source.components; ++c)
      position[c] = source.position(c);
    f32* out = stream->data.data();
    for (u32 e = 0; e < source.count; ++e) {
      const f32* element = source.array->data() + source.offset + e * source.stride;
      for (u32 c = 0; c < source.components; ++c)
        *out++ = element[position[c]] * scale;
    }
    geometry.streams.push_back(stream);
  }

  // The first primitive's inputs give the streams; VERTEX stands for the inputs of the vertices
  // element. A mesh without primitives has none.
  void build_streams(const XmlNode& vertices) {
    // The inputs of the vertices element are gathered and checked first, so a bad reference is
    // reported even for a mesh without primitives.
    Vector<StringPair> vertex_inputs(temp);
    for (u32 i = 0; i < vertices.size(); ++i) {
      const XmlNode& input = vertices(i);
      if (!named(input, "input"))
        continue;
      const String source = resolve_uri(input, "source", temp);
      COLLADA_CHECK(input, sources.has(source), "Source \"%s\" of the vertices of geometry \"%s\"", source.c_str(),
                    id());
      StringPair& pair = vertex_inputs.push_back(StringPair(temp));
      pair.first = String(required(input, "semantic"));
      pair.second = source;
    }
    if (geometry.primitives.empty())
      return;
    // If the vertices element lists POSITION and NORMAL, a VERTEX input followed by TEXCOORD gives
    // the streams POSITION, NORMAL, TEXCOORD in that order. Inputs of later primitives add no
    // streams.
    for (const Input& input : geometry.primitives[0]->inputs) {
      if (input.semantic == String("VERTEX")) {
        // The lookup needs no test for a miss: each of these sources was found in the map when its
        // pair was made. Only POSITION is scaled to metres.
        for (const StringPair& v : vertex_inputs)
          add_stream(v.first.c_str(), sources.find(v.second)->value, v.first == String("POSITION"));
        continue;
      }
      const auto source = sources.find(input.source);
      COLLADA_CHECK(xml, source != sources.end(), "Source \"%s\" of input \"%s\" of geometry \"%s\"",
                    input.source.c_str(), input.semantic.c_str(), id());
      add_stream(input.semantic.c_str(), source->value, false);
    }
  }
};

}  // namespace

void ColladaDocument::read_geometries(const XmlNode& root, Allocator& temp) {
  const XmlNode& library = root.child("library_geometries");
  for (u32 i = 0; i < library.size(); ++i) {
    if (named(library(i), "geometry"))
      read_geometry(library(i), temp);
  }
}

// Only a geometry with a mesh element is accepted; any other kind ends the read.
void ColladaDocument::read_geometry(const XmlNode& xml, Allocator& temp) {
  Geometry* geometry = make_new<Geometry>(*this);
  geometry->id = String(xml.attribute("id"));
  geometry->name = String(xml.attribute("name"));
  const XmlNode& mesh = xml.child("mesh");
  COLLADA_CHECK(xml, mesh.exists(), "Only mesh nodes supported for geometry (\"%s\")", geometry->id.c_str());
  MeshReading reading{*this, xml, *geometry, temp, Map<String, MeshSource>(temp), Map<String, Vector<f32>*>(temp)};
  reading.read_sources(mesh);
  reading.read_primitives(mesh);
  reading.build_streams(mesh.child("vertices"));
  // Registered last, so a geometry whose reading failed appears in neither the list nor the map.
  // The map is keyed by id for the passes that follow.
  _geometries.push_back(geometry);
  _geometry_map.insert(geometry->id)->value = geometry;
}

}  // namespace tundra
