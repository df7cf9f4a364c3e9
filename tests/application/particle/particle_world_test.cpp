/*
 * Drives particle effects from creation to drawing and checks the state they leave at each stage.
 * Most tests call the game-side ParticleWorld, then frame(), which applies the state stream and
 * updates the render side, and then look at the systems, links and recorded draw commands there.
 * Data also flows back: simulators append requests to a shared buffer, which a test takes and may
 * answer. Other tests make a ParticleSystem directly, look into billboard vertices, or exercise
 * the request buffer alone and under several threads. Destroyed systems pass through a retired
 * list and are freed a frame later, so many tests run extra frames before they unload anything.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "application/particle/simulators.h"
#include "engine/material/material.h"
#include "foundation/config/dynamic_config_value.h"
#include "foundation/config/simplified_json.h"
#include "tests/application/particle/particle_world_fixture.h"
#include "tests/support/log_capture.h"

namespace tundra::test {
namespace {

// A burst of three particles at the start, kept at the pose, drawn as sorted billboards of a
// position, a colour and a size (texcoord set 1).
std::string sparks(const char* life_time = "2", const char* extra_simulators = "") {
  // The life time is passed as text, so it is spliced in as written. The burst of three leaves one
  // of the four slots free, and the box of zero size puts the particles exactly at the pose.
  return std::string("life_time = ") + life_time + R"(
clouds = [{
	capacity = 4
	vector3_channels = ["position", "velocity"]
	float_channels = ["age", "life"]
	initializers = [{type = "position_box" x = [0, 0] y = [0, 0] z = [0, 0]}]
	simulators = [)" + extra_simulators + R"(]
	emitter = {bursts = [[0, 3]]}
	visualizers = [{
		type = "billboard"
		material = "sparks"
		sort = true
		channels = [
			{component = "position" type = "float3" name = "position"}
			{component = "color" type = "ubyte4" name = "color"}
			{component = "texcoord" type = "float2" set = 1 name = "size"}
		]
		vertex_writers = [
			{type = "copy_vector3" source = "position" dest = "position"}
			{type = "write_int" dest = "color" value = -1}
		]
	}]
}])";
}

Matrix4x4 at(f32 x, f32 y, f32 z) {
  Matrix4x4 m = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, z, 1}};
  return m;
}

void expect_matrix_near(const Matrix4x4& a, const Matrix4x4& b) {
  for (u32 i = 0; i < 16; ++i)
    EXPECT_NEAR(a.v[i], b.v[i], 1e-5f) << "element " << i;
}

// The batches recorded in a frame's dispatch.
std::vector<BatchPayload> batches(const std::vector<RecordedCommand>& commands) {
  // Batches keep the order in which they were recorded, across command boundaries.
  std::vector<BatchPayload> out;
  for (const RecordedCommand& c : commands)
    for (const RecordedMessage& m : c.messages)
      if (m.type == render_command::BATCH)
        out.push_back(m.as<BatchPayload>());
  return out;
}

using ParticleWorldMessagesTest = ParticleWorldTest;

TEST_F(ParticleWorldMessagesTest, IdsCountFromOneAndUnknownIdsChangeNothing) {
  put("fx/sparks", sparks());
  EXPECT_EQ(particles->create_particles(IdString64("fx/sparks"), at(0, 5, 0)), 1u);
  EXPECT_EQ(particles->create_particles(IdString64("fx/sparks"), at(0, 6, 0)), 2u);
  frame(0.1f);
  // No system has this id. The empty retired list below shows that the call did not take out one
  // of the others instead.
  particles->destroy_particles(99);
  frame(0.1f);
  EXPECT_EQ(active_ids(), (std::vector<u32>{1, 2}));
  EXPECT_TRUE(render_side().retired().empty());
}

TEST_F(ParticleWorldMessagesTest, ASystemDestroyedBeforeItsFirstUpdateIsRetiredUnrun) {
  put("fx/sparks", sparks());
  const u32 id = particles->create_particles(IdString64("fx/sparks"), at(0, 5, 0));
  particles->destroy_particles(id);
  // Creation and destruction arrive in the same frame, so the system goes straight to the retired
  // list. Elapsed time 0 and no particles show that it was never updated.
  frame(0.1f);
  EXPECT_TRUE(render_side().active().empty());
  ASSERT_EQ(render_side().retired().size(), 1u);
  EXPECT_EQ(render_side().retired()[0]->elapsed(), 0.f);
  EXPECT_EQ(render_side().retired()[0]->clouds()[0]->count, 0u);
  frame(0.1f);  // freed
  EXPECT_TRUE(render_side().retired().empty());
}

TEST_F(ParticleWorldMessagesTest, TheLaterOfTwoLinksGivesThePose) {
  put("fx/sparks", sparks());
  SceneGraph& graph = make_scene_graph({at(1, 0, 0), at(0, 0, 7)});
  apply();
  const u32 id = particles->create_particles(IdString64("fx/sparks"), at(0, 5, 0));
  particles->link_particles(id, 0, graph, at(0, 2, 0), LinkPolicy::UNLINK);
  particles->link_particles(id, 1, graph, at(0, 3, 0), LinkPolicy::UNLINK);
  frame(0.1f);
  EXPECT_EQ(render_side().links().size(), 2u);
  // The second link's offset (0, 3, 0) on node 1 at (0, 0, 7) gives (0, 3, 7). Neither the first
  // link nor the pose given at creation adds to it, though both links stay listed.
  expect_matrix_near(system(id)->pose(), at(0, 3, 7));
}

// What each policy makes of an effect whose unit's scene graph goes: the effect lives 1 second.
TEST_F(ParticleWorldMessagesTest, TheDeathOfALinkedSceneGraphAppliesTheLinksPolicy) {
  put("fx/sparks", sparks("1"));
  // DESTROY removes the system in the next update, STOP keeps it but ends its spawning, and UNLINK
  // keeps it spawning. The later checks therefore apply to the last two cases.
  struct Case {
    LinkPolicy policy;
    bool active_after;  // in the update after the graph went
    bool spawning;
  };
  for (const Case& c : {Case{LinkPolicy::DESTROY, false, false}, Case{LinkPolicy::STOP, true, false},
                        Case{LinkPolicy::UNLINK, true, true}}) {
    SCOPED_TRACE(u32(c.policy));
    SceneGraph& graph = make_scene_graph({at(0, 4, 0)});
    apply();
    const u32 id = particles->create_particles(IdString64("fx/sparks"), at(0, 0, 0));
    particles->link_particles(id, 0, graph, at(1, 0, 0), c.policy);
    frame(0.25f);
    EXPECT_EQ(system(id)->clouds()[0]->count, 3u);
    // The system keeps the last pose the link gave it: offset (1, 0, 0) on the node at (0, 4, 0),
    // so (1, 4, 0).
    reflection.destroy(graph.state);
    frame(0.25f);
    ASSERT_EQ(system(id) != nullptr, c.active_after);
    if (!system(id))
      continue;
    EXPECT_EQ(system(id)->spawning(), c.spawning);
    EXPECT_TRUE(render_side().links().empty());
    expect_matrix_near(system(id)->pose(), at(1, 4, 0));
    // It runs on at its last pose until its life time has passed.
    frame(0.25f);
    frame(0.25f);
    frame(0.25f);
    // This was the fifth update, and it brought the elapsed time to 1.25. The world looks for
    // expired systems before it advances them, so it still saw 1.0, and the system goes one frame
    // later.
    EXPECT_NE(system(id), nullptr) << "elapsed 1.0 is not past the life time";
    frame(0.25f);
    EXPECT_EQ(system(id), nullptr) << "elapsed 1.25 is";
  }
}

TEST_F(ParticleWorldMessagesTest, AReloadKeepsTheIdAndThePose) {
  const void* old_effect = put("fx/sparks", sparks());
  const void* new_effect = put("fx/other", sparks("5"));
  particles->create_particles(IdString64("fx/sparks"), at(0, 5, 0));
  const u32 id = particles->create_particles(IdString64("fx/sparks"), at(3, 5, 0));
  frame(0.5f);
  particles->reload_resource(old_effect, new_effect);
  // A step of zero applies the reload without reaching the burst, so the count of 0 below belongs
  // to the newly made system. With a positive step the burst would fill it again.
  frame(0.f);
  EXPECT_EQ(active_ids(), (std::vector<u32>{1, 2}));
  EXPECT_EQ(system(id)->effect(), new_effect);
  EXPECT_EQ(system(id)->life_time(), 5.f);
  expect_matrix_near(system(id)->pose(), at(3, 5, 0));
  EXPECT_EQ(system(id)->clouds()[0]->count, 0u) << "the particles of the old system are lost";
}

TEST_F(ParticleWorldMessagesTest, AnUnloadedResourceTakesItsSystemsWithIt) {
  const void* kept = put("fx/kept", sparks());
  const void* gone = put("fx/gone", sparks());
  particles->create_particles(IdString64("fx/gone"), at(0, 5, 0));
  particles->create_particles(IdString64("fx/kept"), at(0, 5, 0));
  const u32 third = particles->create_particles(IdString64("fx/gone"), at(0, 5, 0));
  frame(0.1f);
  // This leaves one system of the effect active and one retired, since a retired system still
  // refers to its effect. The unload has to clear both lists.
  particles->destroy_particles(third);
  frame(0.1f);  // the third is retired, freed a frame later
  std::atomic<u32> waiting{0};
  ParticleWorld::unloaded_everywhere(gone, &waiting);
  EXPECT_EQ(waiting.load(), 1u) << "one world was told";
  // Applying the state stream is enough to drop the systems, without an update. The counter goes
  // up for each world told and back down when that world is done, so zero means that no system
  // uses the effect any more.
  apply();
  EXPECT_EQ(waiting.load(), 0u) << "and has dropped the systems";
  EXPECT_EQ(active_ids(), (std::vector<u32>{2}));
  EXPECT_TRUE(render_side().retired().empty());
  EXPECT_EQ(system(2)->effect(), kept);
}

TEST_F(ParticleWorldMessagesTest, TheConsoleCommandSwitchesDebugDrawing) {
  struct Case {
    const char* message;
    const char* reply;
  };
  // The switch is static and outlives a test, so it is set to a known state first. The two "debug"
  // cases depend on their order: the first turns drawing on and the second turns it off again for
  // the tests that follow.
  RenderParticleWorld::set_debug_drawing(false);
  for (const Case& c : {Case{R"(command = "particles")", "debug        - toggles debug drawing"},
                        Case{R"(command = "particles" arg = [3])", "debug        - toggles debug drawing"},
                        Case{R"(command = "particles" arg = ["debug"])", "debug drawing: on"},
                        Case{R"(command = "particles" arg = ["debug"])", "debug drawing: off"}}) {
    // A fresh capture for each case, so that a reply to an earlier command cannot satisfy the
    // search.
    LogCapture log;
    DynamicConfigValue message(allocator);
    parse_simplified_json(c.message, c.message + strlen(c.message), message);
    RenderParticleWorld::console_command(nullptr, message);
    EXPECT_NE(log.text().find(c.reply), std::string::npos) << c.message << " gave " << log.text();
  }
}

TEST_F(ParticleWorldMessagesTest, TheRenderWorldDrawsParticlesAndTheirDebugCrossesLast) {
  put("fx/sparks", sparks());
  particles->create_particles(IdString64("fx/sparks"), at(0, 5, 0));
  frame(0.1f);
  RenderParticleWorld::set_debug_drawing(true);
  const std::vector<RecordedCommand> drawn = render();
  // Switched off before the checks, so that a failing one cannot leave debug drawing on for other
  // tests.
  RenderParticleWorld::set_debug_drawing(false);
  EXPECT_EQ(world.debug_lines()->lines.size(), 9u) << "three lines a particle";
  u32 instanced = 0;
  for (const BatchPayload& b : batches(drawn)) {
    // The frame may hold other batches, so the billboards are told apart by their instance count,
    // one for each particle. Each is a quad of two triangles.
    if (b.instance_count == 3) {
      ++instanced;
      EXPECT_EQ(b.primitive_count, 2u);
      EXPECT_EQ(b.resource_count, 4u) << "declaration, instances, quad vertices, quad indices";
    }
  }
  EXPECT_EQ(instanced, 1u);
  // Both go into the last context of the frame, after the debug lines.
  EXPECT_EQ(drawn.back().entry.context, drawn[drawn.size() - 2].entry.context);
  render();
  EXPECT_TRUE(world.debug_lines()->lines.empty()) << "debug drawing is off";
}

// Grid requests name the grid by effect, cloud and simulator; the test answers as the world will,
// with a flat ground at z = 0, and the particle that falls from z = 1 bounces in the update that
// first finds it below the ground.
TEST_F(ParticleWorldMessagesTest, AnsweredGridRequestsMakeFallingParticlesBounce) {
  put("fx/fall", R"(
clouds = [{
	capacity = 1
	vector3_channels = ["position", "velocity"]
	float_channels = ["bounces"]
	initializers = [
		{type = "position_box" x = [0, 0] y = [0, 0] z = [0, 0]}
		{type = "velocity_cone" velocity = [1, 1] theta = [0, 0]}
	]
	simulators = [
		{type = "grid_collision" restitution = 1 friction = 0 grid_size = 4 grid_cells = 5 max_bounces = 1}
		{type = "position_integrate"}
	]
	emitter = {bursts = [[0, 1]]}
}])");
  // The pose's z axis points down, and the cone's velocity with it.
  Matrix4x4 pose = at(0, 0, 1);
  // Turning both y and z around is a half turn about x, so the axes stay right-handed. The cone's
  // speed of 1 then gives the velocity (0, 0, -1).
  pose.v[5] = -1.f;
  pose.v[10] = -1.f;
  const u32 id = particles->create_particles(IdString64("fx/fall"), pose);
  const f32 dt = 0.25f;
  frame(dt);
  const auto r = requests();
  ASSERT_EQ(r.size(), 1u);
  ASSERT_EQ(r[0].first, u32(particle_request::GRID_SAMPLE));
  GridSampleRequest request;
  ASSERT_EQ(r[0].second.size(), sizeof request);
  memcpy(&request, r[0].second.data(), sizeof request);
  EXPECT_EQ(request.effect_id, id);
  EXPECT_EQ(request.cloud, 0u);
  EXPECT_EQ(request.record, 0u);
  // The grid is centred on the pose: a size of 4 starts at 0 - 4 / 2 = -2. Five samples a side
  // span four cells, so a cell is 4 / 4 = 1 wide, and the answer holds 5 * 5 = 25 heights.
  EXPECT_EQ(request.x0, -2.f);
  EXPECT_EQ(request.y0, -2.f);
  EXPECT_EQ(request.cell, 1.f);
  EXPECT_EQ(request.n, 5u);
  EXPECT_EQ(request.height, 1.f);
  const std::vector<f32> ground(25, 0.f);
  particles->answer_grid_sample(request, ground.data());

  // The particle was made at z = 1 at the end of the first update; each update collides first,
  // then moves it down by dt.
  u32 bounce_frame = 1;
  // z takes the values 1, 0.75, 0.5, 0.25 and 0, which makes bounce_frame 6. At exactly 0 the
  // particle is not yet below the ground: the fifth update moves it to -0.25 and the sixth finds
  // it there. Quarters are exact in floating point, so the count cannot drift.
  for (f32 z = 1.f; z >= 0.f; z -= dt)
    ++bounce_frame;
  const f32* bounces = nullptr;
  for (u32 f = 1; f <= bounce_frame; ++f) {
    frame(dt);
    CloudInstance& c = *system(id)->clouds()[0];
    // Offsets are in bytes within one particle: position takes 0 to 15 and velocity 16 to 31, so
    // bounces starts at 32. They change if the effect's channel list does.
    bounces = c.view().floats(32);
    const Float4* v = c.view().vectors(16);
    EXPECT_EQ(bounces[0], f == bounce_frame ? 1.f : 0.f) << "update " << f;
    EXPECT_EQ(v[0].z, f == bounce_frame ? 1.f : -1.f) << "update " << f;
  }
}

TEST_F(ParticleWorldMessagesTest, AnAnswerForASystemThatIsGoneWritesNothing) {
  put("fx/grid", R"(
clouds = [{
	capacity = 1
	vector3_channels = ["position", "velocity"]
	float_channels = ["bounces"]
	simulators = [{type = "grid_collision" restitution = 1 friction = 0 grid_size = 256 grid_cells = 256}]
}])");
  const u32 id = particles->create_particles(IdString64("fx/grid"), at(0, 0, 0));
  frame(0.1f);
  const auto r = requests();
  ASSERT_EQ(r.size(), 1u);
  GridSampleRequest request;
  memcpy(&request, r[0].second.data(), sizeof request);
  // The request was copied out beforehand, so its effect_id outlives the system. Answering after
  // two frames means the id is found in neither list.
  particles->destroy_particles(id);
  frame(0.1f);
  frame(0.1f);  // retired, then freed
  const std::vector<f32> heights(256 * 256, 2.f);
  particles->answer_grid_sample(request, heights.data());
  frame(0.1f);
  EXPECT_TRUE(render_side().active().empty());
}

// Systems made and updated directly, with a resource context and no render world.
class ParticleSystemTest : public ParticleWorldTest {
protected:
  // Each effect gets its own name from the number put so far, because TearDown unloads them by
  // name. The systems share the world's request buffer, which is why requests() sees what they
  // append.
  ParticleSystem& make(const std::string& text, const Matrix4x4& pose = at(0, 0, 0)) {
    const void* effect = put(("fx/" + std::to_string(effects.size())).c_str(), text);
    run([&](RenderResourceContext& rc) {
      made.push_back(allocator.make_new<ParticleSystem>(allocator, effect, pose, 1, &rc, nullptr, 0, nullptr,
                                                          particles->requests()));
    });
    return *made.back();
  }
  // The systems go first: the base class unloads the effects they read and deletes the world whose
  // request buffer they append to.
  void TearDown() override {
    for (ParticleSystem* s : made)
      allocator.make_delete(s);
    ParticleWorldTest::TearDown();
  }
  std::vector<ParticleSystem*> made;
};

TEST_F(ParticleSystemTest, ASpawnMakesWhatTheCapacityLeavesRoomFor) {
  ParticleSystem& s = make(R"(clouds = [{capacity = 4 vector3_channels = ["position"]
                              initializers = [{type = "position_box" x = [1, 1] y = [2, 2] z = [3, 3]}]}])");
  CloudInstance& c = *s.clouds()[0];
  u32 random = 1;
  cloud::spawn(c, at(0, 0, 0), {0, 0, 0}, 3, random);
  EXPECT_EQ(c.count, 3u);
  // Only one slot is left, so four of the five are dropped without an error. Slot 3 holds the
  // initialized position, which shows that the one particle that fits was fully made.
  cloud::spawn(c, at(0, 0, 0), {0, 0, 0}, 5, random);
  EXPECT_EQ(c.count, 4u);
  const Float4 p = c.view().vectors(0)[3];
  EXPECT_EQ(p.x, 1.f);
  EXPECT_EQ(p.z, 3.f);
}

TEST_F(ParticleSystemTest, WithoutSpawningRequestsStillGoToTheWorld) {
  ParticleSystem& s = make(R"(clouds = [{
	capacity = 8
	vector3_channels = ["position", "velocity", "last_position"]
	float_channels = ["bounces"]
	simulators = [
		{type = "grid_collision" restitution = 1 friction = 0 grid_size = 4 grid_cells = 2}
		{type = "debug_draw"}
	]
	emitter = {rate = 100 bursts = [[0, 2]]}
}])");
  u32 random = 1;
  // With spawning off the emitter would never fill the cloud, so the particles are placed by hand.
  // Were it on, half a second at a rate of 100 plus the burst would change the count of 2.
  cloud::spawn(*s.clouds()[0], at(0, 0, 0), {0, 0, 0}, 2, random);
  s.set_spawning(false);
  s.update(0.5f);
  EXPECT_EQ(s.clouds()[0]->count, 2u);
  const auto r = requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].first, u32(particle_request::GRID_SAMPLE));
  EXPECT_EQ(r[1].first, u32(particle_request::DEBUG_LINES));
  // A record of debug lines holds a 4-byte count and then 24 bytes for each segment, one per
  // particle, so 4 + 48 = 52 bytes.
  EXPECT_EQ(r[1].second.size(), 4u + 2 * 24) << "n = 2 and two segments";
}

TEST_F(ParticleSystemTest, AgeAndExpiry) {
  struct Case {
    const char* life_time;
    std::vector<f32> steps;
    std::vector<f32> t;
    std::vector<bool> expired;
  };
  // The normalized time is elapsed time over life time, held at 1: steps of 0.5, 1 and 1 with a
  // life of 2 give 0.25, 0.75 and 1 instead of 1.25. A life of zero, below zero or NaN reads as 1
  // and expires with the first update, even one of zero length.
  const Case cases[] = {
      {"2", {0.5f, 1.f, 1.f}, {0.25f, 0.75f, 1.f}, {false, false, true}},
      {"2", {1.f, 1.f}, {0.5f, 1.f}, {false, false}},  // exactly its life time: not past it
      {"0", {0.f}, {1.f}, {true}},
      {"-1", {0.5f}, {1.f}, {true}},
      {"nan", {0.5f}, {1.f}, {true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.life_time);
    // The compile refuses these: the effect is patched after it.
    const bool nan = strcmp(c.life_time, "nan") == 0, negative = c.life_time[0] == '-';
    ParticleSystem& s = make(sparks(nan || negative ? "1" : c.life_time));
    if (nan || negative) {
      const f32 q = nan ? std::numeric_limits<f32>::quiet_NaN() : std::strtof(c.life_time, nullptr);
      // The life time is the first four bytes of the compiled effect. The patch comes after the
      // system was made and still takes effect, so the system has to read the value from the
      // resource and not from a copy.
      memcpy(const_cast<void*>(s.effect()), &q, 4);
    }
    EXPECT_FALSE(s.is_expired());
    for (u32 i = 0; i < c.steps.size(); ++i) {
      s.update(c.steps[i]);
      EXPECT_EQ(s.normalized_time(), c.t[i]) << "after update " << i;
      EXPECT_EQ(s.is_expired(), c.expired[i]) << "after update " << i;
    }
  }
}

TEST_F(ParticleSystemTest, SystemsTakeTheirRandomStatesFromTheProcessGenerator) {
  EXPECT_EQ(particle_tools::lcg(0), 1013904223u);
  EXPECT_EQ(particle_tools::lcg(1013904223u), 1196435762u);
  // Earlier tests in the same process may have made systems already, so the states are checked
  // relative to this one. The fixed numbers apply when none has.
  const u32 state = particle_tools::random_state();
  ParticleSystem& a = make(sparks());
  ParticleSystem& b = make(sparks());
  EXPECT_EQ(a.random(), particle_tools::lcg(state));
  EXPECT_EQ(b.random(), particle_tools::lcg(a.random()));
  if (state == 0) {  // the first two systems of the process
    EXPECT_EQ(a.random(), 1013904223u);
    EXPECT_EQ(b.random(), 1196435762u);
  }
}

// Billboards

std::string billboard(const char* channels, bool sort = false) {
  // No material resource comes with the effect, so the visualizer makes its own unless a test
  // supplies one with a slot called "none". The vertex writer fills the position, whatever other
  // elements are passed in.
  return std::string(R"(clouds = [{
	capacity = 4
	vector3_channels = ["position"]
	initializers = [{type = "position_box" x = [0, 0] y = [0, 0] z = [0, 0]}]
	emitter = {bursts = [[0, 3]]}
	visualizers = [{type = "billboard" material = "none" sort = )") +
         (sort ? "true" : "false") + " channels = [" + channels +
         R"(] vertex_writers = [{type = "copy_vector3" source = "position" dest = "position"}]}]
}])";
}

class BillboardTest : public ParticleWorldTest {
protected:
  // The zero step makes the system but does not fire its burst, so tests get an empty cloud and
  // run another frame when they need particles. The name is fixed: a second call needs the first
  // effect unloaded.
  ParticleSystem& start(const std::string& text) {
    put("fx/billboard", text);
    const u32 id = particles->create_particles(IdString64("fx/billboard"), at(0, 0, 0));
    frame(0.f);
    return *system(id);
  }
  static std::string shader_of(const BillboardVisualizer& v) {
    char name[64];
    BillboardVisualizer::shader_name(v.record(), name, sizeof name);
    return name;
  }
};

TEST_F(BillboardTest, ElementsGiveTheStrideTheDeclarationAndTheShader) {
  // The declaration has one element more than the channels, for the quad's corner. Strides add up
  // the types: float3, ubyte4 and float2 make 12 + 4 + 8 = 24. The shader's defines follow from
  // component and set, not from the name: set 1 gives ROTATION even for "size". The two orders of
  // pivot and rotation must give one shader name.
  struct Case {
    const char* channels;
    u32 stride;
    u32 elements;
    const char* shader;
  };
  const char* const position = R"({component = "position" type = "float3" name = "position"} )";
  const Case cases[] = {
      {R"({component = "color" type = "ubyte4" name = "color"}
          {component = "texcoord" type = "float2" set = 1 name = "size"})", 24, 4, "billboard:ROTATION:VERTEX_COLOR"},
      {R"({component = "texcoord" type = "float1" set = 1 name = "rotation"}
          {component = "texcoord" type = "float2" set = 6 name = "pivot"})", 24, 4, "billboard:PIVOT:ROTATION"},
      {R"({component = "texcoord" type = "float2" set = 6 name = "pivot"}
          {component = "texcoord" type = "float1" set = 1 name = "rotation"})", 24, 4, "billboard:PIVOT:ROTATION"},
      {"", 12, 2, "billboard"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shader);
    ParticleSystem& s = start(billboard((std::string(position) + c.channels).c_str()));
    ASSERT_EQ(s.visualizers().size(), 1u);
    const BillboardVisualizer& v = *s.visualizers()[0];
    EXPECT_EQ(v.record().stride, c.stride);
    EXPECT_EQ(v.declaration().element_count, c.elements);
    EXPECT_EQ(shader_of(v), c.shader);
    EXPECT_TRUE(v.owns_material());
    // The quad's corner comes first, from stream 1 per vertex; the record's elements per instance.
    EXPECT_EQ(v.declaration().elements[0].input_slot, 1u);
    EXPECT_EQ(v.declaration().elements[0].semantic_index, 1u);
    EXPECT_EQ(v.declaration().elements[1].per_instance, 1u);
    // Room for the full capacity of 4 is there from the start, although no particle is alive yet.
    EXPECT_EQ(v.vertices().size(), c.stride * 4);
    // The first frame retires the system and the second frees it, and only then may its effect be
    // unloaded. Dropping the name from the list keeps TearDown from unloading it again; s and v
    // must not be used past this point.
    particles->destroy_particles(s.effect_id());
    frame(0.f);
    frame(0.f);
    resources.unload(IdString64("particles"), IdString64("fx/billboard"), allocator);
    effects.pop_back();
  }
}

TEST_F(BillboardTest, AnEffectsMaterialIsDrawnWithItsRenderTwin) {
  put("fx/billboard", billboard(R"({component = "position" type = "float3" name = "position"})"));
  MaterialResource& materials = *allocator.make_new<MaterialResource>(allocator);
  materials.materials.reserve(1);
  MaterialSlot slot(allocator);
  slot.material.set_shader(IdString32("billboard"));
  // The visualizer finds this material because the resource has the effect's name and the slot has
  // the name in its material field. Both have to be in place before the system is created.
  materials.materials.insert(IdString32("none"), slot);
  materials.materials.sort();
  Material& m = materials.materials[IdString32("none")].material;
  reflection.create<RenderMaterial>(m.state, world.allocator(), m, *manager);
  resources.set(IdString64("material"), IdString64("fx/billboard"), allocator, &materials);
  const u32 id = particles->create_particles(IdString64("fx/billboard"), at(0, 0, 0));
  frame(0.1f);  // made, and the burst's particles with it
  const BillboardVisualizer& v = *system(id)->visualizers()[0];
  EXPECT_FALSE(v.owns_material());
  EXPECT_EQ(v.material(), world.find(m.state.handle));
  // The material resource goes while the effect runs: the twin stays with the render world and
  // the billboards draw on with it.
  Holder& twin = hold();
  // The state is copied because m dies with the resource. The copy is what lets the test destroy
  // the render twin at the end, after it has asked for the system's destruction.
  twin.state = m.state;
  resources.unload(IdString64("material"), IdString64("fx/billboard"), allocator);
  u32 drawn = 0;
  for (const BatchPayload& b : batches(render()))
    drawn += b.instance_count == 3 ? 1 : 0;
  EXPECT_EQ(drawn, 1u);
  particles->destroy_particles(id);
  reflection.destroy(twin.state);
  frame(0.f);
  frame(0.f);
}

TEST_F(BillboardTest, SortedVerticesGoNearestFirstAlongTheViewAxis) {
  ParticleSystem& s = start(billboard(R"({component = "position" type = "float3" name = "position"}
                                          {component = "color" type = "ubyte4" name = "color"})",
                                      true));
  frame(0.1f);  // the burst's particles
  CloudInstance& c = *s.clouds()[0];
  ASSERT_EQ(c.count, 3u);
  Float4* p = c.view().vectors(0);
  // Ascending y is near to far in the fixture's view, so these come out as 1, 3, 5, which is 2 * i
  // + 1. They are written after the last update and before render(), so no simulator touches them
  // in between.
  const f32 ys[3] = {5.f, 1.f, 3.f};
  for (u32 i = 0; i < 3; ++i)
    p[i] = {f32(i), ys[i], 0.f, 0.f};
  render();
  const BillboardVisualizer& v = *s.visualizers()[0];
  EXPECT_EQ(v.instance_stream().count, 3u);
  for (u32 i = 0; i < 3; ++i) {
    f32 position[3];
    // A vertex is 12 bytes of position and 4 of colour, hence the step of 16.
    memcpy(position, v.vertices().data() + i * 16, sizeof position);
    EXPECT_EQ(position[1], f32(2 * i + 1)) << "vertex " << i;
  }
  EXPECT_EQ(p[0].y, 5.f) << "the particles keep their order";
}

TEST_F(BillboardTest, NoLiveParticlesPostsAnEmptyUpdateAndDrawsNothing) {
  ParticleSystem& s = start(billboard(R"({component = "position" type = "float3" name = "position"})"));
  const std::vector<RecordedCommand> drawn = render();
  EXPECT_EQ(s.clouds()[0]->count, 0u);
  u32 updates = 0;
  for (const RecordedCommand& c : drawn)
    for (const RecordedMessage& m : c.messages)
      if (m.type == render_command::UPDATE_VERTEX_STREAM &&
          m.as<StreamPayload>().descriptor.header.render_resource_handle ==
              s.visualizers()[0]->instance_stream().header.render_resource_handle) {
        ++updates;
        EXPECT_EQ(m.as<StreamPayload>().descriptor.count, 0u);
      }
  EXPECT_EQ(updates, 1u);
  for (const BatchPayload& b : batches(drawn))
    EXPECT_NE(b.instance_count, 0u);
  EXPECT_EQ(s.visualizers()[0]->batch().instance_count, 0u);
}

// A world that renders but is not updated never takes its requests: past the cap they are
// dropped with one warning, and taking them starts anew.
class ParticleRequestsTest : public TracedTest {};

TEST_F(ParticleRequestsTest, RequestsNobodyTakesAreCappedWithOneWarning) {
  ParticleRequests* requests = ParticleRequests::create(allocator);
  // Each record adds a header of 8 bytes, so one append takes exactly 64 KiB. The loop offers
  // twice the cap: the first half fills it to the last byte and is kept, the rest is refused.
  const std::vector<u8> lines(64 * 1024 - 8, 1);
  LogCapture log;
  u32 kept = 0;
  for (u32 i = 0; i < 2 * ParticleRequests::MAX_BYTES / (64 * 1024); ++i)
    kept += requests->append(particle_request::DEBUG_LINES, lines.data(), u32(lines.size())) ? 1 : 0;
  EXPECT_EQ(kept, ParticleRequests::MAX_BYTES / (64 * 1024));
  const std::string text = log.text();
  // This check must come with the next one: without any warning find and rfind would both return
  // npos and compare equal.
  EXPECT_NE(text.find("particle requests"), std::string::npos) << text;
  EXPECT_EQ(text.find("particle requests"), text.rfind("particle requests")) << "one warning: " << text;
  Vector<u8> taken(allocator);
  requests->take(taken);
  EXPECT_EQ(taken.size(), ParticleRequests::MAX_BYTES);
  // Taking the records empties the buffer, so there is room again.
  EXPECT_TRUE(requests->append(particle_request::DEBUG_LINES, lines.data(), u32(lines.size())));
  requests->release();
}

// 100 systems updated by six workers append requests while another thread (the world's main
// thread) takes them: every record arrives whole, none is lost or taken twice.
class ParticleWorldConcurrencyTest : public RendererTest {};

TEST_F(ParticleWorldConcurrencyTest, RequestsAppendedOnWorkersAreTakenWhole) {
  ParticleRequests* requests = ParticleRequests::create(allocator);
  const std::string text = R"(clouds = [{capacity = 2 vector3_channels = ["position", "last_position"]
                                    simulators = [{type = "debug_draw"}] emitter = {bursts = [[0, 2]]}}])";
  u32 size = 0;
  void* effect = particles_resource::compile_effect(text.data(), u32(text.size()), allocator, size, "fx/lines");
  ASSERT_NE(effect, nullptr);
  ThreadPool* pool = allocator.make_new<ThreadPool>(6, registry, profiler);
  pool->add_thread(u32(current_thread_id()));
  JobManager* jobs = allocator.make_new<JobManager>(*pool);
  std::vector<ParticleSystem*> systems;
  // The systems share one effect block. They get no resource context, which works here because the
  // effect has no visualizers.
  for (u32 i = 0; i < 100; ++i)
    systems.push_back(allocator.make_new<ParticleSystem>(allocator, effect, at(0, 0, 0), i + 1, nullptr, nullptr, 0,
                                                         nullptr, requests));

  constexpr u32 UPDATES = 20;
  std::atomic<bool> done{false};
  // The taker thread alone writes records and fault, and the test reads them after join, so
  // neither has to be atomic.
  u32 records = 0;
  std::string fault;
  std::thread taker([&] {
    Vector<u8> taken(allocator);
    auto drain = [&] {
      // The vector is reused without being cleared: take replaces its contents, or records would
      // be counted twice.
      requests->take(taken);
      for (u32 at = 0; at < taken.size();) {
        u32 payload, tag, n;
        memcpy(&payload, taken.data() + at, 4);
        memcpy(&tag, taken.data() + at + 4, 4);
        memcpy(&n, taken.data() + at + 8, 4);
        // A wrong size would send the walk to a meaningless offset, so it stops at the first bad
        // record. A whole one is 8 + 4 + 48 = 60 bytes.
        if (payload != 4 + 2 * 24 || tag != particle_request::DEBUG_LINES || n != 2) {
          fault = "a torn record";
          return;
        }
        ++records;
        at += 8 + payload;
      }
    };
    while (!done.load())
      drain();
    // One more pass after the flag is seen, for records appended between the last take and the end
    // of the updates.
    drain();
  });
  for (u32 u = 0; u < UPDATES; ++u)
    particle_world_job::run(jobs, systems.data(), u32(systems.size()), 0.01f);
  done = true;
  taker.join();
  EXPECT_EQ(fault, "");
  // The simulators run before the emitter, so a system has nothing to draw in its first update and
  // leaves one record in each of the other 19: 1900 in total.
  EXPECT_EQ(records, 100 * (UPDATES - 1)) << "the first update makes the particles";
  // The systems go before the effect they read and the request buffer they append to.
  for (ParticleSystem* s : systems)
    allocator.make_delete(s);
  allocator.make_delete(jobs);
  allocator.make_delete(pool);
  allocator.deallocate(effect);
  requests->release();
}

}  // namespace
}  // namespace tundra::test
