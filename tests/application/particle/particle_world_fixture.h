#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "application/particle/billboard_visualizer.h"
#include "application/particle/particle_system.h"
#include "application/particle/particle_world.h"
#include "application/particle/particles_resource.h"
#include "foundation/resource/resource_loader.h"
#include "foundation/resource/resource_manager.h"
#include "tests/application/world/world_fixture.h"

namespace tundra::test {

// The shader templates a billboard without a material of its effect may ask for: "billboard"
// with every combination of its three defines, all drawing one program in the layer of the
// world fixture's layer "default".
inline const char* const BILLBOARD_TEMPLATES[] = {
    "billboard",          "billboard:PIVOT",           "billboard:ROTATION",           "billboard:VERTEX_COLOR",
    "billboard:PIVOT:ROTATION", "billboard:PIVOT:VERTEX_COLOR", "billboard:ROTATION:VERTEX_COLOR",
    "billboard:PIVOT:ROTATION:VERTEX_COLOR"};

// A render world with a particle world registered in it, as a game world has one: effects are
// compiled from text into "particles" resources put online in a resource manager, and each frame
// hands the state stream over and updates the render side by a given time step.
class ParticleWorldTest : public WorldTest {
protected:
  ParticleWorldTest()
      : billboards(*allocator.make_new<ShaderLibraryBuilder>(allocator)),
        loader(*allocator.make_new<ResourceLoader>(registry, nullptr, allocator)),
        resources(*allocator.make_new<ResourceManager>(loader, allocator)) {
    CompiledShader& s = billboards.shader("billboard_program");
    ConstantBufferLayout& local = billboards.buffer(s, "c_object");
    for (const char* m : {"world", "view", "proj"})
      billboards.variable(local, m, SHADER_VARIABLE_MATRIX);
    for (const char* name : BILLBOARD_TEMPLATES)
      billboards.templ(name, {{"default", {{"billboard_program", ""}}}});
    billboard_library = &billboards.finish();
    ShaderLibraryLoader::compute_pass_keys(*billboard_library, layers);
    manager->add_shaders(*billboard_library);
    manager->add_shader_templates(billboard_library->_templates);
    resources.register_type(IdString64("particles"), {});
    ResourceTypeCallbacks material;
    material.unload = material_resource::unload;
    resources.register_type(IdString64("material"), material);
    particles = allocator.make_new<ParticleWorld>(&resources, &jobs, &reflection, allocator);
    particles->create_render_object();
    apply();
  }
  void TearDown() override {
    allocator.make_delete(particles);
    particles = nullptr;
    apply();
    EXPECT_EQ(world.particle_world(), nullptr);
    for (const std::string& name : effects)
      resources.unload(IdString64("particles"), IdString64(name.c_str()), allocator);
    allocator.make_delete(&resources);
    allocator.make_delete(&loader);
    manager->remove_shaders(*billboard_library);
    manager->remove_shader_templates(billboard_library->_templates);
    allocator.make_delete(&billboards);
    WorldTest::TearDown();
  }

  // Compiles the effect text and puts it online under the name; returns the resource.
  const void* put(const char* name, const std::string& text) {
    u32 size = 0;
    void* block = particles_resource::compile_effect(text.data(), u32(text.size()), allocator, size, name);
    EXPECT_NE(block, nullptr) << text;
    resources.set(IdString64("particles"), IdString64(name), allocator, block);
    effects.push_back(name);
    return block;
  }

  // One frame of the world: the state stream applied, then the particle world's update by dt.
  void frame(f32 dt) {
    apply();
    run([&](RenderResourceContext& rc) { world.set_time(0.f, dt, &rc); });
  }

  RenderParticleWorld& render_side() { return *static_cast<RenderParticleWorld*>(world.particle_world()); }
  ParticleSystem* system(u32 id) { return render_side().find(id); }
  std::vector<u32> active_ids() {
    std::vector<u32> ids;
    for (const ParticleSystem* s : render_side().active())
      ids.push_back(s->effect_id());
    return ids;
  }

  // The requests the render side left since the last call, as (tag, payload) pairs.
  std::vector<std::pair<u32, std::vector<u8>>> requests() {
    Vector<u8> bytes(allocator);
    particles->take_requests(bytes);
    std::vector<std::pair<u32, std::vector<u8>>> out;
    for (u32 at = 0; at + 8 <= bytes.size();) {
      u32 size, tag;
      memcpy(&size, bytes.data() + at, 4);
      memcpy(&tag, bytes.data() + at + 4, 4);
      out.push_back({tag, std::vector<u8>(bytes.data() + at + 8, bytes.data() + at + 8 + size)});
      at += 8 + size;
    }
    return out;
  }

  ShaderLibraryBuilder& billboards;
  ShaderLibrary* billboard_library = nullptr;
  ResourceLoader& loader;
  ResourceManager& resources;
  ParticleWorld* particles = nullptr;
  std::vector<std::string> effects;
};

}  // namespace tundra::test
