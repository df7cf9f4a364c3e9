#pragma once

#include "application/rendering/visibility_groups.h"
#include "engine/geometry/skinning.h"
#include "engine/physics/actor_resource.h"
#include "engine/renderer/camera.h"
#include "engine/scene/mesh_geometry.h"
#include "engine/scene/mesh_object.h"
#include "engine/scene/scene_graph.h"
#include "foundation/collection/dynamic_data.h"
#include "foundation/collection/sort_map.h"
#include "foundation/collection/string.h"
#include "foundation/resource/resource_type_callbacks.h"

namespace tundra {

class InputArchive;
class PhysicsSDK;
class OutputArchive;

// A named node of a unit that places no mesh (an attachment point, a camera or light mount).
struct UnitNode {
  IdString32 name;
  SceneGraphNodeRef node = {0, nullptr};  // the graph is null in the resource; each unit sets its own
};

// What a unit does with a script event: calls `function` of the global `object`, or the global
// itself when the function is empty; an empty object means no callback. Keyed by the event id.
struct UnitScriptEvent {
  explicit UnitScriptEvent(Allocator& a) : object(a), function(a) {}

  IdString32 name;
  String object;
  String function;
};
using UnitScriptEvents = SortMap<u32, UnitScriptEvent>;

// Two actors of a unit (indices into its actors) that never collide with each other.
struct CollisionPair {
  i32 first;
  i32 second;
};

// The compiled template of a unit: its meshes and skins, its scene graph, the named nodes,
// renderables, cameras and lights placed on that graph, its physics actors, joints and movers, its
// script events and data, the names of its animation resources and its visibility groups. Worlds
// spawn units from it and share it read-only. Everything lives on the allocator it was made with,
// and the record owns every record it points to.
//
// The renderables are mesh object templates named by their nodes; their materials are empty, a
// unit's own mesh objects fill theirs. Cameras and lights are the world-side records with their
// node indices set; units copy them.
class UnitResource {
public:
  // 61: the physics file's keys are checked against its table (a joint axis of two numbers or a
  // collision pair that is no pair is refused, a misspelt key warned about).
  static constexpr u32 VERSION = 61;

  explicit UnitResource(Allocator& a);
  ~UnitResource();
  UnitResource(const UnitResource&) = delete;
  UnitResource& operator=(const UnitResource&) = delete;

  // The stream of the "unit" resource. Unsorted script events or visibility groups are fatal
  // ("SortMap not sorted"), and so is a renderable whose mesh or skin the resource does not hold.
  void serialize(OutputArchive& archive) const;
  // Reads a stream written by serialize into this freshly made record, the version first (another
  // version is the resource version error). Anything the stream claims beyond its bytes, an
  // ordinal naming no record of the right kind, a declaration of more than 16 elements, a scene
  // graph over its node limit or with a parent after its child, a node, joint, index or batch
  // outside what it indexes, unsorted events or groups and a damaged script-data image are
  // reported as "Corrupt unit resource %s" naming `resource`; then false, and what was read
  // stays in the record for its destructor.
  bool deserialize(InputArchive& archive, const char* resource);

  // The mesh of the first renderable whose node has that name, or null.
  MeshGeometry* mesh(IdString32 name) const;
  // The index of the actor of that name (the last, when several have it), or -1.
  i32 actor_index(IdString32 name) const;

  IdString64 name;  // set by load: the name the resource was loaded under
  Vector<MeshGeometry*> meshes;
  Vector<SkinData*> skins;
  Vector<ActorResource*> actors;
  Vector<JointDesc> joints;
  Vector<MoverDesc> movers;
  Vector<CollisionPair> disabled_collision_pairs;
  UnitScriptEvents script_events;    // by event id
  String animation_blender_bones;    // the "bones" resource, or empty
  String animation_state_machine;    // the "state_machine" resource, or empty
  VisibilityGroups visibility_groups;  // by group name id; indices into renderables
  SceneGraph scene_graph;
  Vector<UnitNode*> nodes;
  Vector<MeshObject*> renderables;
  DynamicData data;  // the unit's script data
  Vector<Camera*> cameras;
  Vector<Light*> lights;

  Allocator& allocator() const { return _allocator; }

  // Main thread only: the units made from this record that are alive. While any is, going
  // offline keeps the actors' physics meshes and unloading keeps the whole record; what was put
  // off happens when the last of them goes (unit_resource::unit_gone).
  u32 live_units = 0;
  PhysicsSDK* offline_sdk = nullptr;  // offline while units lived: release the meshes later
  PhysicsSDK* unload_sdk = nullptr;   // unloaded while units lived: destroy the meshes later
  bool unloaded = false;
  UnitResource* next_unloaded = nullptr;  // the free lists' link

private:
  template <class Stream> friend bool visit_unit(Stream& s, UnitResource& r);
  Allocator& _allocator;
};

// The "unit" resource type. The user data is the Application: online and offline make and release
// the actors' physics meshes with its physics SDK. Load and unload take the render resource
// context of their request (a RenderResourceContext*, or null to make no render resources).
//
// With an Application the records live on the default allocator, not the package's: the render
// thread reads a skinned mesh's skin until it has applied the destroy records of the units that
// drew it, which may come after the package is gone. unload then frees a record only once the
// next fence the program makes has been waited for (fence_created, then fence_passed) and no
// render object reads its skins any more, or at free_unloaded. Offline or unload while units of
// the record live is reported naming it and put off until the last of them goes. Without an
// Application (tools and tests that own the render thread's order) unload frees at once.
namespace unit_resource {

constexpr const char* TYPE = "unit";

void* load(void* application, const IdString64* name, InputArchive& archive, Allocator& a, void* context);
void unload(void* application, void* resource, Allocator& a, void* context);
void online(void* application, void* resource);
void offline(void* application, void* resource);
// Whether the bones and the state machine the unit names can be had (a reload's new data is
// refused when not: its units would be built with them at once).
bool names_present(void* application, const void* resource, ResourceManager& manager, char* reason, u32 size);
ResourceTypeCallbacks callbacks(void* application);

// A unit made from the record is made, or has gone (its actors already destroyed).
void unit_made(UnitResource& resource);
void unit_gone(UnitResource& resource);
// The program made a fence: what was unloaded before it may be freed once it has been waited for.
void fence_created();
// The last fence made has been waited for.
void fence_passed();
// Frees every unloaded record now; the render thread must not be drawing any world.
void free_unloaded();
// How many unloaded records wait to be freed.
u32 unloaded_waiting();

}  // namespace unit_resource
}  // namespace tundra
