#include "engine/animation/animation_state_machine.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <filesystem>
#include <fstream>

#include "engine/animation/animation_processing.h"
#include "engine/animation/animation_resource.h"
#include "engine/collada/collada_document.h"
#include "foundation/filesystem/file_system.h"
#include "foundation/io/archive.h"
#include "foundation/io/memory_buffers.h"
#include "foundation/resource/data_compile_params.h"
#include "foundation/resource/data_compiler.h"
#include "foundation/resource/exploded_database.h"
#include "foundation/resource/resource_loader.h"
#include "foundation/resource/resource_manager.h"
#include "tests/engine/animation/blender_fixture.h"
#include "tests/support/returning_errors.h"
#include "tests/support/temp_directory.h"

namespace tundra::test {
namespace state_machine_test {
namespace {

namespace smr = state_machine_resource;
using Layers = AnimationStateMachine::Layers;

u32 id(const char* name) { return IdString32(String(name)).id(); }

// Compiled bytes written field by field.
struct Bytes {
  Bytes& u(u32 v) { return put(&v, 4); }
  Bytes& i(i32 v) { return put(&v, 4); }
  Bytes& f(f32 v) { return put(&v, 4); }
  Bytes& b(u8 v) { return put(&v, 1); }
  Bytes& s(const std::string& text) {
    u(u32(text.size()));
    return put(text.data(), u32(text.size()));
  }
  Bytes& put(const void* p, u32 n) {
    bytes.append(static_cast<const char*>(p), n);
    return *this;
  }
  std::string bytes;
};

struct Trigger {
  u32 name;
  const char* text;
  void* owner;
};

// The records of a trigger stream, walked by their sizes.
std::vector<Trigger> triggers_in(const Vector<u8>& stream) {
  std::vector<Trigger> out;
  for (u32 at = 0; at + 8 <= stream.size();) {
    u32 size, type;
    memcpy(&size, stream.data() + at, 4);
    memcpy(&type, stream.data() + at + 4, 4);
    EXPECT_EQ(size, TRIGGER_RECORD_PAYLOAD);
    EXPECT_EQ(type, TRIGGER_RECORD_TYPE);
    Trigger t;
    memcpy(&t.name, stream.data() + at + 8, 4);
    memcpy(&t.text, stream.data() + at + 12, sizeof t.text);
    memcpy(&t.owner, stream.data() + at + 12 + sizeof t.text, sizeof t.owner);
    out.push_back(t);
    at += 8 + size;
  }
  return out;
}

class AnimationStateMachineTest : public BlenderFixture {
protected:
  void SetUp() override {
    BlenderFixture::SetUp();
    loader = std::make_unique<ResourceLoader>(registry, nullptr, allocator);
    resources = std::make_unique<ResourceManager>(*loader, allocator);
    resources->register_type("animation", {});
    machines = std::make_unique<AnimationStateMachineManager>(*resources);
  }
  void TearDown() override {
    bone_names.reset();
    machines.reset();
    for (Layers* l : loaded)
      smr::unload(nullptr, l, allocator, nullptr);
    resources.reset();
    loader.reset();
    BlenderFixture::TearDown();
  }

  std::string compile(const std::string& source) {
    TempDirectory source_dir;
    source_dir.write("m.state_machine", source);
    return compile_file(source_dir, "m.state_machine", smr::compile);
  }
  // What the data compiler's callback makes of a source file.
  std::string compile_file(const TempDirectory& source_dir, const char* path,
                           void (*compiler)(DataCompileParams&, CompileOutput&)) {
    TempDirectory data_dir;
    DataCompiler data_compiler(source_dir.path().c_str(), data_dir.path().c_str(), "", "win32", allocator);
    DataCompileParams params(data_compiler, data_compiler, data_compiler.platform());
    params.set_source_path(String(allocator, path));
    CompileOutput out;
    compiler(params, out);
    std::string bytes(static_cast<const char*>(out.data), out.size);
    params.allocator().deallocate(out.data);
    return bytes;
  }
  template <class Load = decltype(&smr::load)>
  void* load_with(const std::string& bytes, const char* name, Load loader = smr::load) {
    InputArchive in(SharedPtr<InputBuffer>(allocator.make_new<MemoryInputBuffer>(bytes.data(), u32(bytes.size())),
                                           allocator),
                    allocator);
    const IdString64 resource{String(name)};
    return loader(nullptr, &resource, in, allocator, nullptr);
  }
  Layers& load(const std::string& bytes, const char* name = "m") {
    loaded.push_back(static_cast<Layers*>(load_with(bytes, name)));
    return *loaded.back();
  }
  // Animations "a", "b" and "c" of the bone count, online.
  void animations() {
    const char* names[] = {"a", "b", "c"};
    for (u32 i = 0; i < 3; ++i)
      resources->set("animation", names[i], allocator, const_cast<void*>(animation(1.0f + f32(i))));
  }
  // A machine of the source on a new blender, owned by `owner`.
  AnimationStateMachine& machine(const std::string& source, void* owner = nullptr) {
    if (!bone_names)
      bone_names.emplace(bones());
    blender = manager->create(bone_graph(), *bone_names);
    return *machines->create(load(compile(source)), *blender, owner);
  }
  // One frame of a world: the player, then the machines, then the blenders.
  void frame(f32 dt) {
    player->update();
    machines->update(dt);
    manager->update(dt);
    profiler.update();
  }
  u32 state_index(const AnimationStateMachine& m, u32 layer) {
    const smr::State* s = m.state(layer);
    return s ? u32(s - (*loaded.back())[layer].states.begin()) : ~0u;
  }
  std::vector<u32> fired() {
    std::vector<u32> out;
    for (const Trigger& t : triggers_in(machines->trigger_stream()))
      out.push_back(t.name);
    machines->trigger_stream().clear();
    return out;
  }

  std::unique_ptr<ResourceLoader> loader;
  std::unique_ptr<ResourceManager> resources;
  std::unique_ptr<AnimationStateMachineManager> machines;
  std::vector<Layers*> loaded;
  AnimationBlender* blender = nullptr;
  std::optional<Vector<String>> bone_names;
};

// A small source compiles to these bytes: the first layer starts in state 0, the second has no
// default; a transition's target is an index in its own layer, a name its layer lacks goes to
// state 0; markers of one time keep the source's order.
TEST_F(AnimationStateMachineTest, SourcesCompileToTheseBytes) {
  const std::string source = R"(
    layers = [
      { states = [
          { name = "idle" animation = "a"
            transitions = [ { to = "wave" event = "go" blend_time = 0.25 } { event = "x" } ]
            timeline = [ { time = 1 name = "late" type = "trigger" }
                         { time = 0.5 name = "back" type = "event" } { time = 0.5 name = "m1" type = "trigger" }
                         { time = 0.5 name = "m0" type = "trigger" } ] }
          { name = "wave" animation = "b" loop_animation = false transitions = [ { to = "idle" event = "back" blend_time = 1 } ] }
      ] }
      { states = [
          { name = "rest" animation = "c" transitions = [ { event = "go" } ] }
      ] }
    ]
  )";
  Bytes expected;
  expected.u(2).u(2);
  expected.s("a").b(1).u(2).u(id("go")).i(1).f(0.25f).u(id("x")).i(0).f(0.0f);
  expected.u(4).f(0.5f).u(id("back")).u(1).f(0.5f).u(id("m1")).u(0).f(0.5f).u(id("m0")).u(0).f(1.0f).u(id("late")).u(0);
  expected.s("b").b(0).u(1).u(id("back")).i(0).f(1.0f).u(0);
  expected.i(0);
  // A transition without a target goes to the first state of its layer.
  expected.u(1).s("c").b(1).u(1).u(id("go")).i(0).f(0.0f).u(0).i(-1);
  const std::string bytes = compile(source);
  EXPECT_EQ(bytes, expected.bytes);
  EXPECT_EQ(compile(source), bytes);
  EXPECT_EQ(smr::check(bytes.data(), u32(bytes.size())), nullptr);

  // Many markers at one time stay in source order through compile and load.
  std::string timeline;
  for (int i = 0; i < 40; ++i)
    timeline += "{ time = " + std::string(i % 2 ? "0.5" : "0.25") + " name = \"m" + std::to_string(i) +
                "\" type = \"trigger\" }\n";
  const Layers& many = load(compile("layers = [ { states = [ { animation = \"a\" timeline = [" + timeline + "] } ] } ]"));
  const auto& markers = many[0].states[0].timeline;
  ASSERT_EQ(markers.size(), 40u);
  for (u32 i = 0; i < 40; ++i)
    EXPECT_EQ(markers.entry(i).value.name.id(), id(("m" + std::to_string(i < 20 ? 2 * i : 2 * (i - 20) + 1)).c_str()));

  EXPECT_EQ(compile(""), Bytes().u(0).bytes) << "no layers";
}

TEST_F(AnimationStateMachineTest, MistakesInSourcesStopTheCompile) {
  const struct {
    const char* source;
    std::string message;
  } cases[] = {
      {"layers = 5", "m.state_machine: layers is the number 5, where an array of objects is wanted\nAssertion failed: "
       "fits(*key, m.value)\n"},
      {"layers = [ { states = { } } ]", "m.state_machine: layers[1].states is an object, where an array of objects "
       "is wanted\nAssertion failed: fits(*key, m.value)\n"},
      {"layers = [ { states = [ { animation = \"a\" transitions = \"x\" } ] } ]", "m.state_machine: "
       "layers[1].states[1].transitions is the string \"x\", where an array of objects is wanted\nAssertion "
       "failed: fits(*key, m.value)\n"},
      {"layers = [ { states = [ { animation = \"a\" timeline = [ { time = 1 } ] } ] } ]",
       "m.state_machine: layers[1].states[1].timeline[1] has no \"type\"\nAssertion failed: type != nullptr\n"},
      {"layers = [ { states = [ { animation = \"a\" timeline = [ { type = 1 } ] } ] } ]",
       "m.state_machine: layers[1].states[1].timeline[1].type is the number 1, where one of \"event\", \"trigger\" "
       "is wanted\nAssertion failed: fits(*key, m.value)\n"},
      {"layers = [ { states = [ { animation = \"a\" timeline = [ { type = \"sound\" } ] } ] } ]",
       "m.state_machine: layers[1].states[1].timeline[1].type is the string \"sound\", where one of \"event\", "
       "\"trigger\" is wanted\nAssertion failed: fits(*key, m.value)\n"},
      {"layers = [ { states = [ { animation = \"a\" transitions = [ { to = \"a\" blend_time = -0.5 } ] } ] } ]",
       "m.state_machine: layers[1].states[1].transitions[1].blend_time is the number -0.5, where a number of 0 or "
       "more is wanted\nAssertion failed: fits(*key, m.value)\n"},
      {"layers = [ { states = [ { animation = \"a\" loop_animation = \"no\" } ] } ]",
       "m.state_machine: layers[1].states[1].loop_animation is the string \"no\", where true or false is "
       "wanted\nAssertion failed: fits(*key, m.value)\n"},
      {"layers = [ { states = [ { animation = \"a\" } ] } { states = [ { name = \"rest\" animation = \"\" } ] } ]",
       "m.state_machine: state 0 \"rest\" of layer 1 names no animation"},
      {"layers = [ { states = [ { animation = \"a\" } { animation = 3 } ] } ]",
       "m.state_machine: layers[1].states[2].animation is the number 3, where a string is wanted\nAssertion failed: "
       "fits(*key, m.value)\n"},
      {"layers = [ { states = [ { animation = \"a\" } { name = \"b\" } ] } ]",
       "m.state_machine: state 1 \"b\" of layer 0 names no animation"},
      {"layers = [ { states = [ { name = \"idle\" animation = \"a\" } { name = \"wave\" animation = \"a\" } "
       "{ name = \"idle\" animation = \"b\" } ] } ]",
       "m.state_machine: layers[1].states[3].name \"idle\" is the name of layers[1].states[1] too; the states of a "
       "layer need names of their own"},
      {"layers = [ { } { states = [ { animation = \"a\" } ] } ]",
       "m.state_machine: the first layer has no state to start in"},
      {"layers = [ { states = [ { animation = \"a\" timeline = [ { name = \"go\" type = \"event\" } ] } ] } ]",
       "m.state_machine: layers[1].states[1]: timeline[1] sends the event \"go\", which no transition of the machine "
       "waits for, so it would do nothing; the machine has no transitions"},
  };
  for (const auto& c : cases)
    EXPECT_FATAL(compile(c.source), c.message) << c.source;
}

// Damaged compiled machines are refused naming the resource; a machine without layers stands in.
TEST_F(AnimationStateMachineTest, DamagedMachinesAreRefusedNamingTheResource) {
  auto state = [](Bytes& b, i32 target, f32 t0, f32 t1) {
    b.s("a").b(1).u(1).u(7).i(target).f(0.0f).u(2).f(t0).u(1).u(0).f(t1).u(2).u(0);
  };
  Bytes good;
  good.u(1).u(2);
  state(good, 1, 0.5f, 1.0f);
  state(good, 0, 0.0f, 0.0f);
  good.i(0);
  ASSERT_EQ(smr::check(good.bytes.data(), u32(good.bytes.size())), nullptr);
  EXPECT_EQ(load(good.bytes)[0].states.size(), 2u);

  auto with = [&](size_t at, const Bytes& field) {
    std::string b = good.bytes;
    b.replace(at, field.bytes.size(), field.bytes);
    return b;
  };
  // Offsets in the good bytes: state 0 begins at 8, its target at 26, its first marker at 38.
  const size_t state0 = 8, target = state0 + 5 + 1 + 4 + 4, marker = target + 8 + 4;
  const size_t end = good.bytes.size();
  const struct {
    std::string bytes;
    const char* problem;
  } cases[] = {
      {"", "no layer count"},
      {Bytes().u(1000).bytes, "a layer count beyond the data"},
      {Bytes().u(1).u(1000).i(0).bytes, "a state count beyond the data"},
      {with(state0, Bytes().u(100000)), "an animation name beyond the data"},
      {with(state0 + 5, Bytes().b(2)), "a loop flag other than 0 or 1"},
      {with(state0 + 6, Bytes().u(0x10000000)), "a transition count beyond the data"},
      {with(target, Bytes().i(2)), "a transition to a state outside its layer"},
      {with(target, Bytes().i(-1)), "a transition to a state outside its layer"},
      {with(target + 4, Bytes().f(-1.0f)), "a blend time that is no finite time of 0 or more"},
      {with(target + 4, Bytes().f(std::numeric_limits<f32>::infinity())),
       "a blend time that is no finite time of 0 or more"},
      {with(target + 4, Bytes().f(std::numeric_limits<f32>::quiet_NaN())),
       "a blend time that is no finite time of 0 or more"},
      {with(marker - 4, Bytes().u(0x10000000)), "a marker count beyond the data"},
      {with(marker, Bytes().f(2.0f)), "markers out of time order"},
      {with(marker, Bytes().f(std::numeric_limits<f32>::quiet_NaN())), "markers out of time order"},
      {with(end - 4, Bytes().i(2)), "a default state outside its layer"},
      {with(end - 4, Bytes().i(-2)), "a default state outside its layer"},
      {good.bytes.substr(0, end - 2), "no default state"},
      {good.bytes + "x", "bytes after the last layer"},
  };
  for (const auto& c : cases) {
    EXPECT_FATAL(load(c.bytes, "characters/broken"), std::string("Corrupt state machine characters/broken: ") + c.problem)
        << c.problem;
    ReturningErrors returning;
    EXPECT_EQ(load(c.bytes).size(), 0u) << c.problem;
  }
}

// The first layer starts in its first state; a layer without a default state ignores events;
// events switch by the current state's transitions and crossfade over their blend times, and the
// new animation's first keys are blended in the frame of the switch.
TEST_F(AnimationStateMachineTest, EventsSwitchStatesOfTheLayersThatHaveOne) {
  animations();
  AnimationStateMachine& m = machine(R"(
    layers = [
      { states = [ { name = "idle" animation = "a" transitions = [ { to = "wave" event = "go" blend_time = 0.5 } ] }
                   { name = "wave" animation = "b" loop_animation = false
                     transitions = [ { to = "idle" event = "stop" } { event = "back" } ] } ] }
      { states = [ { name = "other" animation = "c" transitions = [ { to = "other" event = "go" } ] } ] }
    ]
  )");
  EXPECT_EQ(state_index(m, 0), 0u);
  EXPECT_EQ(m.state(1), nullptr);
  ASSERT_EQ(blender->layers().size(), 1u);
  frame(0.1f);

  m.event(IdString32(u32(id("nothing"))));
  m.event(IdString32(u32(id("stop"))));
  EXPECT_EQ(state_index(m, 0), 0u) << "no transition of the current state takes these";
  m.event(IdString32(u32(id("go"))));
  EXPECT_EQ(state_index(m, 0), 1u);
  EXPECT_EQ(m.state(1), nullptr);
  ASSERT_EQ(blender->layers().size(), 1u) << "layer 1 never starts";
  const auto& fading = blender->layers()[0].crossfades;
  ASSERT_EQ(fading.size(), 2u);
  EXPECT_EQ(fading[1].fade_in_time, 0.5f);
  EXPECT_EQ(fading[0].fade_out_time, 0.5f);

  m.event(IdString32(u32(id("back"))));
  EXPECT_EQ(state_index(m, 0), 0u) << "a transition without a target goes to state 0";

  // A switch made between the player's update and the blender's, with blend time 0: the pose of
  // that frame is the new animation's first keys.
  m.event(IdString32(u32(id("go"))));
  m.event(IdString32(u32(id("stop"))));
  const AnimationPose& first = *player->pose(u32(blender->layers()[0].crossfades.back().handle));
  manager->update(0.1f);
  for (u32 bone = 1; bone < TRACKS; ++bone) {
    EXPECT_EQ(blender->pose().p[bone].y, first.p[bone].y);
    EXPECT_NE(blender->pose().p[bone].y, 0.0f);
  }
}

// Markers fire one per layer and update, in time order: triggers become records with the owner,
// events act on every layer; a looping state's markers fire again after each wrap, a state that
// does not loop fires them once.
TEST_F(AnimationStateMachineTest, MarkersFireOnePerUpdateAndAgainOnEachLoop) {
  animations();
  int owner = 0;
  AnimationStateMachine& m = machine(R"(
    layers = [ { states = [
      { name = "loop" animation = "a"
        timeline = [ { time = 0.5 name = "one" type = "trigger" } { time = 0.5 name = "two" type = "trigger" } ]
        transitions = [ { to = "again" event = "switch" } ] }
      { name = "again" animation = "b" loop_animation = false
        timeline = [ { time = 0.3 name = "three" type = "trigger" } { time = 0.3 name = "switch" type = "event" } ]
        transitions = [ { to = "again" event = "switch" } { to = "once" event = "rest" } ] }
      { name = "once" animation = "c" loop_animation = false timeline = [ { time = 0.1 name = "four" type = "trigger" } ] }
    ] } ]
  )",
                                     &owner);
  for (int f = 0; f < 2; ++f)
    frame(0.25f);
  const std::vector<Trigger> records = triggers_in(machines->trigger_stream());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].name, id("one"));
  EXPECT_EQ(records[0].text, nullptr);
  EXPECT_EQ(records[0].owner, &owner);
  machines->trigger_stream().clear();
  frame(0.25f);
  EXPECT_EQ(fired(), std::vector<u32>{id("two")});

  // Over the next 5 s of 2 s loops the pair fires twice more, one marker per update.
  u32 ones = 0, twos = 0;
  for (int f = 0; f < 21; ++f) {
    frame(0.25f);
    for (u32 name : fired()) {
      ones += name == id("one");
      twos += name == id("two");
    }
  }
  EXPECT_EQ(ones, 2u);
  EXPECT_EQ(twos, 2u);

  // An event marker that switches its own layer to its own state starts the timeline over: the
  // first marker fires again at the next update that reaches its time.
  m.event(IdString32(u32(id("switch"))));
  EXPECT_EQ(state_index(m, 0), 1u);
  std::vector<u32> seen;
  for (int f = 0; f < 12; ++f) {
    frame(0.1f);
    for (u32 name : fired())
      seen.push_back(name);
  }
  EXPECT_EQ(state_index(m, 0), 1u);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], id("three"));
  EXPECT_EQ(seen[1], id("three")) << "the switch restarted the timeline";

  m.event(IdString32(u32(id("rest"))));
  seen.clear();
  for (int f = 0; f < 70; ++f) {
    frame(0.1f);
    for (u32 name : fired())
      seen.push_back(name);
  }
  EXPECT_EQ(seen, std::vector<u32>{id("four")}) << "a state that does not loop fires its markers once";
}

// A state whose animation is not loaded is reported; the layer keeps the state it had. Machines
// the manager does not hold are not destroyed.
TEST_F(AnimationStateMachineTest, MissingAnimationsAndForeignMachinesAreRefused) {
  animations();
  AnimationStateMachine& m = machine(R"(
    layers = [ { states = [ { name = "idle" animation = "a" transitions = [ { to = "gone" event = "go" } ] }
                            { name = "gone" animation = "absent" } ] } ]
  )");
  EXPECT_FATAL(m.event(IdString32(u32(id("go")))), "Resource not loaded: animation absent");
  {
    ReturningErrors returning;
    m.event(IdString32(u32(id("go"))));
  }
  EXPECT_EQ(state_index(m, 0), 0u);
  EXPECT_EQ(blender->layers()[0].crossfades.size(), 1u);

  AnimationStateMachine stranger(*resources, *loaded.back(), *blender, nullptr);
  EXPECT_FATAL(machines->destroy(&stranger), "AnimationStateMachineManager::destroy of a machine it does not hold");
  {
    ReturningErrors returning;
    machines->destroy(&stranger);
  }
  EXPECT_EQ(machines->size(), 1u);
  machines->destroy(&m);
  EXPECT_EQ(machines->size(), 0u);
}


// The sample arm without a renderer: its sources compiled by the data compiler into a data
// directory and loaded from there by the resource manager, a scene graph of arm.dae's nodes, and
// the arm's state machine driving a blender for 10 s at 60 Hz through the job module. Outside
// crossfades every bone follows the document's channels at its animation's time; each trigger
// marker gives one record as its time passes; the "wave" event and the wave's own "done" marker
// switch states.
TEST_F(AnimationStateMachineTest, TheSampleArmPlaysThroughItsStateMachine) {
  TempDirectory source_dir, data_dir;
  std::filesystem::create_directories(source_dir / "characters");
  for (const char* file : {"arm.animation", "arm.bones", "arm.dae", "arm.state_machine"})
    std::filesystem::copy_file(std::string(TUNDRA_SAMPLE_SOURCE) + "/characters/" + file,
                               source_dir / (std::string("characters/") + file));
  {
    DataCompiler compiler(String(allocator, source_dir.path().c_str()), String(allocator, data_dir.path().c_str()),
                          String(allocator, ""), String(allocator, "win32"), allocator);
    compiler.add_compiler("animation", animation_resource::VERSION, 0, animation_resource::compile);
    compiler.add_compiler("bones", bones_resource::VERSION, 0, bones_resource::compile);
    compiler.add_compiler("state_machine", smr::VERSION, 0, smr::compile);
    compiler.compile();
  }
  // The fixture's resources give way to ones over the compiled data.
  machines.reset();
  resources.reset();
  loader.reset();
  FileSystem data(String(allocator, data_dir.path().c_str()));
  ExplodedDatabase database(data, allocator);
  loader = std::make_unique<ResourceLoader>(registry, &database, allocator);
  resources = std::make_unique<ResourceManager>(*loader, allocator);
  const struct {
    const char* type;
    ResourceLoadFunction load;
    ResourceUnloadFunction unload;
  } types[] = {{"animation", animation_resource::load, animation_resource::unload},
               {"bones", bones_resource::load, bones_resource::unload},
               {"state_machine", smr::load, smr::unload}};
  for (const auto& t : types) {
    ResourceTypeCallbacks callbacks;
    callbacks.load = t.load;
    callbacks.unload = t.unload;
    resources->register_type(t.type, callbacks);
    resources->load(t.type, "characters/arm", nullptr, allocator);
  }
  resources->flush();
  machines = std::make_unique<AnimationStateMachineManager>(*resources);
  auto* arm_bones = static_cast<Vector<String>*>(resources->get("bones", "characters/arm"));
  Layers& arm = *static_cast<Layers*>(resources->get("state_machine", "characters/arm"));
  ASSERT_NE(resources->get("animation", "characters/arm"), nullptr);

  // The document: its nodes as a graph, its channels as the curves the bones follow.
  std::ifstream file(TUNDRA_ARM_DAE, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ColladaDocument* document = allocator.make_new<ColladaDocument>(text.c_str(), u32(text.size()), "arm.dae", allocator);
  AnimationCurves sampled(allocator), curves(allocator);
  animation_processing::extract(*document, sampled);
  f32 start, end;
  animation_processing::time_range(sampled, start, end);
  animation_processing::shift_times(sampled, -start);
  animation_processing::remap_tracks(sampled, curves, *arm_bones);
  graphs.emplace_back(allocator);
  SceneGraph& g = graphs.back();
  {
    SceneGraphBuilder builder(allocator);
    std::vector<const collada::Node*> open(document->_nodes.begin(), document->_nodes.end());
    while (!open.empty()) {
      const collada::Node* node = open.back();
      open.pop_back();
      builder.add_node(node, node->parent, IdString32(node->name.c_str()));
      builder.set_local_transform(node, node->transform);
      open.insert(open.end(), node->children.begin(), node->children.end());
    }
    builder.build(g);
  }
  allocator.make_delete(document);

  int owner = 0;
  AnimationBlender* b = manager->create(g, *arm_bones);
  AnimationStateMachine& m = *machines->create(arm, *b, &owner);
  ASSERT_EQ(arm.size(), 2u);
  EXPECT_EQ(m.state(1), nullptr);
  const smr::State* idle = &arm[0].states[0];
  const smr::State* wave = &arm[0].states[1];
  EXPECT_EQ(m.state(0), idle);

  constexpr f32 DT = 1.0f / 60.0f;
  u32 steps = 0, peaks = 0, compared = 0;
  std::vector<std::pair<u32, const smr::State*>> switches;
  f32 worst_position = 0.0f, worst_rotation = 0.0f;
  for (u32 f = 1; f <= 600; ++f) {
    if (f == 200 || f == 250)
      m.event(IdString32(u32(id("wave"))));  // the second one finds no transition in "wave"
    const smr::State* before = m.state(0);
    frame(DT);
    if (m.state(0) != before || (f == 200 && m.state(0) == wave))
      switches.push_back({f, m.state(0)});
    const u32 current = b->layers()[0].crossfades.back().id;
    f32 t = 0.0f;
    i32 loops = 0;
    b->time(current, t, loops);
    for (const Trigger& r : triggers_in(machines->trigger_stream())) {
      EXPECT_EQ(r.owner, &owner);
      if (r.name == id("step")) {
        ++steps;
        EXPECT_EQ(m.state(0), idle);
      } else {
        EXPECT_EQ(r.name, id("wave_peak"));
        ++peaks;
        EXPECT_EQ(m.state(0), wave);
      }
      // The marker's time was reached in the state's own time, which runs one update ahead of
      // the animation's.
      EXPECT_NEAR(t, r.name == id("step") ? 1.0f : 1.5f, 2.5f * DT) << f;
    }
    machines->trigger_stream().clear();
    if (b->is_crossfading() || b->layers().size() != 1)
      continue;
    ++compared;
    for (u32 bone = 1; bone < arm_bones->size(); ++bone) {
      const i32 node = g.find(IdString32((*arm_bones)[bone]));
      ASSERT_NE(node, SceneGraph::NOT_FOUND);
      // Key times are stored to the millisecond: near a step the curve may be 1 ms off.
      f32 rotation = FLT_MAX, position = FLT_MAX;
      for (f32 at : {t - 0.001f, t, t + 0.001f}) {
        const Matrix4x4 expected = transform(animation_processing::sample_linear(curves._rotations[bone], at),
                                             animation_processing::sample_linear(curves._positions[bone], at));
        const Matrix4x4& local = g.local[u32(node)];
        f32 r = 0.0f, p = 0.0f;
        for (int k = 0; k < 12; ++k)
          r = std::max(r, std::fabs(local.v[k] - expected.v[k]));
        for (int k = 12; k < 15; ++k)
          p = std::max(p, std::fabs(local.v[k] - expected.v[k]));
        rotation = std::min(rotation, r);
        position = std::min(position, p);
      }
      worst_rotation = std::max(worst_rotation, rotation);
      worst_position = std::max(worst_position, position);
    }
    g.update_world(nullptr);
  }
  // Fitted within 0.001, positions packed to 20 / 65534 and rotations to 10 bits a component.
  EXPECT_LE(worst_position, 0.002f);
  EXPECT_LE(worst_rotation, 0.01f);
  EXPECT_GT(compared, 400u);
  ASSERT_EQ(switches.size(), 2u);
  EXPECT_EQ(switches[0], std::make_pair(200u, wave));
  EXPECT_EQ(switches[1].second, idle);
  EXPECT_NEAR(f32(switches[1].first - 200), 1.5f / DT, 3.0f) << "the wave's own \"done\" marker";
  EXPECT_EQ(peaks, 1u);
  // Idle passes 1 s in every 2 s loop: at 1 s, 3 s, then after the wave at 1 s of each new loop.
  EXPECT_GE(steps, 4u);

  machines->destroy(&m);
  manager->destroy(b);
  machines.reset();
  for (const auto& t : types)
    resources->unload(t.type, "characters/arm", allocator);
  resources.reset();
  loader.reset();
}

}  // namespace
}  // namespace state_machine_test
}  // namespace tundra::test
