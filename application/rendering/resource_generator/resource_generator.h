#pragma once

#include <cstring>

#include "engine/renderer/render_context.h"
#include "foundation/collection/sort_map.h"
#include "foundation/config/const_config.h"
#include "foundation/memory/trace_allocator.h"
#include "foundation/utility/id_string.h"

namespace tundra {

class DynamicConfigValue;
class JobManager;
class Material;
class RenderCamera;
class RenderContext;
class RenderDevice;
class RenderResourceContext;
class RenderResourceSet;
class RenderViewport;
class RenderWorld;
class ResourceManager;
class ShaderManager;
struct Layer;
struct LayerConfiguration;

// One frame's rendering state, handed by the render world to the generators it runs.
struct ResourceGeneratorContext {
  RenderDevice* device = nullptr;
  JobManager* job_manager = nullptr;
  // Each generator run appends the render context it fills; the render world dispatches them.
  Vector<RenderContext*>* render_contexts = nullptr;
  RenderResourceSet* resource_set = nullptr;  // the global set: targets and textures by name
  const LayerConfiguration* layers = nullptr;
  const RenderCamera* camera = nullptr;
  RenderWorld* world = nullptr;
  RenderViewport* viewport = nullptr;  // null when the world renders without one
};

namespace resource_generator {

// What a modifier is; run and release switch on it.
enum Kind : u32 {
  DYNAMIC_BRANCH = 0,
  COMPUTE_KERNEL = 1,
  FULLSCREEN_PASS = 2,
  DEFERRED_SHADING = 4,
  TILED_DEFERRED_SHADING = 5,
  STEREO_PARAMS = 6,
};

// A modifier's number sits in these bits of its sort key, above the bits a modifier adds and
// below the layer's.
constexpr u32 MODIFIER_SHIFT = 46;
constexpr u32 MAX_MODIFIER_NUMBER = 511;
// A shader that puts its pass number in the high pass bits (render_sorting::HIGH_PASS_SHIFT) reads
// it from bits the modifier numbers from 64 on fill: a modifier drawing with one numbers at most 63.
constexpr u32 MAX_LAYERED_MODIFIER_NUMBER = (1u << (render_sorting::HIGH_PASS_SHIFT - MODIFIER_SHIFT)) - 1;
// The stereo modifier's copy sorts after its update.
constexpr u64 STEREO_COPY_KEY = u64(1) << 44;

class ModifierBase {
public:
  explicit ModifierBase(u32 kind) : kind(kind) {}
  virtual ~ModifierBase() = default;
  ModifierBase(const ModifierBase&) = delete;
  ModifierBase& operator=(const ModifierBase&) = delete;

  // Whether the modifier draws with the resource, which it holds from its set-up on.
  virtual bool reads(const void* /*resource*/) const { return false; }
  // Whether a set-up on fresh, the new version of old, would find what the modifier draws (true
  // when it does not read old); when not, why, in words that follow "Cannot reload <old>: ".
  virtual bool takes(const void* /*old*/, const void* /*fresh*/, char* /*reason*/, u32 /*size*/) const {
    return true;
  }

  u32 kind;
};

// A named chain of modifiers; static branches are already expanded into it.
struct Generator {
  explicit Generator(Allocator& a) : allocator(&a), modifiers(a) {}

  // Allocates a render context, gives it the frame's layers and resources, appends it to the
  // frame's contexts and runs every modifier, numbered from 1.
  void run(u64 key, ResourceGeneratorContext& context);

  Allocator* allocator;
  Vector<ModifierBase*> modifiers;
};

// What the factory builds modifiers with. Names the modifiers take from the global resource set
// are checked against it here; the generator's name goes into the messages.
struct Services {
  ShaderManager* shaders = nullptr;
  RenderResourceContext* resources = nullptr;
  ResourceManager* resource_manager = nullptr;
  const RenderResourceSet* global_resources = nullptr;
  const char* generator = "";

  // Whether the global resources have the name; reported, naming the generator, when not.
  bool check_resource(IdString32 name, const char* text) const;
  // Whether the global resources have the name as a target a pass can use (a render target, a
  // dependent one or the back buffer); reported, naming the generator, when not.
  bool check_render_target(IdString32 name, const char* text) const;
};

// Whether a render resource of the type is a target a pass can write.
bool is_render_target(u32 type);

// A string member of a modifier's configuration; a missing optional one reads "". A required one
// that is missing, and a value of another type, are refused (reported, false).
bool read_string(const ConstConfigValue& config, const char* key, bool required, const char*& out);

// Runs its pass list when the render settings and caps match its conditions this frame, else its
// fail list.
class BranchModifier : public ModifierBase {
public:
  BranchModifier(Generator& owner, Allocator& a)
      : ModifierBase(DYNAMIC_BRANCH), owner(&owner), pass_modifiers(a), fail_modifiers(a) {}

  // A present condition that is not an object is fatal here, rather than on the first frame
  // that tests it; where the reporter returns, the branch takes its fail list every frame.
  void load(const ConstConfigValue& config, const Services& services);
  bool condition() const;
  // What either list reads, and whether either list takes the new data.
  bool reads(const void* resource) const override;
  bool takes(const void* old, const void* fresh, char* reason, u32 size) const override;

  Generator* owner;
  ConstConfigValue render_settings;
  ConstConfigValue render_caps;
  bool broken = false;
  Vector<ModifierBase*> pass_modifiers;
  Vector<ModifierBase*> fail_modifiers;
};

// What a branch's condition value asks of the render variable of its name: "bool" or "text" (matching
// asks a bool only of a bool, a text only of a text), or null when it asks nothing of its kind.
const char* tested_kind(const ConstConfigValue& condition);
template <class Value> bool of_tested_kind(const Value& value, const char* kind) {
  return strcmp(kind, "bool") == 0 ? value.is_bool() : value.is_string();
}

// Visits every branch of a modifier list, those inside branches included, with its configuration.
template <class Visit> void each_branch(const ConstConfigValue& list, Visit&& visit) {
  for (u32 i = 0; list.is_array() && i < list.size(); ++i) {
    const ConstConfigValue m = list[i32(i)];
    const ConstConfigValue type = m["type"];
    if (!type.is_string() || (strcmp(type.to_string(), "static_branch") != 0 &&
                              strcmp(type.to_string(), "dynamic_branch") != 0))
      continue;
    visit(m);
    each_branch(m["pass_modifiers"], visit);
    each_branch(m["fail_modifiers"], visit);
  }
}

// Calls `f` with each name of a text of names separated by single spaces.
template <class F> void for_each_name(const char* text, F f) {
  char name[256];
  while (*text) {
    const char* end = strchr(text, ' ');
    const size_t n = end ? size_t(end - text) : strlen(text);
    const size_t kept = n < sizeof name - 1 ? n : sizeof name - 1;
    memcpy(name, text, kept);
    name[kept] = 0;
    if (kept)
      f(name);
    text += n;
    if (*text == ' ')
      ++text;
  }
}

// Whether a shader library the configuration names compiles the shader template.
struct TemplateKnown {
  bool (*has)(void* user, const char* name);
  void* user;
};

// What the set-up checks of the generators that needs no device, shader manager or resource
// manager, as it reports it: deferred shading's light types, the targets the modifiers draw
// into (render targets of the global resources, not textures), the stereo texture's form, and
// every shader template a modifier names (a deferred light's shadowed variant included). Both
// lists of every branch are checked. The compile asks it of what it compiled.
void check_generators_dry(const ConstConfigValue& generators, const RenderResourceSet& global_resources,
                          const TemplateKnown& known, Allocator& a);

// The factory: appends the modifiers that one configuration entry makes ("static_branch" makes
// those of its chosen list, decided now). An unknown "type" is fatal.
void create_modifier(Generator& generator, Vector<ModifierBase*>& out, const ConstConfigValue& config,
                     const Services& services);
// The run switch. Modifiers that draw take key | (number << 46); the stereo modifier the key
// itself; a branch runs its chosen list with the same counter, which it advances once for each.
void run_modifier(ModifierBase& modifier, RenderContext& render_context, u64 key, u32& number,
                  ResourceGeneratorContext& context);
// Releases the modifier's render resources (and, for a branch, its lists), then destroys it.
void destroy_modifier(Generator& generator, ModifierBase* modifier, RenderResourceContext& resources,
                      ResourceManager* resource_manager);
// The largest number any frame can give one of these modifiers when the list starts at `first`.
u32 largest_number(const Vector<ModifierBase*>& modifiers, u32 first = 1);

}  // namespace resource_generator

// Every resource generator of the render configuration, by name. Built by the render interface's
// set-up and released at its shutdown, both on the main thread while the render thread is idle;
// run on the render thread.
class ResourceGenerator {
public:
  explicit ResourceGenerator(Allocator& backing);
  ~ResourceGenerator();
  ResourceGenerator(const ResourceGenerator&) = delete;
  ResourceGenerator& operator=(const ResourceGenerator&) = delete;

  // Releases what was there, then builds one generator per member of the "resource_generators"
  // object. The global resources must be loaded already: every name a modifier takes from them
  // is checked now. A generator whose modifiers could number more than 511 is fatal.
  void setup(const ConstConfigValue& config, ShaderManager& shaders, RenderResourceContext& resources,
             ResourceManager* resource_manager, const RenderResourceSet& global_resources);
  void release(RenderResourceContext& resources, ResourceManager* resource_manager);
  // A name the map lacks is fatal.
  void run(IdString32 generator, u64 key, ResourceGeneratorContext& context);

  bool has(IdString32 generator) const { return _resource_generators.has(generator); }
  // Whether some modifier draws with the resource (a unit whose meshes it draws): a new version
  // of the resource needs a new set-up.
  bool reads(const void* resource) const;
  // Whether every modifier that reads old can be set up on fresh, its new version; when one
  // cannot, why.
  bool takes(const void* old, const void* fresh, char* reason, u32 size) const;
  const resource_generator::Generator* generator(IdString32 name) const;
  // Whether every modifier that the layers run and that draws with a material of the viewport
  // ("material") finds it among `materials` (null: a world drawn without a viewport); when one
  // does not, why.
  bool finds_materials(const Vector<Layer>& layers, const SortMap<IdString32, Material>* materials, char* reason,
                       u32 size) const;
  TraceAllocator& allocator() { return _allocator; }

private:
  TraceAllocator _allocator;
  SortMap<IdString32, resource_generator::Generator*> _resource_generators;
};

// The render world's stage: runs the generator of every layer that names one, in layer order.
void run_resource_generators(const Vector<Layer>& layers, ResourceGenerator& generators,
                             ResourceGeneratorContext& context);

}  // namespace tundra
