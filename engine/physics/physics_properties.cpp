/*
 * Turns the text of a physics properties file into a compact binary form, loads that form into
 * maps searched by name id, and tracks which loaded resource is the global one. Compiling runs
 * through SourceReader, which collects entries sorted by id, and then write_section, which stores
 * them. Loading mirrors this: read_section checks the ascending order and hands each entry to a
 * parse function. The writers in compile_text and the parse functions share one field order and
 * must change together, along with VERSION. Resources online form a linked list headed by _global,
 * changed by online, offline and unload.
 */
#include "engine/physics/physics_properties.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "engine/physics/physics_rules.h"
#include "foundation/config/dynamic_config_value.h"
#include "foundation/config/key_table.h"
#include "foundation/config/simplified_json.h"
#include "foundation/config/source_reading.h"
#include "foundation/error/log.h"
#include "foundation/io/archive.h"
#include "foundation/memory/system_allocator.h"
#include "foundation/memory/temp_allocator.h"
#include "foundation/resource/data_compile_params.h"
#include "foundation/resource/data_compiler.h"

namespace tundra {

namespace {

// Main thread only: the resource manager brings resources online and offline there. The
// resources online, newest first, through their _previous_online: the first is the global.
PhysicsProperties* _global = nullptr;

// Takes the resource out of the resources online; false when it was not one of them.
bool take_offline(PhysicsProperties* r) {
  // Walks the links rather than the resources, so unlinking the head and unlinking a later one are
  // the same assignment. When r is the head, the link is _global itself and the next older
  // resource becomes the global.
  for (PhysicsProperties** at = &_global; *at; at = &(*at)->_previous_online) {
    if (*at == r) {
      *at = r->_previous_online;
      // A resource outside the list keeps no link, so it cannot lead to a neighbour that is
      // unloaded later.
      r->_previous_online = nullptr;
      return true;
    }
  }
  return false;
}

const char* name_text(IdString32 name) { return name.report_name(); }

// The value of a present name; for an absent one the report (the message and the name) and the
// record's defaults.
template <class V> const V& lookup(const SortMap<IdString32, V>& map, IdString32 name, const char* message) {
  const auto* it = map.find(name);
  if (XCHECK_MSG(it != map.end(), "%s%s", message, message[0] ? name_text(name) : "")) [[likely]]
    return it->value;
  // One shared instance for each type V. Being static, it outlives the call, so a reference to it
  // can be returned like one into the map.
  static const V defaults;
  return defaults;
}

}  // namespace

// The reference points into this resource's map, or at the shared defaults when the name is
// absent, so a caller must not keep it past the unload of the resource.
const MaterialProperties& PhysicsProperties::material_properties(IdString32 name) const {
  return lookup(_material_properties, name, "No such material template ");
}

const ShapeProperties& PhysicsProperties::shape_properties(IdString32 name) const {
  return lookup(_shape_properties, name, "No such shape template ");
}

const ActorProperties& PhysicsProperties::actor_properties(IdString32 name) const {
  return lookup(_actor_properties, name, "No such actor template ");
}

const CollisionFilter& PhysicsProperties::collision_filter(IdString32 name) const {
  return lookup(_collision_filters, name, "");
}

namespace physics_properties {

namespace {

using key_table::Key;
using key_table::Kind;
using key_table::UNBOUNDED;

// The accepted names, separated by spaces. SourceReader::combine_mode turns the same four into
// numbers, so a new mode has to be added in both places.
constexpr const char* COMBINE_MODES = "average min multiply max";

// When "collides_with_all_except" is present as an array it replaces "collides_with"; the two are
// not combined.
constexpr Key FILTER_KEYS[] = {
    {.key = "is", .kind = Kind::STRINGS, .default_words = "none", .meaning = "the collision types the shape is"},
    {.key = "collides_with", .kind = Kind::STRINGS, .default_words = "none",
     .meaning = "the collision types it collides with"},
    {.key = "collides_with_all_except", .kind = Kind::STRINGS, .meaning = "every type but those"},
};
constexpr key_table::Table FILTER = key_table::table("collision filter", FILTER_KEYS);

// The defaults that reach the compiled file are the member initial values of MaterialProperties,
// not default_words. When one changes, the other has to follow.
constexpr Key MATERIAL_KEYS[] = {
    {.key = "dynamic_friction", .kind = Kind::NUMBER, .max = UNBOUNDED, .default_words = "0.1",
     .meaning = "the friction of sliding"},
    {.key = "static_friction", .kind = Kind::NUMBER, .max = UNBOUNDED, .default_words = "0.1",
     .meaning = "the friction at rest"},
    {.key = "restitution", .kind = Kind::NUMBER, .max = 1, .default_words = "0.2", .meaning = "the bounce"},
    {.key = "density", .kind = Kind::NUMBER, .max = UNBOUNDED, .default_words = "1",
     .meaning = "the mass of a unit of volume"},
    {.key = "friction_combine_mode", .kind = Kind::STRING, .names = COMBINE_MODES, .default_words = "\"average\""},
    {.key = "restitution_combine_mode", .kind = Kind::STRING, .names = COMBINE_MODES, .default_words = "\"average\""},
};
constexpr key_table::Table MATERIAL = key_table::table("physics material", MATERIAL_KEYS);

// The order here gives no flag its bit; the FLAGS array in SourceReader::shape does. A new boolean
// key needs an entry there too, or it is accepted and then ignored.
constexpr Key SHAPE_KEYS[] = {
    {.key = "collision_filter", .kind = Kind::STRING, .default_words = "\"default\"", .meaning = "a filter name"},
    {.key = "disable_collision", .kind = Kind::BOOL, .default_words = "false"},
    {.key = "disable_raycasting", .kind = Kind::BOOL, .default_words = "false"},
    {.key = "disable_response", .kind = Kind::BOOL, .default_words = "false"},
    {.key = "disable_scene_queries", .kind = Kind::BOOL, .default_words = "false"},
    {.key = "smooth_mesh_collision", .kind = Kind::BOOL, .default_words = "false"},
    {.key = "sweep", .kind = Kind::BOOL, .default_words = "false"},
    {.key = "trigger", .kind = Kind::BOOL, .default_words = "false", .meaning = "the shape senses instead of colliding"},
};
constexpr key_table::Table SHAPE = key_table::table("shape template", SHAPE_KEYS);

// As for shapes, the bit of each boolean comes from the FLAGS array in SourceReader::actor, and
// the numeric defaults from ActorProperties.
constexpr Key ACTOR_KEYS[] = {
    {.key = "dynamic", .kind = Kind::BOOL, .default_words = "false"},
    {.key = "kinematic", .kind = Kind::BOOL, .default_words = "false"},
    {.key = "disable_collision", .kind = Kind::BOOL, .default_words = "false"},
    {.key = "disable_response", .kind = Kind::BOOL, .default_words = "false"},
    {.key = "force_cone_friction", .kind = Kind::BOOL, .default_words = "false"},
    {.key = "disable_gravity", .kind = Kind::BOOL, .default_words = "false"},
    {.key = "filter_sleep_velocities", .kind = Kind::BOOL, .default_words = "false"},
    {.key = "energy_sleep_test", .kind = Kind::BOOL, .default_words = "false"},
    {.key = "mass", .kind = Kind::NUMBER, .max = UNBOUNDED, .default_words = "0",
     .meaning = "0: the shapes' volumes times their densities"},
    {.key = "minimum_inertia_fraction", .kind = Kind::NUMBER, .max = UNBOUNDED, .default_words = "0.1"},
    {.key = "inertia", .kind = Kind::NUMBERS, .max = UNBOUNDED, .count = 3, .default_words = "[0 0 0]",
     .meaning = "[x y z]; the shapes give it unless \"mass\" and a component are above 0"},
    {.key = "linear_damping", .kind = Kind::NUMBER, .max = UNBOUNDED, .default_words = "0.01"},
    {.key = "angular_damping", .kind = Kind::NUMBER, .max = UNBOUNDED, .default_words = "0.05"},
};
constexpr key_table::Table ACTOR = key_table::table("actor template", ACTOR_KEYS);

// Collision types stop at 64 because each takes one bit of a u64 mask. The four sections are
// required, yet any of them may be an empty object.
constexpr Key ROOT_KEYS[] = {
    {.key = "collision_types", .kind = Kind::STRINGS, .default_words = "none", .meaning = "up to 64 names"},
    {.key = "collision_filters", .kind = Kind::NAMED, .members = &FILTER, .default_words = "required",
     .meaning = "filter name to filter"},
    {.key = "materials", .kind = Kind::NAMED, .members = &MATERIAL, .default_words = "required",
     .meaning = "material name to material"},
    {.key = "shapes", .kind = Kind::NAMED, .members = &SHAPE, .default_words = "required",
     .meaning = "shape template name to shape template"},
    {.key = "actors", .kind = Kind::NAMED, .members = &ACTOR, .default_words = "required",
     .meaning = "actor template name to actor template"},
};
constexpr key_table::Table ROOT = key_table::table("physics properties", ROOT_KEYS);

// ---------------------------------------------------------------------------------------------
// Compiling

template <class V> struct Named {
  // Equal to name.id(). This is the only part of the name that is stored; the text stays behind in
  // the source.
  u32 id;
  IdString32 name;  // for reports
  V value;
};

// Ascending ids are what the loader demands and what the binary search in SourceReader::shape
// relies on. The sort is stable so that of several entries with one id the first read stays first,
// which is the one write_section keeps.
template <class V> void sort_by_id(Vector<Named<V>>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const Named<V>& a, const Named<V>& b) { return a.name.id() < b.name.id(); });
}

// Reads values out of the parsed source and reports what is malformed. Where the reporter returns,
// each method goes on with a default or skips the element, so one compile can report several
// errors. read_collision_types must run before filter, because the masks are built from the
// positions in _types.
class SourceReader {
public:
  SourceReader(const char* path, Allocator& scratch) : _path(path), _types(scratch) {}

  // A malformed source: the file and what in it, in the author's words, then the check that failed.
  void fail(i32 line, Rule check, const char* format, ...) __attribute__((format(printf, 4, 5))) {
    // Longer words are cut to 511 characters and the terminator. The format attribute counts the
    // hidden object pointer as argument 1, which is why it names 4 and 5.
    char detail[512];
    va_list args;
    va_start(args, format);
    vsnprintf(detail, sizeof detail, format, args);
    va_end(args);
    report_source_error(line, __FILE__, check, "%s: %s", _path, detail);
  }
// Whether the source keeps the condition; when not, the report of `fail` with the words.
#define PROPERTIES_SOURCE_HOLDS(condition, format, ...)                                                              \
  (static_cast<bool>(condition) ||                                                                       \
   (fail(__LINE__, ::tundra::Rule::of_condition(#condition), format, ##__VA_ARGS__), false))

  // A template whose value lies outside the range the physics world takes: the file, the template,
  // the key and the range, in the author's words.
  void breach(const physics_rules::Rule* broken_rule, const String& name) {
    // A null rule means that the values are in range. Where the report returns, the caller still
    // returns the template with the value as it was read.
    XASSERT_SOURCE(!broken_rule, "%s: %s %s: \"%s\" must be %s", _path, broken_rule->entry, name.c_str(),
                   broken_rule->key, broken_rule->range);
  }

  // The members of a required top-level object; none after the report when it is not one.
  const DynamicConfigValue* section(const DynamicConfigValue& root, const char* key) {
    // Both tests are needed: has guards the lookup, and a member of another kind has no named
    // entries to walk. The null returned makes read_section leave its output empty.
    if (!PROPERTIES_SOURCE_HOLDS(root.has(String(key)) && root[String(key)].is_object(),
                      "\"%s\" is missing or is not an object", key))
      return nullptr;
    return &root[String(key)];
  }

  // Whether a section's member can be read: an object, or nil (read as an empty object).
  bool entry(const DynamicConfigValue& value, const char* kind, const String& name) {
    return PROPERTIES_SOURCE_HOLDS(value.is_object() || value.is_nil(), "%s %s is not an object", kind, name.c_str());
  }

  // A number of an entry: the default when absent or not a number; fatal when not finite, since
  // the compiled file could then not be loaded.
  f32 number(const DynamicConfigValue& owner, const char* key, f32 default_value, const char* kind,
             const String& name) {
    if (!owner.has(String(key)))
      return default_value;
    const f32 v = owner[String(key)].to_float(default_value);
    if (!PROPERTIES_SOURCE_HOLDS(std::isfinite(v), "\"%s\" of %s %s is not a finite number", key, kind, name.c_str()))
      return default_value;
    return v;
  }

  // Only a boolean true sets a flag. An absent key gives false, and so does a value of another
  // kind, such as 1 or "true", without a report from here.
  static bool flag(const DynamicConfigValue& owner, const char* key) {
    if (!owner.has(String(key)))
      return false;
    const DynamicConfigValue& v = owner[String(key)];
    return v.is_bool() && v.to_bool();
  }

  // An optional array member; null when absent or nil, and after the report when it is something
  // else.
  const DynamicConfigValue* array(const DynamicConfigValue& owner, const char* key, const char* kind,
                                  const String& name) {
    if (!owner.has(String(key)))
      return nullptr;
    const DynamicConfigValue& v = owner[String(key)];
    if (v.is_array())
      return &v;
    // The check passes quietly for nil and reports other kinds; the result is null either way, so
    // callers treat a malformed array as an absent one.
    PROPERTIES_SOURCE_HOLDS(v.is_nil(), "\"%s\" of %s %s is not an array", key, kind, name.c_str());
    return nullptr;
  }

  // Fills _types, in which the position of a type is its bit in the masks. Reordering the list in
  // the source therefore changes the compiled masks, but shapes and filters stay consistent, since
  // they are compiled from the same list.
  void read_collision_types(const DynamicConfigValue& root) {
    const DynamicConfigValue* types = nullptr;
    if (root.has(String("collision_types"))) {
      const DynamicConfigValue& v = root[String("collision_types")];
      if (v.is_array())
        types = &v;
      else
        PROPERTIES_SOURCE_HOLDS(v.is_nil(), "\"collision_types\" is not an array");
    }
    if (!types)
      return;
    for (u32 i = 0; i < types->size(); ++i) {
      const DynamicConfigValue& t = (*types)[i];
      // A skipped element takes no bit, so the types after it move down: a list of "a", 5, "b"
      // gives "a" bit 0 and "b" bit 1.
      if (!PROPERTIES_SOURCE_HOLDS(t.is_string(), "element %u of \"collision_types\" is not a string", i))
        continue;
      _types.push_back(IdString32(t.to_string()));
    }
    // Bits run from 0 to 63. A 65th type would make mask shift a u64 by 64, which is undefined, so
    // the surplus is dropped here and filters naming it are reported as using an unknown type.
    if (!PROPERTIES_SOURCE_HOLDS(_types.size() <= MAX_COLLISION_TYPES, "%u collision types, at most 64", _types.size()))
      _types.resize(MAX_COLLISION_TYPES);
  }

  // The bits of the collision types an optional array of a filter names. A name that
  // "collision_types" does not define is fatal: there is no bit for it.
  u64 mask(const DynamicConfigValue& filter, const char* key, const String& filter_name) {
    // A null array, whether absent, nil or malformed, gives an empty mask. With the types a, b, c,
    // the names c and a set bits 2 and 0, which makes 5.
    const DynamicConfigValue* names = array(filter, key, "collision filter", filter_name);
    u64 bits = 0;
    if (!names)
      return bits;
    for (u32 i = 0; i < names->size(); ++i) {
      const DynamicConfigValue& n = (*names)[i];
      if (!PROPERTIES_SOURCE_HOLDS(n.is_string(), "element %u of \"%s\" of collision filter %s is not a string", i, key,
                        filter_name.c_str()))
        continue;
      const IdString32 id(n.to_string());
      // A linear search is enough for at most 64 types. If a type is listed twice the first
      // position wins, so the bit of the second is not set by name.
      u32 bit = 0;
      while (bit < _types.size() && _types[bit] != id)
        ++bit;
      if (bit == _types.size()) {
        // Where the reporter returns, only this name is left out; the remaining names still set
        // their bits.
        report_error(__LINE__, __FILE__,
                     "%s: \"%s\" of collision filter %s names %s, which \"collision_types\" does not list\n"
                     "Unknown collision type %s",
                     _path, key, filter_name.c_str(), n.to_string().c_str(), n.to_string().c_str());
        continue;
      }
      bits |= u64(1) << bit;
    }
    return bits;
  }

  CollisionFilter filter(const DynamicConfigValue& source, const String& name) {
    CollisionFilter f;
    f.is = mask(source, "is", name);
    f.collides_with = mask(source, "collides_with", name);
    // The array is looked up first because mask gives 0 both for an absent key and for an empty
    // array. An empty array here means colliding with everything. Excepting only the type of bit 1
    // gives a mask of 2, whose complement has every bit set but that one. Bits past the listed
    // types are set too, but no "is" mask holds them.
    if (array(source, "collides_with_all_except", "collision filter", name))
      f.collides_with = ~mask(source, "collides_with_all_except", name);
    return f;
  }

  // The index into modes is the number stored in the file, so the array must keep the order of the
  // COMBINE_ constants: "average" is 0, "min" 1, "multiply" 2 and "max" 3.
  u32 combine_mode(const DynamicConfigValue& material, const char* key, const String& name) {
    // An absent mode and one that is not a string both fall back to average without a report; only
    // an unknown string is reported below.
    if (!material.has(String(key)) || !material[String(key)].is_string())
      return COMBINE_AVERAGE;
    const String& mode = material[String(key)].to_string();
    const char* modes[] = {"average", "min", "multiply", "max"};
    for (u32 i = 0; i < 4; ++i) {
      if (mode == String(modes[i]))
        return i;
    }
    report_error(__LINE__, __FILE__,
                 "%s: \"%s\" of material %s is %s, not one of average, min, multiply, max\nUnknown combine mode %s",
                 _path, key, name.c_str(), mode.c_str(), mode.c_str());
    return COMBINE_AVERAGE;
  }

  // Each member is passed as its own default, so an absent key leaves the initial value of
  // MaterialProperties in place.
  MaterialProperties material(const DynamicConfigValue& source, const String& name) {
    MaterialProperties m;
    m.dynamic_friction = number(source, "dynamic_friction", m.dynamic_friction, "material", name);
    m.static_friction = number(source, "static_friction", m.static_friction, "material", name);
    m.restitution = number(source, "restitution", m.restitution, "material", name);
    m.density = number(source, "density", m.density, "material", name);
    m.friction_combine_mode = combine_mode(source, "friction_combine_mode", name);
    m.restitution_combine_mode = combine_mode(source, "restitution_combine_mode", name);
    // parse_material applies the same rules when the file is loaded, so a value out of range is
    // caught here, where the author can still be told the template's name.
    breach(physics_rules::material(m), name);
    return m;
  }

  // Builds the flags and copies the masks of the named filter into the shape, so a compiled shape
  // does not need its filter again. `filters` must already be sorted by id.
  ShapeProperties shape(const DynamicConfigValue& source, const String& name, const Vector<Named<CollisionFilter>>& filters) {
    // The position in this array is the stored bit, from "disable_collision" at bit 0 to "trigger"
    // at bit 6. A shape with "sweep" and "trigger" stores 32 + 64 = 96. Reordering the names
    // changes the meaning of the stored flags.
    static const char* const FLAGS[] = {"disable_collision", "disable_raycasting", "disable_response",
                                        "disable_scene_queries", "smooth_mesh_collision", "sweep", "trigger"};
    ShapeProperties s;
    for (u32 bit = 0; bit < sizeof FLAGS / sizeof FLAGS[0]; ++bit)
      s.flags |= flag(source, FLAGS[bit]) ? 1u << bit : 0u;
    static const String default_filter("default");
    // A shape without a filter, or with one that is not a string, uses the filter called
    // "default". That filter gets no special treatment: the source has to define it like the
    // others.
    const bool named = source.has(String("collision_filter")) && source[String("collision_filter")].is_string();
    const String& filter_name = named ? source[String("collision_filter")].to_string() : default_filter;
    const IdString32 id(filter_name);
    // Finds the first filter whose id is not below the one sought, so the id must be compared
    // again: among 3, 7 and 9, a search for 8 stops at 9. Among equal ids it finds the first, the
    // same one write_section stores.
    const auto it = std::lower_bound(filters.begin(), filters.end(), id.id(),
                                     [](const Named<CollisionFilter>& e, u32 key) { return e.name.id() < key; });
    if (!PROPERTIES_SOURCE_HOLDS(it != filters.end() && it->name.id() == id.id(),
                      "shape %s uses the collision filter %s, which \"collision_filters\" does not define",
                      name.c_str(), filter_name.c_str()))
      return s;
    s.is = it->value.is;
    s.collides_with = it->value.collides_with;
    return s;
  }

  // Reads one actor template. The result is not tied to shapes or filters, so actors can be read
  // at any point after the source is parsed.
  ActorProperties actor(const DynamicConfigValue& source, const String& name) {
    // As with shapes, the position is the stored bit, from "dynamic" at bit 0 to
    // "energy_sleep_test" at bit 7. An actor with "dynamic" and "disable_gravity" stores 1 + 32 =
    // 33.
    static const char* const FLAGS[] = {"dynamic",          "kinematic",           "disable_collision",
                                        "disable_response", "force_cone_friction", "disable_gravity",
                                        "filter_sleep_velocities", "energy_sleep_test"};
    ActorProperties a;
    for (u32 bit = 0; bit < sizeof FLAGS / sizeof FLAGS[0]; ++bit)
      a.flags |= flag(source, FLAGS[bit]) ? 1u << bit : 0u;
    a.mass = number(source, "mass", a.mass, "actor", name);
    a.minimum_inertia_fraction = number(source, "minimum_inertia_fraction", a.minimum_inertia_fraction, "actor", name);
    if (const DynamicConfigValue* inertia = array(source, "inertia", "actor", name)) {
      // A short array leaves the remaining components at their defaults and elements past the
      // third are ignored: [2 3] sets x and y and leaves z alone. An element that is not a number
      // counts as 0.
      for (u32 i = 0; i < 3 && i < inertia->size(); ++i) {
        const f32 v = (*inertia)[i].to_float(0.0f);
        if (PROPERTIES_SOURCE_HOLDS(std::isfinite(v), "element %u of \"inertia\" of actor %s is not a finite number", i,
                         name.c_str()))
          a.inertia[i] = v;
      }
    }
    a.linear_damping = number(source, "linear_damping", a.linear_damping, "actor", name);
    a.angular_damping = number(source, "angular_damping", a.angular_damping, "actor", name);
    breach(physics_rules::actor_template(a), name);
    return a;
  }

  // Entries of one section, read with `read` (member name, member value), in ascending id order.
  // Two names of one id could not be told apart at run time (and the loader refuses equal ids):
  // fatal.
  template <class V, class Read>
  void read_section(const DynamicConfigValue* section, const char* kind, Vector<Named<V>>& out, Read&& read) {
    // section has already reported the missing object, so the output just stays empty and the
    // section is written with a count of 0.
    if (!section)
      return;
    for (const auto& member : *section) {
      if (!entry(member.value, kind, member.key))
        continue;
      const IdString32 name(member.key);
      out.push_back({name.id(), name, read(member.value, member.key)});
    }
    // Sorting comes before the duplicate check because that check compares neighbours only.
    sort_by_id(out);
    // Starting at 1 also covers an empty list, where size() - 1 would wrap around. Three names
    // with one id give two reports, one for each neighbouring pair.
    for (u32 i = 1; i < out.size(); ++i)
      PROPERTIES_SOURCE_HOLDS(out[i].id != out[i - 1].id, "the %ss %s and %s have the same id %x", kind,
                              out[i - 1].name.text(), out[i].name.text(), out[i].id);
  }

private:
  // Not copied: the path has to outlive the reader.
  const char* _path;
  // At most 64 after read_collision_types; the index of a type is its bit in the masks.
  Vector<IdString32> _types;
};

// Appends the raw bytes with no padding between fields, in the byte order of the machine that
// compiles.
void put(Vector<u8>& out, const void* p, u32 n) {
  const u32 at = out.size();
  out.resize(at + n);
  memcpy(out.data() + at, p, n);
}
// The stored width is the size of T, so changing a member's type changes the file layout and the
// matching take must change with it.
template <class T> void put_value(Vector<u8>& out, const T& v) { put(out, &v, sizeof v); }

// A section whose entries share one id is written with the first of them only, so the file stays
// loadable where the reporter returns.
template <class V, class Write> void write_section(Vector<u8>& out, const Vector<Named<V>>& entries, Write&& write) {
  // The count precedes the entries, so the distinct ids are counted in a first pass. Ids 4, 4, 9
  // give 2. Comparing neighbours is enough only because the entries are sorted.
  u32 count = 0;
  for (u32 i = 0; i < entries.size(); ++i)
    count += i == 0 || entries[i].id != entries[i - 1].id;
  put_value(out, count);
  for (u32 i = 0; i < entries.size(); ++i) {
    // This must skip exactly the entries that the count above left out, or the loader would read
    // the next section from the wrong place.
    if (i > 0 && entries[i].id == entries[i - 1].id)
      continue;
    put_value(out, entries[i].id);
    write(entries[i].value);
  }
}

// ---------------------------------------------------------------------------------------------
// Loading

// Reads the entries of a section in blocks: each entry is parsed out of a stack buffer, not read
// field by field through the archive.
constexpr u32 READ_BLOCK = 4096;

// Copies the bytes out rather than casting the pointer, because fields need not be aligned: the
// first mask of a filter lies 4 bytes into its entry, behind the id. The caller's pointer moves on
// by the size of T, so the order of the calls is the order of the fields.
template <class T> T take(const u8*& p) {
  T v;
  memcpy(&v, p, sizeof v);
  p += sizeof v;
  return v;
}

bool finite(const f32* v, u32 n) {
  for (u32 i = 0; i < n; ++i) {
    if (!std::isfinite(v[i]))
      return false;
  }
  return true;
}

// What an entry breaking a rule of the physics world holds, or null for none broken.
const char* broken_rule(const physics_rules::Rule* rule) {
  if (!rule)
    return nullptr;
  // Static so that the text outlives the call, and per thread so that loads on two threads do not
  // overwrite each other's. It holds until the next broken rule on the same thread.
  static thread_local char text[256];
  snprintf(text, sizeof text, "an entry of a %s holds \"%s\" outside its range (%s)", rule->entry, rule->key,
           rule->range);
  return text;
}

// The check of one section's entries; a text for what is wrong, or null.
template <class V> using ParseEntry = const char* (*)(const u8* p, V& out);

// Takes the fields in the order compile_text writes them. p starts behind the id and is a copy, so
// the caller finds the next entry by entry_size alone. With the id an entry takes 4 + 6 * 4 = 28
// bytes.
const char* parse_material(const u8* p, MaterialProperties& m) {
  m.dynamic_friction = take<f32>(p);
  m.static_friction = take<f32>(p);
  m.restitution = take<f32>(p);
  m.density = take<f32>(p);
  m.friction_combine_mode = take<u32>(p);
  m.restitution_combine_mode = take<u32>(p);
  // Reads the four numbers as one run starting at dynamic_friction, so they must remain
  // neighbouring f32 members of MaterialProperties. This comes before the range rules because a
  // NaN compares false with any limit.
  if (!finite(&m.dynamic_friction, 4))
    return "a material holds a number that is not finite";
  // The modes are unsigned, so the upper bound is the only one to test.
  if (m.friction_combine_mode > COMBINE_MAX || m.restitution_combine_mode > COMBINE_MAX)
    return "a material holds an unknown combine mode";
  return broken_rule(physics_rules::material(m));
}

// Flags and masks are taken as they are; no bit pattern is refused. With the id an entry takes 4 +
// 4 + 8 + 8 = 24 bytes.
const char* parse_shape(const u8* p, ShapeProperties& s) {
  s.flags = take<u32>(p);
  s.is = take<u64>(p);
  s.collides_with = take<u64>(p);
  return nullptr;
}

// With the id an entry takes 4 + 4 + 7 * 4 = 36 bytes: the flags and then seven numbers, three of
// them the inertia.
const char* parse_actor(const u8* p, ActorProperties& a) {
  a.flags = take<u32>(p);
  a.mass = take<f32>(p);
  a.minimum_inertia_fraction = take<f32>(p);
  for (f32& v : a.inertia)
    v = take<f32>(p);
  a.linear_damping = take<f32>(p);
  a.angular_damping = take<f32>(p);
  // Gathered into one array so that a single call checks them, whatever the order of the members
  // in ActorProperties.
  const f32 numbers[] = {a.mass, a.minimum_inertia_fraction, a.inertia[0], a.inertia[1], a.inertia[2],
                         a.linear_damping, a.angular_damping};
  if (!finite(numbers, 7))
    return "an actor holds a number that is not finite";
  return broken_rule(physics_rules::actor_template(a));
}

// With the id an entry takes 4 + 8 + 8 = 20 bytes.
const char* parse_filter(const u8* p, CollisionFilter& f) {
  f.is = take<u64>(p);
  f.collides_with = take<u64>(p);
  return nullptr;
}

// Reads one section into an empty map; a text for what is wrong, or null.
template <class V>
const char* read_section(InputArchive& in, u32 entry_size, SortMap<IdString32, V>& map, ParseEntry<V> parse,
                         const char* kind) {
  // The returned text may lie in this buffer, so it holds only until the next failure in a section
  // of the same kind of value on this thread; load reports it at once.
  static thread_local char problem[128];
  if (in.remaining() < 4) {
    snprintf(problem, sizeof problem, "the count of %s is missing", kind);
    return problem;
  }
  const u32 count = in.read_value<u32>();
  // The product is taken in 64 bits. In 32 bits, 178956971 entries of 24 bytes would wrap around
  // to 8 and pass. The check also keeps a damaged count from reserving a huge map below.
  if (u64(count) * entry_size > in.remaining()) {
    snprintf(problem, sizeof problem, "%u %s run past the end", count, kind);
    return problem;
  }
  map.reserve(count);
  u8 block[READ_BLOCK];
  // Only whole entries are read into a block. With 24 bytes each, 170 fit and 16 bytes stay
  // unused, so 400 entries are read as 170, 170 and 60.
  const u32 per_block = READ_BLOCK / entry_size;
  u32 previous = 0;
  for (u32 done = 0; done < count;) {
    const u32 n = std::min(per_block, count - done);
    in.read(block, n * entry_size);
    for (u32 i = 0; i < n; ++i) {
      const u8* p = block + i * entry_size;
      const u32 id = take<u32>(p);
      // Ids must rise strictly, which refuses duplicates as well as disorder. The very first entry
      // is exempt, because previous starts at 0 and an id of 0 would otherwise be refused.
      if (done + i > 0 && id <= previous) {
        snprintf(problem, sizeof problem, "%s out of order at entry %u", kind, done + i);
        return problem;
      }
      previous = id;
      V value;
      // On failure the map keeps the entries read so far; load then deletes the whole resource.
      if (const char* wrong = parse(p, value))
        return wrong;
      map.insert(IdString32(id), value);
    }
    done += n;
  }
  // Already in order (checked above): sorting only marks the map sorted.
  map.sort();
  return nullptr;
}

const char* resource_text(const IdString64* name) {
  if (!name)
    return "";
  return name->report_name();
}

}  // namespace

const key_table::Table& keys() { return ROOT; }

// Everything built on the way lives in the scratch allocator; only the finished bytes are copied
// into `allocator`, for the caller. The file holds the version and then materials, shapes, actors
// and filters, each section with its count in front.
void compile_text(const char* text, u32 size, const char* source_path, Allocator& allocator, CompileOutput& out) {
  TempAllocator scratch;
  DynamicConfigValue root(scratch);
  const SourceName named(source_path ? source_path : "", root);
  parse_simplified_json(text, text + size, root);
  key_table::check(root, ROOT, source_path ? source_path : "", "Compiler");

  SourceReader reader(source_path, scratch);
  // Before the filters, whose names are turned into bits by their position in this list.
  reader.read_collision_types(root);
  // The four sections are looked up before any is read, so missing ones are reported ahead of
  // errors inside the others.
  const DynamicConfigValue* filter_section = reader.section(root, "collision_filters");
  const DynamicConfigValue* material_section = reader.section(root, "materials");
  const DynamicConfigValue* shape_section = reader.section(root, "shapes");
  const DynamicConfigValue* actor_section = reader.section(root, "actors");

  // Shapes copy their filter's masks: filters are complete and sorted first.
  Vector<Named<CollisionFilter>> filters(scratch);
  reader.read_section(filter_section, "collision filter", filters,
                      [&](const DynamicConfigValue& v, const String& n) { return reader.filter(v, n); });
  Vector<Named<MaterialProperties>> materials(scratch);
  reader.read_section(material_section, "material", materials,
                      [&](const DynamicConfigValue& v, const String& n) { return reader.material(v, n); });
  Vector<Named<ShapeProperties>> shapes(scratch);
  reader.read_section(shape_section, "shape", shapes,
                      [&](const DynamicConfigValue& v, const String& n) { return reader.shape(v, n, filters); });
  Vector<Named<ActorProperties>> actors(scratch);
  reader.read_section(actor_section, "actor", actors,
                      [&](const DynamicConfigValue& v, const String& n) { return reader.actor(v, n); });

  Vector<u8> bytes(scratch);
  // load compares this word before it reads anything else. A change to the fields, their widths or
  // the order of the sections needs a new VERSION, or old files would be read with the wrong
  // layout.
  put_value(bytes, VERSION);
  // The same order as the calls in parse_material.
  write_section(bytes, materials, [&](const MaterialProperties& m) {
    put_value(bytes, m.dynamic_friction);
    put_value(bytes, m.static_friction);
    put_value(bytes, m.restitution);
    put_value(bytes, m.density);
    put_value(bytes, m.friction_combine_mode);
    put_value(bytes, m.restitution_combine_mode);
  });
  write_section(bytes, shapes, [&](const ShapeProperties& s) {
    put_value(bytes, s.flags);
    put_value(bytes, s.is);
    put_value(bytes, s.collides_with);
  });
  // The inertia goes out as one block of three numbers, which parse_actor takes back one at a
  // time.
  write_section(bytes, actors, [&](const ActorProperties& a) {
    put_value(bytes, a.flags);
    put_value(bytes, a.mass);
    put_value(bytes, a.minimum_inertia_fraction);
    put(bytes, a.inertia, sizeof a.inertia);
    put_value(bytes, a.linear_damping);
    put_value(bytes, a.angular_damping);
  });
  // Stored last although read from the source first: the stored shapes already carry their masks,
  // so the loader does not need the filters before them.
  write_section(bytes, filters, [&](const CollisionFilter& f) {
    put_value(bytes, f.is);
    put_value(bytes, f.collides_with);
  });
  out.size = bytes.size();
  // The scratch memory goes away on return, so the bytes move to the caller's allocator.
  out.data = allocator.allocate(out.size, 8);
  memcpy(out.data, bytes.data(), out.size);
}

void compile(DataCompileParams& params, CompileOutput& out) {
  u32 size = 0;
  const char* text = params.read(&size);
  compile_text(text, size, params.source_path().c_str(), params.allocator(), out);
}

// Makes a resource from compiled bytes, or returns null after a report. The resource is not global
// yet; that takes a call to online. It must be unloaded with the same allocator.
void* load(void*, const IdString64* name, InputArchive& in, Allocator& allocator, void*) {
  if (in.remaining() < 4) {
    XERROR("Corrupt physics properties %s: no version word", resource_text(name));
    return nullptr;
  }
  const u32 version = in.read_value<u32>();
  if (!XCHECK_MSG(version == VERSION, "version error: physics properties %s is version %u, not %u",
                  resource_text(name), version, VERSION))
    return nullptr;
  PhysicsProperties* r = allocator.make_new<PhysicsProperties>(allocator);
  const char* problem = nullptr;
  try {
    // The sections follow each other without offsets, so each starts where the previous one ended.
    // After a failure that place is unknown and the rest is skipped.
    problem = read_section(in, MATERIAL_ENTRY_SIZE, r->_material_properties, parse_material, "materials");
    if (!problem)
      problem = read_section(in, SHAPE_ENTRY_SIZE, r->_shape_properties, parse_shape, "shapes");
    if (!problem)
      problem = read_section(in, ACTOR_ENTRY_SIZE, r->_actor_properties, parse_actor, "actors");
    if (!problem)
      problem = read_section(in, FILTER_ENTRY_SIZE, r->_collision_filters, parse_filter, "collision filters");
    // Leftover bytes mean that the file and this reader disagree on the layout, even though each
    // section looked well formed.
    if (!problem && in.remaining() > 0)
      problem = "bytes follow the last section";
  } catch (...) {
    // An exception while reading must not leak the half-filled resource; it is deleted and the
    // exception goes on to the caller.
    allocator.make_delete(r);
    throw;
  }
  if (problem) {
    // The text in problem is a literal or lies in a static buffer, not in the resource, so it can
    // still be printed after the deletion.
    allocator.make_delete(r);
    XERROR("Corrupt physics properties %s: %s", resource_text(name), problem);
    return nullptr;
  }
  return r;
}

void unload(void*, void* resource, Allocator& allocator, void*) {
  if (!resource)
    return;
  PhysicsProperties* r = static_cast<PhysicsProperties*>(resource);
  // A resource that a reload replaced was never taken offline: none online may be left pointing
  // at it.
  take_offline(r);
  allocator.make_delete(r);
}

void online(void*, void* resource) {
  if (!resource)
    return;
  PhysicsProperties* r = static_cast<PhysicsProperties*>(resource);
  // Logged only when a different resource loses its place; bringing the global online again is
  // silent.
  if (_global && _global != r)
    log_info("PhysicsProperties", "Physics properties replaced by a newly loaded resource");
  // One brought back (a refused reload restores the old) moves to the front.
  take_offline(r);
  // r must be out of the list by now. If it were still the global, this would link it to itself
  // and the walk in take_offline could run forever.
  r->_previous_online = _global;
  _global = r;
}

void offline(void*, void* resource) {
  if (!resource)
    return;
  PhysicsProperties* r = static_cast<PhysicsProperties*>(resource);
  // Noted first, because take_offline moves _global on to the next older resource.
  const bool was_global = _global == r;
  // Taking offline a resource that is not online is reported and changes nothing.
  if (!XCHECK(take_offline(r)))
    return;
  // Only removing the global while an older one remains changes what lookups see. Removing one
  // further down the list leaves the global as it was, and removing the last leaves none.
  if (was_global && _global)
    log_info("PhysicsProperties", "Physics properties replaced by the ones loaded before them");
}

// Null while no resource is online; unlike global, this makes no report.
PhysicsProperties* current() { return _global; }

PhysicsProperties& global() {
  if (XCHECK_MSG(_global != nullptr, "No physics properties file has been loaded")) [[likely]]
    return *_global;
  // Where the reporter returns, lookups go on in an empty resource and report each name.
  alignas(SystemAllocator) static unsigned char allocator_storage[sizeof(SystemAllocator)];
  // Built on first use and never destroyed, so the reference holds until the program ends. The
  // allocator is placed in raw static storage for the same reason: no destructor runs for it at
  // exit while the resource still refers to it.
  static PhysicsProperties* empty =
      new PhysicsProperties(*new (allocator_storage) SystemAllocator(nullptr));
  return *empty;
}

}  // namespace physics_properties
}  // namespace tundra
