#include "engine/renderer/shader_library_io.h"

#include "foundation/io/archive.h"
#include "foundation/resource/resource_version.h"

namespace tundra {

namespace {

// One routine per record serves both directions: `field` and `vector` write through a Writer and
// read through a Reader, so the two cannot disagree on the order of the fields.
struct Writer {
  OutputArchive& archive;
};

struct Reader {
  InputArchive& archive;
  const char* name;
  // Set by the first fatal error the reporter returned from; every later vector reads as empty,
  // so a damaged stream is not read any further.
  bool failed = false;
};

// The fewest stored bytes of one element of each vector, which bounds a count by the bytes left
// before anything is allocated for it.
constexpr u32 MIN_COMPILED_SHADER = 24;  // name, size and four counts
constexpr u32 MIN_RESOURCE = 12;
constexpr u32 MIN_CONSTANT_BUFFER = 12;
constexpr u32 MIN_VARIABLE = 16;
constexpr u32 MIN_PASS = 4;
constexpr u32 MIN_PROGRAM_LIST = 4;
constexpr u32 MIN_PROGRAM = 4 + 4 + STAGE_SLOT_COUNT * 5 * 4;  // two counts, six stages of five
constexpr u32 MIN_CONSTANT_BUFFER_BINDING = 16;
constexpr u32 MIN_RESOURCE_BINDING = 16;
constexpr u32 MIN_SAMPLER_BINDING = 12;
constexpr u32 MIN_RENDER_STATE = 13;
constexpr u32 MIN_SAMPLER_STATE = 8;
constexpr u32 MIN_TEMPLATE = 8;
constexpr u32 MIN_CONTEXT = 8;
constexpr u32 MIN_VARIANT = 8;

constexpr u32 MAX_CONSTANT_BUFFER_BYTES = 4096 * 16;

void field(Writer& w, u32& v) { w.archive.write_value(v); }
void field(Reader& r, u32& v) { v = r.archive.read_value<u32>(); }
void field(Writer& w, u8& v) { w.archive.write_value(v); }
void field(Reader& r, u8& v) { v = r.archive.read_value<u8>(); }
void field(Writer& w, IdString32& id) { write_element(w.archive, id); }
void field(Reader& r, IdString32& id) { read_element(r.archive, id); }

// The count, or false when the elements cannot be there.
bool read_count(Reader& r, u32& n, u32 min_bytes) {
  if (r.failed) {
    n = 0;
    return false;
  }
  n = r.archive.read_value<u32>();
  if (u64(n) * min_bytes > r.archive.remaining()) {
    XERROR("Shader library %s is damaged: a count of %u needs more than the %llu bytes left", r.name, n,
           static_cast<unsigned long long>(r.archive.remaining()));
    r.failed = true;
    n = 0;
    return false;
  }
  return true;
}

void bytes(Writer& w, Vector<u8>& v) {
  u32 n = v.size();
  field(w, n);
  if (n)
    w.archive.write(v.data(), n);
}

void bytes(Reader& r, Vector<u8>& v) {
  u32 n;
  if (!read_count(r, n, 1))
    return;
  v.resize(n);
  if (n)
    r.archive.read(v.data(), n);
}

template <class T> void record(Writer& s, T& value);
template <class T> void record(Reader& s, T& value);

template <class T> void vector(Writer& w, Vector<T>& v, u32) {
  u32 n = v.size();
  field(w, n);
  for (T& e : v)
    record(w, e);
}

template <class T> void vector(Reader& r, Vector<T>& v, u32 min_bytes) {
  u32 n;
  if (!read_count(r, n, min_bytes))
    return;
  v.resize(n);
  for (T& e : v)
    record(r, e);
}

template <class S> void serialize_record(S& s, ShaderResource& r) {
  field(s, r.name);
  field(s, r.kind);
  field(s, r.offset);
}

template <class S> void serialize_record(S& s, ShaderVariable& v) {
  field(s, v.type);
  field(s, v.elements);
  field(s, v.name);
  field(s, v.offset);
}

template <class S> void serialize_record(S& s, ConstantBufferLayout& b) {
  vector(s, b._variables, MIN_VARIABLE);
  field(s, b.size);
  field(s, b.data_offset);
}

template <class S> void serialize_record(S& s, ShaderPass& p) { field(s, p.layer); }

template <class S> void serialize_record(S& s, CompiledShader& c) {
  field(s, c.name);
  field(s, c.instance_size);
  vector(s, c._resources, MIN_RESOURCE);
  vector(s, c._constant_buffers, MIN_CONSTANT_BUFFER);
  vector(s, c._passes, MIN_PASS);
  field(s, c.sort_flag);
}

template <class S> void serialize_record(S& s, RenderState& r) {
  field(s, r.key);
  field(s, r.value.kind);
  field(s, r.value.value);
  field(s, r.value.reference);
}

template <class S> void serialize_record(S& s, SamplerState& r) {
  field(s, r.name);
  vector(s, r._states, MIN_RENDER_STATE);
}

template <class S> void serialize_record(S& s, ConstantBufferBinding& b) {
  field(s, b.resource_index);
  field(s, b.size);
  field(s, b.bind_point);
  field(s, b.bind_count);
}

template <class S> void serialize_record(S& s, ResourceBinding& b) {
  field(s, b.name);
  field(s, b.resource_index);
  field(s, b.bind_point);
  field(s, b.bind_count);
}

template <class S> void serialize_record(S& s, SamplerBinding& b) {
  field(s, b.name);
  field(s, b.bind_point);
  field(s, b.bind_count);
}

template <class S> void serialize_record(S& s, ShaderStage& st) {
  bytes(s, st.bytecode);
  vector(s, st.constant_buffers, MIN_CONSTANT_BUFFER_BINDING);
  vector(s, st.resources, MIN_RESOURCE_BINDING);
  vector(s, st.unordered_access_views, MIN_RESOURCE_BINDING);
  vector(s, st.samplers, MIN_SAMPLER_BINDING);
}

template <class S> void serialize_record(S& s, ShaderProgram& p) {
  vector(s, p._render_states, MIN_RENDER_STATE);
  vector(s, p._sampler_states, MIN_SAMPLER_STATE);
  for (ShaderStage& st : p.stages)
    serialize_record(s, st);
}

template <class S> void serialize_record(S& s, Vector<ShaderProgram>& programs) {
  vector(s, programs, MIN_PROGRAM);
}

template <class S> void serialize_record(S& s, ShaderVariant& v) {
  field(s, v.compiled_shader);
  bytes(s, v.render_caps);
}

template <class S> void serialize_record(S& s, ShaderContext& c) {
  field(s, c.name);
  vector(s, c._variants, MIN_VARIANT);
}

template <class S> void serialize_record(S& s, ShaderTemplate& t) {
  field(s, t.name);
  vector(s, t._contexts, MIN_CONTEXT);
}

template <class T> void record(Writer& s, T& value) { serialize_record(s, value); }
template <class T> void record(Reader& s, T& value) { serialize_record(s, value); }

template <class S> void serialize_library(S& s, ShaderLibrary& library) {
  vector(s, library._shaders, MIN_COMPILED_SHADER);
  vector(s, library._programs, MIN_PROGRAM_LIST);
  vector(s, library._templates, MIN_TEMPLATE);
}

bool is_constant_buffer(u32 kind) {
  return kind == SHADER_RESOURCE_CONSTANT_BUFFER || kind == SHADER_RESOURCE_GLOBAL_CONSTANT_BUFFER;
}

// The index of the resource's constant-buffer layout (layouts follow the kind 0 and 1 resources
// in order), or -1 when the resource is no constant buffer.
i32 layout_of(const CompiledShader& shader, u32 resource) {
  if (!is_constant_buffer(shader._resources[resource].kind))
    return -1;
  i32 layout = 0;
  for (u32 i = 0; i < resource; ++i)
    layout += is_constant_buffer(shader._resources[i].kind) ? 1 : 0;
  return layout;
}

// The data block holds every resource's slot and every local buffer's values, and each constant
// buffer has its layout: the binders write there and the device copies from there, trusting it.
bool layouts_fit(const CompiledShader& shader, const char* name, const char* shader_name) {
  // Sizes are allocated as read: a constant buffer holds at most 4,096 registers of 16 bytes, and
  // the data block needs no more than every slot and every local buffer at that size.
  for (const ConstantBufferLayout& layout : shader._constant_buffers) {
    if (layout.size > MAX_CONSTANT_BUFFER_BYTES) {
      XERROR("Shader library %s is damaged: shader %s has a constant buffer of %u bytes, more than %u", name,
             shader_name, layout.size, MAX_CONSTANT_BUFFER_BYTES);
      return false;
    }
  }
  u32 buffers = 0;
  for (const ShaderResource& r : shader._resources) {
    if (u64(r.offset) + shader_resource_slot_size(r.kind) > shader.instance_size) {
      XERROR("Shader library %s is damaged: the slot of resource %s of shader %s lies outside its %u-byte data block",
             name, r.name.report_name(), shader_name, shader.instance_size);
      return false;
    }
    if (!is_constant_buffer(r.kind))
      continue;
    if (buffers >= shader._constant_buffers.size())
      break;
    const ConstantBufferLayout& layout = shader._constant_buffers[buffers++];
    if (r.kind == SHADER_RESOURCE_CONSTANT_BUFFER && u64(layout.data_offset) + layout.size > shader.instance_size) {
      XERROR("Shader library %s is damaged: the values of %s of shader %s (%u bytes at %u) lie outside its "
             "%u-byte data block",
             name, r.name.report_name(), shader_name, layout.size, layout.data_offset, shader.instance_size);
      return false;
    }
  }
  u32 expected = 0;
  for (const ShaderResource& r : shader._resources)
    expected += is_constant_buffer(r.kind) ? 1 : 0;
  if (expected != shader._constant_buffers.size()) {
    XERROR("Shader library %s is damaged: shader %s has %u constant-buffer layouts for %u constant buffers", name,
           shader_name, shader._constant_buffers.size(), expected);
    return false;
  }
  u64 largest_block = 0;
  for (const ShaderResource& r : shader._resources)
    largest_block += r.kind == SHADER_RESOURCE_CONSTANT_BUFFER ? 12 + MAX_CONSTANT_BUFFER_BYTES : 12;
  if (shader.instance_size > largest_block) {
    XERROR("Shader library %s is damaged: shader %s has a %u-byte data block, more than its resources can use", name,
           shader_name, shader.instance_size);
    return false;
  }
  return true;
}

// What the shader manager and the device index without checking: the programs must match the
// shaders and their passes, every resource must have a slot kind, every binding must name one of
// its shader's resources, the data block must hold what its layouts place there and a constant
// buffer's binding must not be larger than its layout.
bool validate(const ShaderLibrary& library, const char* name) {
  if (library._programs.size() != library._shaders.size()) {
    XERROR("Shader library %s is damaged: %u program lists for %u shaders", name, library._programs.size(),
           library._shaders.size());
    return false;
  }
  for (u32 i = 0; i < library._shaders.size(); ++i) {
    const CompiledShader& shader = library._shaders[i];
    const char* shader_name = shader.name.report_name();
    if (shader._passes.size() > CompiledShader::MAX_PASSES) {
      XERROR("Shader library %s is damaged: shader %s has %u passes, more than %u", name, shader_name,
             shader._passes.size(), CompiledShader::MAX_PASSES);
      return false;
    }
    if (library._programs[i].size() != shader._passes.size()) {
      XERROR("Shader library %s is damaged: shader %s has %u programs for %u passes", name, shader_name,
             library._programs[i].size(), shader._passes.size());
      return false;
    }
    for (const ShaderResource& r : shader._resources) {
      if (r.kind >= SHADER_RESOURCE_OTHER) {
        XERROR("Shader library %s is damaged: resource %s of shader %s has kind %u", name, r.name.report_name(),
               shader_name, r.kind);
        return false;
      }
    }
    if (!layouts_fit(shader, name, shader_name))
      return false;
    const u32 resources = shader._resources.size();
    const auto outside = [&](u32 index) {
      if (index < resources)
        return false;
      XERROR("Shader library %s is damaged: a binding of shader %s names resource %u of %u", name,
             shader_name, index, resources);
      return true;
    };
    for (const ShaderProgram& program : library._programs[i]) {
      for (const ShaderStage& stage : program.stages) {
        for (const ConstantBufferBinding& b : stage.constant_buffers) {
          if (outside(b.resource_index))
            return false;
          // The device copies the binding's size from the buffer's values in the data block.
          const ShaderResource& r = shader._resources[b.resource_index];
          const i32 layout = layout_of(shader, b.resource_index);
          if (layout < 0) {
            XERROR("Shader library %s is damaged: shader %s binds %s as a constant buffer, which it is not", name,
                   shader_name, r.name.report_name());
            return false;
          }
          if (b.size > shader._constant_buffers[u32(layout)].size) {
            XERROR("Shader library %s is damaged: shader %s binds %u bytes of constant buffer %s, whose layout has %u",
                   name, shader_name, b.size, r.name.report_name(), shader._constant_buffers[u32(layout)].size);
            return false;
          }
        }
        for (const ResourceBinding& b : stage.resources) {
          if (outside(b.resource_index))
            return false;
        }
        for (const ResourceBinding& b : stage.unordered_access_views) {
          if (outside(b.resource_index))
            return false;
        }
      }
    }
  }
  return true;
}

}  // namespace

void serialize(OutputArchive& archive, const ShaderLibrary& library) {
  Writer w{archive};
  u32 version = SHADER_LIBRARY_VERSION;
  field(w, version);
  // The writer only reads the records; one routine for both directions takes them mutable.
  serialize_library(w, const_cast<ShaderLibrary&>(library));
}

bool serialize(InputArchive& archive, ShaderLibrary& library, const char* name) {
  Reader r{archive, name};
  u32 version = 0;
  field(r, version);
  bool ok = version == SHADER_LIBRARY_VERSION;
  check_resource_version(SHADER_LIBRARY_VERSION, version);
  if (ok) {
    serialize_library(r, library);
    ok = !r.failed && validate(library, name);
  }
  if (!ok) {
    library._programs.clear();
    library._templates.clear();
    library._shaders.clear();
  }
  return ok;
}

}  // namespace tundra
