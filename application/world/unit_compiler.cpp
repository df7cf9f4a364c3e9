/*
 * Turns a unit's source, the Collada scene beside it and an optional physics file into the
 * compiled unit resource. The constructor reads and parses the sources and fills in resource
 * names, script events and data; compile then builds meshes, scene graph, physics, visibility
 * groups, cameras and lights into the shared _resource and serializes it. Steps depend on earlier
 * ones, so their order matters. check_unit_physics_names works apart from that, over a whole run:
 * it compares the names in the units' physics files with the physics properties the run compiled.
 */
#include "application/world/unit_compiler.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "application/world/camera_keys.h"
#include "application/world/unit_checks.h"
#include "application/world/unit_keys.h"
#include "engine/geometry/mesh_geometry.h"
#include "engine/geometry/skinning.h"
#include "engine/physics/physics_properties.h"
#include "engine/physics/physics_rules.h"
#include "foundation/config/simplified_json.h"
#include "foundation/config/source_reading.h"
#include "foundation/error/error.h"
#include "foundation/error/log.h"
#include "foundation/filesystem/path.h"
#include "foundation/io/archive.h"
#include "foundation/io/memory_buffers.h"
#include "foundation/memory/shared_ptr.h"
#include "foundation/memory/temp_allocator.h"
#include "foundation/resource/data_compile_params.h"
#include "foundation/resource/data_compiler.h"
#include "foundation/resource/exploded_database_builder.h"

namespace tundra {

namespace {

constexpr f32 PI = 3.14159265358979f;
// Values a camera or light takes when its source leaves them out.
constexpr f32 DEFAULT_NEAR_RANGE = 0.1f;
constexpr f32 DEFAULT_FAR_RANGE = 1000.f;
// In radians: a quarter of PI is 45 degrees.
constexpr f32 DEFAULT_VERTICAL_FOV = PI / 4;
constexpr f32 DEFAULT_SPOT_ANGLE_START = 0.f;
constexpr f32 DEFAULT_SPOT_ANGLE_END = PI / 4;

// The position in this table is the number stored as the light's type: omni 0, spot 1, directional
// 2. compile_lights loops to a fixed 3, so the table and that bound must change together.
const char* const LIGHT_TYPES[] = {"omni", "spot", "directional"};

// The id of a text, registered so compiled ids print; the record keeps no pointer to the text.
IdString32 name_of(const String& text) { return IdString32(IdString32(text).id()); }

// The source path with its extension replaced.
String sibling(Allocator& a, const String& path, const char* extension) {
  String out(a);
  path::change_extension(path, String(extension), out);
  return out;
}

// A number member, or the default when absent or not a number.
f32 number(const DynamicConfigValue& object, const char* key, f32 default_value) {
  return object.has(key) ? object[key].to_float(default_value) : default_value;
}

// An object member: absent (nil) or an object, else the config value's fatal check.
const DynamicConfigValue* object_or_nil(const DynamicConfigValue& root, const char* key) {
  // An absent member and a nil one both give null without a word. Another type is reported, and
  // null then keeps the caller from reading it as an object where the reporter returns.
  if (!root.has(key))
    return nullptr;
  const DynamicConfigValue& v = root[key];
  if (v.is_nil() || !SOURCE_CHECK(v.is_object(), v, "an object"))
    return nullptr;
  return &v;
}

const String* string_value(const DynamicConfigValue& v) {
  if (!SOURCE_CHECK(v.is_string(), v, "a string"))
    return nullptr;
  return &v.to_string();
}

// Compares the upper 3x3 part with the identity exactly, without a tolerance: 0.9999 on the
// diagonal fails. The other seven elements are not read, so a translation passes.
bool matches(const Matrix4x4& m) {
  const f32* v = m.v;
  return v[0] == 1 && v[1] == 0 && v[2] == 0 && v[4] == 0 && v[5] == 1 && v[6] == 0 && v[8] == 0 && v[9] == 0 &&
         v[10] == 1;
}

// Two records of a sorted map under one id (two names that hash alike) are fatal, naming both.
template <class V> void refuse_shared_ids(const SortMap<u32, V>& map, const char* what, const String& source) {
  // Comparing neighbours is enough because the map is sorted and equal ids lie side by side: call
  // this after sort(). A map of zero or one entry does not enter the loop.
  for (u32 i = 1; i < map.size(); ++i) {
    if (map.entry(i).key == map.entry(i - 1).key)
      XERROR("The %s \"%s\" and \"%s\" of %s have one id", what, map.entry(i - 1).value.name.text(),
             map.entry(i).value.name.text(), source.c_str());
  }
}

}  // namespace

// Writes one source value under `key` in the table numbered `table`. Scalars go in directly; an
// array or object gets a child table, and the function calls itself for the contents. So "a": [5,
// true] becomes a child table under a, with the float 5 for element 0 and the byte 1 for element
// 1.
void compile_data_value(DynamicData& data, u32 table, IdString32 key, const DynamicConfigValue& value) {
  switch (value.type()) {
    case DynamicConfigValue::BOOL: {
      const u8 b = value.to_bool() ? 1 : 0;
      data.set(table, key.id(), 1, 1, &b);
      break;
    }
    case DynamicConfigValue::INTEGER:
    case DynamicConfigValue::FLOAT: {
      // Integers and floats share one stored type, f32, so whole numbers above 16777216 may be
      // rounded: 16777217 is kept as 16777216.
      const f32 f = value.to_float();
      data.set(table, key.id(), 2, 4, &f);
      break;
    }
    case DynamicConfigValue::STRING: {
      const String& s = value.to_string();
      // The terminating zero is stored too: "door" takes 5 bytes.
      data.set(table, key.id(), 3, s.size() + 1, s.c_str());
      break;
    }
    case DynamicConfigValue::ARRAY: {
      const u32 child = data.add_table(table, key.id());
      for (u32 i = 0; i < value.size(); ++i)
        compile_data_value(data, child, IdString32(i), value[i]);
      break;
    }
    case DynamicConfigValue::OBJECT: {
      const u32 child = data.add_table(table, key.id());
      for (const auto& member : value)
        compile_data_value(data, child, name_of(member.key), member.value);
      break;
    }
    default:
      break;
  }
}

// _scene and _physics are made from _source, and the language initialises members in the order the
// class declares them, so _source has to be declared first. The body reads the scene, the unit
// source and the physics file, in that order, and leaves building meshes and nodes to compile().
UnitCompiler::UnitCompiler(DataCompileParams& params)
    : _allocator(params.allocator()), _source(_allocator, params.source_path().c_str()),
      _scene(sibling(_allocator, _source, "dae")), _physics(sibling(_allocator, _source, "physics")),
      _unit(_allocator), _physics_root(_allocator), _builder(_allocator), _meshes(_allocator), _skins(_allocator),
      _resource(_allocator), _renderable_nodes(_allocator), _unit_nodes(_allocator) {
  u32 size = 0;
  const char* text = params.read_with_extension("dae", &size);
  _scene_document.document = _allocator.make_new<ColladaDocument>(text, size, _scene.c_str(), _allocator);

  text = params.read(&size);
  parse_simplified_json(text, text + size, _unit);
  key_table::check(_unit, unit_keys::table(), _source.c_str(), "Compiler");
  // Physics is optional. Without the file _physics_root stays nil, which is what compile() tests
  // before it calls compile_physics.
  if (params.exists_with_extension("physics")) {
    text = params.read_with_extension("physics", &size);
    parse_simplified_json(text, text + size, _physics_root);
    key_table::check(_physics_root, physics_source::keys(), _physics.c_str(), "Compiler");
  }

  // Any other value than a string names no resource.
  const auto resource_name = [&](const char* key, String& name) {
    if (_unit.has(key) && _unit[key].is_string())
      name = _unit[key].to_string();
  };
  resource_name("animation_blender_bones", _resource.animation_blender_bones);
  resource_name("animation_state_machine", _resource.animation_state_machine);
  // A state machine crossfades the animations of its states on the unit's animation blender, which
  // the bones make: a unit without them would have nothing for its machine to drive.
  if (!_resource.animation_state_machine.empty() && _resource.animation_blender_bones.empty())
    XERROR("%s: \"animation_state_machine\" names %s, but no \"animation_blender_bones\" names the bones it drives",
           _source.c_str(), _resource.animation_state_machine.c_str());
  // Script events are compiled before check_state_machine, which looks trigger names up in them;
  // it needs the two resource names read above as well.
  compile_script_events();
  check_state_machine(params);
  if (const DynamicConfigValue* data = object_or_nil(_unit, "data"))
    for (const auto& member : *data)
      compile_data_value(_resource.data, DynamicData::ROOT, name_of(member.key), member.value);
}

void UnitCompiler::compile_script_events() {
  const DynamicConfigValue* events = object_or_nil(_unit, "script_events");
  if (!events)
    return;
  UnitScriptEvents& map = _resource.script_events;
  for (const auto& member : *events) {
    const String* value = string_value(member.value);
    if (!value)
      continue;
    UnitScriptEvent e(_allocator);
    e.name = IdString32(member.key);  // its text lives as long as the parsed source
    // The value is split at its first dot: "door.open.fast" gives the object "door" and the
    // function "open.fast". Without a dot the whole text is the object and the function is left as
    // constructed.
    const char* dot = strchr(value->c_str(), '.');
    e.object = String(_allocator, value->c_str(), dot ? u32(dot - value->c_str()) : value->size());
    if (dot)
      e.function = String(_allocator, dot + 1);
    map.insert(e.name.id(), e);
  }
  map.sort();
  refuse_shared_ids(map, "script events", _source);
}

namespace {

// The source of that name and extension, parsed into `value` (named for reports while `name`
// lives); false when there is none, which the package naming the resource reports.
bool read_source(DataCompileParams& params, const String& resource, const char* extension, DynamicConfigValue& value) {
  char file[512];
  snprintf(file, sizeof file, "%s.%s", resource.c_str(), extension);
  const String path(value.allocator(), file);
  if (!params.exists(path))
    return false;
  u32 size = 0;
  const char* text = params.read_file(path, &size);
  const SourceName name(path, value);
  parse_simplified_json(text, text + size, value);
  return true;
}

// The names of a bones source, in order; false when there is none (its compile or the package
// naming it reports what is wrong).
bool read_bones(DataCompileParams& params, const String& resource, Allocator& a, Vector<String>& bones) {
  DynamicConfigValue source(a);
  if (!read_source(params, resource, "bones", source) || !source.is_object() || !source.has("bones") ||
      !source["bones"].is_array())
    return false;
  for (u32 i = 0; i < source["bones"].size(); ++i)
    if (source["bones"][i].is_string())
      bones.push_back(source["bones"][i].to_string());
  return true;
}

}  // namespace

// The unit's state machine against what the unit gives it, where the compile knows both: the
// animations of its states are made for the unit's bones (a blender poses its bones by their
// tracks in order: other bones would pose the wrong nodes, another count is not played), and its
// trigger markers name script events of the unit (another is heard by no script, which may be
// meant of a machine that several units share, so it is warned about).
void UnitCompiler::check_state_machine(DataCompileParams& params) {
  const String& machine = _resource.animation_state_machine;
  const String& bones = _resource.animation_blender_bones;
  if (machine.empty() || bones.empty())
    return;
  TempAllocator ta;
  DynamicConfigValue source(ta);
  if (!read_source(params, machine, "state_machine", source) || !source.is_object() || !source.has("layers") ||
      !source["layers"].is_array())
    return;
  // `checked` remembers the animations looked at, so one that several states play is read once.
  Vector<String> unit_bones(ta), checked(ta);
  // When the unit's own bones cannot be read, the bone comparison is dropped but the trigger names
  // below are still checked.
  const bool unit_has_bones = read_bones(params, bones, ta, unit_bones);
  const DynamicConfigValue& layers = source["layers"];
  for (u32 l = 0; l < layers.size(); ++l) {
    if (!layers[l].is_object() || !layers[l].has("states") || !layers[l]["states"].is_array())
      continue;
    const DynamicConfigValue& states = layers[l]["states"];
    for (u32 s = 0; s < states.size(); ++s) {
      const DynamicConfigValue& state = states[s];
      if (!state.is_object())
        continue;
      if (unit_has_bones && state.has("animation") && state["animation"].is_string() &&
          std::find(checked.begin(), checked.end(), state["animation"].to_string()) == checked.end()) {
        const String& animation = state["animation"].to_string();
        checked.push_back(animation);
        DynamicConfigValue made(ta);
        // An animation made for the same bones resource needs no comparison; only a different name
        // leads to reading the second list.
        if (read_source(params, animation, "animation", made) && made.is_object() && made.has("bones") &&
            made["bones"].is_string() && !(made["bones"].to_string() == bones)) {
          Vector<String> its(ta);
          // Lists from different files pass when they hold the same names in the same order; [hip,
          // knee] against [knee, hip] has the same count but fails. The sizes are compared first
          // because std::equal reads as many entries of unit_bones as `its` has.
          if (read_bones(params, made["bones"].to_string(), ta, its) &&
              (its.size() != unit_bones.size() || !std::equal(its.begin(), its.end(), unit_bones.begin())))
            XERROR("%s: the state machine %s plays the animation %s, made for the bones %s (%u bones), where the "
                   "unit's \"animation_blender_bones\" are %s (%u bones): its animations are made for the unit's bones",
                   _source.c_str(), machine.c_str(), animation.c_str(), made["bones"].to_string().c_str(), its.size(),
                   bones.c_str(), unit_bones.size());
        }
      }
      if (!state.has("timeline") || !state["timeline"].is_array())
        continue;
      const DynamicConfigValue& timeline = state["timeline"];
      for (u32 m = 0; m < timeline.size(); ++m) {
        const DynamicConfigValue& marker = timeline[m];
        if (!marker.is_object() || !marker.has("type") || !marker["type"].is_string() ||
            marker["type"].to_string() != "trigger" || !marker.has("name") || !marker["name"].is_string() ||
            _resource.script_events.has(IdString32(marker["name"].to_string().c_str()).id()))
          continue;
        char named[256];
        const size_t at = script_event_names(named, sizeof named);
        // Positions are printed from one, so the first marker of the first state of the first
        // layer is layers[1].states[1].timeline[1].
        log_warning("Compiler", "%s.state_machine: layers[%u].states[%u].timeline[%u] triggers \"%s\", which the \"script_events\" of "
                    "%s do not name, so no script of that unit hears it (%s%s)", machine.c_str(), l + 1, s + 1, m + 1,
                    marker["name"].to_string().c_str(), _source.c_str(), at ? "they name " : "it has none", named);
      }
    }
  }
}

// The steps lean on one another. compile_scene needs the records made by compile_meshes;
// compile_physics needs the node indices and sees every renderable of the scene;
// filter_renderables then deletes those the unit does not list; compile_visibility_groups stores
// indices into what is left, so it cannot run before the filter.
void UnitCompiler::compile(CompileOutput& out) {
  // A mesh, the scene or a skin that failed was reported; where the reporter returns, the unit
  // is not made (what it would hold could not be drawn or would be refused when loaded).
  const bool meshes = compile_meshes();
  // compile_scene stands first in the test so that it runs even if a mesh failed, and one compile
  // can report faults of both. `out` is not written on this return.
  if (!compile_scene() || !meshes)
    return;
  if (!_physics_root.is_nil())
    compile_physics();
  filter_renderables();
  compile_visibility_groups();
  compile_cameras();
  compile_lights();

  TempAllocator scratch;
  MemoryOutputBuffer* memory = scratch.make_new<MemoryOutputBuffer>(scratch);
  SharedPtr<OutputBuffer> buffer(memory, scratch);
  {
    OutputArchive archive(buffer, scratch);
    _resource.serialize(archive);
  }
  out.size = u32(buffer->flush());
  // The result comes from the compile's own allocator and not from scratch, which is gone when
  // this function returns. Nothing here frees it, so it passes to the caller.
  out.data = _allocator.allocate(out.size, 4);
  memory->copy_to(out.data);
}

// Makes one MeshGeometry for each geometry and one SkinData for each skin of the scene, and
// records which came from which in _meshes and _skins, so that add_node can turn a node's
// references into compiled records.
bool UnitCompiler::compile_meshes() {
  const ColladaDocument& d = *_scene_document.document;
  bool compiled = true;
  for (const collada::Geometry* g : d._geometries) {
    const collada::Skin* skin = nullptr;
    for (const collada::Skin* s : d._skins) {
      if (s->geometry == g) {
        skin = s;
        break;
      }
    }
    MeshGeometry* mesh = _resource.meshes.push_back(_allocator.make_new<MeshGeometry>(_allocator));
    // The call stands left of `&& compiled` so that it is made even after a failure: with three
    // bad meshes all three are compiled and can be reported.
    compiled = mesh_geometry::compile(*g, skin, *mesh, _scene.c_str()) && compiled;
    _meshes[g] = mesh;
  }
  for (const collada::Skin* s : d._skins) {
    SkinData* data = _resource.skins.push_back(_allocator.make_new<SkinData>(_allocator));
    skinning::compile_bind_matrices(*s, *data);
    _skins[s] = data;
  }
  return compiled;
}

// Adds every node to the builder, builds the graph, and asks for indices after that, since a node
// has its place in the graph only once it is built.
bool UnitCompiler::compile_scene() {
  const ColladaDocument& d = *_scene_document.document;
  for (u32 i = 0; i < d._nodes.size(); ++i) {
    const collada::Node& root = *d._nodes[i];
    const f32* m = root.transform.v;
    if (i == 0)
      XASSERT_MSG(matches(root.transform), "Root matrix of %s is not identity it is [%f %f %f] [%f %f %f] [%f %f %f]",
                  root.name.c_str(), m[0], m[1], m[2], m[4], m[5], m[6], m[8], m[9], m[10]);
    add_node(root, nullptr);
  }
  // add_node counts over all roots and their children, and the total is tested before the graph is
  // built. Exactly MAX_NODES is still accepted.
  if (_node_count > SceneGraph::MAX_NODES) {
    XERROR("The scene %s has %u nodes, more than the %u of a unit's scene graph", _scene.c_str(), _node_count,
           SceneGraph::MAX_NODES);
    return false;
  }
  SceneGraph& graph = _resource.scene_graph;
  _builder.build(graph);
  const auto index_of = [&](const collada::Node* node) {
    SceneGraphNodeRef ref{0, nullptr};
    _builder.reference(node, ref);
    _builder.node_index(ref, graph);
    return ref.index;
  };
  // renderables[i] and _renderable_nodes[i] were pushed together in add_node and belong to the
  // same node. filter_renderables shortens only the first list, so this must be done before it.
  for (u32 i = 0; i < _resource.renderables.size(); ++i)
    _resource.renderables[i]->node = index_of(_renderable_nodes[i]);
  for (u32 i = 0; i < _resource.nodes.size(); ++i)
    _resource.nodes[i]->node.index = index_of(_unit_nodes[i]);
  for (const collada::Skin* s : d._skins) {
    if (!skinning::compile(*s, d, graph, *_skins.get(s)))
      return false;
  }
  return true;
}

// Adds the node before its children, so a parent is in the builder by the time a child names it. A
// node becomes one renderable for each geometry and skin it carries, or a single UnitNode when it
// carries neither.
void UnitCompiler::add_node(const collada::Node& node, const collada::Node* parent) {
  ++_node_count;
  const IdString32 name = name_of(node.name);
  _builder.add_node(&node, parent, name);
  _builder.set_local_transform(&node, node.transform);
  const auto add_renderable = [&](const MeshGeometry* mesh, const SkinData* skin) {
    MeshObject* r = _resource.renderables.push_back(_allocator.make_new<MeshObject>(_allocator));
    r->name = name;
    r->geometry = mesh;
    r->skin = skin;
    r->visibility = 0;
    r->radius = mesh ? mesh->radius : 0.f;
    _renderable_nodes.push_back(&node);
  };
  for (const collada::Geometry* g : node.geometries)
    add_renderable(_meshes.get(g), nullptr);
  // A skin without a geometry still makes a renderable, with null geometry and radius 0, so code
  // that walks the renderables has to test the pointer.
  for (const collada::Skin* s : node.skins)
    add_renderable(s->geometry ? _meshes.get(s->geometry) : nullptr, _skins.get(s));
  if (node.geometries.empty() && node.skins.empty()) {
    UnitNode* n = _resource.nodes.push_back(_allocator.make_new<UnitNode>());
    n->name = name;
    _unit_nodes.push_back(&node);
  }
  for (const collada::Node* child : node.children)
    add_node(*child, &node);
}

// Actors are compiled first because joints and collision pairs look them up by name in
// _resource.actors. The test for disabled actors comes last, when joints and pairs are all in
// place.
void UnitCompiler::compile_physics() {
  const DynamicConfigValue& root = _physics_root;
  SceneGraph& graph = _resource.scene_graph;
  const char* source = _physics.c_str();
  TempAllocator scratch;
  Vector<Renderable> renderables(scratch);
  for (const MeshObject* m : _resource.renderables)
    renderables.push_back(Renderable{m->name, {m->node, &graph}, m->geometry});
  // Runs `each` over the entries of a section; a section the file leaves out counts as empty. A
  // return inside `each` ends that entry alone.
  const auto elements = [&](const char* key, auto&& each) {
    if (!root.has(key))
      return;
    const DynamicConfigValue& list = root[key];
    for (u32 i = 0; i < list.size(); ++i)
      each(list[i]);
  };
  elements("actors", [&](const DynamicConfigValue& e) {
    ActorResource* actor = _resource.actors.push_back(_allocator.make_new<ActorResource>(_allocator));
    actor_resource::compile(*actor, e, renderables, graph, source);
    const char* name = e.has("name") && e["name"].is_string() ? e["name"].to_string().c_str() : "";
    for (u32 c = 0; c < ACTOR_CALLBACK_COUNT; ++c)
      check_event_name("actor", name, e, actor_callback_key(ActorCallback(c)));
  });
  const auto actor_named = [&](IdString32 name) { return _resource.actor_index(name); };
  elements("joints", [&](const DynamicConfigValue& e) {
    JointDesc& joint = _resource.joints.push_back(JointDesc());
    joint_desc::compile(joint, e, source);
    // An end without an actor is the world; a name must be one of the unit's actors.
    for (const char* key : {"actor_1", "actor_2"}) {
      if (!e.has(key) || !e[key].is_string() || actor_named(name_of(e[key].to_string())) >= 0)
        continue;
      const char* name = e.has("name") && e["name"].is_string() ? e["name"].to_string().c_str() : "without a name";
      XERROR("Joint %s of %s names no actor \"%s\"", name, source, e[key].to_string().c_str());
    }
  });
  u32 mover_number = 0;
  elements("movers", [&](const DynamicConfigValue& e) {
    mover_desc::compile(_resource.movers.push_back(MoverDesc()), e, source);
    char name[16];
    snprintf(name, sizeof name, "%u", ++mover_number);
    for (const char* key : {"on_actor_hit", "on_mover_hit"})
      check_event_name("mover", name, e, key);
  });
  // A unit moves by its first mover alone: the others are checked but never made.
  if (_resource.movers.size() > 1)
    log_warning("Compiler", "%s: movers: only the first of the %u movers is made; the others are not read by a spawn",
                source, _resource.movers.size());
  u32 pair_number = 0;
  elements("disable_collision_pairs", [&](const DynamicConfigValue& e) {
    // Counted before the entry is judged, so a refused entry does not shift the numbers of those
    // after it.
    ++pair_number;
    if (!SOURCE_CHECK(e.is_array() && e.size() == 2, e, "an array of two actor names"))
      return;
    const String* first = string_value(e[0u]);
    const String* second = string_value(e[1u]);
    const i32 a1i = first ? actor_named(name_of(*first)) : -1;
    const i32 a2i = second ? actor_named(name_of(*second)) : -1;
    // Picks the name to blame: the first if it is unknown, else the second. For ["door", "dor"]
    // with only door an actor, a1i is 0 or more, a2i is negative, and "dor" is reported.
    const String* unknown = a1i < 0 ? first : second;
    if (!XCHECK_SOURCE(a1i >= 0 && a2i >= 0, "%s: disable_collision_pairs[%u]: \"%s\" is no actor of the unit, where "
                       "two names of its actors are wanted",
                       source, pair_number, unknown ? unknown->c_str() : ""))
      return;
    // The pair is kept as indices into the actors, so the order of that list must not change
    // afterwards.
    _resource.disabled_collision_pairs.push_back(CollisionPair{a1i, a2i});
  });
  // A disabled actor is not made: an enabled joint could not hold it, and there is no pair of it
  // to leave out.
  char reason[400];
  if (unit_names_disabled_actor(_resource, source, reason, sizeof reason))
    XERROR("%s", reason);
}

// Returns the length the list would need, which may exceed `size`; the callers use it only to tell
// zero, no events, from the rest.
size_t UnitCompiler::script_event_names(char* named, size_t size) const {
  // The unit's events as its source writes them, for the author to compare.
  size_t at = 0;
  named[0] = 0;
  if (const DynamicConfigValue* events = _unit.has("script_events") ? &_unit["script_events"] : nullptr;
      events && events->is_object())
    for (const auto& member : *events)
      if (at < size)
        at += size_t(snprintf(named + at, size - at, "%s%s", at ? ", " : "", member.key.c_str()));
  // snprintf returns the length it wanted: at 250 of 256, adding ", open_door" (11 characters)
  // makes it 261, after which `at < size` fails. That test also keeps size - at from wrapping
  // around.
  return at;
}

// An absent key or a value that is no string passes. Otherwise the name is looked up by id among
// the compiled events, and a miss is an error here, where check_state_machine only warns.
void UnitCompiler::check_event_name(const char* what, const char* name, const DynamicConfigValue& object,
                                    const char* key) {
  if (!object.has(key) || !object[key].is_string())
    return;
  const String& event = object[key].to_string();
  if (_resource.script_events.has(IdString32(event.c_str()).id()))
    return;
  char named[256];
  const size_t at = script_event_names(named, sizeof named);
  XERROR("%s: %s %s: \"%s\" sends the event \"%s\", which the \"script_events\" of %s do not name, so no script "
         "would hear it (%s%s)",
         _physics.c_str(), what, name, key, event.c_str(), _source.c_str(), at ? "they name " : "it has none",
         named);
}

// Without a "renderables" member the function changes nothing. With one, it keeps the renderables
// listed, deletes the others, and then deletes the meshes and skins that no kept renderable uses.
void UnitCompiler::filter_renderables() {
  if (!_unit.has("renderables"))
    return;
  const DynamicConfigValue& listed = _unit["renderables"];
  TempAllocator scratch;
  HashMap<const void*, u32> used(scratch);
  Vector<MeshObject*>& renderables = _resource.renderables;
  u32 kept = 0;
  // Each record stays in the vector exactly once while it is compacted: a fatal error on the way
  // leaves the destructor nothing to free twice.
  // A name that is no renderable of the scene would leave out what it meant without a word.
  for (const auto& member : listed) {
    const IdString32 id = name_of(member.key);
    bool renderable_named = false;
    for (const MeshObject* r : renderables)
      renderable_named = renderable_named || r->name == id;
    XASSERT_SOURCE(renderable_named, "%s: renderables.%s names no node of the scene that draws a mesh",
                   _source.c_str(), member.key.c_str());
  }
  for (u32 i = 0; i < renderables.size(); ++i) {
    MeshObject* r = renderables[i];
    renderables[i] = nullptr;
    const DynamicConfigValue* entry = nullptr;
    for (const auto& member : listed)
      if (name_of(member.key) == r->name) {
        entry = &member.value;
        break;
      }
    if (!entry) {
      _allocator.make_delete(r);
      continue;
    }
    // `kept` is at most i, so this writes to a slot already read. Of five records where 1 and 3
    // are listed, those move to 0 and 1 and the vector is cut to 2.
    renderables[kept++] = r;
    used[r->geometry] = 1;
    if (r->skin)
      used[r->skin] = 1;
    const bool viewport = (*entry)["viewport_visible"].to_bool();
    const bool shadows = (*entry)["shadow_caster"].to_bool();
    // A record listed with both flags false is still kept, with visibility 0; leaving it out of
    // the list is what deletes it.
    r->visibility = (viewport ? u32(MeshObject::VIEW) : 0u) | (shadows ? u32(MeshObject::SHADOWS) : 0u);
  }
  renderables.resize(kept);
  // The same compaction for meshes and skins, generic because the two vectors hold different
  // types. A mesh shared by two renderables stays as long as one of them was kept.
  const auto keep_used = [&](auto& records) {
    u32 n = 0;
    for (u32 i = 0; i < records.size(); ++i) {
      auto* record = records[i];
      records[i] = nullptr;
      if (used.find(record) == used.END_OF_LIST)
        _allocator.make_delete(record);
      else
        records[n++] = record;
    }
    records.resize(n);
  };
  keep_used(_resource.meshes);
  keep_used(_resource.skins);
}

void UnitCompiler::compile_visibility_groups() {
  const DynamicConfigValue* groups = object_or_nil(_unit, "visibility_groups");
  if (!groups)
    return;
  VisibilityGroups& map = _resource.visibility_groups;
  for (const auto& member : *groups) {
    VisibilityGroup group(_allocator);
    group.name = IdString32(member.key);  // its text lives as long as the parsed source
    const DynamicConfigValue& names = member.value;
    SOURCE_REQUIRE(names.is_array(), names, "an array of node names");
    // is_array is tested again because the report above may return, and a value that is no array
    // must not be walked as one.
    for (u32 i = 0; names.is_array() && i < names.size(); ++i) {
      const String* node = string_value(names[i]);
      if (!SOURCE_CHECK(node != nullptr, names[i], "a renderable's name"))
        continue;
      const IdString32 id = name_of(*node);
      // When the loop ends with r equal to the size, no renderable has the name, and the scene
      // graph decides how serious that is: an unknown node is an error, a node that draws nothing
      // here only a warning.
      u32 r = 0;
      while (r < _resource.renderables.size() && _resource.renderables[r]->name != id)
        ++r;
      if (r < _resource.renderables.size()) {
        group.meshes.push_back(r);
      } else if (const i32 at = _resource.scene_graph.find(id); at == SceneGraph::NOT_FOUND) {
        // Nothing could be meant by a name the scene lacks.
        char wanted[256];
        snprintf(wanted, sizeof wanted, "the name of a renderable of the unit (a node of the scene %s drawing a mesh)",
                 _scene.c_str());
        SOURCE_REQUIRE(at != SceneGraph::NOT_FOUND, names[i], wanted);
      } else {
        // A node drawing no mesh of the unit (or one "renderables" leaves out) may be meant.
        log_warning("Compiler", "%s: visibility_groups.%s[%u] is \"%s\", a node that draws no mesh of the unit: the "
                    "group leaves it out",
                    _source.c_str(), member.key.c_str(), i + 1, node->c_str());
      }
    }
    map.insert(group.name.id(), group);
  }
  map.sort();
  refuse_shared_ids(map, "visibility groups", _source);
}

// Gives the graph index of the node a camera or light names. A "node" that is no string is
// reported and gives -1, on which the callers leave the record out.
i32 UnitCompiler::node_of(const DynamicConfigValue& object, const char* what, const String& name) {
  const String* node = string_value(object["node"]);
  if (!node)
    return -1;
  const i32 index = _resource.scene_graph.find(name_of(*node));
  XASSERT_SOURCE(index != SceneGraph::NOT_FOUND, "%s: %s %s: \"node\" is \"%s\", which is no node of the scene %s",
                 _source.c_str(), what, name.c_str(), node->c_str(), _scene.c_str());
  return index;
}

namespace {

// Of two values of an object, the one of `high_key` must lie beyond that of `low_key` (`strict`)
// or at least at it. Else the key the source gives is blamed, the high one when it gives both,
// naming the other value.
void check_order(const DynamicConfigValue& object, const char* low_key, f32 low, const char* high_key, f32 high,
                 bool strict) {
  // With `strict` equal values are refused: near 1 and far 1 fail, while a fall-off from 8 to 8
  // passes.
  const bool in_order = strict ? high > low : high >= low;
  if (in_order)
    return;
  const DynamicConfigValue* high_value = source_reading::member(object, high_key);
  const DynamicConfigValue* low_value = source_reading::member(object, low_key);
  char wanted[160];
  // A far_range of 0.05 with no near_range is blamed itself: "a number above the near_range 0.1".
  // A near_range of 2000 with no far_range is blamed instead: "a number below the far_range 1000
  // (its default)".
  if (high_value)
    snprintf(wanted, sizeof wanted, "a number %s the %s %g", strict ? "above" : "of at least", low_key, double(low));
  else
    snprintf(wanted, sizeof wanted, "a number %s the %s %g (its default)", strict ? "below" : "of at most", high_key,
             double(high));
  // low_value is not null when it is read: with neither key given both values are defaults, and
  // the defaults passed in are in order (0.1 and 1000, 0 and 8, 0 and PI / 4).
  SOURCE_REQUIRE(in_order, high_value ? *high_value : *low_value, wanted);
}

}  // namespace

void UnitCompiler::compile_cameras() {
  const DynamicConfigValue* cameras = object_or_nil(_unit, "cameras");
  if (!cameras)
    return;
  for (const auto& member : *cameras) {
    const DynamicConfigValue& c = member.value;
    const i32 node = node_of(c, "camera", member.key);
    if (node < 0)
      continue;
    Camera* camera = _resource.cameras.push_back(_allocator.make_new<Camera>());
    camera->node = node;
    camera->name = name_of(member.key);
    camera->values.near_range = number(c, "near_range", DEFAULT_NEAR_RANGE);
    camera->values.far_range = number(c, "far_range", DEFAULT_FAR_RANGE);
    camera->values.vertical_fov = number(c, "vertical_fov", DEFAULT_VERTICAL_FOV);
    if (!camera_keys::ranges_fit(camera->values.near_range, camera->values.far_range))
      check_order(c, "near_range", camera->values.near_range, "far_range", camera->values.far_range, true);
    // A missing or non-string projection_type counts as perspective and is stored as 1; any text
    // other than "perspective" gives 0.
    const bool perspective = !c.has("projection_type") || !c["projection_type"].is_string() ||
                             c["projection_type"].to_string() == String("perspective");
    camera->projection_type = perspective ? 1 : 0;
  }
}

void UnitCompiler::compile_lights() {
  const DynamicConfigValue* lights = object_or_nil(_unit, "lights");
  if (!lights)
    return;
  for (const auto& member : *lights) {
    const DynamicConfigValue& l = member.value;
    // Node and type are both read before either is tested, so a light with two faults can get both
    // reported.
    const i32 node = node_of(l, "light", member.key);
    const DynamicConfigValue& color = l["color"];
    const String* type = string_value(l["type"]);
    if (node < 0 || !type)
      continue;
    u32 t = 0;
    while (t < 3 && *type != LIGHT_TYPES[t])
      ++t;
    if (t == 3) {
      XERROR("Light %s of %s has the type \"%s\", not omni, spot or directional", member.key.c_str(), _source.c_str(),
             type->c_str());
      continue;
    }
    Light* light = _resource.lights.push_back(_allocator.make_new<Light>());
    LightValues& v = light->values;
    light->node = node;
    light->name = name_of(member.key);
    v.color = {color[0u].to_float(), color[1u].to_float(), color[2u].to_float()};
    v.falloff_start = number(l, "falloff_start", 0.f);
    v.falloff_end = number(l, "falloff_end", 8.f);
    v.intensity = number(l, "falloff_exponent", 1.f);
    v.spot_angle_start = number(l, "spot_angle_start", DEFAULT_SPOT_ANGLE_START);
    v.spot_angle_end = number(l, "spot_angle_end", DEFAULT_SPOT_ANGLE_END);
    // A fall-off or a cone that ends before it starts.
    check_order(l, "falloff_start", v.falloff_start, "falloff_end", v.falloff_end, false);
    check_order(l, "spot_angle_start", v.spot_angle_start, "spot_angle_end", v.spot_angle_end, false);
    v.type = t;
    v.flags = l.has("cast_shadows") && l["cast_shadows"].to_bool() ? 1 : 0;
  }
}

// Checks the whole run at once: all physics properties are loaded first, so a name counts as
// defined whichever of them has it. Each unit's physics source is then parsed again and its names
// are looked up.
void check_unit_physics_names(DataCompiler& compiler, ExplodedDatabaseBuilder& builder) {
  // What the run's physics properties define, read as a load would.
  TempAllocator ta;
  Vector<PhysicsProperties*> defined(ta);
  for (const ExplodedDatabaseBuilder::Key& key : builder.current()) {
    if (key.type != "physics_properties")
      continue;
    if (void* loaded = compiler.load_result(builder, key, physics_properties::load, ta))
      defined.push_back(static_cast<PhysicsProperties*>(loaded));
  }
  // `what` both selects the table searched and is the word the report prints; a text other than
  // the three compared here is looked up as a collision filter, so the strings the callers pass
  // must match exactly.
  const auto is_defined = [&](const char* what, const DynamicConfigValue* value) {
    const IdString32 id(value && value->is_string() ? value->to_string().c_str() : "");
    for (const PhysicsProperties* p : defined) {
      if (!strcmp(what, "actor template") ? p->_actor_properties.has(id)
          : !strcmp(what, "shape template") ? p->_shape_properties.has(id)
          : !strcmp(what, "material")       ? p->_material_properties.has(id)
                                            : p->has_collision_filter(id))
        return true;
    }
    return false;
  };
  const auto text = [](const DynamicConfigValue* value) {
    return value && value->is_string() ? value->to_string().c_str() : "";
  };
  // Accepts a value of any type and gives null where there is nothing to read, so actors or shapes
  // that are no objects go through the loops below without a test of their own.
  const auto member = [](const DynamicConfigValue& object, const char* key) {
    return object.is_object() && object.has(key) ? &object[key] : nullptr;
  };
  const char* const none = defined.empty() ? " (the tree has none)" : "";

  // The names as the physics files write them, so that a report can give them.
  for (const ExplodedDatabaseBuilder::Key& key : builder.current()) {
    const String* source = key.type == "unit" ? DataCompiler::source_of(builder, key) : nullptr;
    if (!source)
      continue;
    TempAllocator scratch;
    const String physics = sibling(scratch, *source, "physics");
    if (!compiler.source_directory().exists(physics))
      continue;
    u32 size = 0;
    char* file = compiler.read_source_file(physics, scratch, &size);
    DynamicConfigValue root(scratch);
    const SourceName named(physics, root);
    parse_simplified_json(file, file + size, root);
    const DynamicConfigValue* actors = member(root, "actors");
    for (u32 i = 0; actors && actors->is_array() && i < actors->size(); ++i) {
      const DynamicConfigValue& actor = (*actors)[i];
      const char* actor_name = text(member(actor, "name"));
      if (!is_defined("actor template", member(actor, "template")))
        XERROR("%s: actor %s: the actor template \"%s\" is defined by no physics properties of the source tree%s",
               physics.c_str(), actor_name, text(member(actor, "template")), none);
      const DynamicConfigValue* shapes = member(actor, "shapes");
      for (u32 k = 0; shapes && shapes->is_array() && k < shapes->size(); ++k) {
        const DynamicConfigValue& shape = (*shapes)[k];
        for (const auto& [field, what] : {std::pair{"template", "shape template"}, std::pair{"material", "material"}})
          if (!is_defined(what, member(shape, field)))
            XERROR("%s: actor %s, shape %s: the %s \"%s\" is defined by no physics properties of the source tree%s",
                   physics.c_str(), actor_name, text(member(shape, "shape")), what, text(member(shape, field)), none);
      }
    }
    // What a template of the properties says: an actor's flags, a shape's flags; 0 when none
    // defines it (reported above).
    const auto actor_flags = [&](const DynamicConfigValue* name) {
      // The first properties resource that defines the template gives the flags. The 0u matches
      // the type of `flags`, since the returns of a lambda must agree.
      const IdString32 id(text(name));
      for (const PhysicsProperties* p : defined)
        if (const auto* found = p->_actor_properties.find(id); found != p->_actor_properties.end())
          return found->value.flags;
      return 0u;
    };
    const auto shape_flags = [&](const DynamicConfigValue* name) {
      const IdString32 id(text(name));
      for (const PhysicsProperties* p : defined)
        if (const auto* found = p->_shape_properties.find(id); found != p->_shape_properties.end())
          return found->value.flags;
      return 0u;
    };
    // A triangle mesh cannot move: the simulation cannot make contacts for one on a dynamic actor
    // (its body leaves the world at the first push). Trigger events come only from trigger shapes.
    for (u32 i = 0; actors && actors->is_array() && i < actors->size(); ++i) {
      const DynamicConfigValue& actor = (*actors)[i];
      const u32 flags = actor_flags(member(actor, "template"));
      // A kinematic actor is not counted as moving even when its DYNAMIC flag is set, so it may
      // have a mesh shape; DYNAMIC alone may not.
      const bool moving = (flags & ActorProperties::DYNAMIC) && !(flags & ActorProperties::KINEMATIC);
      const DynamicConfigValue* shapes = member(actor, "shapes");
      bool senses = false;
      for (u32 k = 0; shapes && shapes->is_array() && k < shapes->size(); ++k) {
        const DynamicConfigValue& shape = (*shapes)[k];
        // Gathered over all shapes before the events are judged, as one trigger shape is enough to
        // spare the actor the warning.
        senses = senses || (shape_flags(member(shape, "template")) & ShapeProperties::TRIGGER);
        XASSERT_SOURCE(!moving || strcmp(text(member(shape, "type")), "mesh") != 0,
                       "%s: actor %s, shape %s: \"type\" is \"mesh\", which a dynamic actor cannot move: use "
                       "\"convex\", or an actor template that is not dynamic (\"%s\" is)",
                       physics.c_str(), text(member(actor, "name")), text(member(shape, "shape")),
                       text(member(actor, "template")));
      }
      for (const char* event : {"on_trigger_enter", "on_trigger_leave", "on_trigger_stay"})
        if (!senses && member(actor, event))
          log_warning("Compiler",
                      "%s: actor %s: \"%s\" is never sent: none of the actor's shapes has a shape template with "
                      "trigger = true",
                      physics.c_str(), text(member(actor, "name")), event);
    }
    // A joint holds a dynamic actor at one end at least: which are dynamic, their templates say.
    const auto dynamic = [&](const DynamicConfigValue* end) {
      const IdString32 name(end && end->is_string() ? end->to_string().c_str() : "");
      const DynamicConfigValue* actor = nullptr;
      for (u32 i = 0; actors && actors->is_array() && i < actors->size(); ++i)
        if (IdString32(text(member((*actors)[i], "name"))) == name)
          actor = &(*actors)[i];
      const IdString32 template_name(actor ? text(member(*actor, "template")) : "");
      for (const PhysicsProperties* p : defined) {
        if (const auto* found = p->_actor_properties.find(template_name); found != p->_actor_properties.end())
          return (found->value.flags & ActorProperties::DYNAMIC) != 0;
      }
      return true;  // an undefined template is reported above
    };
    const DynamicConfigValue* joints = member(root, "joints");
    for (u32 i = 0; joints && joints->is_array() && i < joints->size(); ++i) {
      const DynamicConfigValue& joint = (*joints)[i];
      const DynamicConfigValue* ends[2] = {member(joint, "actor_1"), member(joint, "actor_2")};
      const bool named[2] = {ends[0] && ends[0]->is_string(), ends[1] && ends[1]->is_string()};
      // The third argument, whether both ends are one actor, is fixed at false here;
      // unit_buildable works it out from the compiled joint. The DYNAMIC flag alone is asked
      // about, so an end whose template is also kinematic still counts as dynamic.
      const physics_rules::Rule* broken = physics_rules::joint_ends(named[0], named[1], false,
                                                                    named[0] && dynamic(ends[0]),
                                                                    named[1] && dynamic(ends[1]));
      XASSERT_SOURCE(!broken, "%s: joint %s: \"%s\" must be %s; the actor template of each end it names is not dynamic",
                     physics.c_str(), text(member(joint, "name")), broken->key, broken->range);
    }
    const DynamicConfigValue* movers = member(root, "movers");
    for (u32 i = 0; movers && movers->is_array() && i < movers->size(); ++i)
      if (!is_defined("collision filter", member((*movers)[i], "collision_filter")))
        XERROR("%s: mover %u: the collision filter \"%s\" is defined by no physics properties of the source tree%s",
               physics.c_str(), i + 1, text(member((*movers)[i], "collision_filter")), none);
  }
  // Unloaded after the last unit, because is_defined and the flag lookups read them throughout,
  // and with the allocator they were loaded with.
  for (PhysicsProperties* p : defined)
    physics_properties::unload(nullptr, p, ta, nullptr);
}

namespace unit_resource {

// One UnitCompiler serves one unit: its constructor reads and checks the sources, compile() writes
// the result. The intermediate resource goes with it, while out.data stays.
void compile(DataCompileParams& params, CompileOutput& out) {
  UnitCompiler compiler(params);
  compiler.compile(out);
}

}  // namespace unit_resource
}  // namespace tundra
