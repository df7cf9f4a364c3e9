/*
 * Builds resource generators from configuration text on a device that records commands and
 * resource messages, then checks what came out. The cases feed setup and look at the built
 * modifier lists, at the keys of a frame's commands, or at the messages for created and released
 * resources. Refused configurations are checked by their fatal message and must leave the
 * generators ready for the next setup. State sits in the fixture: setup adds to one
 * ResourceGenerator, contexts gather until dispatch hands them back, and release empties the map.
 */
#include <cstring>

#include "application/rendering/resource_generator/nv_stereo_params.h"
#include "application/rendering/resource_generator/shader_modifiers.h"
#include "tests/application/rendering/resource_generator_fixture.h"

namespace tundra::test {
namespace {

using namespace resource_generator;

// One line per modifier of a list: "pass <first output>", "kernel", "stereo", and a dynamic
// branch as "branch(<pass list> | <fail list>)".
std::string describe(const Vector<ModifierBase*>& list) {
  // Built front to back by recursion, so the text mirrors the nesting of the lists. An empty list
  // gives an empty string.
  std::string out;
  for (const ModifierBase* m : list) {
    if (!out.empty())
      out += " ";
    // The kind tag alone tells the concrete type, so each static_cast below holds only under its
    // own label.
    switch (m->kind) {
    case FULLSCREEN_PASS: {
      // The output is stored as an id, so its name is found by comparing with the ids of t0 to t7.
      // A pass into another target would add no text, which is why the described configurations
      // draw only into these eight.
      const IdString32 o = static_cast<const FullscreenPass*>(m)->outputs[0];
      for (const char* name : {"t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7"})
        if (o == IdString32(name))
          out += std::string("pass ") + name;
      break;
    }
    case COMPUTE_KERNEL:
      out += "kernel";
      break;
    case STEREO_PARAMS:
      out += "stereo";
      break;
    case DYNAMIC_BRANCH: {
      const auto* b = static_cast<const BranchModifier*>(m);
      // Both lists are described whatever the condition says. Empty ones leave nothing around the
      // bar, so a branch without lists reads "branch( | )".
      out += "branch(" + describe(b->pass_modifiers) + " | " + describe(b->fail_modifiers) + ")";
      break;
    }
    }
  }
  return out;
}

// A fullscreen pass drawing into one target, as configuration text.
std::string pass(const char* output) {
  // The output goes between the quotes as it is, so "t0 nowhere" names two targets in one string.
  // No separator follows the closing brace, and the cases put such blocks directly one after
  // another.
  return std::string("{ type = \"fullscreen_pass\" shader = \"copy\" output = \"") + output + "\" }";
}

TEST_F(ResourceGeneratorTest, FactoryExpandsStaticBranchesAndKeepsDynamicOnes) {
  // The test's settings: exposure 2, gamma 2.5, hdr true, name "x"; caps: deferred true, level 11.
  struct Case {
    // The bracketed list only; the loop wraps it into a generator named g.
    std::string modifiers;
    // The text describe must give for the finished list.
    const char* built;
  } cases[] = {
      {"[]", ""},
      {"[" + pass("t0") + " { type = \"compute_kernel\" shader = \"fill\" thread_count_x = 1 thread_count_y = 1 "
       "thread_count_z = 1 } { type = \"nv_stereo_params\" output = \"stereo\" }]",
       "pass t0 kernel stereo"},
      {"[{ type = \"static_branch\" pass_modifiers = [" + pass("t0") + "] fail_modifiers = [" + pass("t1") + "] }]",
       "pass t0"},
      {"[{ type = \"static_branch\" platform = \"win\" pass_modifiers = [" + pass("t0") + "] fail_modifiers = [] }]",
       "pass t0"},
      {"[{ type = \"static_branch\" platform = \"ps3\" pass_modifiers = [] fail_modifiers = [" + pass("t1") + "] }]",
       "pass t1"},
      {"[{ type = \"static_branch\" platform = 3 pass_modifiers = [" + pass("t0") + "] }]", "pass t0"},
      {"[{ type = \"static_branch\" render_settings = { hdr = true gamma = 2.5 } pass_modifiers = [" + pass("t0") +
           "] fail_modifiers = [" + pass("t1") + "] }]",
       "pass t0"},
      {"[{ type = \"static_branch\" render_settings = { hdr = false } pass_modifiers = [" + pass("t0") +
           "] fail_modifiers = [" + pass("t1") + "] }]",
       "pass t1"},
      {"[{ type = \"static_branch\" render_settings = { missing = 1 } pass_modifiers = [" + pass("t0") +
           "] fail_modifiers = [" + pass("t1") + "] }]",
       "pass t1"},
      {"[{ type = \"static_branch\" render_settings = 7 render_caps = { level = 11 } pass_modifiers = [" +
           pass("t0") + "] fail_modifiers = [" + pass("t1") + "] }]",
       "pass t0"},
      {"[{ type = \"static_branch\" render_caps = { level = 10 } pass_modifiers = [" + pass("t0") +
           "] fail_modifiers = [" + pass("t1") + "] }]",
       "pass t1"},
      // Nested: the inner branch's choice takes the outer one's place, which takes the list's.
      {"[" + pass("t0") + " { type = \"static_branch\" pass_modifiers = [{ type = \"static_branch\" platform = \"x\" "
       "pass_modifiers = [] fail_modifiers = [" + pass("t1") + pass("t2") + "] }] } " + pass("t3") + "]",
       "pass t0 pass t1 pass t2 pass t3"},
      {"[{ type = \"dynamic_branch\" }]", "branch( | )"},
      {"[{ type = \"dynamic_branch\" render_settings = { hdr = true } pass_modifiers = [" + pass("t0") +
           "{ type = \"dynamic_branch\" fail_modifiers = [" + pass("t1") + "] }] }]",
       "branch(pass t0 branch( | pass t1) | )"},
  };
  for (const Case& c : cases) {
    // Setup runs again under the same name with no release between cases, so the lookup below has
    // to find the generator of the latest text.
    setup(("g = { modifiers = " + c.modifiers + " }").c_str());
    const Generator* g = generators->generator(IdString32("g"));
    // Stops here on a missing generator, because the next line dereferences it.
    ASSERT_NE(g, nullptr) << c.modifiers;
    EXPECT_EQ(describe(g->modifiers), c.built) << c.modifiers;
  }
}

// Each case breaks one rule, and its message names the check that refused it, so a refusal for
// some other reason does not pass. The limits appear from their wrong side: eight outputs where
// seven fit, a divider of 0 where 1 is the least, number 512 where 511 is the last.
TEST_F(ResourceGeneratorTest, RefusedConfigurationsAreFatalAndLeaveNothingBehind) {
  // Arrays hold at most 253 elements, so the numbers are driven up by nested branches: each
  // empty branch takes one number.
  auto numbered_up_to = [](u32 last) {
    // The third branch starts at 403, because leaving the second advances the count from 402 once
    // more. Its fail list puts last - 403 empty branches before t1, which then gets exactly
    // `last`: for 512, 109 branches take 403 to 511. `last` must be at least 403, or the unsigned
    // subtraction wraps.
    auto empties = [](u32 n) {
      std::string s;
      for (u32 i = 0; i < n; ++i)
        s += "{ type = \"dynamic_branch\" }";
      return s;
    };
    // 1-200 and 202-401 in the first two branches; the third's longer list ends at `last`. Both
    // lists count: the longer one sets how far the numbers reach.
    return "g = { modifiers = [{ type = \"dynamic_branch\" pass_modifiers = [" + empties(200) +
           "] } { type = \"dynamic_branch\" fail_modifiers = [" + empties(200) +
           "] } { type = \"dynamic_branch\" pass_modifiers = [" + pass("t0") + "] fail_modifiers = [" +
           empties(last - 403) + pass("t1") + "] }] }";
  };
  const std::string many_passes = numbered_up_to(512);
  struct Case {
    // The whole configuration text, not just a modifier list, so that g itself can be malformed.
    std::string config;
    const char* message;
  } cases[] = {
      {"g = 3", "Assertion failed: list.is_array()\nResource generator g has no \"modifiers\" array"},
      {"g = { modifiers = [{ shader = \"copy\" }] }",
       "Assertion failed: type_value.is_string()\nResource generator g: a modifier's \"type\" must be a name"},
      {"g = { modifiers = [{ type = \"blur\" }] }", "Unknown modifier type blur"},
      {"g = { modifiers = [{ type = \"static_branch\" platform = \"x\" pass_modifiers = [] }] }",
       "Assertion failed: list.is_array()\nResource generator g: a branch's \"fail_modifiers\" must be an array"},
      {"g = { modifiers = [{ type = \"dynamic_branch\" pass_modifiers = 1 }] }",
       "Assertion failed: list.is_array()\nResource generator g: a branch's \"pass_modifiers\" must be an array"},
      {"g = { modifiers = [{ type = \"dynamic_branch\" render_caps = true }] }",
       "Assertion failed: v.is_nil() || v.is_object()\nA dynamic branch's \"render_caps\" must be an object"},
      {"g = { modifiers = [{ type = \"fullscreen_pass\" output = \"t0\" }] }",
       "Assertion failed: v.is_string() || (v.is_nil() && !required)\n\"shader\" must be a string"},
      {"g = { modifiers = [{ type = \"fullscreen_pass\" shader = \"copy\" }] }",
       "Assertion failed: v.is_string() || (v.is_nil() && !required)\n\"output\" must be a string"},
      {"g = { modifiers = [{ type = \"fullscreen_pass\" shader = \"copy\" output = \"t0 t1 t2 t3 t4 t5 t6 t7\" }] }",
       "Assertion failed: n_rts < MAX_RENDER_TARGETS\nResource generator g: \"output\" (\"t0 t1 t2 t3 t4 t5 t6 t7\") "
       "names 8 render targets, at most 7"},
      {"g = { modifiers = [" + pass("t0 nowhere") + "] }",
       "Assertion failed: global_resources->has(name)\nResource generator g names nowhere, which the global resources lack"},
      {"g = { modifiers = [{ type = \"fullscreen_pass\" shader = \"copy\" output = \"t0\" input = \"a gone\" }] }",
       "Assertion failed: global_resources->has(name)\nResource generator g names gone, which the global resources lack"},
      {"g = { modifiers = [{ type = \"fullscreen_pass\" shader = \"copy\" output = \"t0\" depth_stencil_target = "
       "\"deep\" }] }",
       "Assertion failed: global_resources->has(name)\nResource generator g names deep, which the global resources lack"},
      {"g = { modifiers = [{ type = \"compute_kernel\" shader = \"fill\" thread_count_x = 1 thread_count_y = 1.5 "
       "thread_count_z = 1 }] }",
       "Assertion failed: v.is_integer() && v.to_integer() >= 0\nResource generator g: \"thread_count_y\" must be an integer "
       ">= 0 or the name of a render target"},
      {"g = { modifiers = [{ type = \"compute_kernel\" shader = \"fill\" thread_count_x = 1 thread_count_y = 1 }] }",
       "Assertion failed: v.is_integer() && v.to_integer() >= 0\nResource generator g: \"thread_count_z\" must be an integer "
       ">= 0 or the name of a render target"},
      {"g = { modifiers = [{ type = \"compute_kernel\" shader = \"fill\" thread_count_x = -1 thread_count_y = 1 "
       "thread_count_z = 1 }] }",
       "Assertion failed: v.is_integer() && v.to_integer() >= 0\nResource generator g: \"thread_count_x\" must be an integer "
       ">= 0 or the name of a render target"},
      {"g = { modifiers = [{ type = \"compute_kernel\" shader = \"fill\" thread_count_x = \"nothing\" "
       "thread_count_y = 1 thread_count_z = 1 }] }",
       "Assertion failed: global_resources->has(name)\nResource generator g names nothing, which the global resources "
       "lack"},
      {"g = { modifiers = [{ type = \"compute_kernel\" shader = \"fill\" thread_count_x = 1 thread_count_y = 1 "
       "thread_count_z = 1 thread_count_divider = [8 0 1] }] }",
       "Assertion failed: d.to_integer() >= 1\nResource generator g: \"thread_count_divider\" element 1 is 0"},
      {"g = { modifiers = [{ type = \"compute_kernel\" shader = \"fill\" thread_count_x = 1 thread_count_y = 1 "
       "thread_count_z = 1 thread_count_divider = [8 8] }] }",
       "Assertion failed: d.is_integer()\nResource generator g: \"thread_count_divider\" needs three integers"},
      {"g = { modifiers = [{ type = \"nv_stereo_params\" }] }",
       "Assertion failed: global_resources->has(name)\nResource generator g names no \"output\", which the global "
       "resources lack"},
      {"g = { modifiers = [{ type = \"nv_stereo_params\" output = \"small\" }] }",
       "Assertion failed: fits(*services.global_resources->lookup(output))\nResource generator g: the stereo output "
       "small must be an 8 x 4 R32G32B32A32F texture"},
      {"g = { modifiers = [{ type = \"nv_stereo_params\" output = \"t0\" }] }",
       "Assertion failed: fits(*services.global_resources->lookup(output))\nResource generator g: the stereo output "
       "t0 must be an 8 x 4 R32G32B32A32F texture"},
      {many_passes, "Assertion failed: largest <= MAX_MODIFIER_NUMBER\nResource generator g numbers up to 512 modifiers"},
  };
  for (const Case& c : cases) {
    // All cases share one ResourceGenerator, so it must accept a new setup after a refusal
    // followed by a release.
    EXPECT_FATAL(setup(c.config.c_str()), c.message) << c.config;
    // What was built before the refusal is released with the rest (the fixture checks).
    release();
  }
  // 511 is still allowed.
  setup(numbered_up_to(511));
  // The advance on leaving the last branch does not count, only numbers a modifier takes;
  // otherwise this would exceed 511.
  EXPECT_EQ(largest_number(generators->generator(IdString32("g"))->modifiers), 511u);
}

// Traced with hdr true: t0 takes 1 and the outer branch goes on at 2 with t1. The inner branch
// gives 3 and 4 to t2 and t3, leaving the count at 5; its end makes that 6 for t4. The count is
// then 7, and the outer branch's end makes it 8 for t5.
TEST_F(ResourceGeneratorTest, ModifiersAreNumberedInRunOrderIntoTheirKeys) {
  // [t0, dynamic {t1, dynamic {t2, t3}, t4}, t5, stereo]: the branch's own count advances once more
  // for each branch, so t5 follows the branch's last number with a gap.
  setup(("g = { modifiers = [" + pass("t0") + "{ type = \"dynamic_branch\" render_settings = { hdr = true } " +
         "pass_modifiers = [" + pass("t1") + "{ type = \"dynamic_branch\" pass_modifiers = [" + pass("t2") +
         pass("t3") + "] }" + pass("t4") + "] fail_modifiers = [" + pass("t6") + "] }" + pass("t5") + "] }")
            .c_str());
  // Reduces a frame to pairs of target name and key, in the sort order run returns, so the
  // comparison covers both the numbers and the resulting order of the passes.
  auto scope_keys = [&](const std::vector<RecordedCommand>& commands) {
    std::vector<std::pair<std::string, u64>> out;
    for (const RecordedCommand& c : commands) {
      if (!c.entry.scope)
        continue;
      // Reading the first message as a render target change relies on the generator holding
      // nothing but fullscreen passes and branches.
      const RenderTarget* t = c.messages[0].as<SetRenderTargetPayload>().target;
      for (const char* name : {"t0", "t1", "t2", "t3", "t4", "t5", "t6"})
        if (t == instance(name))
          out.push_back({name, u64(c.entry.key)});
    }
    return out;
  };
  // The modifier number sits above MODIFIER_SHIFT and is joined with the layer's key; the bits
  // below the shift stay zero in a scope's key.
  auto key = [](u64 n) { return LAYER_KEY | (n << MODIFIER_SHIFT); };
  using Keys = std::vector<std::pair<std::string, u64>>;
  EXPECT_EQ(scope_keys(run("g")),
            (Keys{{"t0", key(1)}, {"t1", key(2)}, {"t2", key(3)}, {"t3", key(4)}, {"t4", key(6)}, {"t5", key(8)}}));
  // The condition is tested every frame.
  render_globals::render_settings()["hdr"].set_bool(false);
  // With the fail list taken, t6 gets 2, the count goes to 3 and the branch's end makes it 4 for
  // t5. A modifier's number after a dynamic branch thus depends on the list that ran.
  EXPECT_EQ(scope_keys(run("g")), (Keys{{"t0", key(1)}, {"t6", key(2)}, {"t5", key(4)}}));
  // Still 8 although the last frame only reached 4: the largest number is taken over both lists,
  // whatever the condition currently says.
  EXPECT_EQ(largest_number(generators->generator(IdString32("g"))->modifiers), 8u);
}

TEST_F(ResourceGeneratorTest, LayersRunTheirGeneratorsAndReleaseEmptiesTheMap) {
  setup(("empty = { modifiers = [] } g = { modifiers = [" + pass("t0") + "] }").c_str());
  // A separate list of layers, while the contexts still point at the fixture's configuration, as
  // checked below.
  Vector<Layer> layers(allocator);
  layers.resize(3);
  layers[0].key = u64(1) << 55;  // no generator
  layers[1].key = u64(2) << 55;
  layers[1].resource_generator = IdString32("empty");
  layers[2].key = u64(3) << 55;
  layers[2].resource_generator = IdString32("g");
  ResourceGeneratorContext c = context();
  // Nothing is dispatched yet, so the filled contexts can be inspected. The first layer adds none,
  // which makes contexts[0] the empty generator's and contexts[1] that of g.
  run_resource_generators(layers, *generators, c);
  // An empty generator still fills (and hands over) a context of its own.
  ASSERT_EQ(contexts.size(), 2u);
  EXPECT_EQ(contexts[0]->write_position(), contexts[0]->start());
  EXPECT_EQ(contexts[1]->layer_configuration(), &configuration);
  EXPECT_EQ(contexts[1]->resource_set(), set);
  // Also gives the contexts back and clears the vector, which the later check for no contexts
  // depends on.
  const auto commands = dispatch();
  ASSERT_FALSE(commands.empty());
  // The key comes from the third layer, not from the fixture's LAYER_KEY, with 1 as the number of
  // the only pass.
  EXPECT_EQ(u64(commands[0].entry.key), (u64(3) << 55) | (u64(1) << MODIFIER_SHIFT));

  // Keeps just the layer without a generator.
  layers.resize(1);
  run_resource_generators(layers, *generators, c);
  EXPECT_TRUE(contexts.empty());

  release();
  // Running an unknown name is fatal, whereas looking one up with generator() gives null.
  EXPECT_FATAL(run("g"), std::string("Assertion failed: entry != _resource_generators.end()\nNo resource generator ") +
                             IdString32("g").to_string());
  // The refused run never reached its own dispatch, so any context it had taken is handed back
  // here.
  dispatch();
}

TEST_F(ResourceGeneratorTest, ReleaseFreesEveryModifiersResourcesInOrder) {
  setup(("g = { modifiers = [" + pass("t0") +
         "{ type = \"dynamic_branch\" pass_modifiers = [{ type = \"nv_stereo_params\" output = \"stereo\" }] "
         "fail_modifiers = [" + pass("t1") + "] }] } h = { modifiers = [" + pass("t2") + "] }")
            .c_str());
  // The fixture clears the messages at the end of its constructor, so these come from setup alone.
  std::vector<u32> created;
  for (const RecordedMessage& m : device->resource_messages)
    created.push_back(m.type);
  using namespace resource_message;
  // A fullscreen pass makes a vertex stream and a declaration, the stereo modifier two textures.
  // That is six messages for g, whose branch creates the resources of both lists up front, and two
  // for h.
  EXPECT_EQ(created, (std::vector<u32>{CREATE_VERTEX_STREAM, CREATE_VERTEX_DECLARATION, CREATE_TEXTURE,
                                       CREATE_TEXTURE, CREATE_VERTEX_STREAM, CREATE_VERTEX_DECLARATION,
                                       CREATE_VERTEX_STREAM, CREATE_VERTEX_DECLARATION}));
  // Cleared so that the messages read next belong to the release only.
  device->resource_messages.clear();
  release();
  std::vector<u32> released;
  for (const RecordedMessage& m : device->resource_messages)
    released.push_back(m.type);
  // Generators in name-id order; within one, configuration order with a branch's pass list first.
  const bool g_first = IdString32("g") < IdString32("h");
  // Within a modifier the order is that of creation, not its reverse: the stream goes before the
  // declaration.
  std::vector<u32> g = {RELEASE_VERTEX_STREAM, RELEASE_VERTEX_DECLARATION, RELEASE_TEXTURE, RELEASE_TEXTURE,
                        RELEASE_VERTEX_STREAM, RELEASE_VERTEX_DECLARATION};
  std::vector<u32> h = {RELEASE_VERTEX_STREAM, RELEASE_VERTEX_DECLARATION};
  // Id order need not follow the names, so the expected sequence is put together from whichever
  // generator comes first.
  std::vector<u32> expected = g_first ? g : h;
  expected.insert(expected.end(), (g_first ? h : g).begin(), (g_first ? h : g).end());
  EXPECT_EQ(released, expected);
  EXPECT_EQ(generators->generator(IdString32("g")), nullptr);
}

}  // namespace
}  // namespace tundra::test
