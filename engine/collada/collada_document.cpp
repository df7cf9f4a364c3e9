/*
 * Turns the text of a COLLADA document into records that live on the document's own arena. The
 * constructor parses the XML into a second, temporary arena and hands the root to read(), which
 * runs one pass per kind of element. Controller and animation sources go through read_source,
 * which collects typed arrays and lays accessors over them. The attribute helpers, AccessorLayout
 * and the number parsers serve these passes and the geometry reader alike. An error in a pass ends
 * in fail(), whose ReadAbort unwinds to the constructor and leaves ok() false.
 */
#include "engine/collada/collada_document.h"

#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "engine/collada/collada_reading.h"
#include "engine/collada/xml_document.h"
#include "foundation/collection/string_stream.h"
#include "foundation/error/error.h"

namespace tundra {

namespace collada {

// Messages longer than the buffer are cut by vsnprintf, which still ends them with a NUL.
void fail(i32 line, const char* file, const char* document, Rule rule, const char* format, ...) {
  char message[768];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);
  if (rule)
    report_rule(line, file, rule, "%s in %s", message, document);
  else
    report_error(line, file, "%s in %s", message, document);
  // Reached where the reporter returns. Callers count on not getting control back: required(), for
  // one, would otherwise return the null it has just reported.
  throw ReadAbort{};
}

// The null default tells a missing attribute from an empty one; an empty value is returned like
// any other.
const char* required(const XmlNode& node, const char* attribute) {
  const char* value = node.attribute(attribute, nullptr);
  if (!value)
    COLLADA_FAIL(node, "Missing attribute \"%s\" of element \"%s\"", attribute, node.name().c_str());
  return value;
}

// A null fallback makes the attribute mandatory. from_chars takes neither white space nor a sign
// for an unsigned value, so " 3", "+3" and "-1" are refused, as is a value past 32 bits.
u32 read_u32(const XmlNode& node, const char* attribute, const char* fallback) {
  const char* text = fallback ? node.attribute(attribute, fallback) : required(node, attribute);
  const char* end = text + strlen(text);
  u32 value = 0;
  const std::from_chars_result r = std::from_chars(text, end, value);
  // The pointer test catches trailing text: "12abc" parses as 12 but stops before the end.
  if (r.ec != std::errc() || r.ptr != end)
    COLLADA_FAIL(node, "Attribute \"%s\" of element \"%s\" is no count: \"%s\"", attribute, node.name().c_str(),
                 text);
  return value;
}

String resolve_uri(const XmlNode& node, const char* attribute, Allocator& a) {
  const char* uri = required(node, attribute);
  // An empty reference fails here too, since its first byte is the NUL, so the uri + 1 below stays
  // within the string.
  COLLADA_CHECK(node, uri[0] == '#', "Reference \"%s\" of element \"%s\"", uri, node.name().c_str());
  return String(a, uri + 1);
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The id of the source an accessor belongs to (source/technique_common/accessor), for reports.
const char* source_id_of(const XmlNode& accessor) {
  // Both steps up can meet a null parent when the accessor is not nested as expected; the report
  // then names an empty source.
  const XmlNode* technique = accessor.parent();
  const XmlNode* source = technique ? technique->parent() : nullptr;
  return source ? source->attribute("id") : "";
}

// How many component positions a param of this type describes.
u32 components_of(const char* type) {
  static constexpr struct {
    const char* type;
    u32 components;
  } TYPES[] = {{"bool2", 2},     {"int2", 2},      {"float2", 2},    {"float1x2", 2},  {"float2x1", 2},
               {"bool3", 3},     {"int3", 3},      {"float3", 3},    {"float1x3", 3},  {"float3x1", 3},
               {"bool4", 4},     {"int4", 4},      {"float4", 4},    {"float1x4", 4},  {"float4x1", 4},
               {"float2x2", 4},  {"float2x3", 6},  {"float3x2", 6},  {"float2x4", 8},  {"float4x2", 8},
               {"float3x3", 9},  {"float3x4", 12}, {"float4x3", 12}, {"float4x4", 16}};
  for (const auto& t : TYPES) {
    if (strcmp(t.type, type) == 0)
      return t.components;
  }
  // Scalars such as "float" or "name" take one position, and so does a type the table does not
  // list.
  return 1;
}

}  // namespace

// Walks the params in order, giving each the next positions of an element. With use_names, float
// params X, unnamed, Z yield width 3, component_mask 0b101 and components 2. The layout is not
// compared with the array here; check_extent does that once the caller has found the array.
String AccessorLayout::read(const XmlNode& accessor, bool use_names, Allocator& a) {
  count = read_u32(accessor, "count", nullptr);
  offset = read_u32(accessor, "offset", "0");
  stride = read_u32(accessor, "stride", "1");
  components = component_mask = width = 0;
  for (u32 i = 0; i < accessor.size(); ++i) {
    const XmlNode& param = accessor(i);
    COLLADA_CHECK(param, named(param, "param"), "Element \"%s\" in the accessor of source \"%s\"",
                  param.name().c_str(), source_id_of(accessor));
    const u32 k = components_of(required(param, "type"));
    // Tested before the bits are set: the mask has 32 bits, and a shift by 32 or more is
    // undefined.
    if (width + k > 32)
      COLLADA_FAIL(param, "The accessor of source \"%s\" describes more than 32 component positions",
                   source_id_of(accessor));
    // A skipped param still widens the element, so the bits of later params keep their true
    // positions.
    if (use_names && *param.attribute("name") == 0) {
      width += k;
      continue;
    }
    for (u32 j = 0; j < k; ++j)
      component_mask |= 1u << (width + j);
    width += k;
    components += k;
  }
  return resolve_uri(accessor, "source", a);
}

// The last element needs its width, not a full stride: count 4, offset 0, stride 3 and width 3 end
// at 0 + 3 * 3 + 3 = 12, which just fits an array of 12. Skipped positions count as well, since
// width includes them.
void AccessorLayout::check_extent(u32 size, const XmlNode& accessor) const {
  // Without elements nothing is read, and count - 1 would wrap around.
  if (count == 0)
    return;
  // Widened to 64 bits so that a large count or stride cannot wrap to a small end and pass the
  // test.
  const u64 end = u64(offset) + u64(count - 1) * stride + width;
  if (end > size)
    COLLADA_FAIL(accessor, "The accessor of source \"%s\" reads %llu values of an array of %u", source_id_of(accessor),
                 (unsigned long long)end, size);
}

// Walks the set bits from the lowest up. With mask 0b101, component 0 is at position 0, component
// 1 at position 2, and component 2 gives -1.
i32 AccessorLayout::position(u32 c) const {
  u32 seen = 0;
  for (u32 j = 0; j < width; ++j) {
    if (component_mask & (1u << j)) {
      if (seen == c)
        return i32(j);
      ++seen;
    }
  }
  return -1;
}

// Works without the C library's parser, so the locale has no influence. On failure *end goes back
// to text itself, before any white space skipped here, which lets callers detect it by comparing
// pointers.
f32 parse_float(const char* text, const char** end) {
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
    ++p;
  f32 sign = 1.0f;
  if (*p == '+') {
    ++p;
  } else if (*p == '-') {
    sign = -1.0f;
    ++p;
  }
  // Set by a digit on either side of the point, so "5." and ".5" are numbers while "." and "-" are
  // not.
  bool digits = false;
  f32 v = 0.0f;
  for (; is_digit(*p); ++p, digits = true)
    v = v * 10.0f + f32(*p - '0');
  if (*p == '.') {
    ++p;
    // f is the weight of the current digit: "2.75" adds 7 * 0.1 and then 5 * 0.01 to 2.
    f32 f = 1.0f;
    for (; is_digit(*p); ++p, digits = true) {
      f *= 0.1f;
      v += f32(*p - '0') * f;
    }
  }
  if (!digits) {
    *end = text;
    return 0.0f;
  }
  if (*p == 'e' || *p == 'E') {
    ++p;
    // The exponent is applied by repeated squaring. For "1e5", n is 101 in binary: v takes the
    // factor 10, the factor becomes 100 and then 10000, and v takes that too, giving 100000. A
    // negative exponent does the same from 0.1.
    f32 factor = 10.0f;
    if (*p == '+') {
      ++p;
    } else if (*p == '-') {
      factor = 0.1f;
      ++p;
    } else if (!is_digit(*p)) {
      *end = text;
      return 0.0f;
    }
    // The exponent saturates: far beyond it every f32 has overflowed to infinity or gone to 0.
    u32 n = 0;
    for (; is_digit(*p); ++p)
      n = n < 10000 ? n * 10 + u32(*p - '0') : n;
    // Zero stays zero (multiplying it by an overflowed factor would give NaN).
    for (; n != 0 && v != 0.0f; n >>= 1) {
      if (n & 1)
        v *= factor;
      factor *= factor;
    }
  }
  *end = p;
  return sign * v;
}

// Numbers read before a bad token stay in out, so a caller that goes on after a failure would see
// a partial list.
const char* parse_float_list(const char* text, Vector<f32>& out) {
  const char* p = text;
  for (;;) {
    while (is_list_white(*p))
      ++p;
    if (*p == 0)
      return nullptr;
    // Tested before parse_float, which finds no digits in the word and would have it reported as a
    // bad token.
    if (p[0] == 'N' && p[1] == 'a' && p[2] == 'N') {
      out.push_back(0.0f);
      p += 3;
      continue;
    }
    const char* end;
    const f32 v = parse_float(p, &end);
    // An unmoved end means no number, and stopping there also keeps the loop from running forever.
    // The finite test refuses overflow such as "1e40".
    if (end == p || !std::isfinite(v))
      return p;
    out.push_back(v);
    p = end;
  }
}

}  // namespace collada

using namespace collada;

namespace {

// The array and its strings are made on the allocator passed in; read_source passes the document,
// so they outlive the temporary maps that point to them.
SourceArray* read_array(const XmlNode& xml, Allocator& a) {
  SourceArray* array = a.make_new<SourceArray>(a);
  const char* text = xml.text().c_str();
  if (named(xml, "float_array")) {
    array->id = String(required(xml, "id"));
    if (const char* bad = parse_float_list(text, array->floats))
      COLLADA_FAIL(xml, "Invalid number \"%.*s\" in array \"%s\"", token_length(bad), bad, array->id.c_str());
  } else if (named(xml, "int_array")) {
    array->id = String(required(xml, "id"));
    IStringStream s(text, xml.text().size());
    for (int v; s >> v;)
      array->ints.push_back(v);
  } else if (named(xml, "bool_array")) {
    array->id = String(required(xml, "id"));
    IStringStream s(text, xml.text().size());
    for (bool v; s >> v;)
      array->bools.push_back(v);
  } else if (named(xml, "Name_array") || named(xml, "IDREF_array")) {
    array->id = String(required(xml, "id"));
    // Words are split at white space, so a single name cannot contain any.
    for (const char* p = text;;) {
      while (is_list_white(*p))
        ++p;
      if (*p == 0)
        break;
      const char* word = p;
      while (*p && !is_list_white(*p))
        ++p;
      array->names.push_back(String(a, word, u32(p - word)));
    }
  } else {
    COLLADA_FAIL(xml, "unknown array type\nElement \"%s\"", xml.name().c_str());
  }
  return array;
}

// Fills one accessor of a source over one vector of its array.
template <class T>
void read_accessor_over(Accessor<T>& accessor, const Vector<T>& values, const XmlNode& xml, Allocator& a) {
  // Reads the layout with unnamed params included, unlike the use_names pass in read_source that
  // finds the array. The extent is checked before the array is attached, because Accessor::value
  // indexes it without a check of its own.
  accessor.read(xml, false, a);
  accessor.check_extent(values.size(), xml);
  accessor.array = &values;
}

}  // namespace

// The arena base is constructed before the members, so they can already allocate from *this. For
// the same reason they are destroyed before the memory they use.
ColladaDocument::ColladaDocument(const char* text, u32 size, const char* name, Allocator& backing)
    : ArenaAllocator("db_arena", backing, BLOCK_SIZE, true),
      _author(*this),
      _node_map(*this),
      _nodes(*this),
      _geometries(*this),
      _geometry_map(*this),
      _animations(*this),
      _skins(*this),
      _skin_map(*this),
      _sid_map(*this),
      _name(name) {
  // The XML tree and the readers' temporary maps live in an arena of their own, dropped whole
  // when the records are read.
  ArenaAllocator xml_arena("doc_arena", backing, BLOCK_SIZE, true);
  // xml_arena is declared outside the block so that it outlives the XmlDocument built on it, also
  // when an exception unwinds.
  try {
    XmlDocument xml(text, size, xml_arena, name);
    if (!xml.ok())
      return;
    read(xml.root(), xml_arena);
    // Reached once every pass has finished; a parse failure returns earlier and a ReadAbort skips
    // it.
    _ok = true;
  } catch (const ReadAbort&) {
  }
}

ColladaDocument::~ColladaDocument() = default;

String ColladaDocument::node_name_for_sid(const String& sid) const {
  const auto it = _sid_map.find(sid);
  return it == _sid_map.end() ? String() : String(it->value);
}

void ColladaDocument::read(const XmlNode& root, Allocator& temp) {
  // The unit comes before the geometries because their positions are scaled by _unit_meter as the
  // streams are built.
  read_unit(root);
  read_author(root);
  read_geometries(root, temp);
  // Controllers name geometries, nodes name geometries and controllers, and animations look at
  // the top-level nodes: the order is fixed.
  read_controllers(root, temp);
  read_visual_scene(root);
  read_animations(root, temp);
}

// Without a meter attribute the unit is one metre. White space and a leading '+' are stripped by
// hand because from_chars accepts neither; " +0.01 " gives 0.01.
void ColladaDocument::read_unit(const XmlNode& root) {
  const XmlNode& unit = root.child("asset").child("unit");
  const char* text = unit.attribute("meter", "1");
  const char* begin = text;
  const char* end = text + strlen(text);
  while (begin < end && is_list_white(*begin))
    ++begin;
  while (end > begin && is_list_white(end[-1]))
    --end;
  if (begin < end && *begin == '+')
    ++begin;
  // Numbers in the text are read whatever the process's locale is.
  double meter = 0.0;
  const std::from_chars_result r = std::from_chars(begin, end, meter);
  // The range is tested after narrowing: "1e-60" is positive as a double but 0 as an f32, and
  // would collapse every position. Writing the test as !(single > 0) refuses NaN too.
  const f32 single = f32(meter);
  if (r.ec != std::errc() || r.ptr != end || !(single > 0.0f) || !std::isfinite(single))
    COLLADA_FAIL(unit, "The unit of \"%s\" metres is no positive finite length", text);
  _unit_meter = single;
}

void ColladaDocument::read_author(const XmlNode& root) {
  _author = root.child("asset").child("contributor").child("author").text();
}

// Children are handled in document order, so an array has to come before the technique_common that
// names it. The maps carry over between calls, so an accessor may also name an array from a source
// read earlier with the same maps.
void ColladaDocument::read_source(const XmlNode& xml, Map<String, SourceArray*>& arrays, Map<String, Source>& sources) {
  Allocator& temp = arrays.allocator();
  Source source{};
  for (u32 i = 0; i < xml.size(); ++i) {
    const XmlNode& child = xml(i);
    if (named(child, "technique_common")) {
      const XmlNode& accessor = child.child("accessor");
      // This layout is read for the array id alone and then dropped; read_accessor_over reads the
      // accessor again for the type that matches.
      AccessorLayout names;
      const String array_id = names.read(accessor, true, temp);
      const auto found = arrays.find(array_id);
      COLLADA_CHECK(accessor, found != arrays.end(), "Array \"%s\" of source \"%s\"", array_id.c_str(),
                    xml.attribute("id"));
      const SourceArray& array = *found->value;
      // read_array fills one vector at most, so the one with values tells the type. For an empty
      // array all four accessors stay at count 0, and their lookups give zero.
      if (!array.floats.empty())
        read_accessor_over(source.floats, array.floats, accessor, temp);
      else if (!array.ints.empty())
        read_accessor_over(source.ints, array.ints, accessor, temp);
      else if (!array.bools.empty())
        read_accessor_over(source.bools, array.bools, accessor, temp);
      else if (!array.names.empty())
        read_accessor_over(source.names, array.names, accessor, temp);
    } else if (named(child, "asset") || named(child, "technique")) {
      // Tool-specific data and the source's own asset: nothing the compilers read.
    } else {
      // Made on the document, not on temp, since the accessors keep pointers into it.
      SourceArray* array = read_array(child, *this);
      arrays.insert(array->id)->value = array;
    }
  }
  // Stored after the loop, so a source without a technique_common is still found by its id, with
  // empty accessors.
  sources.insert(String(xml.attribute("id")))->value = source;
}

}  // namespace tundra
