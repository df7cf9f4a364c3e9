/*
 * Owns the run-time Shader objects and resolves templates to them. add_shaders points Shaders at
 * their compiled programs, registers the global constant buffers those bind and queues the
 * resource work on one context, which execute() runs before rebuild(). Templates are resolved to
 * bare Shader pointers when added, so their shaders have to be registered first;
 * init_shader_instance then copies a template's pass list and gives usable passes their own data.
 * Programs share global buffers by name and reference count, and each view's update rewrites those
 * shared blocks.
 */
#include "engine/renderer/shader_manager.h"

#include <cstring>

#include "engine/renderer/render_device.h"
#include "engine/renderer/render_globals.h"
#include "engine/renderer/render_resource_context.h"
#include "foundation/config/const_config.h"
#include "foundation/config/dynamic_config_value.h"
#include "foundation/memory/temp_allocator.h"

namespace tundra {

namespace {

const char* name_text(const IdString32& id) { return id.report_name(); }

// Variables are compared position by position, so another order counts as different. data_offset
// is left out: it only says where a program keeps the block, and the registered copy has it set to
// 0.
bool same_layout(const ConstantBufferLayout& a, const ConstantBufferLayout& b) {
  if (a.size != b.size || a._variables.size() != b._variables.size())
    return false;
  for (u32 i = 0; i < a._variables.size(); ++i) {
    const ShaderVariable &x = a._variables[i], &y = b._variables[i];
    if (x.type != y.type || x.elements != y.elements || x.name != y.name || x.offset != y.offset)
      return false;
  }
  return true;
}

// Whether the render caps satisfy a variant's condition: every member present with an equal
// value (members of other types count as equal).
bool caps_hold(const Vector<u8>& blob) {
  if (blob.empty())
    return true;
  // The blob comes from a compiled file: check it before any view reads it.
  if (!const_config::verify(blob.data(), blob.size()))
    return false;
  const ConstConfigValue root(blob.data());
  if (root.is_nil())
    return true;
  if (!root.is_object())
    return false;
  const DynamicConfigValue& caps = render_globals::render_caps();
  for (u32 i = 0; i < root.member_count(); ++i) {
    const DynamicConfigValue* value = caps.is_object() ? render_globals::find_member(caps, root.member_key(i)) : nullptr;
    if (!value)
      return false;
    const ConstConfigValue c = root.member_value(i);
    switch (c.type()) {
    case ConstConfigValue::BOOL:
      if (!value->is_bool() || value->to_bool() != c.to_bool())
        return false;
      break;
    case ConstConfigValue::INTEGER:
      if (!value->is_integer() || value->to_integer() != c.to_integer())
        return false;
      break;
    case ConstConfigValue::FLOAT:
      // An integer cap satisfies a float condition of the same value (cap 2 against 2.0), while
      // the INTEGER case above refuses a float cap. The negated equality makes a NaN on either
      // side fail.
      if (!(value->is_float() || value->is_integer()) || !(value->to_float() == c.to_float()))
        return false;
      break;
    case ConstConfigValue::STRING:
      if (!value->is_string() || strcmp(value->to_string().c_str(), c.to_string()) != 0)
        return false;
      break;
    default:
      break;
    }
  }
  return true;
}

}  // namespace

ShaderManager::ShaderManager(RenderDevice& device, Allocator& backing, ContextExecutor executor)
    : TraceAllocator("ShaderManager", backing, true),
      _device(&device),
      _executor(std::move(executor)),
      _programs(*this),
      _pass_names(*this),
      _templates(*this),
      _global_constant_buffers(*this) {}

ShaderManager::~ShaderManager() {
  RenderResourceContext* context = _device->create_resource_context();
  for (auto& e : _programs) {
    context->release(*e.value);
    make_delete(e.value);
  }
  execute(*context);
  _device->release_resource_context(context);
  // Reference counts are ignored here: every block still registered goes with the manager.
  for (auto& e : _global_constant_buffers) {
    deallocate(e.value->data);
    make_delete(e.value);
  }
}

void ShaderManager::execute(RenderResourceContext& context) {
  if (_executor) {
    _executor(context);
  } else {
    RenderResourceContext* c = &context;
    _device->update_resources(1, &c);
  }
}

Shader* ShaderManager::shader(IdString32 compiled_shader) const {
  const auto* e = _programs.find(compiled_shader.id());
  return e == _programs.end() ? nullptr : e->value;
}

const GlobalConstantBuffer* ShaderManager::global_constant_buffer(IdString32 name) const {
  const auto* e = _global_constant_buffers.find(name);
  return e == _global_constant_buffers.end() ? nullptr : e->value;
}

// ---------------------------------------------------------------------------------------------
// Shaders

void ShaderManager::add_global_buffers(CompiledShader& program) {
  program._global_buffer_slots.resize(program._constant_buffers.size());
  // Layouts follow the order of the constant-buffer resources of both kinds, so the cursor pairs
  // them up. With resources texture, plain buffer, global buffer, the global one takes layout 1
  // and slot 1.
  u32 cursor = 0;
  for (const ShaderResource& r : program._resources) {
    if (r.kind != SHADER_RESOURCE_CONSTANT_BUFFER && r.kind != SHADER_RESOURCE_GLOBAL_CONSTANT_BUFFER)
      continue;
    if (cursor >= program._constant_buffers.size())
      break;
    if (r.kind == SHADER_RESOURCE_GLOBAL_CONSTANT_BUFFER) {
      const ConstantBufferLayout& layout = program._constant_buffers[cursor];
      const GlobalConstantBuffer& g = add_global_constant_buffer(r.name, layout);
      // A layout that differs from the registered one (reported, the reporter returned) gets no
      // values: the device would copy this layout's size out of a block made for the other, and
      // a buffer without values reads as zeros.
      program._global_buffer_slots[cursor] = same_layout(layout, g.cb_reflection) ? g.slot : GlobalBufferSlot();
    }
    ++cursor;
  }
}

void ShaderManager::remove_global_buffers(const CompiledShader& program) {
  for (const ShaderResource& r : program._resources)
    if (r.kind == SHADER_RESOURCE_GLOBAL_CONSTANT_BUFFER)
      remove_global_constant_buffer(r.name);
}

void ShaderManager::add_shaders(ShaderLibrary& library, const ShaderLibrary* replaced) {
  RenderResourceContext* context = _device->create_resource_context();
  TempAllocator scratch;
  Vector<Shader*> added(scratch), touched(scratch);
  for (CompiledShader& program : library._shaders) {
    Shader* s = shader(program.name);
    if (!s) {
      add_global_buffers(program);
      s = make_new<Shader>(this, *this);
      s->_program = &program;
      context->alloc(*s);
      // Not put in _programs yet: shader() searches that map during both loops, and it is sorted
      // again only after the inserts below.
      added.push_back(s);
      touched.push_back(s);
      continue;
    }
    // On a reload the same Shader object is kept, so pointers in templates and instances stay
    // valid. Its old resource is released ahead of the alloc that makes the new one.
    context->release(*s);
    if (s->_program)
      remove_global_buffers(*s->_program);
    // Comes after the removal: if this shader held the last reference, the buffer is gone by now
    // and is registered afresh with the new layout and zeroed values.
    add_global_buffers(program);
    s->_program = &program;
    touched.push_back(s);
    context->alloc(*s);
  }
  // Shaders of the replaced library that this one lacks must not keep pointing into it.
  if (replaced) {
    for (const CompiledShader& old : replaced->_shaders) {
      Shader* s = shader(old.name);
      // Shaders re-pointed by the loop above already refer to the new library; only those still at
      // the old program are cut loose.
      if (!s || s->_program != &old)
        continue;
      context->release(*s);
      remove_global_buffers(old);
      // The object stays registered without a program, because template passes may point to it;
      // init_shader_instance skips it. A later library with the same name gives it a program
      // again.
      s->_program = nullptr;
      s->detach_data();
    }
  }
  execute(*context);
  _device->release_resource_context(context);
  for (Shader* s : added)
    _programs.insert(s->_program->name.id(), s);
  _programs.sort();
  for (Shader* s : touched)
    s->rebuild();
}

void ShaderManager::remove_shaders(const ShaderLibrary& library) {
  RenderResourceContext* context = _device->create_resource_context();
  for (const CompiledShader& program : library._shaders) {
    Shader* s = shader(program.name);
    if (!s)
      continue;
    if (s->_program)
      remove_global_buffers(*s->_program);
    context->release(*s);
    // Template entries keep bare pointers to this object, so templates that name it must be
    // removed or resolved again before they are used.
    make_delete(s);
    _programs.erase(program.name.id());
  }
  execute(*context);
  _device->release_resource_context(context);
}

// ---------------------------------------------------------------------------------------------
// Templates

u32 ShaderManager::pass_index(IdString32 name) {
  // Names are only appended, so an index once given stays valid: the first name gets 0, the next
  // new one 1.
  for (u32 i = 0; i < _pass_names.size(); ++i)
    if (_pass_names[i] == name)
      return i;
  _pass_names.push_back(name);
  return _pass_names.size() - 1;
}

void ShaderManager::add_shader_templates(const Vector<ShaderTemplate>& templates) {
  for (const ShaderTemplate& t : templates) {
    if (!_templates.has(t.name)) {
      _templates.insert(t.name, TemplateEntry(*this));
      _templates.sort();
    }
    TemplateEntry& entry = _templates[t.name];
    // Re-adding a template starts from empty passes, so a pass it no longer has does not keep its
    // old shader.
    entry.passes.resize(_pass_names.size());
    for (ShaderInstanceEntry& p : entry.passes)
      p = ShaderInstanceEntry{};
    for (const ShaderContext& context : t._contexts) {
      const u32 index = pass_index(context.name);
      // pass_index may have just appended the name: with two passes known, a third gets index 2
      // and the list grows to 3. Templates added earlier stay shorter, so users must check the
      // length.
      if (entry.passes.size() < index + 1)
        entry.passes.resize(index + 1);
      entry.passes[index] = ShaderInstanceEntry{};
      // The order of variants is their priority: the first whose condition holds is taken, even if
      // its compiled shader is unknown and the pass stays null.
      for (const ShaderVariant& v : context._variants) {
        if (caps_hold(v.render_caps)) {
          entry.passes[index].shader = shader(v.compiled_shader);
          break;
        }
      }
    }
  }
}

void ShaderManager::remove_shader_templates(const Vector<ShaderTemplate>& templates) {
  for (const ShaderTemplate& t : templates)
    _templates.erase(t.name);
}

bool ShaderManager::init_shader_instance(IdString32 template_name, ShaderInstance& instance) {
  const auto* e = _templates.find(template_name);
  if (e == _templates.end()) {
    XERROR("Can't find shader template: %s", name_text(template_name));
    return false;
  }
  TempAllocator scratch;
  Vector<ShaderInstanceEntry> old(scratch);
  // Assigning the template's passes overwrites the instance's list, so the old entries are kept
  // aside. Their data is released only after the new data has been made from it.
  if (instance._initialized)
    old.insert(old.end(), instance._passes.begin(), instance._passes.end());
  instance._passes = e->value.passes;
  for (u32 i = 0; i < instance._passes.size(); ++i) {
    ShaderInstanceEntry& p = instance._passes[i];
    if (!p.shader || !p.shader->_program)
      continue;
    // Values are carried over by pass index: data of pass 2 feeds the new pass 2, whatever shader
    // each uses.
    const ShaderData* previous = i < old.size() && old[i].data && old[i].data->data ? old[i].data : nullptr;
    p.data = p.shader->create_data(previous);
  }
  for (const ShaderInstanceEntry& o : old)
    if (o.shader && o.data)
      o.shader->release_data(o.data);
  instance._initialized = true;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Global constant buffers

GlobalConstantBuffer& ShaderManager::add_global_constant_buffer(IdString32 name, const ConstantBufferLayout& layout) {
  auto* found = _global_constant_buffers.find(name);
  if (found != _global_constant_buffers.end()) {
    GlobalConstantBuffer& g = *found->value;
    XASSERT_MSG(same_layout(layout, g.cb_reflection),
                "Trying to add a global constant buffer already registered but reflections differ!");
    // Counted even when the layouts differ and the reporter returns, so that the later removal by
    // name balances.
    ++g.reference_count;
    return g;
  }
  GlobalConstantBuffer* g = make_new<GlobalConstantBuffer>(*this);
  g->reference_count = 1;
  g->cb_reflection = layout;
  // The offset places the buffer inside a program's data, but here it has a block to itself. Left
  // at 256, a variable at offset 64 would be written at 320 of this block.
  g->cb_reflection.data_offset = 0;
  g->data = static_cast<u8*>(allocate(layout.size ? layout.size : 16, 16));
  memset(g->data, 0, layout.size);
  g->slot.set_values(g->data);
  // Given the stored copy and not `layout`, because the binder adds data_offset to its
  // destinations.
  g->binder.lookup(g->cb_reflection);
  _global_constant_buffers.insert(name, g);
  _global_constant_buffers.sort();
  return *g;
}

void ShaderManager::remove_global_constant_buffer(IdString32 name) {
  auto* it = _global_constant_buffers.find(name);
  XASSERT_MSG(it != _global_constant_buffers.end(), "Trying to remove a global constant buffer that does not exist.");
  if (it == _global_constant_buffers.end())
    return;
  GlobalConstantBuffer* g = it->value;
  if (--g->reference_count > 0)
    return;
  deallocate(g->data);
  make_delete(g);
  _global_constant_buffers.erase(name);
}

void ShaderManager::update_global_constant_buffers(const ViewData& view) {
  // Each call overwrites the same blocks, so one view's values have to be consumed before the next
  // view is filled in.
  for (auto& e : _global_constant_buffers)
    e.value->binder.execute(e.value->slot, view);
}

}  // namespace tundra
