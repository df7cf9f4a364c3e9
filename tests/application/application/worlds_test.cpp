// Worlds made and released by the Application, and the settings they take.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "application/rendering/render_interface.h"
#include "application/sound/sound_world.h"
#include "application/sound/wav_resource.h"
#include "application/world/unit_resource.h"
#include "engine/material/material_resource.h"
#include "engine/scene/mesh_geometry.h"
#include "engine/scene/mesh_object.h"
#include "application/world/world.h"
#include "engine/renderer/viewport.h"
#include "foundation/resource/resource_manager.h"
#include "tests/application/application/application_fixture.h"

namespace tundra {
namespace {

// Sound worlds open SDL's "dummy" driver, which needs no sound card; fatal reports do not wait
// for a console tool.
class WorldsTest : public ApplicationTest {
protected:
  void SetUp() override {
    ApplicationTest::SetUp();
    const char* driver = getenv("SDL_AUDIODRIVER");
    chosen_driver = driver ? driver : "";
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    set_error_console_pause_seconds(0.0);
  }
  void TearDown() override {
    set_error_console_pause_seconds(5.0);
    if (chosen_driver.empty())
      unsetenv("SDL_AUDIODRIVER");
    else
      setenv("SDL_AUDIODRIVER", chosen_driver.c_str(), 1);
    ApplicationTest::TearDown();
  }

  std::string chosen_driver;
};

std::string pointer_text(const void* p) {
  char text[32];
  snprintf(text, sizeof text, "%p", p);
  return text;
}

// Worlds are made with their render side and registered; a released world is destroyed, its
// render side goes after it on the render thread, and the others keep their order. What was
// made comes back to the Application and to the render interface: once the first worlds are gone,
// another one made and released leaves both as they were.
TEST_F(WorldsTest, WorldsAreMadeAndReleasedThroughTheRenderInterface) {
  Application& app = make();
  app.init();
  RenderInterface& ri = *app.render_interface();
  World* a = app.new_world();
  World* b = app.new_world();
  World* c = app.new_world();
  EXPECT_EQ(std::vector<World*>(app.worlds().begin(), app.worlds().end()), (std::vector<World*>{a, b, c}));
  EXPECT_NE(a->state_reflection(), b->state_reflection());
  Viewport* viewport = app.create_viewport(b, "default");
  ASSERT_NE(viewport, nullptr);
  EXPECT_EQ(b->viewports().size(), 1u);
  EXPECT_FATAL(app.create_viewport(b, "missing"), "Assertion failed: _viewport_templates.has(name)\nCould not find viewport template");
  for (int frame = 0; frame < 3; ++frame)
    EXPECT_TRUE(app.update());
  app.destroy_viewport(b, viewport);
  EXPECT_TRUE(b->viewports().empty());

  app.release_world(b);
  EXPECT_EQ(std::vector<World*>(app.worlds().begin(), app.worlds().end()), (std::vector<World*>{a, c}));
  // Released already, or never made here: reported naming it, and nothing goes twice.
  for (World* stranger : {b, reinterpret_cast<World*>(&app), static_cast<World*>(nullptr)}) {
    EXPECT_FATAL(app.release_world(stranger),
                 "Cannot release the world " + pointer_text(stranger) + ": it is no live world of this application");
  }
  EXPECT_EQ(app.worlds().size(), 2u);
  app.release_world(a);
  app.release_world(c);
  EXPECT_TRUE(app.worlds().empty());
  EXPECT_TRUE(app.update());
  ri.wait_until_idle();
  const u32 render_side = ri.allocations(), held = app.allocations();
  World* again = app.new_world();
  EXPECT_TRUE(app.update());
  app.release_world(again);
  EXPECT_TRUE(app.update());
  ri.wait_until_idle();
  EXPECT_EQ(ri.allocations(), render_side);
  EXPECT_EQ(app.allocations(), held);
}

// A world the scripts never gave back is reported at shutdown and released while the services it
// uses still stand, so the shutdown ends without a leak.
TEST_F(WorldsTest, AWorldLeftAtShutdownIsReportedAndReleased) {
  Application& app = make();
  app.init();
  World* left = app.new_world();
  app.create_viewport(left, "default");
  EXPECT_TRUE(app.update());
  log.clear();
  destroy();
  EXPECT_NE(log.text().find("error [Application] The world " + pointer_text(left) +
                            " was never released; it is released at shutdown\n"),
            std::string::npos)
      << log.text();
}

// The settings a world and its viewports take: the viewport's aspect ratio from "aspect_ratio" (a
// number from 0.01 to 100; -1 when absent), and a world that plays nothing when "sound"/"disabled" is true.
TEST_F(WorldsTest, WorldsTakeTheAspectRatioAndSoundSettings) {
  const struct {
    const char* settings;
    f32 aspect;
    bool sound;
  } cases[] = {
      {"", -1.f, true},
      {"aspect_ratio = 2\nsound = { disabled = true }\n", 2.f, false},
      {"aspect_ratio = 1.5\nsound = { disabled = false }\n", 1.5f, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    Application& app = make(c.settings);
    app.init();
    ResourceManager& resources = *app.resource_manager();
    const auto* tone = static_cast<const WavResource*>(resources.get("wav", "sounds/tone"));
    ASSERT_NE(tone, nullptr);
    World* world = app.new_world();
    EXPECT_EQ(app.create_viewport(world, "default")->aspect, c.aspect);
    SoundWorld& sound = *world->sound_world();
    EXPECT_EQ(sound.enabled(), c.sound);
    const u32 id = sound.play(*tone, true);
    EXPECT_EQ(id != 0, c.sound);
    EXPECT_TRUE(app.update());
    sound.stop(id);
    app.destroy_viewport(world, world->viewports()[0]);
    app.release_world(world);
    destroy();
    allocator.make_delete(command_line);
    command_line = nullptr;
  }
  // A value of another kind is refused as the settings are read, naming the file and the key.
  for (const char* settings : {"aspect_ratio = \"wide\"\n", "sound = { disabled = \"yes\" }\n"}) {
    SCOPED_TRACE(settings);
    Application& app = make(settings);
    const std::string message = test::fatal_message([&] { app.init(); });
    EXPECT_NE(message.find(settings[0] == 'a' ? ".ini: aspect_ratio is the string \"wide\", where a number"
                                              : ".ini: sound.disabled is the string \"yes\", where true or false"),
              std::string::npos)
        << message;
    destroy();
    allocator.make_delete(command_line);
    command_line = nullptr;
  }
}

// A unit resource unloaded or taken offline while one of its units lives is reported naming it
// and kept until the unit goes. Its record then waits for a fence and for the render side to let
// go of its skin: the skinned arm's render twin goes only when its destroy record is delivered.
TEST_F(WorldsTest, AUnitResourceOutlivesItsUnitsAndTheRenderSideReadingIt) {
  Application& app = make();
  app.init();
  ResourceManager& resources = *app.resource_manager();
  const IdString64 type("unit"), arm("characters/arm");
  // The unit, and what its animation needs (the material is the test's own).
  const char* const animation_types[] = {"bones", "state_machine", "animation"};
  for (const char* t : animation_types)
    resources.load(IdString64(t), arm, nullptr, allocator);
  resources.load(type, arm, nullptr, allocator);
  resources.flush();
  for (const char* t : animation_types)
    resources.resolve(IdString64(t), arm);
  auto* record = static_cast<UnitResource*>(resources.lookup(type, arm));
  ASSERT_NE(record, nullptr);
  ASSERT_FALSE(record->skins.empty());
  // The arm's meshes take their materials from a material resource of its name.
  auto* materials = allocator.make_new<MaterialResource>(allocator);
  for (const MeshObject* mesh : record->renderables) {
    for (const MeshGeometryBatch& batch : mesh->geometry->batches) {
      if (materials->has_material(batch.material))
        continue;
      MaterialSlot slot(allocator);
      slot.material.set_shader(IdString32("mesh"));
      materials->materials.insert(batch.material, slot);
      materials->materials.sort();
    }
  }
  resources.set(IdString64("material"), arm, allocator, materials);
  World* world = app.new_world();
  const Matrix4x4 pose = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
  Unit* units[] = {world->spawn_unit(arm, pose), world->spawn_unit(arm, pose)};
  ASSERT_NE(units[0], nullptr);
  EXPECT_EQ(record->live_units, 2u);
  log.clear();
  unit_resource::offline(&app, record);
  EXPECT_NE(log.text().find("The unit resource characters/arm goes offline while 2 of its units live"),
            std::string::npos)
      << log.text();
  resources.unload(type, arm, allocator);
  EXPECT_NE(log.text().find("The unit resource characters/arm is unloaded while 2 of its units live"),
            std::string::npos)
      << log.text();
  EXPECT_FALSE(resources.is_online(type, arm));
  // Kept: the units still read it, and nothing waits to be freed yet.
  const u32 waiting = unit_resource::unloaded_waiting();
  world->destroy_unit(units[0]);
  EXPECT_EQ(record->live_units, 1u);
  EXPECT_EQ(unit_resource::unloaded_waiting(), waiting);
  world->destroy_unit(units[1]);
  EXPECT_EQ(unit_resource::unloaded_waiting(), waiting + 1);
  // Fences come and go, but the render twins were never told to go: the record stays.
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(app.update());
  EXPECT_EQ(unit_resource::unloaded_waiting(), waiting + 1);
  // The destroy records reach the render side; the fence after that frees the record.
  app.render_interface()->update_world(world, 0.f, 0.f);
  app.render_interface()->wait_until_idle();
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(app.update());
  EXPECT_EQ(unit_resource::unloaded_waiting(), waiting);
  app.release_world(world);
  resources.unload(IdString64("material"), arm, allocator);
  for (const char* t : animation_types)
    resources.unload(IdString64(t), arm, allocator);
}

}  // namespace
}  // namespace tundra
