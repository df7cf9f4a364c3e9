#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/material/material_editor.h"
#include "engine/material/material_resource.h"
#include "foundation/io/archive.h"
#include "foundation/io/memory_buffers.h"
#include "foundation/resource/data_compile_params.h"
#include "foundation/resource/data_compiler.h"
#include "foundation/resource/resource_loader.h"
#include "foundation/resource/resource_manager.h"
#include "tests/engine/render_objects/state_fixture.h"
#include "tests/engine/renderer/renderer_fixture.h"
#include "tests/support/shader_library_builder.h"
#include "tests/support/temp_directory.h"

namespace tundra::test {

// Render globals with the channels "diffuse_map" and "normal_map" and the material editor; a
// shader manager with the templates "mesh" (tint vector3, fade, uv_scale vector2, the diffuse
// map) and "glass" (fade, tint vector2); a resource manager whose "texture" resources are the
// test's own images put online; a stream set to bind materials to.
class MaterialTest : public ShaderTest {
protected:
  MaterialTest() : builder(std::make_unique<ShaderLibraryBuilder>(allocator)) {
    CompiledShader& mesh = builder->shader("mesh:default");
    builder->texture(mesh, "diffuse_map");
    ConstantBufferLayout& c = builder->buffer(mesh, "c_object");
    builder->variable(c, "world_view_proj", SHADER_VARIABLE_MATRIX);
    builder->variable(c, "tint", SHADER_VARIABLE_VECTOR3);
    builder->variable(c, "fade", SHADER_VARIABLE_SCALAR);
    builder->variable(c, "uv_scale", SHADER_VARIABLE_VECTOR2);
    CompiledShader& glass = builder->shader("glass:default");
    ConstantBufferLayout& g = builder->buffer(glass, "c_object");
    builder->variable(g, "fade", SHADER_VARIABLE_SCALAR);
    builder->variable(g, "tint", SHADER_VARIABLE_VECTOR2);
    builder->templ("mesh", {{"default", {{"mesh:default", ""}}}});
    builder->templ("glass", {{"default", {{"glass:default", ""}}}});
    library = &builder->finish();
    manager->add_shaders(*library);
    manager->add_shader_templates(library->_templates);

    loader = std::make_unique<ResourceLoader>(registry, nullptr, allocator);
    resources = std::make_unique<ResourceManager>(*loader, allocator);
    resources->register_type("texture", {});
    resources->register_type("material", {nullptr, material_resource::load, material_resource::unload, nullptr,
                                          nullptr, material_resource::resolve});
    streams = std::make_unique<StateStreams>(allocator);
  }
  void TearDown() override {
    streams.reset();
    resources.reset();
    loader.reset();
    for (TextureImage* t : textures)
      allocator.make_delete(t);
    manager->remove_shaders(*library);
    manager->remove_shader_templates(library->_templates);
    builder.reset();
    ShaderTest::TearDown();
  }

  MaterialEditor& editor() { return *render_globals::material_editor(); }

  // A "texture" resource of that name put online, its device handle `handle`.
  TextureImage* online_texture(const char* name, u32 handle) {
    TextureImage* t = allocator.make_new<TextureImage>(allocator);
    t->render_resource_handle = handle;
    textures.push_back(t);
    resources->set("texture", name, allocator, t);
    return t;
  }

  // The compiled bytes of a material source.
  std::string compile(const std::string& source) {
    TempDirectory source_dir, data_dir;
    source_dir.write("m.material", source);
    DataCompiler compiler(source_dir.path().c_str(), data_dir.path().c_str(), "", "win32", allocator);
    DataCompileParams params(compiler, compiler, compiler.platform());
    params.set_source_path("m.material");
    CompileOutput out;
    material_resource::compile(params, out);
    std::string bytes(static_cast<const char*>(out.data), out.size);
    params.allocator().deallocate(out.data);
    return bytes;
  }

  // Loads compiled bytes as the loader thread would, under the resource name.
  MaterialResource* load(const std::string& bytes, const char* name = "materials/m") {
    InputArchive in(SharedPtr<InputBuffer>(allocator.make_new<MemoryInputBuffer>(bytes.data(), u32(bytes.size())), allocator),
                    allocator);
    const String text(name);  // the id keeps a pointer to it
    const IdString64 id(text);
    return static_cast<MaterialResource*>(material_resource::load(nullptr, &id, in, allocator, nullptr));
  }
  void unload(MaterialResource* r) { material_resource::unload(nullptr, r, allocator, nullptr); }
  // Loaded and resolved against the online textures.
  MaterialResource* load_resolved(const std::string& source, const char* name = "materials/m") {
    MaterialResource* r = load(compile(source), name);
    material_resource::resolve(nullptr, r, *resources);
    return r;
  }

  // The render twin of a material, bound to the test's streams under `handle`.
  RenderMaterial* bind(Material& m, u32 handle) {
    streams->bind(m.state, handle);
    return allocator.make_new<RenderMaterial>(allocator, m, *manager);
  }
  // Applies every recorded state message to the twin, then empties the stream.
  void apply(RenderMaterial& twin) {
    for (const RecordedMessage& r : streams->records())
      twin.apply_change(r.type, r.payload.data(), *manager);
    streams->set.reset();
  }

  // A variable's value in the twin's first pass (count floats).
  std::vector<f32> value(const RenderMaterial& twin, const char* variable, u32 count) {
    const ShaderData* data = twin.instance().pass(0).data;
    if (!data)
      return {};
    const VariableLocation at = ShaderInstance::find_variable_by_id(IdString32(variable), *data);
    if (at.offset < 0)
      return {};
    std::vector<f32> out(count);
    memcpy(out.data(), at.values + at.offset, count * 4);
    return out;
  }

  std::unique_ptr<ShaderLibraryBuilder> builder;
  ShaderLibrary* library;
  std::unique_ptr<ResourceLoader> loader;
  std::unique_ptr<ResourceManager> resources;
  std::unique_ptr<StateStreams> streams;
  std::vector<TextureImage*> textures;
};

}  // namespace tundra::test
