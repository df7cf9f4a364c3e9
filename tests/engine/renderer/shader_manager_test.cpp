/*
 * Runs the shader manager against a recording device, from loading a library to drawing with and
 * releasing its instances. A builder makes each library, load() hands it to the manager, and
 * instances are then initialised from templates and their data blocks read byte by byte. The
 * manager's shaders point into the loaded library, so a library must stay alive until it is
 * unloaded or replaced. Reload tests pass the old library along with the new one and check what
 * survives. Instances are released before the shaders they use are removed.
 */
#include <cmath>

#include "engine/renderer/layer_manager.h"
#include "engine/renderer/render_globals.h"
#include "engine/renderer/shader_manager.h"
#include "renderer_fixture.h"
#include "tests/support/returning_errors.h"
#include "tests/support/shader_library_builder.h"

namespace tundra::test {
namespace {

class ShaderManagerTest : public ShaderTest {
protected:
  // A mesh shader: a local buffer with a key and two plain variables, a channel texture, a texture
  // named after no channel, and the global view buffer.
  static void mesh_shader(ShaderLibraryBuilder& b, const char* name, u32 tint_type = SHADER_VARIABLE_VECTOR3) {
    // The order of the calls below fixes the slot offsets the tests read: diffuse_map at 0,
    // lightmap at 8, c_object at 16, global_view at 28. The slots end at 40, where the local
    // values begin.
    CompiledShader& s = b.shader(name, {"opaque", "shadow"});
    b.texture(s, "diffuse_map");
    b.texture(s, "lightmap");
    ConstantBufferLayout& local = b.buffer(s, "c_object");
    b.variable(local, "world_view_proj", SHADER_VARIABLE_MATRIX);
    // A three-component tint lies at 64 and puts fade at 76. With two components fade moves to 72,
    // which the reload test relies on.
    b.variable(local, "tint", tint_type);
    b.variable(local, "fade", SHADER_VARIABLE_SCALAR);
    ConstantBufferLayout& global = b.buffer(s, "global_view");
    // The position takes bytes 0 to 11 of the shared block, so exposure is found at 12.
    b.variable(global, "camera_pos", SHADER_VARIABLE_VECTOR3);
    b.variable(global, "exposure", SHADER_VARIABLE_SCALAR);
  }

  // The library of one mesh shader and a template "mesh" that draws it in the pass "default".
  ShaderLibrary& mesh_library(ShaderLibraryBuilder& b, u32 tint_type = SHADER_VARIABLE_VECTOR3) {
    mesh_shader(b, "mesh:default", tint_type);
    b.templ("mesh", {{"default", {{"mesh:default", ""}}}});
    return b.finish();
  }

  // Without a replaced library this is a first load. With one, shaders found under the same name
  // are kept and rebound to the new programs. The templates of the replaced library are not
  // removed here.
  void load(ShaderLibrary& library, const ShaderLibrary* replaced = nullptr) {
    manager->add_shaders(library, replaced);
    manager->add_shader_templates(library._templates);
  }
  void unload(ShaderLibrary& library) {
    manager->remove_shaders(library);
    manager->remove_shader_templates(library._templates);
  }

  // Copies the bytes out instead of casting the pointer, so the read needs neither alignment nor a
  // float object at that place.
  static f32 read_float(const u8* p) {
    f32 f;
    memcpy(&f, p, 4);
    return f;
  }
  static u32 read_word(const u8* p) {
    u32 w;
    memcpy(&w, p, 4);
    return w;
  }
};

TEST_F(ShaderManagerTest, InstanceDataBlockHoldsSlotsAndValues) {
  ShaderLibraryBuilder b(allocator);
  ShaderLibrary& library = mesh_library(b);
  load(library);
  Shader* shader = manager->shader(IdString32("mesh:default"));
  ASSERT_NE(shader, nullptr);
  EXPECT_EQ(RenderResource::handle_type(shader->render_resource_handle), u32(RenderResource::SHADER));
  // Loading sent the device one message, and its payload is the manager's own shader object.
  ASSERT_EQ(device->resource_messages.size(), 1u);
  EXPECT_EQ(device->resource_messages[0].as<ObjectPayload>().object, shader);

  ShaderInstance instance(allocator);
  ASSERT_TRUE(manager->init_shader_instance(IdString32("mesh"), instance));
  ASSERT_EQ(instance._passes.size(), 1u);
  ShaderData* data = instance.pass(0).data;
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(instance.pass(0).shader, shader);
  EXPECT_EQ(instance.pass(5).shader, nullptr);  // beyond the passes: absent
  const CompiledShader& program = library._shaders[0];
  EXPECT_EQ(data->shader, &program);
  // Slots: two textures (8 bytes each), the local buffer and the global buffer (12 each).
  EXPECT_EQ(read_word(data->data + 0), RenderResource::NOT_INITIALIZED);
  EXPECT_EQ(read_word(data->data + 8), RenderResource::NOT_INITIALIZED);
  // The local buffer's slot starts at 16, and its word at +8 holds the offset of its values within
  // the block: 8 + 8 + 12 + 12 = 40.
  EXPECT_EQ(read_word(data->data + 16 + 8), 40u);  // the local values follow the slots
  // Copied out because the slot lies at byte 28, which is no multiple of eight.
  GlobalBufferSlot global;
  memcpy(&global, data->data + 28, sizeof global);
  const GlobalConstantBuffer* g = manager->global_constant_buffer(IdString32("global_view"));
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(global.marker, 1u);
  EXPECT_EQ(global.values(), g->data);

  // Lookups by name.
  EXPECT_EQ(ShaderInstance::find_buffer("lightmap", *data), data->data + 8);
  EXPECT_EQ(ShaderInstance::find_buffer("none", *data), nullptr);
  VariableLocation tint = ShaderInstance::find_variable("c_object", "tint", *data);
  EXPECT_EQ(tint.values, data->data + 40);
  // The offset counts from the buffer's values, not from the block. The matrix before tint takes
  // 64 bytes, so tint itself lies at 40 + 64 = 104 in the block.
  EXPECT_EQ(tint.offset, 64);
  // The two misses differ: an unknown variable in a known buffer gives offset -1, while an unknown
  // buffer gives null values.
  EXPECT_EQ(ShaderInstance::find_variable("c_object", "nothing", *data).offset, -1);
  EXPECT_EQ(ShaderInstance::find_variable("c_other", "tint", *data).values, nullptr);
  // A search by id alone names no buffer and also reaches global ones. The result then points into
  // the shared block, so writing through it would affect each shader that uses the buffer.
  VariableLocation exposure = ShaderInstance::find_variable_by_id(IdString32("exposure"), *data);
  EXPECT_EQ(exposure.values, g->data);
  EXPECT_EQ(exposure.offset, 12);

  // Releasing hands the data block back to its shader, which is why the shader counts no live data
  // before the library is unloaded.
  instance.release();
  EXPECT_FALSE(instance._initialized);
  EXPECT_EQ(shader->live_data(), 0u);
  unload(library);
  EXPECT_EQ(manager->global_constant_buffer_count(), 0u);
  EXPECT_TRUE(device->live.empty());
}

// An instance holds plain pointers to the shader and its data, so a reload has to update both in
// place. Values are matched by name and type, not by position, and the device sees the old shader
// released before the new one is created under the same handle.
TEST_F(ShaderManagerTest, ReloadKeepsShadersDataAndValuesByName) {
  ShaderLibraryBuilder first(allocator);
  ShaderLibrary& old_library = mesh_library(first);
  load(old_library);
  Shader* shader = manager->shader(IdString32("mesh:default"));
  const u32 handle = shader->render_resource_handle;
  ShaderInstance instance(allocator);
  manager->init_shader_instance(IdString32("mesh"), instance);
  ShaderData* data = instance.pass(0).data;
  const f32 tint[3] = {0.25f, 0.5f, 0.75f};
  shader->_binder.set_vector3(*data, IdString32("tint"), tint);
  shader->_binder.set_scalar(*data, IdString32("fade"), 0.5f);
  // The shader's handle merely serves as a word that differs from NOT_INITIALIZED, so a slot that
  // was reset would be noticed.
  memcpy(data->data + 8, &handle, 4);  // the lightmap slot, as the resource binder fills it
  // Drops the message of the first load, so that the two counted below come from the reload.
  device->resource_messages.clear();

  // The new library's "tint" has another type: only "fade" and the slot come across.
  ShaderLibraryBuilder second(allocator);
  ShaderLibrary& new_library = mesh_library(second, SHADER_VARIABLE_VECTOR2);
  load(new_library, &old_library);
  EXPECT_EQ(manager->shader(IdString32("mesh:default")), shader);
  EXPECT_EQ(shader->_program, &new_library._shaders[0]);
  EXPECT_EQ(shader->render_resource_handle, handle);
  ASSERT_EQ(device->resource_messages.size(), 2u);
  EXPECT_EQ(device->resource_messages[0].type, u32(resource_message::RELEASE_SHADER));
  EXPECT_EQ(device->resource_messages[1].type, u32(resource_message::CREATE_SHADER));
  EXPECT_EQ(instance.pass(0).data, data);
  EXPECT_EQ(data->shader, &new_library._shaders[0]);
  // The old value lay at 76 in the buffer and now belongs at 72, because tint has shrunk from 12
  // to 8 bytes. Copying the block as a whole would put 0.5 in the wrong place.
  VariableLocation fade = ShaderInstance::find_variable("c_object", "fade", *data);
  EXPECT_EQ(read_float(fade.values + fade.offset), 0.5f);
  VariableLocation moved = ShaderInstance::find_variable("c_object", "tint", *data);
  // The old and new types differ, so the value is not converted or cut: it starts at zero.
  EXPECT_EQ(read_float(moved.values + moved.offset), 0.f);
  EXPECT_EQ(read_word(data->data + 8), handle);
  EXPECT_EQ(manager->global_constant_buffer_count(), 1u);

  instance.release();
  // Unloading the new library is enough, since the reload has already taken over the old one's
  // shader.
  unload(new_library);
}

// The shader object outlives its program because the instance still refers to it. It is left
// without program, handle and global buffer, and drawing and initialising must both cope with that
// state.
TEST_F(ShaderManagerTest, ReloadWithoutAProgramLeavesItsShaderAbsent) {
  ShaderLibraryBuilder first(allocator);
  mesh_shader(first, "mesh:default");
  CompiledShader& extra = first.shader("sky:default");
  first.variable(first.buffer(extra, "global_sky"), "time", SHADER_VARIABLE_SCALAR);
  first.templ("sky", {{"default", {{"sky:default", ""}}}});
  ShaderLibrary& old_library = first.finish();
  load(old_library);
  Shader* sky = manager->shader(IdString32("sky:default"));
  ShaderInstance instance(allocator);
  manager->init_shader_instance(IdString32("sky"), instance);
  device->resource_messages.clear();

  ShaderLibraryBuilder second(allocator);
  ShaderLibrary& new_library = mesh_library(second);
  load(new_library, &old_library);
  EXPECT_EQ(sky->_program, nullptr);  // nothing points into the released library
  EXPECT_EQ(sky->render_resource_handle, RenderResource::NOT_INITIALIZED);
  EXPECT_EQ(manager->global_constant_buffer(IdString32("global_sky")), nullptr);
  // The instance keeps its data block, and the null program inside it marks the block as having
  // nothing to draw.
  EXPECT_EQ(instance.pass(0).data->shader, nullptr);

  // Drawing with it writes nothing; a new instance gets no data for it.
  LayerConfiguration configuration(allocator);
  RenderContext* context = device->alloc_context();
  context->set_layer_configuration(&configuration, nullptr);
  Batch batch(allocator);
  // The pass still has a shader and a data block, so render() cannot rely on null pointers there.
  // It has to notice the absent program and add no sort entry.
  context->render(batch, instance.pass(0), 0);
  EXPECT_TRUE(context->sort_entries().empty());
  device->release_context(context);
  // The old "sky" template is still registered, so the lookup succeeds, but its shader has no
  // program from which a data block could be made.
  ShaderInstance other(allocator);
  manager->init_shader_instance(IdString32("sky"), other);
  EXPECT_EQ(other.pass(0).data, nullptr);

  instance.release();
  other.release();
  unload(new_library);
  // The old library is unloaded as well, because its "sky" template and shader remained registered
  // after the reload.
  unload(old_library);
  EXPECT_TRUE(device->live.empty());
}

// Variants are tried in the order of the template, and an empty condition holds for any caps.
TEST_F(ShaderManagerTest, VariantIsTheFirstWhoseCapsHold) {
  struct Case {
    const char* first_condition;
    const char* second_condition;
    const char* chosen;
  };
  // The fixture's caps are deferred = true and level = 11. In the first case the condition of "a"
  // fails and "b" has none, so "b" is chosen. In the third both hold and the earlier one wins. In
  // the fourth, level differs and "missing" is no cap at all, so nothing is chosen.
  const Case cases[] = {
      {"deferred = false", "", "b"},
      {"deferred = true level = 11", "", "a"},
      {"", "deferred = true", "a"},
      {"level = 10", "missing = 1", nullptr},
      {"level = \"11\"", "deferred = true", "b"},  // a text is not the integer 11
  };
  ShaderLibraryBuilder b(allocator);
  b.shader("a");
  b.shader("b");
  for (u32 i = 0; i < std::size(cases); ++i) {
    const std::string name = "t" + std::to_string(i);
    b.templ(name.c_str(), {{"default", {{"a", cases[i].first_condition}, {"b", cases[i].second_condition}}}});
  }
  ShaderLibrary& library = b.finish();
  load(library);
  for (u32 i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    ShaderInstance instance(allocator);
    const std::string name = "t" + std::to_string(i);
    // Initialising succeeds even when no variant fits. The pass is then present in the template
    // but has no shader, which is the null expected in the fourth case.
    ASSERT_TRUE(manager->init_shader_instance(IdString32(name.c_str()), instance));
    Shader* expected = cases[i].chosen ? manager->shader(IdString32(cases[i].chosen)) : nullptr;
    EXPECT_EQ(instance.pass(0).shader, expected);
    instance.release();
  }
  unload(library);
}

// The template has to be found before the instance's present passes are given up. Otherwise a
// mistyped name would cost a working instance its data.
TEST_F(ShaderManagerTest, UnknownTemplateLeavesTheInstanceAsItWas) {
  ShaderLibraryBuilder b(allocator);
  ShaderLibrary& library = mesh_library(b);
  load(library);
  ShaderInstance instance(allocator);
  manager->init_shader_instance(IdString32("mesh"), instance);
  ShaderData* data = instance.pass(0).data;
  EXPECT_FATAL(manager->init_shader_instance(IdString32("nope"), instance), "Can't find shader template: nope");
  // An id made from a number has no text, so the message prints it in hexadecimal. The id made
  // from "nope" still carries its name.
  EXPECT_FATAL(manager->init_shader_instance(IdString32(0x1234u), instance),
               "Can't find shader template: #ID[1234]");
  EXPECT_TRUE(instance._initialized);
  EXPECT_EQ(instance.pass(0).data, data);
  instance.release();
  unload(library);
}

// Pass names get their index when a template first uses them, and the list is shared by the
// templates. "one" brings in "default" as 0, then "two" adds "shadow" as 1 although it lists that
// pass first. Instances are indexed by these numbers, and a shorter instance answers a higher
// index with an absent pass.
TEST_F(ShaderManagerTest, PassNamesGrowAndOlderTemplatesKeepTheirLength) {
  ShaderLibraryBuilder b(allocator);
  b.shader("a");
  b.shader("b");
  b.templ("one", {{"default", {{"a", ""}}}});
  b.templ("two", {{"shadow", {{"b", ""}}}, {"default", {{"a", ""}}}});
  ShaderLibrary& library = b.finish();
  load(library);
  ASSERT_EQ(manager->pass_names().size(), 2u);
  EXPECT_EQ(manager->pass_names()[1], IdString32("shadow"));
  ShaderInstance one(allocator), two(allocator);
  manager->init_shader_instance(IdString32("one"), one);
  manager->init_shader_instance(IdString32("two"), two);
  EXPECT_EQ(one._passes.size(), 1u);
  EXPECT_EQ(one.pass(1).shader, nullptr);
  EXPECT_EQ(two.pass(1).shader, manager->shader(IdString32("b")));
  EXPECT_EQ(two.pass(0).shader, manager->shader(IdString32("a")));
  // Re-initialising with another template carries the pass's values over and frees the old data.
  manager->init_shader_instance(IdString32("one"), two);
  EXPECT_EQ(manager->shader(IdString32("b"))->live_data(), 0u);
  // One block belongs to each of the two instances, which now both use shader "a" in pass 0.
  EXPECT_EQ(manager->shader(IdString32("a"))->live_data(), 2u);
  one.release();
  two.release();
  EXPECT_FATAL(manager->shader(IdString32("a"))->release_data(nullptr), "Assertion failed: _live.size() > 0\n");
  // The new block makes the live list non-empty, so the next call gets past the first assertion
  // and reaches the check for a block the shader does not hold.
  ShaderInstance third(allocator);
  manager->init_shader_instance(IdString32("one"), third);
  EXPECT_FATAL(manager->shader(IdString32("a"))->release_data(two.pass(0).data),
               "Releasing shader data that this shader did not hand out");
  third.release();
  unload(library);
}

TEST_F(ShaderManagerTest, GlobalBuffersAreSharedByName) {
  ShaderLibraryBuilder b(allocator);
  mesh_shader(b, "one");
  mesh_shader(b, "two");
  ShaderLibrary& library = b.finish();
  load(library);
  ASSERT_EQ(manager->global_constant_buffer_count(), 1u);
  const GlobalConstantBuffer* g = manager->global_constant_buffer(IdString32("global_view"));
  EXPECT_EQ(g->reference_count, 2u);
  // The slots are counted over constant buffers, textures left out: c_object is 0 and global_view
  // is 1. Both programs hold the same address, so one update reaches both.
  EXPECT_EQ(library._shaders[0]._global_buffer_slots[1].values(), g->data);
  EXPECT_EQ(library._shaders[1]._global_buffer_slots[1].values(), g->data);

  // This layout has 4 bytes and no variables, while the registered one has 16 bytes and two.
  // Sharing a name requires the same layout.
  ConstantBufferLayout other(allocator);
  other.size = 4;
  EXPECT_FATAL(manager->add_global_constant_buffer(IdString32("global_view"), other),
               "Assertion failed: same_layout(layout, g.cb_reflection)\n"
               "Trying to add a global constant buffer already registered but reflections differ!");
  {
    // A shader whose global buffer of that name is laid out otherwise (larger) is reported, and
    // where the reporter returns its slot gets no values rather than the smaller shared block.
    ShaderLibraryBuilder wide(allocator);
    CompiledShader& s = wide.shader("wide", {"opaque"});
    ConstantBufferLayout& global = wide.buffer(s, "global_view");
    // Four matrices take 256 bytes against the 16 of the shared block. Values written by this
    // layout would run far past its end.
    wide.variable(global, "camera_pos", SHADER_VARIABLE_MATRIX_ARRAY, 4);
    ShaderLibrary& other_library = wide.finish();
    {
      ReturningErrors returning;
      manager->add_shaders(other_library);
    }
    // The refused shader is still counted, so removing it later takes away exactly the reference
    // it added.
    EXPECT_EQ(g->reference_count, 3u);
    EXPECT_EQ(other_library._shaders[0]._global_buffer_slots[0].values(), nullptr);
    manager->remove_shaders(other_library);
    EXPECT_EQ(g->reference_count, 2u);
  }
  EXPECT_FATAL(manager->remove_global_constant_buffer(IdString32("global_none")),
               "Assertion failed: it != _global_constant_buffers.end()\n"
               "Trying to remove a global constant buffer that does not exist.");

  // Filled once per view: the camera's position and a render setting read anew.
  ViewCamera camera;
  // Each element holds its own index, so the values read back tell which elements were used: 12 to
  // 14 are the translation part of the matrix.
  for (u32 i = 0; i < 16; ++i)
    camera.world.v[i] = f32(i);
  const ViewData view{&camera, 1280.f, 720.f, 1.f, 0.016f};
  manager->update_global_constant_buffers(view);
  EXPECT_EQ(read_float(g->data + 0), 12.f);
  EXPECT_EQ(read_float(g->data + 8), 14.f);
  EXPECT_EQ(read_float(g->data + 12), 2.f);
  // The setting is changed without a reload. The block must show 4.5 after the next update, so the
  // value may not be kept from the first one.
  render_globals::render_settings()["exposure"].set_float(4.5f);
  manager->update_global_constant_buffers(view);
  EXPECT_EQ(read_float(g->data + 12), 4.5f);

  // Reloading both programs takes the buffer down to no binder and up again: the programs' slots
  // name the buffer's current block.
  ShaderLibraryBuilder again(allocator);
  mesh_shader(again, "one");
  mesh_shader(again, "two");
  ShaderLibrary& reloaded = again.finish();
  load(reloaded, &library);
  // Looked up again because the old buffer may have been removed and made anew during the reload,
  // which would leave the earlier pointer dangling.
  g = manager->global_constant_buffer(IdString32("global_view"));
  EXPECT_EQ(g->reference_count, 2u);
  EXPECT_EQ(reloaded._shaders[1]._global_buffer_slots[1].values(), g->data);
  unload(reloaded);
  EXPECT_EQ(manager->global_constant_buffer_count(), 0u);
  EXPECT_TRUE(device->live.empty());
}

}  // namespace
}  // namespace tundra::test
