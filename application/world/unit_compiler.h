#pragma once

#include "application/world/unit_resource.h"
#include "engine/collada/collada_document.h"
#include "foundation/collection/hash_map.h"
#include "foundation/config/dynamic_config_value.h"
#include "foundation/config/source_reading.h"

namespace tundra {

class DataCompileParams;
class DataCompiler;
class ExplodedDatabaseBuilder;
struct CompileOutput;

// A check of the compile run (DataCompiler::RunCheck): every actor template, shape template and
// material that a unit's physics file names for its actors and shapes, and the collision filter
// of each of its movers, must be defined by a physics properties source of the run. Otherwise the
// run stops with a fatal error naming the physics file, the actor (and shape) or mover, and the
// name.
void check_unit_physics_names(DataCompiler& compiler, ExplodedDatabaseBuilder& builder);

// One compile of a unit: the unit source "x.unit" (simplified JSON) names what of the scene
// "x.dae" (COLLADA, required) the unit keeps and adds cameras, lights, script events and script
// data; the optional "x.physics" (simplified JSON) adds actors, joints, movers and collision pairs.
// The result is the serialized UnitResource.
//
// Every violated expectation is a fatal error (a first root whose axes are not the identity, a
// pair, camera or light naming nothing, a light of an unknown type, a joint end naming no actor,
// two event or group names with one id, more scene nodes than a scene graph holds, wrongly typed
// values). Where the reporter returns, the compile goes on with what it has.
class UnitCompiler {
public:
  explicit UnitCompiler(DataCompileParams& params);
  UnitCompiler(const UnitCompiler&) = delete;
  UnitCompiler& operator=(const UnitCompiler&) = delete;

  // Builds the resource and returns its serialized bytes, a block of the parameters' allocator.
  void compile(CompileOutput& out);

private:
  // Adds the node, its renderables or its UnitNode, then its children, to the scene walk.
  void add_node(const collada::Node& node, const collada::Node* parent);
  bool compile_meshes();
  bool compile_scene();
  void compile_physics();
  void filter_renderables();
  void compile_visibility_groups();
  void compile_cameras();
  void compile_lights();
  void compile_script_events();
  void check_state_machine(DataCompileParams& params);
  // The names of the unit's script events, as its source writes them, separated by commas; the
  // length written.
  size_t script_event_names(char* named, size_t size) const;
  // An event name the physics file gives under `key` of an actor or mover must be one of the
  // unit's script events: no script would hear another (a fatal error naming both files).
  void check_event_name(const char* what, const char* name, const DynamicConfigValue& object, const char* key);
  // The node named by a camera's or light's "node", or -1 (reported).
  i32 node_of(const DynamicConfigValue& object, const char* what, const String& name);

  Allocator& _allocator;
  String _source;   // the unit source
  String _scene;    // its ".dae"
  String _physics;  // its ".physics"
  DynamicConfigValue _unit;
  DynamicConfigValue _physics_root;  // nil without a physics file
  // Both named in the reports of their values.
  const SourceName _unit_name{_source, _unit};
  const SourceName _physics_name{_physics, _physics_root};
  // Freed by its own destructor, also when a fatal error leaves the constructor.
  struct Document {
    Allocator& allocator;
    ColladaDocument* document = nullptr;
    ~Document() { allocator.make_delete(document); }
  } _scene_document{_allocator};
  SceneGraphBuilder _builder;
  HashMap<const collada::Geometry*, MeshGeometry*> _meshes;
  HashMap<const collada::Skin*, SkinData*> _skins;
  UnitResource _resource;
  // The scene node of each renderable and of each UnitNode, in their order, until the graph is
  // built.
  Vector<const collada::Node*> _renderable_nodes;
  Vector<const collada::Node*> _unit_nodes;
  u32 _node_count = 0;
};

// One step of turning a source value into script data: under `key` of the table at `table`, a bool
// (type 1, one byte), a number (type 2, f32), a string (type 3, with its terminating zero), or a
// table (arrays keyed by element index, objects by the id of the member name). Nil and raw data
// add nothing.
void compile_data_value(DynamicData& data, u32 table, IdString32 key, const DynamicConfigValue& value);

namespace unit_resource {
// The data compiler's callback for ".unit" sources.
void compile(DataCompileParams& params, CompileOutput& out);
}  // namespace unit_resource

}  // namespace tundra
