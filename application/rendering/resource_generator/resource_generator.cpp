/*
 * Turns the configuration's named generators into chains of modifiers, runs them for the layers
 * that name them, and frees them. Set-up goes through create_modifier, which settles static
 * branches at once and keeps dynamic ones as nodes that pick a list on each run. A frame goes from
 * the layers through Generator::run to run_modifier, with one counter whose value becomes part of
 * the sort key. walk_numbers repeats that counting without drawing, so set-up can refuse chains
 * whose numbers would not fit. Set-up must come before running, and release before destruction.
 */
#include "application/rendering/resource_generator/resource_generator.h"

#include <cstdio>
#include <cstring>

#include "application/rendering/resource_generator/deferred_shading.h"
#include "application/rendering/resource_generator/nv_stereo_params.h"
#include "application/rendering/resource_generator/shader_modifiers.h"
#include "application/rendering/resource_generator/tiled_deferred_shading.h"
#include "engine/material/material.h"
#include "engine/renderer/layer_manager.h"
#include "engine/renderer/render_context.h"
#include "engine/renderer/render_device.h"
#include "engine/renderer/render_globals.h"
#include "engine/renderer/render_resource_set.h"
#include "foundation/error/error.h"

namespace tundra {

namespace resource_generator {

namespace {

// The platform the static branches answer to: the data this build runs was made for it.
constexpr const char* PLATFORM = "win";

// A list of modifiers from the configuration, through the factory. Returns false, reported, when
// the value is not an array.
bool create_list(Generator& generator, Vector<ModifierBase*>& out, const ConstConfigValue& list,
                 const Services& services, const char* key) {
  if (!XCHECK_MSG(list.is_array(), "Resource generator %s: a branch's \"%s\" must be an array", services.generator,
                  key))
    return false;
  // A refused entry does not stop the loop, so the entries after it are still built and checked.
  for (u32 i = 0; i < list.size(); ++i)
    create_modifier(generator, out, list[i32(i)], services);
  return true;
}

// Whether each member of a branch's condition can be compared with the render variable of its
// name (see tested_kind). One that cannot is reported, naming the variable and the generator.
bool comparable(const ConstConfigValue& conditions, const DynamicConfigValue& values, const char* key,
                const char* generator) {
  if (!conditions.is_object() || !values.is_object())
    return true;
  for (u32 i = 0; i < conditions.member_count(); ++i) {
    // A condition on a variable that does not exist, or one that is neither a bool nor a string,
    // is passed over here and left to the matching itself.
    const DynamicConfigValue* value = render_globals::find_member(values, conditions.member_key(i));
    const char* kind = tested_kind(conditions.member_value(i));
    if (!value || !kind)
      continue;
    // Testing a number variable against true, for example, is reported here. The first mismatch
    // ends the check, so one object gives at most one report.
    if (!XCHECK_MSG(of_tested_kind(*value, kind),
                    "Resource generator %s: a branch's \"%s\" tests %s as a %s, but the render "
                    "variable (from the render configuration or the settings file) is no %s",
                    generator, key, conditions.member_key(i), kind, kind))
      return false;
  }
  return true;
}

bool conditions_comparable(const ConstConfigValue& config, const char* generator) {
  return comparable(config["render_settings"], render_globals::render_settings(), "render_settings", generator) &&
         comparable(config["render_caps"], render_globals::render_caps(), "render_caps", generator);
}

// Each part that is absent counts as met, and all present parts must hold. It is asked while the
// modifiers are built, so a later change of a setting does not alter the choice until the next
// set-up.
bool static_condition(const ConstConfigValue& config) {
  const ConstConfigValue platform = config["platform"];
  // "win" goes on to the other conditions; any other string rejects the branch whatever its
  // settings say.
  if (platform.is_string() && strcmp(platform.to_string(), PLATFORM) != 0)
    return false;
  const ConstConfigValue settings = config["render_settings"];
  if (settings.is_object() && !render_globals::matches(render_globals::render_settings(), settings))
    return false;
  const ConstConfigValue caps = config["render_caps"];
  if (caps.is_object() && !render_globals::matches(render_globals::render_caps(), caps))
    return false;
  return true;
}

// A dynamic branch's condition: nil or an object; anything else is refused here, once.
ConstConfigValue condition_value(const ConstConfigValue& config, const char* key, bool& broken) {
  // The flag is only ever set here, never cleared, so a caller can pass the same one for several
  // keys and test it once afterwards.
  const ConstConfigValue v = config[key];
  if (XCHECK_MSG(v.is_nil() || v.is_object(), "A dynamic branch's \"%s\" must be an object", key))
    return v;
  broken = true;
  return ConstConfigValue();
}

void destroy_list(Generator& generator, Vector<ModifierBase*>& list, RenderResourceContext& resources,
                  ResourceManager* resource_manager) {
  for (ModifierBase* m : list)
    destroy_modifier(generator, m, resources, resource_manager);
  // The pointers are dead after the loop, so the list must not keep them.
  list.clear();
}

// Visits every modifier that takes a number with the largest number a frame can give it.
template <class Visit> void walk_numbers(const Vector<ModifierBase*>& modifiers, u32& number, Visit&& visit) {
  // Must count exactly as run_modifier and its callers do. For the list A, branch (pass B, C; fail
  // D), E starting at 1: A is 1, B 2, C 3, D 2. The lists end at 4 and 3, the larger is kept, the
  // branch itself adds one, and E gets 5. A frame that takes the fail list gives E only 4, so 5 is
  // the upper bound.
  for (const ModifierBase* m : modifiers) {
    if (m->kind == DYNAMIC_BRANCH) {
      const auto& branch = static_cast<const BranchModifier&>(*m);
      // Both lists start from the same number because a run takes just one of them.
      u32 pass = number, fail = number;
      walk_numbers(branch.pass_modifiers, pass, visit);
      walk_numbers(branch.fail_modifiers, fail, visit);
      number = pass > fail ? pass : fail;
    } else {
      visit(*m, number);
    }
    // Advances for a branch as well as for a plain modifier, so even a branch with empty lists
    // uses up a number.
    ++number;
  }
}

// The compiled shader of the instance that puts its pass numbers in the high pass bits of the
// sort key; null when none does.
const CompiledShader* layered_shader(const ShaderInstance& instance) {
  for (u32 i = 0; i < CompiledShader::MAX_PASSES; ++i) {
    // A pass slot can be empty or have no shader, so both pointers are tested before the flag is
    // read.
    const ShaderInstanceEntry entry = instance.pass(i);
    if (entry.data && entry.data->shader && entry.data->shader->sort_flag)
      return entry.data->shader;
  }
  return nullptr;
}

// A shader the modifier draws with that takes its pass number from the high pass bits; null when
// it draws with none (or with a material, whose shader only the frame knows).
const CompiledShader* layered_shader(const ModifierBase& m) {
  switch (m.kind) {
  case COMPUTE_KERNEL:
  case FULLSCREEN_PASS:
    return layered_shader(static_cast<const ShaderModifier&>(m).instance);
  case DEFERRED_SHADING:
    // Lights draw with many shader instances under the modifier's single number, so one layered
    // variant is enough to limit the whole modifier.
    for (const LightType& type : static_cast<const DeferredShading&>(m).light_types)
      for (const LightShaderVariant& variant : type.variants)
        if (const CompiledShader* shader = layered_shader(variant.instance))
          return shader;
    return nullptr;
  case TILED_DEFERRED_SHADING:
    return layered_shader(static_cast<const CSTiledDeferredShading&>(m).instance);
  default:
    return nullptr;
  }
}

}  // namespace

const char* tested_kind(const ConstConfigValue& condition) {
  return condition.type() == ConstConfigValue::BOOL ? "bool" : condition.type() == ConstConfigValue::STRING ? "text"
                                                                                                          : nullptr;
}

bool read_string(const ConstConfigValue& config, const char* key, bool required, const char*& out) {
  const ConstConfigValue v = config[key];
  // Set before any test, so the caller gets a valid empty text even when the value is refused.
  out = "";
  if (v.is_string()) {
    out = v.to_string();
    return true;
  }
  // Strings have already returned, so this passes only for an absent optional member. An absent
  // required one, or a number under either setting, is reported and gives false.
  return XCHECK_MSG(v.is_string() || (v.is_nil() && !required), "\"%s\" must be a string", key);
}

bool Services::check_resource(IdString32 name, const char* text) const {
  return XCHECK_MSG(global_resources->has(name), "Resource generator %s names %s, which the global resources lack",
                    generator, text);
}

bool Services::check_render_target(IdString32 name, const char* text) const {
  // The lookup below is dereferenced without a test, so a missing name has to stop here.
  if (!check_resource(name, text))
    return false;
  return XCHECK_MSG(is_render_target(global_resources->lookup(name)->type),
                    "Resource generator %s names %s, which is a texture, not a render target", generator, text);
}

bool is_render_target(u32 type) {
  return type == RenderResource::RENDER_TARGET || type == RenderResource::DEPENDENT_RENDER_TARGET ||
         type == RenderResource::BACK_BUFFER;
}

void BranchModifier::load(const ConstConfigValue& config, const Services& services) {
  render_settings = condition_value(config, "render_settings", broken);
  render_caps = condition_value(config, "render_caps", broken);
  // Skipped once a condition had the wrong shape, which was already reported. A variable of the
  // wrong kind breaks the branch in the same way.
  if (!broken && !conditions_comparable(config, services.generator))
    broken = true;
  const ConstConfigValue pass = config["pass_modifiers"];
  // Both lists are built, even for a broken branch, because the choice is made anew on each run.
  // An absent list stays empty, so that outcome draws nothing.
  if (!pass.is_nil())
    create_list(*owner, pass_modifiers, pass, services, "pass_modifiers");
  const ConstConfigValue fail = config["fail_modifiers"];
  if (!fail.is_nil())
    create_list(*owner, fail_modifiers, fail, services, "fail_modifiers");
}

// Reads the current settings and caps at each call, so a changed setting switches the list on the
// next run without a new set-up.
bool BranchModifier::condition() const {
  return !broken && render_globals::matches(render_globals::render_settings(), render_settings) &&
         render_globals::matches(render_globals::render_caps(), render_caps);
}

// Asks both lists, not just the one now chosen, since a later frame may switch to the other.
bool BranchModifier::reads(const void* resource) const {
  for (const Vector<ModifierBase*>* list : {&pass_modifiers, &fail_modifiers})
    for (const ModifierBase* m : *list)
      if (m->reads(resource))
        return true;
  return false;
}

// Stops at the first modifier that refuses, so the reason that one wrote is not overwritten by a
// later one.
bool BranchModifier::takes(const void* old, const void* fresh, char* reason, u32 size) const {
  for (const Vector<ModifierBase*>* list : {&pass_modifiers, &fail_modifiers})
    for (const ModifierBase* m : *list)
      if (!m->takes(old, fresh, reason, size))
        return false;
  return true;
}

void create_modifier(Generator& generator, Vector<ModifierBase*>& out, const ConstConfigValue& config,
                     const Services& services) {
  const ConstConfigValue type_value = config["type"];
  if (!XCHECK_MSG(type_value.is_string(), "Resource generator %s: a modifier's \"type\" must be a name",
                  services.generator))
    return;
  const char* type = type_value.to_string();
  Allocator& a = *generator.allocator;
  // Each modifier joins the list before it loads, so one whose load is refused is still released
  // with the rest.
  if (strcmp(type, "compute_kernel") == 0) {
    out.push_back(a.make_new<ComputeKernel>(a));
    static_cast<ComputeKernel*>(out.back())->load(config, services);
  } else if (strcmp(type, "fullscreen_pass") == 0) {
    out.push_back(a.make_new<FullscreenPass>(a));
    static_cast<FullscreenPass*>(out.back())->load(config, services);
  } else if (strcmp(type, "deferred_shading") == 0) {
    out.push_back(a.make_new<DeferredShading>(a));
    static_cast<DeferredShading*>(out.back())->load(config, services);
  } else if (strcmp(type, "tiled_deferred_shading") == 0) {
    out.push_back(a.make_new<CSTiledDeferredShading>(a));
    static_cast<CSTiledDeferredShading*>(out.back())->load(config, services);
  } else if (strcmp(type, "dynamic_branch") == 0) {
    // The branch is handed the generator because its load calls the factory again for the nested
    // lists, which share the generator's allocator.
    auto* m = a.make_new<BranchModifier>(generator, a);
    out.push_back(m);
    m->load(config, services);
  } else if (strcmp(type, "static_branch") == 0) {
    // When the conditions cannot be compared, neither list is added, as there is no sound way to
    // choose between them.
    if (!conditions_comparable(config, services.generator))
      return;
    // No node is made for the branch: the chosen modifiers join the surrounding list in place. A
    // static branch with two modifiers therefore uses two numbers, where a dynamic one uses three.
    const char* chosen = static_condition(config) ? "pass_modifiers" : "fail_modifiers";
    create_list(generator, out, config[chosen], services, chosen);
  } else if (strcmp(type, "nv_stereo_params") == 0) {
    out.push_back(a.make_new<NVStereoParamsModifier>(a));
    static_cast<NVStereoParamsModifier*>(out.back())->load(config, services);
  } else {
    XERROR("Unknown modifier type %s", type);
  }
}

void run_modifier(ModifierBase& modifier, RenderContext& render_context, u64 key, u32& number,
                  ResourceGeneratorContext& context) {
  // A number past the limit would reach the layer bits and sort into another layer; set-up has
  // reported such a generator, so its excess modifiers draw nothing.
  const bool numbered = number <= MAX_MODIFIER_NUMBER;
  // The limit of 511 fills nine bits, 46 to 54. Number 3 gives key | (3 << 46), while 512 would
  // set bit 55.
  const u64 numbered_key = key | (u64(number) << MODIFIER_SHIFT);
  switch (modifier.kind) {
  case DYNAMIC_BRANCH: {
    auto& branch = static_cast<BranchModifier&>(modifier);
    // The condition is evaluated once, before the loop starts, so one run never mixes modifiers of
    // the two lists.
    for (ModifierBase* m : branch.condition() ? branch.pass_modifiers : branch.fail_modifiers) {
      // Nested modifiers get the plain key, not the numbered one. Each ORs in its own number, and
      // two numbers ORed together would give a wrong one: 5 and 6 would become 7.
      run_modifier(*m, render_context, key, number, context);
      // The counter has moved past the last nested modifier when the branch ends, and the caller
      // adds one more for the branch. walk_numbers relies on the same steps.
      ++number;
    }
    break;
  }
  case COMPUTE_KERNEL:
    if (numbered)
      static_cast<ComputeKernel&>(modifier).run(render_context, numbered_key, context);
    break;
  case FULLSCREEN_PASS:
    if (numbered)
      static_cast<FullscreenPass&>(modifier).run(render_context, numbered_key, context);
    break;
  case DEFERRED_SHADING:
    if (numbered)
      static_cast<DeferredShading&>(modifier).run(render_context, numbered_key, context);
    break;
  case TILED_DEFERRED_SHADING:
    if (numbered)
      static_cast<CSTiledDeferredShading&>(modifier).run(render_context, numbered_key, context);
    break;
  case STEREO_PARAMS:
    // The stereo copy takes no number in its key, though the caller still counts the modifier. Its
    // bit 44 lies below the number bits, so both of its commands have smaller keys than the
    // numbered modifiers of the same run, whatever its place in the list.
    static_cast<NVStereoParamsModifier&>(modifier).run(render_context, key, context);
    break;
  default:
    break;
  }
}

// Works from the inside out: a branch's nested modifiers go before the branch that holds their
// lists. Kinds without a case have nothing to give back to the resource context here and are
// simply destroyed.
void destroy_modifier(Generator& generator, ModifierBase* modifier, RenderResourceContext& resources,
                      ResourceManager* resource_manager) {
  switch (modifier->kind) {
  case DYNAMIC_BRANCH: {
    auto* branch = static_cast<BranchModifier*>(modifier);
    destroy_list(generator, branch->pass_modifiers, resources, resource_manager);
    destroy_list(generator, branch->fail_modifiers, resources, resource_manager);
    break;
  }
  case FULLSCREEN_PASS:
    static_cast<FullscreenPass*>(modifier)->release(resources);
    break;
  case STEREO_PARAMS:
    static_cast<NVStereoParamsModifier*>(modifier)->release(resources);
    break;
  default:
    break;
  }
  // The pointer has the base type, so the virtual destructor of ModifierBase is what runs the
  // derived one.
  generator.allocator->make_delete(modifier);
}

u32 largest_number(const Vector<ModifierBase*>& modifiers, u32 first) {
  // The walk advances its counter past the end, so the result comes from the numbers visited. They
  // can fall again, as when a fail list restarts lower than the pass list ended, hence the running
  // maximum. An empty list gives 0.
  u32 number = first, largest = 0;
  walk_numbers(modifiers, number, [&largest](const ModifierBase&, u32 n) { largest = n > largest ? n : largest; });
  return largest;
}

namespace {

// The dry check of one modifier list (see check_generators_dry), both lists of every branch.
void check_list_dry(const ConstConfigValue& list, const Services& services, const TemplateKnown& known,
                    Allocator& a) {
  // Reports an unknown template itself and returns whether it was known, so a caller can skip
  // checks that depend on it.
  const auto shader_known = [&](const char* shader) {
    return XCHECK_MSG(known.has(known.user, shader),
                      "Resource generator %s: \"shader\" %s is a template no shader library of the configuration "
                      "compiles",
                      services.generator, shader);
  };
  // The value may hold several names separated by spaces, and each is checked and reported
  // separately. A value that is not a string is passed over.
  const auto targets_known = [&](const ConstConfigValue& m, const char* key) {
    const ConstConfigValue names = m[key];
    if (!names.is_string())
      return;
    for_each_name(names.to_string(), [&](const char* name) { services.check_render_target(IdString32(name), name); });
  };
  // Testing for an array in the loop condition makes an absent list count as empty, so the branch
  // case can recurse without looking first.
  for (u32 i = 0; list.is_array() && i < list.size(); ++i) {
    const ConstConfigValue m = list[i32(i)];
    // A modifier without a string type becomes "", which matches none of the cases and is skipped.
    const char* type = m["type"].is_string() ? m["type"].to_string() : "";
    const ConstConfigValue shader = m["shader"];
    if (strcmp(type, "static_branch") == 0 || strcmp(type, "dynamic_branch") == 0) {
      check_list_dry(m["pass_modifiers"], services, known, a);
      check_list_dry(m["fail_modifiers"], services, known, a);
    } else if (strcmp(type, "deferred_shading") == 0) {
      targets_known(m, "output");
      // The loop below indexes the light types without testing their form, so both checks have to
      // pass first. The second runs only if the first succeeded.
      if (!DeferredShading::check_light_types(m["light_types"], services.generator) ||
          !DeferredShading::check_light_types_complete(m["light_types"], services.generator))
        continue;
      for (u32 t = 0; t < m["light_types"].size(); ++t) {
        const ConstConfigValue light_shader = m["light_types"][i32(t)]["shader"];
        // When the plain template is unknown, its shadowed variant is not tried, so one missing
        // template gives one report.
        if (!light_shader.is_string() || !shader_known(light_shader.to_string()))
          continue;
        char shadowed[256];
        snprintf(shadowed, sizeof shadowed, "%s%s", light_shader.to_string(), DeferredShading::SHADOW_MAPPING_SUFFIX);
        shader_known(shadowed);
      }
    } else if (strcmp(type, "fullscreen_pass") == 0 || strcmp(type, "compute_kernel") == 0 ||
               strcmp(type, "tiled_deferred_shading") == 0) {
      // The "shader" member is checked only when no "material" is given.
      if (m["material"].is_nil() && shader.is_string())
        shader_known(shader.to_string());
      // A compute kernel's "output" is not held to being a render target, unlike that of the other
      // two kinds. The depth target is checked for all three.
      if (strcmp(type, "compute_kernel") != 0)
        targets_known(m, "output");
      targets_known(m, "depth_stencil_target");
    } else if (strcmp(type, "nv_stereo_params") == 0) {
      // A temporary modifier is needed because the check compares against the mono texture that
      // its constructor makes. It is never loaded, so it holds no render resources and its
      // destructor is enough.
      NVStereoParamsModifier stereo(a);
      stereo.check_output(m, services);
    }
  }
}

}  // namespace

void check_generators_dry(const ConstConfigValue& generators, const RenderResourceSet& global_resources,
                          const TemplateKnown& known, Allocator& a) {
  for (u32 g = 0; generators.is_object() && g < generators.member_count(); ++g) {
    // The shader manager, resource context and resource manager are null, so the checks below may
    // use only the global resources and the generator's name.
    const Services services{nullptr, nullptr, nullptr, &global_resources, generators.member_key(g)};
    check_list_dry(generators.member_value(g)["modifiers"], services, known, a);
  }
}

void Generator::run(u64 key, ResourceGeneratorContext& context) {
  // Each run fills a render context of its own, so a generator named by two layers adds two
  // contexts to the frame.
  RenderContext* render_context = context.device->alloc_context();
  render_context->set_layer_configuration(context.layers, context.resource_set);
  context.render_contexts->push_back(render_context);
  // Must equal the start that set-up counts from, or its limits would not describe what a frame
  // does. Starting at 1 leaves number 0 to keys that carry none.
  u32 number = 1;
  for (ModifierBase* m : modifiers) {
    run_modifier(*m, *render_context, key, number, context);
    ++number;
  }
}

}  // namespace resource_generator

using namespace resource_generator;

// The allocator is declared before the map, so it is built first and destroyed last, as the map
// allocates from it.
ResourceGenerator::ResourceGenerator(Allocator& backing)
    : _allocator("ResourceGenerator", backing, true), _resource_generators(_allocator) {}

ResourceGenerator::~ResourceGenerator() {
  // Release needs a resource context; an owner that skipped it leaves the generators for the
  // trace allocator to report.
  _resource_generators.clear();
}

void ResourceGenerator::setup(const ConstConfigValue& config, ShaderManager& shaders,
                              RenderResourceContext& resources, ResourceManager* resource_manager,
                              const RenderResourceSet& global_resources) {
  // Makes set-up repeatable: the old generators go first, through the given resource context. If
  // the configuration is then refused, no generators remain.
  release(resources, resource_manager);
  if (!XCHECK(config.is_object()))
    return;
  for (u32 i = 0; i < config.member_count(); ++i) {
    const char* name = config.member_key(i);
    Generator* generator = _allocator.make_new<Generator>(_allocator);
    // In the map before its modifiers load, so a refused load leaves nothing that release misses.
    _resource_generators.insert(IdString32(name), generator);
    const Services services{&shaders, &resources, resource_manager, &global_resources, name};
    const ConstConfigValue list = config.member_value(i)["modifiers"];
    // Without an array the generator stays in the map with no modifiers, so a layer that names it
    // finds it and draws nothing.
    if (XCHECK_MSG(list.is_array(), "Resource generator %s has no \"modifiers\" array", name))
      for (u32 m = 0; m < list.size(); ++m)
        create_modifier(*generator, generator->modifiers, list[i32(m)], services);
    const u32 largest = largest_number(generator->modifiers);
    XASSERT_MSG(largest <= MAX_MODIFIER_NUMBER, "Resource generator %s numbers up to %u modifiers", name, largest);
    // A layered shader's pass number shares its bits with the high modifier numbers.
    u32 number = 1;
    const CompiledShader* layered = nullptr;
    u32 at = 0;
    // Counts again from 1 to catch a layered shader whose modifier is numbered above 63. Number 63
    // is accepted and 64 refused.
    walk_numbers(generator->modifiers, number, [&](const ModifierBase& m, u32 n) {
      // The assignment inside the condition keeps the first offender: once layered is set, later
      // modifiers are not looked at, so the number and the shader in the message belong together.
      if (!layered && n > MAX_LAYERED_MODIFIER_NUMBER && (layered = layered_shader(m)))
        at = n;
    });
    XASSERT_MSG(!layered, "Resource generator %s: modifier %u draws with the shader %s, which takes "
                "its pass number from the sort key's bits that modifier numbers past %u fill",
                name, at, layered->name.report_name(), MAX_LAYERED_MODIFIER_NUMBER);
  }
  // Sorted once after the last insertion, before a frame looks generators up by name.
  _resource_generators.sort();
}

void ResourceGenerator::release(RenderResourceContext& resources, ResourceManager* resource_manager) {
  for (auto& entry : _resource_generators) {
    Generator* generator = entry.value;
    // Modifiers go before their generator, because destroying them uses the allocator pointer it
    // holds.
    for (ModifierBase* m : generator->modifiers)
      destroy_modifier(*generator, m, resources, resource_manager);
    _allocator.make_delete(generator);
  }
  // Drops the dead pointers, so a second release finds nothing to do.
  _resource_generators.clear();
}

void ResourceGenerator::run(IdString32 name, u64 key, ResourceGeneratorContext& context) {
  auto* entry = _resource_generators.find(name);
  // Named by the names file: the text the id was made from may be gone.
  if (!XCHECK_MSG(entry != _resource_generators.end(), "No resource generator %s", IdString32(name.id()).report_name()))
    return;
  entry->value->run(key, context);
}

// Sees only what set-up built: both lists of a dynamic branch, but just the chosen list of a
// static one.
bool ResourceGenerator::reads(const void* resource) const {
  for (const auto& entry : _resource_generators)
    for (const ModifierBase* m : entry.value->modifiers)
      if (m->reads(resource))
        return true;
  return false;
}

// With no generators the answer is true. Otherwise the first refusal ends the search and leaves
// its reason in the buffer.
bool ResourceGenerator::takes(const void* old, const void* fresh, char* reason, u32 size) const {
  for (const auto& entry : _resource_generators)
    for (const ModifierBase* m : entry.value->modifiers)
      if (!m->takes(old, fresh, reason, size))
        return false;
  return true;
}

namespace {

// The first modifier of the list (branches included) that takes a material `materials` lacks.
const ShaderModifier* material_missing(const Vector<ModifierBase*>& modifiers,
                                       const SortMap<IdString32, Material>* materials) {
  for (const ModifierBase* m : modifiers) {
    if (m->kind == DYNAMIC_BRANCH) {
      const auto& branch = static_cast<const BranchModifier&>(*m);
      // Both lists count, since a later frame may run the one not chosen now.
      for (const Vector<ModifierBase*>* list : {&branch.pass_modifiers, &branch.fail_modifiers})
        if (const ShaderModifier* missing = material_missing(*list, materials))
          return missing;
    } else if (m->kind == FULLSCREEN_PASS || m->kind == COMPUTE_KERNEL) {
      const auto& shader = static_cast<const ShaderModifier&>(*m);
      // An id of zero marks a modifier that names no material. With a null map, any modifier that
      // does name one is missing it.
      if (shader.material.id() != 0 && (!materials || !materials->has(shader.material)))
        return &shader;
    }
  }
  return nullptr;
}

}  // namespace

bool ResourceGenerator::finds_materials(const Vector<Layer>& layers, const SortMap<IdString32, Material>* materials,
                                        char* reason, u32 size) const {
  for (const Layer& layer : layers) {
    const auto* entry = _resource_generators.find(layer.resource_generator);
    // Layers that name no generator, or one the map lacks, are passed over here; an unknown name
    // is reported by run instead.
    if (layer.resource_generator.id() == 0 || entry == _resource_generators.end())
      continue;
    const ShaderModifier* missing = material_missing(entry->value->modifiers, materials);
    // Only generators that the given layers name are searched, so a generator no layer uses cannot
    // cause a refusal.
    if (!missing)
      continue;
    // The map's names keep the configuration's text.
    snprintf(reason, size, "resource generator %s draws with the material %s, which %s", entry->key.report_name(),
             missing->material_text, materials ? "a live viewport lacks" : "a world drawn without a viewport lacks");
    return false;
  }
  return true;
}

// An unknown name gives null here, without the report that run makes.
const Generator* ResourceGenerator::generator(IdString32 name) const {
  const auto* entry = _resource_generators.find(name);
  return entry == _resource_generators.end() ? nullptr : entry->value;
}

void run_resource_generators(const Vector<Layer>& layers, ResourceGenerator& generators,
                             ResourceGeneratorContext& context) {
  // The layer's key is the base into which the modifier numbers are ORed. The render contexts are
  // appended in the order of the layers.
  for (const Layer& layer : layers)
    if (layer.resource_generator.id() != 0)
      generators.run(layer.resource_generator, layer.key, context);
}

}  // namespace tundra
