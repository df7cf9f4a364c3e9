#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "d3d11_render_device/d3d_geometry.h"
#include "d3d11_render_device/d3d_render_device.h"
#include "d3d11_render_device/d3d_resource_manager.h"
#include "engine/renderer/layer_manager.h"
#include "engine/renderer/render_globals.h"
#include "engine/renderer/shader.h"
#include "foundation/config/dynamic_config_value.h"
#include "foundation/thread/job_manager.h"
#include "foundation/thread/thread_pool.h"
#include "platform/gpu/device_context.h"
#include "platform/gpu/read_back.h"
#include "tests/d3d11_render_device/parallel/thread_allocator_made.h"
#include "tests/foundation/thread/thread_fixture.h"
#include "tests/support/compiled_shader_library.h"
#include "tests/support/log_capture.h"
#include "tests/support/shader_library_builder.h"

namespace tundra::test {
namespace {

constexpr u32 SIZE = 64;
constexpr u32 GRID = 32;  // GRID x GRID overlapping squares: the bulk of a frame's entries

// Sort keys: the layer in the top byte, the draw's number above the depth bits; batches add their
// pass bit (52), so a layer's scope sorts before its draws.
u64 layer_key(u32 layer, u32 index = 0) { return u64(layer) << 56 | u64(index) << 20; }

// A frame of the render device's scene shaders on the headless GL driver, past a thousand entries:
// buffer, texture and stream updates, a copy and a kernel first; then a target drawn into under a
// clearing scope; then the main layer, cleared, with overlapping squares opaque and blended, the
// target, the copy and the kernel's output sampled, lines from a CPU-data stream and a device
// stream that grows; then a layer clearing only depth with a viewport. Everything depends on the
// frame number, so each frame shows whether its updates arrived in order.
class Scene {
public:
  enum ShaderIndex : u32 { FLAT, FLAT_BLEND, TEXTURED, FILL, SHADER_COUNT };
  enum TargetIndex : u32 { COLOR, DEPTH, OFFSCREEN, IMAGE, TARGET_COUNT };

  // squares: how many of the grid's squares the main layer draws.
  Scene(D3DRenderDevice& device, const std::string& library_bytes, u32 squares, Allocator& a)
      : _squares(squares), _a(a), _device(device), _manager(*device.resource_manager()), _library(a), _layers(a), _grid_vertices(a),
        _lines{Vector<u8>(a), Vector<u8>(a)}, _growing_vertices(a), _pixels{Vector<u8>(a), Vector<u8>(a)},
        _texture(a), _copy(a) {
    EXPECT_TRUE(read_stored(library_bytes, _library, a));
    for (u32 i = 0; i < SHADER_COUNT; ++i) {
      CompiledShader& s = _library._shaders[i];
      s.programs = &_library._programs[i];
      s._passes[0].pass_keys[0] = u64(1) << render_sorting::HIGH_PASS_SHIFT;
      _shaders[i] = a.make_new<Shader>(nullptr, a);
      _shaders[i]->_program = &s;
      _shaders[i]->render_resource_handle = handle(RenderResource::SHADER, 20 + i);
      _manager.create(*_shaders[i], nullptr);
    }
    for (ShaderData*& d : _data)
      d = nullptr;
    target(COLOR, texture_format::R8G8B8A8, SIZE, SIZE, {0.f, 0.f, 1.f, 1.f});
    target(DEPTH, texture_format::DEPTH_STENCIL, SIZE, SIZE, {});
    target(OFFSCREEN, texture_format::R8G8B8A8, 32, 32, {0.2f, 0.2f, 0.2f, 1.f});
    target(IMAGE, texture_format::R8G8B8A8, 8, 8, {});
    for (TextureImage* t : {&_texture, &_copy}) {
      t->render_resource_handle = handle(RenderResource::TEXTURE, t == &_texture ? 30 : 31);
      t->image = {texture_format::R8G8B8A8, IMAGE_2D, 4, 4, 1, 1};
      _manager.create(t->header(), nullptr);
    }
    _declaration.header.render_resource_handle = handle(RenderResource::VERTEX_DECLARATION, 40);
    _declaration.elements[0] = {0, 2, 0, 0, 0, {}};  // POSITION, three floats, slot 0
    _declaration.element_count = 1;
    _manager.create(_declaration.header, nullptr);

    // The squares, then three rectangles the sampling draws use.
    for (u32 i = 0; i < GRID * GRID; ++i) {
      const f32 x = -1.f + 4.f * f32(i % GRID) / SIZE, y = -1.f + 4.f * f32(i / GRID) / SIZE, side = 8.f / SIZE;
      rectangle(_grid_vertices, x, y, x + side, y + side, 0.5f);
    }
    rectangle(_grid_vertices, -1.f, 0.f, -0.25f, 0.75f, 0.1f);
    rectangle(_grid_vertices, 0.25f, 0.f, 1.f, 0.75f, 0.1f);
    rectangle(_grid_vertices, -1.f, -1.f, -0.25f, -0.25f, 0.1f);
    stream(_grid, _grid_vertices, STREAM_DEVICE_BUFFER, 50);
    // Lines kept on the CPU, pointing at frame data that each frame's update replaces.
    _lines[0].resize(2 * 12);
    stream(_line_stream, _lines[0], STREAM_CPU_DATA, 51);
    rectangle(_growing_vertices, -0.5f, -0.5f, 0.5f, 0.5f, 0.2f);
    stream(_growing, _growing_vertices, STREAM_DEVICE_BUFFER, 52);
  }

  ~Scene() {
    for (VertexStream* s : {&_grid, &_line_stream, &_growing})
      _manager.release(s->header);
    _manager.release(_declaration.header);
    _manager.release(_texture.header());
    _manager.release(_copy.header());
    for (u32 i = 0; i < TARGET_COUNT; ++i)
      _manager.release(_targets[i].header());
    for (u32 i = 0; i < SHADER_COUNT; ++i) {
      _manager.release(*_shaders[i]);
      _a.make_delete(_shaders[i]);
    }
  }

  // Frames repeat after this many.
  static constexpr u32 PERIOD = 12;

  // Writes frame `frame` into the context (which must outlive its dispatch, as must the scene).
  void write(RenderContext& c, u32 frame) {
    const u32 f = frame % PERIOD;
    release_data();
    c.set_layer_configuration(&_layers, nullptr);

    // Layer 0: updates, a copy and a kernel.
    Vector<u8>& line = _lines[f % 2];
    line.resize(2 * 12);
    const f32 row = 1.f - (2.f * f32(8 + 3 * f) + 1.f) / SIZE;
    const f32 points[6] = {-1.f, row, 0.05f, 1.f, row, 0.05f};
    memcpy(line.data(), points, sizeof points);
    _line_stream.data.holder = &line;
    c.update(_line_stream.header, layer_key(0, 1));

    const u32 rectangles = 1 + f % 3;  // grows twice, then fits in place
    _growing_vertices.clear();
    for (u32 i = 0; i < rectangles; ++i) {
      const f32 x = -0.9f + 0.6f * f32(i) + 0.02f * f32(f);
      rectangle(_growing_vertices, x, -0.9f, x + 0.3f, -0.6f, 0.15f);
    }
    _growing.count = 6 * rectangles;
    c.update(_growing.header, layer_key(0, 2));

    Vector<u8>& pixels = _pixels[f % 2];
    pixels.resize(4 * 4 * 4);
    for (u32 i = 0; i < pixels.size(); ++i)
      pixels[i] = u8(i * 16 + f * 7);
    _texture._data.clear();
    _texture._data.push_back(pixels.data());
    c.update(_texture, layer_key(0, 3));
    c.copy_resource(_copy.header(), _texture.header(), layer_key(0, 4), nullptr);

    ShaderData* fill = data(FILL);
    set(fill, "c_fill", "fill_color", {f32(f) / f32(PERIOD), 0.5f, 0.75f, 1.f});
    bind(fill, "output", _targets[IMAGE].render_resource_handle);
    Batch kernel(_a);
    kernel.group_count[0] = kernel.group_count[1] = kernel.group_count[2] = 1;
    kernel.copy_constants = true;
    c.render(kernel, ShaderInstanceEntry{_shaders[FILL], fill}, layer_key(0, 5));

    // Layer 1: the target drawn into. Every scope sets all it relies on, as layer scopes do: a
    // part starts from nothing but its scope, while serially state runs on from earlier scopes.
    static const ViewportRect whole{0.f, 0.f, 1.f, 1.f, 0.f, 1.f};
    c.begin_state_scope(layer_key(1));
    c.set_render_target(0, &_targets[OFFSCREEN]);
    c.set_depth_stencil_target(nullptr);
    c.set_viewports(1, &whole);
    c.clear(CLEAR_COLOR);
    c.end_state_scope();
    ShaderData* flat = data(FLAT);
    for (u32 i = 0; i < 40; ++i) {
      set(flat, "c_object", "color", {f32(i % 5) / 4.f, f32((i + f) % 7) / 6.f, 0.5f, 1.f});
      draw(c, FLAT, flat, _grid, 6 * (i * 25), 6, layer_key(1, i + 1));
    }

    // Layer 2: the main layer.
    c.begin_state_scope(layer_key(2));
    c.set_render_target(0, &_targets[COLOR]);
    c.set_depth_stencil_target(&_targets[DEPTH]);
    c.set_viewports(1, &whole);
    c.clear(CLEAR_COLOR | CLEAR_DEPTH | CLEAR_STENCIL);
    c.end_state_scope();
    ShaderData* blend = data(FLAT_BLEND);
    for (u32 i = 0; i < _squares; ++i) {
      const bool blended = (i * 7 + f) % 3 == 0;
      ShaderData* d = blended ? blend : flat;
      set(d, "c_object", "color",
          {f32((i * 37 + f * 11) % 256) / 255.f, f32((i * 91) % 256) / 255.f, f32((i * 13 + f * 5) % 256) / 255.f,
           blended ? 0.5f : 1.f});
      draw(c, blended ? FLAT_BLEND : FLAT, d, _grid, 6 * i, 6, layer_key(2, i + 1));
    }
    const u32 sampled[3] = {_targets[OFFSCREEN].render_resource_handle, _copy.render_resource_handle,
                            _targets[IMAGE].render_resource_handle};
    for (u32 k = 0; k < 3; ++k) {
      ShaderData* d = data(TEXTURED);
      bind(d, "image", sampled[k]);
      draw(c, TEXTURED, d, _grid, 6 * (GRID * GRID + k), 6, layer_key(2, GRID * GRID + 1 + k));
    }
    set(flat, "c_object", "color", {1.f, 1.f, 0.f, 1.f});
    Batch lines(_a);
    lines.resources.push_back({RenderResource::VERTEX_STREAM, _line_stream.header.render_resource_handle});
    lines.resources.push_back({RenderResource::VERTEX_DECLARATION, _declaration.header.render_resource_handle});
    lines.primitive_type = LINE_LIST;
    lines.primitive_count = 1;
    lines.vertex_count = 2;
    lines.copy_constants = true;
    c.render(lines, ShaderInstanceEntry{_shaders[FLAT], flat}, layer_key(2, GRID * GRID + 10));
    set(flat, "c_object", "color", {0.f, 1.f, 1.f, 1.f});
    draw(c, FLAT, flat, _growing, 0, 6 * rectangles, layer_key(2, GRID * GRID + 11));

    // Layer 3: depth cleared again, drawn through a viewport.
    static const ViewportRect viewport{0.25f, 0.25f, 0.5f, 0.5f, 0.f, 1.f};
    c.begin_state_scope(layer_key(3));
    c.set_render_target(0, &_targets[COLOR]);
    c.set_depth_stencil_target(&_targets[DEPTH]);
    c.set_viewports(1, &viewport);
    c.clear(CLEAR_DEPTH);
    c.end_state_scope();
    for (u32 i = 0; i < 30; ++i) {
      set(blend, "c_object", "color", {0.f, f32(i) / 30.f, 1.f - f32(f % 4) / 4.f, 0.5f});
      draw(c, FLAT_BLEND, blend, _grid, 6 * (i * 33), 6, layer_key(3, i + 1));
    }
  }

  // The colour target, the drawn-into target, the kernel's output and the copy, read back.
  std::string read_back() {
    std::string bytes;
    gpu::Image image(_a);
    for (u32 h : {_targets[COLOR].render_resource_handle, _targets[OFFSCREEN].render_resource_handle,
                  _targets[IMAGE].render_resource_handle}) {
      EXPECT_EQ(_device.immediate_context()->read_back(_manager.render_target(h)->_texture->resource(), 0, image),
                gpu::OK);
      bytes.append(reinterpret_cast<const char*>(image.pixels.data()), image.pixels.size());
    }
    EXPECT_EQ(_device.immediate_context()->read_back(_manager.texture(_copy.render_resource_handle)->_texture->resource(),
                                                     0, image),
              gpu::OK);
    bytes.append(reinterpret_cast<const char*>(image.pixels.data()), image.pixels.size());
    return bytes;
  }

  // The shader data blocks a frame used, given back once its dispatch is over.
  void release_data() {
    for (u32 i = 0; i < _used; ++i)
      _shaders[_used_by[i]]->release_data(_data[i]);
    _used = 0;
  }

private:
  static u32 handle(u32 type, u32 index) { return type << RenderResource::INDEX_BITS | index; }

  static void rectangle(Vector<u8>& out, f32 x0, f32 y0, f32 x1, f32 y1, f32 z) {
    const f32 v[18] = {x0, y0, z, x1, y0, z, x1, y1, z, x0, y0, z, x1, y1, z, x0, y1, z};
    const u32 at = out.size();
    out.resize(at + sizeof v);
    memcpy(out.data() + at, v, sizeof v);
  }
  void stream(VertexStream& s, Vector<u8>& bytes, u32 buffer_kind, u32 index) {
    s.header.render_resource_handle = handle(RenderResource::VERTEX_STREAM, index);
    s.count = bytes.size() / 12;
    s.stride = 12;
    s.stream_type = geometry::DATA;
    s.buffer_kind = buffer_kind;
    s.data.holder = &bytes;
    _manager.create(s.header, bytes.data());
  }
  void target(TargetIndex index, u32 format, u32 width, u32 height, std::initializer_list<f32> clear) {
    RenderTarget& t = _targets[index];
    t.render_resource_handle = handle(RenderResource::RENDER_TARGET, index);
    t.image = {format, IMAGE_2D, width, height, 1, 1};
    u32 i = 0;
    for (f32 c : clear)
      t.clear_color[i++] = c;
    _manager.create(t.header(), nullptr);
  }
  ShaderData* data(ShaderIndex shader) {
    _used_by[_used] = shader;
    return _data[_used++] = _shaders[shader]->create_data(nullptr);
  }
  static void set(ShaderData* d, const char* buffer, const char* variable, std::initializer_list<f32> values) {
    const VariableLocation at = ShaderInstance::find_variable(buffer, variable, *d);
    ASSERT_GE(at.offset, 0) << variable;
    u32 i = 0;
    for (f32 v : values)
      memcpy(at.values + at.offset + 4 * i++, &v, 4);
  }
  static void bind(ShaderData* d, const char* name, u32 h) {
    u8* slot = ShaderInstance::find_buffer(name, *d);
    ASSERT_NE(slot, nullptr) << name;
    memcpy(slot, &h, 4);
  }
  // Vertices [first, first + count) of the stream; the constants travel in the command.
  void draw(RenderContext& c, ShaderIndex shader, ShaderData* d, const VertexStream& s, u32 first, u32 count, u64 key) {
    Batch b(_a);
    b.resources.push_back({RenderResource::VERTEX_STREAM, s.header.render_resource_handle});
    b.resources.push_back({RenderResource::VERTEX_DECLARATION, _declaration.header.render_resource_handle});
    b.primitive_count = count / 3;
    b.first_vertex = first;
    b.vertex_count = count;
    b.copy_constants = true;
    c.render(b, ShaderInstanceEntry{_shaders[shader], d}, key);
  }

  u32 _squares;
  Allocator& _a;
  D3DRenderDevice& _device;
  D3DResourceManager& _manager;
  ShaderLibrary _library;
  LayerConfiguration _layers;
  Shader* _shaders[SHADER_COUNT] = {};
  ShaderData* _data[8];
  u32 _used_by[8] = {};
  u32 _used = 0;
  RenderTarget _targets[TARGET_COUNT];
  VertexDeclaration _declaration;
  Vector<u8> _grid_vertices;
  Vector<u8> _lines[2];
  Vector<u8> _growing_vertices;
  Vector<u8> _pixels[2];
  VertexStream _grid, _line_stream, _growing;
  TextureImage _texture, _copy;
};

// The render device over GL on the headless driver with a pool of a given number of threads
// besides this one. Teardown fails the test on any GL error or anything not given back.
class ParallelSceneTest : private ThreadAllocatorMade, public ThreadTest {
protected:
  void SetUp() override {
    render_globals::init(allocator);
    testing::internal::CaptureStdout();  // the compiler's progress
    library = compile_shader_library(std::filesystem::path(TEST_DATA_DIR) / "d3d11_render_device",
                                     {"scenes.shaders", "scenes.shader_source"}, allocator);
    testing::internal::GetCapturedStdout();
  }
  void TearDown() override {
    render_globals::shutdown();
    EXPECT_EQ(log.text().find("error [gpu] GL:"), std::string::npos) << log.text();
    ThreadTest::TearDown();
  }

  // The read-backs of frames 0, 1, ... drawn in parallel where the pattern says so.
  std::vector<std::string> frames(u32 workers, const std::vector<bool>& parallel, u32 squares = GRID * GRID) {
    ThreadPool* pool = allocator.make_new<ThreadPool>(workers, registry, profiler);
    pool->add_thread(u32(current_thread_id()));
    JobManager* jobs = allocator.make_new<JobManager>(*pool);
    D3DRenderDevice* device = allocator.make_new<D3DRenderDevice>(jobs, allocator);
    std::vector<std::string> out;
    if (device->initialize(DeviceSettings{0, 0, 1, 0, true})) {
      Scene* scene = allocator.make_new<Scene>(*device, library, squares, allocator);
      for (u32 f = 0; f < parallel.size(); ++f) {
        render_globals::render_caps()[String("use_deferred_contexts")].set_bool(parallel[f]);
        RenderContext* context = device->alloc_context();
        scene->write(*context, f);
        device->dispatch(1, &context);
        device->release_context(context);
        out.push_back(scene->read_back());
      }
      scene->release_data();
      allocator.make_delete(scene);
    }
    allocator.make_delete(device);
    allocator.make_delete(jobs);
    allocator.make_delete(pool);
    return out;
  }

  LogCapture log;
  std::string library;
};

// Where two read-backs first differ: the image (colour target, drawn-into target, kernel output,
// copy, in that order of the read-back) and the byte within it.
std::string first_difference(const std::string& a, const std::string& b) {
  const u32 sizes[] = {SIZE * SIZE * 4, 32 * 32 * 4, 8 * 8 * 4, 4 * 4 * 4};
  u32 at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at])
    ++at;
  u32 image = 0, start = 0;
  while (image < 3 && at >= start + sizes[image])
    start += sizes[image++];
  return "image " + std::to_string(image) + " byte " + std::to_string(at - start) + " of " + std::to_string(a.size());
}

// Drawn in parts on every pool size, after parts and after serial frames, and serially after
// parts, each frame reads back byte for byte what the serial frames draw.
TEST_F(ParallelSceneTest, PartsDrawWhatTheSerialFrameDraws) {
  const std::vector<bool> pattern = {true, true, false, true, false, true};
  const std::vector<std::string> serial = frames(0, std::vector<bool>(pattern.size(), false));
  ASSERT_EQ(serial.size(), pattern.size()) << log.text();
  for (u32 f = 1; f < serial.size(); ++f)
    EXPECT_NE(serial[f], serial[f - 1]) << "frames differ, so a late update shows";
  for (u32 workers : {0u, 1u, 2u, 4u, 8u}) {
    SCOPED_TRACE(testing::Message() << workers << " workers");
    const std::vector<std::string> drawn = frames(workers, pattern);
    ASSERT_EQ(drawn.size(), pattern.size());
    for (u32 f = 0; f < drawn.size(); ++f)
      EXPECT_TRUE(drawn[f] == serial[f]) << "frame " << f << ": " << first_difference(drawn[f], serial[f]);
  }
}

// A hundred smaller frames in parts on four pool threads, every other one serial, against the
// frames drawn serially: the run the thread sanitizer watches.
TEST_F(ParallelSceneTest, AHundredFramesAlternatingWithSerialOnes) {
  constexpr u32 FRAMES = 100, SQUARES = 60;
  std::vector<bool> alternating(FRAMES);
  for (u32 f = 0; f < FRAMES; ++f)
    alternating[f] = f % 2 == 0;
  const std::vector<std::string> serial = frames(0, std::vector<bool>(Scene::PERIOD, false), SQUARES);
  const std::vector<std::string> drawn = frames(4, alternating, SQUARES);
  ASSERT_EQ(serial.size(), Scene::PERIOD) << log.text();
  ASSERT_EQ(drawn.size(), FRAMES);
  for (u32 f = 0; f < FRAMES; ++f) {
    const std::string& expected = serial[f % Scene::PERIOD];
    EXPECT_TRUE(drawn[f] == expected) << "frame " << f << ": " << first_difference(drawn[f], expected);
  }
}

}  // namespace
}  // namespace tundra::test
