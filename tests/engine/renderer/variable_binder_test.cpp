/*
 * Checks what the binders write into a shader's data block by reading the bytes back and comparing
 * them with values worked out in glm. The fixture holds the same three matrices twice: in engine
 * form to hand to the binders, and in glm form to build the expected values. The object tests
 * register a small shader library with the manager and execute the shader's binder, the view test
 * goes through a global constant buffer, and the last test calls a resource binder directly. Byte
 * offsets follow the order in which variables are declared, so inserting one shifts the numbers
 * behind it. What a test registers with the manager or allocates on the device, it removes again
 * before it ends.
 */
#include <map>

#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "engine/material/material.h"
#include "engine/renderer/constant_buffer.h"
#include "engine/renderer/render_globals.h"
#include "engine/renderer/shader_manager.h"
#include "renderer_fixture.h"
#include "tests/support/shader_library_builder.h"

namespace tundra::test {
namespace {

// The engine's matrices are row-major for row vectors: element (r, c) at v[r * 4 + c].
Matrix4x4 from_glm(const glm::mat4& g) {
  Matrix4x4 m;
  // glm indexes by column and then row, so swapping the indices here leaves element (r, c) the
  // same element. A plain copy of the bytes would hand the engine the transposed matrix.
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      m.v[r * 4 + c] = g[c][r];
  return m;
}
// What a shader receives for the matrix g: its transpose, 16 floats in row-major order.
std::vector<f32> transposed(const glm::mat4& g) {
  std::vector<f32> out(16);
  // Here the indices are not swapped: g[r][c] is column r, row c, so the element written to (r, c)
  // is element (c, r) of g.
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      out[r * 4 + c] = g[r][c];
  return out;
}
// The rigid-inverse formula for row vectors: rotation transposed, translation -t R^T, the last
// column kept as it was.
glm::mat4 rigid_formula(const glm::mat4& g) {
  // Starting from a copy is what keeps the last column, g[3], since the loops below write the 3x3
  // part and the bottom row and nothing else.
  glm::mat4 out = g;
  const glm::mat3 r(g);
  const glm::mat3 rt = glm::transpose(r);
  for (int c = 0; c < 3; ++c)
    for (int row = 0; row < 3; ++row)
      out[c][row] = rt[c][row];
  // For row vectors the translation is the bottom row, which glm reaches as index 3 of each
  // column.
  const glm::vec3 t(g[0][3], g[1][3], g[2][3]);
  // With the vector on the left glm computes a row-vector product. For a pure translation of (1,
  // -2, 3) the rotation is the identity and the result is (-1, 2, -3).
  const glm::vec3 inv = -(t * rt);
  for (int c = 0; c < 3; ++c)
    out[c][3] = inv[c];
  return out;
}

// Copies the bytes out, so p need not be aligned for floats. The caller must make sure that count
// * 4 bytes are readable from p.
std::vector<f32> floats(const u8* p, u32 count) {
  std::vector<f32> out(count);
  memcpy(out.data(), p, count * 4);
  return out;
}

// The tolerance grows with the expected value: 1e-4 around 0 and about 0.01 around 100. A size
// mismatch returns from this helper before the loop could index past the shorter vector, but the
// calling test goes on.
void expect_near(const std::vector<f32>& actual, const std::vector<f32>& expected, const char* what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (size_t i = 0; i < actual.size(); ++i)
    EXPECT_NEAR(actual[i], expected[i], 1e-4f * (1.f + std::abs(expected[i]))) << what << " element " << i;
}

// The matrices are set up in the constructor, so each test starts from the same world, view and
// projection. World and view are rigid, so the rigid formula gives their true inverse; the
// projection is not, which is what lets a test tell the two kinds of inverse apart.
class VariableBinderTest : public ShaderTest {
protected:
  VariableBinderTest() {
    // Row-vector matrices made from glm's column-vector ones by transposing.
    world_g = glm::transpose(glm::translate(glm::mat4(1.f), glm::vec3(1.f, -2.f, 3.f)) *
                             glm::rotate(glm::mat4(1.f), 0.7f, glm::normalize(glm::vec3(1.f, 2.f, 3.f))));
    view_g = glm::transpose(glm::lookAt(glm::vec3(4.f, 5.f, -6.f), glm::vec3(0.f), glm::vec3(0.f, 1.f, 0.f)));
    projection_g = glm::transpose(glm::perspective(0.9f, 16.f / 9.f, 0.1f, 100.f));
    world = from_glm(world_g);
    view = from_glm(view_g);
    projection = from_glm(projection_g);
  }
  // Although these are glm types, they already follow the row-vector convention, so products read
  // from left to right: world_g * view_g * projection_g.
  glm::mat4 world_g, view_g, projection_g;
  Matrix4x4 world, view, projection;
};

TEST_F(VariableBinderTest, ObjectKeysReceiveTheirProductsTransposed) {
  ShaderLibraryBuilder b(allocator);
  CompiledShader& s = b.shader("mesh");
  b.texture(s, "normal_map");
  b.texture(s, "diffuse_map");
  b.texture(s, "lightmap");
  ConstantBufferLayout& local = b.buffer(s, "c_object");
  const char* matrices[] = {"world",      "inv_world",      "view",      "inv_view",      "proj",
                            "world_view", "inv_world_view", "view_proj", "inv_view_proj", "world_view_proj"};
  // Declared in array order, the ten matrices take 64 bytes each, so matrix i starts at i * 64 and
  // the bones behind them at 640. The four bones take another 256 bytes, which puts fade at 896.
  for (const char* name : matrices)
    b.variable(local, name, SHADER_VARIABLE_MATRIX);
  b.variable(local, "bones", SHADER_VARIABLE_MATRIX_ARRAY, 4);
  b.variable(local, "fade", SHADER_VARIABLE_SCALAR);
  b.templ("mesh", {{"default", {{"mesh", ""}}}});
  ShaderLibrary& library = b.finish();
  manager->add_shaders(library);
  manager->add_shader_templates(library._templates);
  Shader* shader = manager->shader(IdString32("mesh"));
  ShaderInstance instance(allocator);
  manager->init_shader_instance(IdString32("mesh"), instance);
  ShaderData& data = *instance.pass(0).data;

  RenderMaterial material(allocator);
  material.textures().push_back(RenderResource{RenderResource::TEXTURE, 0x00000042});  // no normal map slot
  shader->_binder.execute(data, world, view, projection, &material, nullptr);

  const glm::mat4 expected[] = {world_g,
                                glm::inverse(world_g),
                                view_g,
                                glm::inverse(view_g),
                                projection_g,
                                world_g * view_g,
                                glm::inverse(world_g * view_g),
                                view_g * projection_g,
                                rigid_formula(view_g * projection_g),  // not the true inverse
                                world_g * view_g * projection_g};
  // The constant buffer does not start the block: the texture slots come first, so offsets of
  // variables are counted from the buffer's data_offset.
  const u8* values = data.data + library._shaders[0]._constant_buffers[0].data_offset;
  for (u32 i = 0; i < std::size(matrices); ++i)
    expect_near(floats(values + i * 64, 16), transposed(expected[i]), matrices[i]);
  // Makes sure the two inverses differ enough for the comparison above to mean something. The
  // first diagonal element of this projection is about 1.16; the rigid formula keeps it, while the
  // true inverse has its reciprocal, about 0.86.
  EXPECT_GT(glm::length(glm::vec4(rigid_formula(projection_g)[0]) - glm::inverse(projection_g)[0]), 0.1f);

  // Channel textures: normal_map is beyond the material's slots, lightmap is no channel.
  u32 handle;
  // Texture slots lie 8 bytes apart in declaration order, with the handle in the first 4 bytes:
  // normal_map at 0, diffuse_map at 8.
  memcpy(&handle, data.data + 0, 4);
  EXPECT_EQ(handle, RenderResource::NOT_INITIALIZED);
  memcpy(&handle, data.data + 8, 4);
  EXPECT_EQ(handle, 0x42u);
  shader->_binder.execute(data, world, view, projection, nullptr, nullptr);  // the line drawer
  // The slot held 0x42 from the run before, so this shows that executing without a material
  // overwrites the handle instead of leaving the old one.
  memcpy(&handle, data.data + 8, 4);
  EXPECT_EQ(handle, RenderResource::NOT_INITIALIZED);
  // The two channel textures are filled by the variable binder, so the resource binder must hold a
  // slot for the lightmap alone.
  ASSERT_EQ(shader->_resource_binder._slots.size(), 1u);
  EXPECT_EQ(shader->_resource_binder._slots[0].name, IdString32("lightmap"));

  EXPECT_EQ(shader->_binder.bones_offset(), i32(library._shaders[0]._constant_buffers[0].data_offset + 640));
  EXPECT_EQ(shader->_binder.bones_count(), 4u);

  // Variables without a key are set by name; overrides set their scalars.
  shader->_binder.set_scalar(data, IdString32("fade"), 0.25f);
  // A name the shader does not have must pass without a fatal error; the value of fade read next
  // shows that it was not disturbed.
  shader->_binder.set_scalar(data, IdString32("unknown"), 9.f);
  EXPECT_EQ(floats(values + 640 + 256, 1)[0], 0.25f);
  ConstantBuffer overrides(allocator);
  overrides.add_variable(SHADER_VARIABLE_SCALAR, 0, IdString32("fade"));
  // The buffer has no storage until allocate_data, so variables are added first, then the data is
  // allocated, and then values are set.
  EXPECT_FATAL(overrides.set_scalar(IdString32("fade"), 1.f), "Assertion failed: _data\n");
  overrides.allocate_data();
  overrides.set_scalar(IdString32("fade"), 0.75f);
  // The shader's block still holds 0.25 from set_scalar; 0.75 afterwards shows that execute
  // carries override values across by name.
  shader->_binder.execute(data, world, view, projection, nullptr, &overrides);
  EXPECT_EQ(floats(values + 640 + 256, 1)[0], 0.75f);

  instance.release();
  manager->remove_shaders(library);
  manager->remove_shader_templates(library._templates);
}

TEST_F(VariableBinderTest, WritesStayInsideTheirBuffer) {
  // A 4x3 matrix at the end of its buffer: the compiler reports 48 bytes for it, not 64.
  ShaderLibraryBuilder b(allocator);
  CompiledShader& s = b.shader("short");
  ConstantBufferLayout& first = b.buffer(s, "c_first");
  b.variable(first, "world_view_proj", SHADER_VARIABLE_MATRIX);
  ConstantBufferLayout& second = b.buffer(s, "c_second");
  b.variable(second, "guard", SHADER_VARIABLE_SCALAR);
  ShaderLibrary& library = b.finish();
  CompiledShader& program = library._shaders[0];
  program._constant_buffers[0].size = 48;
  // The layout is computed again because the size was changed after finish; otherwise the instance
  // size would still be the one for a 64 byte buffer.
  program.instance_size = ConstantBufferLayout::compute(program._resources, program._constant_buffers);
  manager->add_shaders(library);
  Shader* shader = manager->shader(IdString32("short"));
  ShaderData* data = shader->create_data(nullptr);
  const ConstantBufferLayout& guard_buffer = program._constant_buffers[1];
  const f32 marker = 123.f;
  // The marker goes in before the binder runs. Were the full 64 bytes of the matrix written into
  // the 48 byte buffer, the last row would run over into what follows it.
  memcpy(data->data + guard_buffer.data_offset, &marker, 4);
  shader->_binder.execute(*data, world, view, projection, nullptr, nullptr);
  EXPECT_EQ(floats(data->data + guard_buffer.data_offset, 1)[0], 123.f);
  const std::vector<f32> all = transposed(world_g * view_g * projection_g);
  // 48 bytes hold 12 floats, so the cut-off matrix consists of the first three rows of the
  // transposed product.
  expect_near(floats(data->data + program._constant_buffers[0].data_offset, 12),
              std::vector<f32>(all.begin(), all.begin() + 12), "first three rows");
  shader->release_data(data);
  // The first release emptied the shader's live list, so releasing the same data again must stop
  // at the assertion.
  EXPECT_FATAL(shader->release_data(data), "Assertion failed: _live.size() > 0\n");
  manager->remove_shaders(library);
}

TEST_F(VariableBinderTest, ViewKeysAndSettings) {
  ConstantBufferLayout layout(allocator);
  auto add = [&](const char* name, u32 type) {
    ShaderVariable v;
    v.type = type;
    v.name = IdString32(name);
    layout._variables.push_back(v);
  };
  add("camera_world", SHADER_VARIABLE_MATRIX);
  add("camera_inv_world", SHADER_VARIABLE_MATRIX);
  add("camera_view", SHADER_VARIABLE_MATRIX);
  add("camera_inv_view", SHADER_VARIABLE_MATRIX);
  add("camera_projection", SHADER_VARIABLE_MATRIX);
  add("camera_inv_projection", SHADER_VARIABLE_MATRIX);
  add("camera_pos", SHADER_VARIABLE_VECTOR3);
  add("camera_unprojection", SHADER_VARIABLE_VECTOR3);
  add("camera_near_far", SHADER_VARIABLE_VECTOR3);
  add("delta_time", SHADER_VARIABLE_SCALAR);
  add("time", SHADER_VARIABLE_SCALAR);
  add("back_buffer_size", SHADER_VARIABLE_VECTOR2);
  add("exposure", SHADER_VARIABLE_SCALAR);
  add("gamma", SHADER_VARIABLE_SCALAR);
  // The variables are packed without gaps: six matrices fill 384 bytes, three vectors of 12 bytes
  // reach 420, then come the two times, the back buffer size at 428, exposure at 436 and gamma at
  // 440.
  layout.size = ConstantBufferLayout::layout_variables(layout._variables);
  GlobalConstantBuffer& g = manager->add_global_constant_buffer(IdString32("global_view"), layout);

  ViewCamera camera;
  camera.world = from_glm(glm::inverse(view_g));
  camera.view = view;
  camera.projection = projection;
  camera.near_range = 0.1f;
  camera.far_range = 100.f;
  const ViewData view_data{&camera, 1280.f, 720.f, 3.5f, 0.02f};
  manager->update_global_constant_buffers(view_data);
  const glm::mat4 camera_world = glm::inverse(view_g);
  // The camera's world and view are rigid, so the true inverse serves as their expected value; the
  // inverse projection is expected to be what the rigid formula makes of it.
  const glm::mat4 matrices[] = {camera_world,  glm::inverse(camera_world), view_g, glm::inverse(view_g),
                                projection_g, rigid_formula(projection_g)};
  for (u32 i = 0; i < 6; ++i)
    expect_near(floats(g.data + i * 64, 16), transposed(matrices[i]), "camera matrix");
  expect_near(floats(g.data + 384, 3), {4.f, 5.f, -6.f}, "camera_pos");
  // Element (2, 1) of an ordinary perspective projection is 0: its reciprocal is infinite.
  EXPECT_EQ(floats(g.data + 396, 3), (std::vector<f32>{1.f / projection.v[0], 1.f, 1.f / projection.v[9]}));
  expect_near(floats(g.data + 408, 3), {0.1f, 100.f, 0.f}, "camera_near_far");
  expect_near(floats(g.data + 420, 4), {0.02f, 3.5f, 1280.f, 720.f}, "times and back buffer");
  expect_near(floats(g.data + 436, 2), {2.f, 2.5f}, "settings, integer as float");

  // A bool or string setting is no key; a setting removed later reads as 0.
  for (const char* name : {"hdr", "name"}) {
    ConstantBufferLayout bad(allocator);
    ShaderVariable v;
    v.type = SHADER_VARIABLE_SCALAR;
    v.name = IdString32(name);
    bad._variables.push_back(v);
    bad.size = 4;
    PerViewVariableBinder binder(allocator);
    EXPECT_FATAL(binder.lookup(bad),
                 "Assertion failed: bit != _binder_lut.end()\nFailed looking up variable in PerViewVariableBinder!");
  }
  // The new settings have no exposure. The buffer is updated without a new lookup, so the values
  // below show that settings are found by name on each update.
  render_globals::set_render_settings(Config(allocator, "gamma = 1.5").root());
  manager->update_global_constant_buffers(view_data);
  expect_near(floats(g.data + 436, 2), {0.f, 1.5f}, "settings read anew");
  manager->remove_global_constant_buffer(IdString32("global_view"));
}

TEST_F(VariableBinderTest, ResourceSlotsTakeTheCurrentSwapChainsInstance) {
  device->add_window(0, 64, 64);
  device->add_window(1, 32, 32);
  RenderTarget* target = allocator.make_new<RenderTarget>();
  target->image.width = target->image.height = 8;
  RenderResourceContext* context = device->create_resource_context();
  context->alloc(*target);
  device->update_resources(1, &context);
  device->release_resource_context(context);
  RenderResource texture{RenderResource::TEXTURE, 0x00000077};
  std::map<u32, RenderResource*> set = {{IdString32("shadow_map").id(), &target->header()},
                                        {IdString32("noise").id(), &texture}};
  // A lambda without captures converts to a plain function pointer, so the map travels through the
  // user pointer and must outlive the bind.
  const RenderResourceLookup lookup{[](const void* user, IdString32 name) -> RenderResource* {
                                      const auto& m = *static_cast<const std::map<u32, RenderResource*>*>(user);
                                      auto it = m.find(name.id());
                                      return it == m.end() ? nullptr : it->second;
                                    },
                                    &set};
  ShaderResourceBinder binder(allocator);
  binder._slots.push_back(ResourceSlot{0, 0, IdString32("shadow_map")});
  binder._slots.push_back(ResourceSlot{8, 0, IdString32("noise")});
  binder._slots.push_back(ResourceSlot{16, 0, IdString32("missing")});
  u8 block[24];
  // The fill makes an untouched slot recognisable. Slots start at bytes 0, 8 and 16, so their
  // handles are words 0, 2 and 4 below.
  memset(block, 0xEE, sizeof block);
  ShaderData data;
  data.data = block;
  device->set_current_swap_chain(1);
  binder.bind(data, *device, lookup);
  u32 words[6];
  memcpy(words, block, sizeof words);
  // The target has one instance for each swap chain; checking against both shows that the handle
  // comes from the current one, number 1.
  EXPECT_EQ(words[0], device->render_target(target, 1)->render_resource_handle);
  EXPECT_NE(words[0], device->render_target(target, 0)->render_resource_handle);
  EXPECT_EQ(words[2], 0x77u);
  EXPECT_EQ(words[4], 0xEEEEEEEEu);  // keeps its content

  context = device->create_resource_context();
  // The device gives up the target before its windows go, and the object itself is deleted last,
  // because the release still refers to it.
  context->release(*target);
  device->update_resources(1, &context);
  device->release_resource_context(context);
  device->remove_window(1);
  device->remove_window(0);
  allocator.make_delete(target);
}

}  // namespace
}  // namespace tundra::test
