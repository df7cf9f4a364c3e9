#pragma once

#include <cstring>
#include <vector>

#include "engine/renderer/camera.h"
#include "engine/renderer/layer_manager.h"
#include "tests/engine/renderer/renderer_fixture.h"
#include "tests/support/shader_library_builder.h"

namespace tundra::test {

// A shader manager holding the templates "line_object", "mesh", "gui" and "gui:DEPTH_TEST_ENABLED"
// (one pass each, drawn in layer configuration 0 with the pass key 1; the mesh's buffer ends in a
// palette of two bones), a render context set to that configuration, and a camera at the origin
// looking down +y, 90 degrees both ways, from 1 to 100.
class DrawingTest : public ShaderTest {
protected:
  static constexpr u64 PASS_KEY = 1;

  DrawingTest() : configuration(*allocator.make_new<LayerConfiguration>(allocator)),
        builder(*allocator.make_new<ShaderLibraryBuilder>(allocator)) {
    for (const char* name : {"line_object", "mesh", "gui", "gui:DEPTH_TEST_ENABLED"}) {
      CompiledShader& s = builder.shader(name);
      if (strcmp(name, "mesh") == 0)
        builder.texture(s, "diffuse_map");  // meshes take a texture by channel; lines none
      ConstantBufferLayout& local = builder.buffer(s, "c_object");
      for (const char* m : {"world", "view", "proj"})
        builder.variable(local, m, SHADER_VARIABLE_MATRIX);
      if (strcmp(name, "mesh") == 0)
        builder.variable(local, "bones", SHADER_VARIABLE_MATRIX_ARRAY, 2);
      builder.templ(name, {{"default", {{name, ""}}}});
    }
    library = &builder.finish();
    for (CompiledShader& s : library->_shaders)
      s._passes[0].pass_keys[0] = PASS_KEY;
    manager->add_shaders(*library);
    manager->add_shader_templates(library->_templates);
    device->resource_messages.clear();  // the shaders' own
    context = device->alloc_context();
    context->set_layer_configuration(&configuration, nullptr);
    camera.update_projection(1.f, 1.f, 1.f);
  }
  void TearDown() override {
    device->release_context(context);
    manager->remove_shaders(*library);
    manager->remove_shader_templates(library->_templates);
    allocator.make_delete(&configuration);
    allocator.make_delete(&builder);
    ShaderTest::TearDown();
  }

  static Matrix4x4 scaling(f32 s) {
    Matrix4x4 m = {};
    m.v[0] = m.v[5] = m.v[10] = s;
    m.v[15] = 1.f;
    return m;
  }
  static Matrix4x4 translation(f32 x, f32 y, f32 z) {
    Matrix4x4 m = scaling(1.f);
    m.v[12] = x;
    m.v[13] = y;
    m.v[14] = z;
    return m;
  }
  // The bound matrix `index` (world 0, view 1, projection 2) in a copy of a constants block, as
  // the shader receives it: transposed.
  Matrix4x4 bound(const u8* constants, const char* shader, u32 index) const {
    const CompiledShader* s = nullptr;
    for (const CompiledShader& c : library->_shaders)
      if (c.name == IdString32(shader))
        s = &c;
    Matrix4x4 t, m;
    memcpy(&t, constants + s->_constant_buffers[0].data_offset + index * 64, 64);
    for (u32 r = 0; r < 4; ++r)
      for (u32 c = 0; c < 4; ++c)
        m.v[r * 4 + c] = t.v[c * 4 + r];
    return m;
  }
  // Runs `write` on a resource context the device then executes.
  template <class F> void run(F write) {
    RenderResourceContext* rc = device->create_resource_context();
    write(*rc);
    device->update_resources(1, &rc);
    device->release_resource_context(rc);
  }
  static void expect_matrix(const Matrix4x4& actual, const Matrix4x4& expected, const char* what) {
    for (u32 i = 0; i < 16; ++i)
      EXPECT_FLOAT_EQ(actual.v[i], expected.v[i]) << what << " element " << i;
  }
  std::vector<RecordedMessage> messages() const { return decode_messages(*context, context->start(), context->write_position()); }

  LayerConfiguration& configuration;
  ShaderLibraryBuilder& builder;  // holds the library
  ShaderLibrary* library = nullptr;
  RenderContext* context = nullptr;
  RenderCamera camera{1.f, 100.f, 3.14159265f / 2, 1.f};
};

}  // namespace tundra::test
