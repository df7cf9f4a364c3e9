/*
 * Builds a shader library in memory from short descriptions, and turns libraries into bytes and
 * back through the archive code. Shaders come first, then their textures, buffers and variables
 * are added to the references returned; templates name shaders by hash and can be added at any
 * point before finish. finish computes the sizes and links the programs, so it must come last.
 */
#include "tests/support/shader_library_builder.h"

#include <cstring>

#include "foundation/config/const_config.h"
#include "foundation/config/dynamic_config_value.h"
#include "foundation/config/simplified_json.h"
#include "engine/renderer/shader_library_io.h"
#include "foundation/io/archive.h"
#include "foundation/io/memory_buffers.h"

namespace tundra::test {

CompiledShader& ShaderLibraryBuilder::shader(const char* name, std::initializer_list<const char*> layers) {
  CompiledShader& s = _library._shaders.push_back(CompiledShader(_allocator));
  s.name = IdString32(name);
  s.sort_flag = 1;
  for (const char* layer : layers) {
    ShaderPass& p = s._passes.push_back(ShaderPass());
    // An empty layer name gives the default id instead of the hash of an empty text.
    p.layer = layer[0] ? IdString32(layer) : IdString32();
  }
  // Shaders and program lists are appended in step, one program for each pass, because finish
  // pairs them by index.
  _library._programs.push_back(Vector<ShaderProgram>(_allocator)).resize(s._passes.size());
  return s;
}

void ShaderLibraryBuilder::texture(CompiledShader& shader, const char* name) {
  ShaderResource r;
  r.name = IdString32(name);
  r.kind = SHADER_RESOURCE_TEXTURE;
  shader._resources.push_back(r);
}

// The resource and its layout are appended together, so buffer resources and layouts stay in the
// same order. The name's prefix alone decides the kind: "global_viewport" becomes a global buffer,
// "material" an ordinary one.
ConstantBufferLayout& ShaderLibraryBuilder::buffer(CompiledShader& shader, const char* name) {
  ShaderResource r;
  r.name = IdString32(name);
  r.kind = strncmp(name, "global_", 7) == 0 ? SHADER_RESOURCE_GLOBAL_CONSTANT_BUFFER : SHADER_RESOURCE_CONSTANT_BUFFER;
  shader._resources.push_back(r);
  return shader._constant_buffers.push_back(ConstantBufferLayout(_allocator));
}

void ShaderLibraryBuilder::variable(ConstantBufferLayout& buffer, const char* name, u32 type, u32 elements) {
  ShaderVariable v;
  v.type = type;
  v.elements = elements;
  v.name = IdString32(name);
  buffer._variables.push_back(v);
}

void ShaderLibraryBuilder::templ(
    const char* name, std::initializer_list<std::pair<const char*, std::initializer_list<Variant>>> contexts) {
  ShaderTemplate& t = _library._templates.push_back(ShaderTemplate(_allocator));
  t.name = IdString32(name);
  for (const auto& [context_name, variants] : contexts) {
    ShaderContext& c = t._contexts.push_back(ShaderContext(_allocator));
    c.name = IdString32(context_name);
    for (const auto& [shader_name, condition] : variants) {
      ShaderVariant& v = c._variants.push_back(ShaderVariant(_allocator));
      v.compiled_shader = IdString32(shader_name);
      // A variant without a condition keeps render_caps empty.
      if (!condition[0])
        continue;
      DynamicConfigValue root(_allocator);
      parse_simplified_json(condition, condition + strlen(condition), root);
      u32 size;
      // The condition is stored in its packed form: size receives the length of the blob, which is
      // copied into the variant and then freed.
      void* blob = make_const_config(root, size, _allocator);
      v.render_caps.resize(size);
      memcpy(v.render_caps.data(), blob, size);
      _allocator.deallocate(blob);
    }
  }
}

ShaderLibrary& ShaderLibraryBuilder::finish() {
  for (CompiledShader& s : _library._shaders) {
    // Layout sizes are set first, since the instance size is computed from these layouts.
    for (ConstantBufferLayout& layout : s._constant_buffers)
      layout.size = ConstantBufferLayout::layout_variables(layout._variables);
    s.instance_size = ConstantBufferLayout::compute(s._resources, s._constant_buffers);
  }
  // Linked only now, when both lists are complete: appending another program list could move the
  // ones pointed to.
  for (u32 i = 0; i < _library._shaders.size(); ++i)
    _library._shaders[i].programs = &_library._programs[i];
  return _library;
}

std::string stored_bytes(const ShaderLibrary& library, Allocator& a) {
  // The plain pointer is kept because flush and copy_to are called on it after the archive is
  // done; shared owns the buffer.
  MemoryOutputBuffer* buffer = a.make_new<MemoryOutputBuffer>(a);
  SharedPtr<OutputBuffer> shared(buffer, a);
  OutputArchive archive(shared, a);
  serialize(archive, library);
  // flush gives the number of bytes, so the string has its full size before copy_to fills it.
  std::string bytes(buffer->flush(), '\0');
  buffer->copy_to(bytes.data());
  return bytes;
}

bool read_stored(const std::string& bytes, ShaderLibrary& library, Allocator& a, const char* name) {
  InputArchive archive(SharedPtr<InputBuffer>(a.make_new<MemoryInputBuffer>(bytes.data(), u32(bytes.size())), a), a);
  return serialize(archive, library, name);
}

}  // namespace tundra::test
