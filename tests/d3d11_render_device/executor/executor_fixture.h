#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "d3d11_render_device/d3d_context.h"
#include "d3d11_render_device/d3d_resource_manager.h"
#include "d3d11_render_device/d3d_shader.h"
#include "d3d11_render_device/d3d_stage_bindings.h"
#include "engine/renderer/layer_manager.h"
#include "engine/renderer/render_context.h"
#include "engine/renderer/render_device.h"
#include "engine/renderer/shader.h"
#include "platform/gpu/recording/recording_device.h"
#include "tests/support/log_capture.h"
#include "tests/support/shader_library_builder.h"
#include "tests/support/traced_test.h"

namespace tundra::test {

// A resource manager and an executor over the recording GPU backend, with a render context to
// write commands into. Teardown destroys the executor and the manager, then releases the device,
// which fails when an object it made is still alive.
class ExecutorTest : public TracedTest {
public:
  void SetUp() override { make(gpu::FEATURE_LEVEL_11_0); }

  void make(gpu::FeatureLevel level) {
    destroy();
    device = gpu::RecordingDevice::create(allocator, level);
    manager = allocator.make_new<D3DResourceManager>(*device, nullptr, allocator);
    executor = allocator.make_new<D3DContext>(*device, *manager, allocator);
    executor->_device_context = device->immediate_context();
    library = allocator.make_new<ShaderLibraryBuilder>(allocator);
    layers = allocator.make_new<LayerConfiguration>(allocator);
    context = allocator.make_new<RenderContext>(allocator);
    context->set_layer_configuration(layers, nullptr);
  }

  void destroy() {
    if (executor)
      allocator.make_delete(executor);
    // The manager frees what is left of targets and shaders; textures and streams go before it.
    for (const RenderResource& r : resources)
      if (manager->is_live(r.type, r.render_resource_handle))
        manager->release(r);
    resources.set_capacity(0);
    if (manager)
      allocator.make_delete(manager);
    for (Shader* s : shaders)
      allocator.make_delete(s);
    shaders.set_capacity(0);
    for (RenderTarget*& t : targets) {
      if (t)
        allocator.make_delete(t);
      t = nullptr;
    }
    if (context)
      allocator.make_delete(context);
    if (layers)
      allocator.make_delete(layers);
    if (library)
      allocator.make_delete(library);
    if (device)
      device->release();
    executor = nullptr;
    manager = nullptr;
    context = nullptr;
    layers = nullptr;
    library = nullptr;
    lib = nullptr;
    device = nullptr;
  }

  void TearDown() override {
    destroy();
    TracedTest::TearDown();
  }

  static u32 handle(u32 type, u32 index) { return type << RenderResource::INDEX_BITS | index; }
  static std::string id(const gpu::Object* o) { return o ? "#" + std::to_string(o->id()) : "null"; }
  // The bits of a float, as render states carry them.
  static u32 bits(f32 f) {
    u32 b;
    memcpy(&b, &f, sizeof b);
    return b;
  }

  // A stage's bytes: a blob of that stage whose text tells shaders apart.
  Vector<u8> blob(gpu::ShaderStageKind kind, const char* text) {
    gpu::StageBlob b(allocator);
    b.stage = kind;
    b.glsl = String(allocator, text);
    Vector<u8> bytes(allocator);
    gpu::write_stage_blob(b, bytes);
    return bytes;
  }
  void stage(ShaderProgram& program, u32 slot, gpu::ShaderStageKind kind, const char* text) {
    program.stages[slot].bytecode = blob(kind, text);
  }
  // A resource slot of a kind the builder has no helper for.
  static void resource(CompiledShader& s, const char* name, u32 kind) {
    ShaderResource r;
    r.name = IdString32(name);
    r.kind = kind;
    s._resources.push_back(r);
  }
  // Render states from (key, value) pairs.
  static void states(Vector<RenderState>& out, std::initializer_list<std::pair<u32, u32>> list) {
    for (auto [key, value] : list) {
      RenderState st;
      st.key = key;
      st.value.kind = RenderStateValue::LITERAL;
      st.value.value = value;
      out.push_back(st);
    }
  }
  static SamplerState& sampler(ShaderProgram& p, const char* name, std::initializer_list<std::pair<u32, u32>> list = {}) {
    SamplerState& s = p._sampler_states.push_back(SamplerState(p._sampler_states.allocator()));
    s.name = IdString32(name);
    states(s._states, list);
    return s;
  }
  // A compiled shader of `passes` passes, each keyed to draw in layer configuration 0 with its
  // pass number in the high pass bits.
  CompiledShader& compiled(const char* name, u32 passes = 1) {
    std::initializer_list<const char*> one = {"a"}, two = {"a", "b"}, three = {"a", "b", "c"};
    CompiledShader& s = library->shader(name, passes == 1 ? one : passes == 2 ? two : three);
    for (u32 i = 0; i < s._passes.size(); ++i)
      s._passes[i].pass_keys[0] = u64(i + 1) << render_sorting::HIGH_PASS_SHIFT;
    return s;
  }
  // Compiled shaders and their resources are declared first; finish() lays them out and gives
  // each its programs, which tests then fill.
  void finish() { lib = &library->finish(); }
  CompiledShader& compiled_at(u32 index) { return lib->_shaders[index]; }
  ShaderProgram& program(CompiledShader& s, u32 pass = 0) { return (*s.programs)[pass]; }

  // A shader render resource for the compiled shader, created on the device.
  Shader& create_shader(CompiledShader& program, u32 index) {
    Shader* s = allocator.make_new<Shader>(nullptr, allocator);
    s->_program = &program;
    s->render_resource_handle = handle(RenderResource::SHADER, index);
    manager->create(*s, nullptr);
    shaders.push_back(s);
    return *s;
  }

  RenderTarget& target(u32 index, u32 format, u32 width, u32 height) {
    RenderTarget* t = targets[index] = allocator.make_new<RenderTarget>();
    t->render_resource_handle = handle(RenderResource::RENDER_TARGET, index);
    t->image = {format, IMAGE_2D, width, height, 1, 1};
    manager->create(t->header(), nullptr);
    return *t;
  }

  // Sorts the context's entries and executes them; returns the calls made, and forgets them.
  std::string run() {
    Vector<SortEntry> entries(allocator);
    RenderContext* contexts[] = {context};
    RenderDevice::merge_command_list(entries, 1, contexts);
    std::stable_sort(entries.begin(), entries.end(), [](const SortEntry& a, const SortEntry& b) { return a.key < b.key; });
    device->clear_calls();
    executor->execute(entries.size(), entries.data());
    context->reset();
    return calls();
  }
  std::string calls() {
    String s = device->calls(allocator);
    std::string text = s.c_str();
    device->clear_calls();
    return text;
  }
  // The lines of the log that begin with `prefix`.
  static std::string only(const std::string& log, const char* prefix) {
    std::string out;
    size_t at = 0;
    while (at < log.size()) {
      size_t end = log.find('\n', at);
      if (end == std::string::npos)
        end = log.size();
      if (log.compare(at, strlen(prefix), prefix) == 0)
        out += log.substr(at, end - at + 1);
      at = end + 1;
    }
    return out;
  }

  gpu::RecordingDevice* device = nullptr;
  D3DResourceManager* manager = nullptr;
  D3DContext* executor = nullptr;
  ShaderLibraryBuilder* library = nullptr;
  ShaderLibrary* lib = nullptr;
  LayerConfiguration* layers = nullptr;
  RenderContext* context = nullptr;
  Vector<Shader*> shaders{allocator};
  Vector<RenderResource> resources{allocator};  // released at teardown
  RenderTarget* targets[8] = {};
  LogCapture log;
};

}  // namespace tundra::test
