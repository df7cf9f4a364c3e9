#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "application/world/unit.h"
#include "application/world/world.h"
#include "engine/animation/animation_blender.h"
#include "engine/animation/animation_state_machine.h"
#include "engine/physics/physics_properties.h"
#include "engine/physics/physics_sdk.h"
#include "engine/physics/physics_world.h"
#include "foundation/resource/resource_loader.h"
#include "foundation/resource/resource_manager.h"
#include "tests/application/world/world_fixture.h"

namespace tundra::test {

// A World over the render world fixture (its state reflection knows the fixture's shaders, so
// every twin the world makes is applied to a real render world), a physics SDK with global
// physics properties, and a resource manager whose "unit", "material", "bones" and
// "state_machine" resources the test puts online itself. Units are built in code: `box_unit`
// makes a resource of three nodes "body" > "arm" > "hand" (1 apart along x) with a mesh on the
// body drawn with the fixture's geometry.
//
// Teardown destroys the world first (its trace allocator "world" checks that everything came
// back), applies the records it wrote (the render world must then hold only the fixture's own
// objects), and checks that every unit reference was given back.
class UnitWorldTest : public WorldTest {
protected:
  UnitWorldTest() : WorldTest(true), properties(*allocator.make_new<PhysicsProperties>(allocator)) {
    references_before = UnitReference::count();
    if (!thread_allocator())
      create_thread_allocator();
    MaterialProperties stone;
    stone.density = 1.f;
    properties._material_properties.insert(IdString32("stone"), stone);
    properties._material_properties.sort();
    properties._shape_properties.insert(IdString32("solid"), ShapeProperties{});
    properties._shape_properties.sort();
    ActorProperties dynamic;
    dynamic.flags = ActorProperties::DYNAMIC;
    dynamic.mass = 1.f;
    properties._actor_properties.insert(IdString32("static"), ActorProperties{});
    properties._actor_properties.insert(IdString32("dynamic"), dynamic);
    properties._actor_properties.sort();
    CollisionFilter filter;
    filter.collides_with = ~u64(0);
    properties._collision_filters.insert(IdString32("mover"), filter);
    properties._collision_filters.sort();
    physics_properties::online(nullptr, &properties);
    sdk = new PhysicsSDK(nullptr, allocator);

    loader = allocator.make_new<ResourceLoader>(registry, nullptr, allocator);
    resources = allocator.make_new<ResourceManager>(*loader, allocator);
    ResourceTypeCallbacks kept;  // the test frees what it puts online
    kept.unload = [](void*, void*, Allocator&, void*) {};
    for (const char* type : {"unit", "material", "bones", "state_machine"})
      resources->register_type(type, kept);
    make_world();
  }
  void TearDown() override {
    destroy_world();
    apply();
    for (auto& [type, name] : online)
      resources->unload(IdString64(type.c_str()), IdString64(name.c_str()), allocator);
    for (UnitResource* r : unit_resources)
      allocator.make_delete(r);
    for (MaterialResource* m : material_resources)
      allocator.make_delete(m);
    bones.clear();
    layers.clear();
    allocator.make_delete(resources);
    allocator.make_delete(loader);
    delete sdk;
    physics_properties::offline(nullptr, &properties);
    allocator.make_delete(&properties);
    EXPECT_EQ(UnitReference::count(), references_before);
    WorldTest::TearDown();
  }

  void make_world() { w = new World(resources, &jobs, &reflection, sdk, true); }
  void destroy_world() {
    World* gone = w;
    w = nullptr;
    delete gone;
  }

  // Puts a resource online under the name.
  void put(const char* type, const std::string& name, void* resource) {
    resources->set(IdString64(type), IdString64(name.c_str()), allocator, resource);
    online.emplace_back(type, name);
  }

  // A unit resource of three nodes and one mesh, online under `name` with a material resource of
  // the same name (the fixture's "stone" material).
  UnitResource& box_unit(const std::string& name) {
    UnitResource& r = *allocator.make_new<UnitResource>(allocator);
    unit_resources.push_back(&r);
    names.push_back(std::make_unique<std::string>(name));
    r.name = IdString64(names.back()->c_str());
    const char* node_names[] = {"body", "arm", "hand"};
    for (i32 i = 0; i < 3; ++i) {
      Matrix4x4 m = translation(i == 0 ? 0.f : 1.f, 0, 0);
      r.scene_graph.local.push_back(m);
      r.scene_graph.world.push_back(translation(f32(i), 0, 0));
      r.scene_graph.parents.push_back(i - 1);
      r.scene_graph.names.push_back(IdString32(node_names[i]));
    }
    MeshObject* mesh = r.renderables.push_back(allocator.make_new<MeshObject>(allocator));
    mesh->name = IdString32("body");
    mesh->geometry = &geometry;
    mesh->visibility = MeshObject::VIEW;
    MaterialResource& m = *allocator.make_new<MaterialResource>(allocator);
    material_resources.push_back(&m);
    MaterialSlot slot(allocator);
    slot.material.set_shader(IdString32("mesh"));
    m.materials.insert(IdString32("stone"), slot);
    m.materials.sort();
    put("unit", name, &r);
    put("material", name, &m);
    return r;
  }
  // Gives the resource a "bones" resource of one bone "body", so its units get a blender.
  void animate(UnitResource& r, const std::string& bones_name) {
    r.animation_blender_bones = String(allocator, bones_name.c_str());
    bones.push_back(std::make_unique<Vector<String>>(allocator));
    bones.back()->push_back(String(allocator, "body"));
    put("bones", bones_name, bones.back().get());
  }
  // An actor of the resource on the node: one sphere, static or dynamic.
  ActorResource& add_actor(UnitResource& r, const char* name, const char* node, bool dynamic = false) {
    ActorResource& a = *r.actors.push_back(allocator.make_new<ActorResource>(allocator));
    a.name = IdString32(name);
    a.node = IdString32(node);
    a.actor_template = IdString32(dynamic ? "dynamic" : "static");
    ShapeResource& sphere = a.shapes.push_back(ShapeResource(allocator));
    sphere.geometry[0] = 0.5f;
    sphere.material = IdString32("stone");
    sphere.shape_template = IdString32("solid");
    return a;
  }

  // What the next world update does for linked units: parents' nodes first, in the order given.
  static void follow_links(std::initializer_list<Unit*> units) {
    for (Unit* u : units) {
      u->_scene_graph.update_link_transform();
      u->_scene_graph.update_world(nullptr);
    }
  }

  static Matrix4x4 translation(f32 x, f32 y, f32 z) {
    Matrix4x4 m = {};
    m.v[0] = m.v[5] = m.v[10] = m.v[15] = 1.f;
    m.v[12] = x;
    m.v[13] = y;
    m.v[14] = z;
    return m;
  }
  static Vector3 position(const Matrix4x4& m) { return {m.v[12], m.v[13], m.v[14]}; }
  static std::vector<f32> xyz(const Matrix4x4& m) { return {m.v[12], m.v[13], m.v[14]}; }

  // The state messages written since the last apply, as {receiver type, message type}.
  std::vector<std::pair<u32, u32>> written() const {
    std::vector<std::pair<u32, u32>> out;
    const CommandStream& s = reflection.current_set()->stream(0);
    for (const RecordedMessage& m : decode_messages(s, s.start(), s.write_position()))
      out.emplace_back(m.as<StateMessageHead>().receiver_type, m.type);
    return out;
  }

  PhysicsProperties& properties;
  PhysicsSDK* sdk = nullptr;
  ResourceLoader* loader = nullptr;
  ResourceManager* resources = nullptr;
  World* w = nullptr;
  i32 references_before = 0;
  std::vector<std::pair<std::string, std::string>> online;
  std::vector<UnitResource*> unit_resources;
  std::vector<MaterialResource*> material_resources;
  std::vector<std::unique_ptr<std::string>> names;
  std::vector<std::unique_ptr<Vector<String>>> bones;
  std::vector<std::unique_ptr<AnimationStateMachine::Layers>> layers;
};

}  // namespace tundra::test
