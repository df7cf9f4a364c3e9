/*
 * Keeps a table of material resources by name and a list of live world-side materials, so that a
 * change can reach every copy of a material while the game runs. Tool commands, shader changes and
 * reloads of textures or materials all walk that list and call the Material's own methods, which
 * pass the change on to its render twin. One lock guards the table, the list and each material's
 * listed flag. Pointers taken from either are dependable only while it is held, because a
 * material's destructor takes the same lock to remove itself.
 */
#include "engine/material/material_editor.h"

#include "engine/material/material_resource.h"
#include "engine/renderer/layer_manager.h"
#include "foundation/config/dynamic_config_value.h"
#include "foundation/error/log.h"
#include "foundation/memory/temp_allocator.h"
#include "foundation/resource/resource_manager.h"

namespace tundra {

namespace {

const IdString64 TEXTURE_TYPE("texture");

const char* const USAGE =
    "usage: {resource = \"name\" material = \"name\" command = \"set_shader\" shader = \"name\"} | "
    "{... command = \"set_scalar\" | \"set_vector2\" | \"set_vector3\" variable = \"name\" value = number | "
    "[x, y] | [x, y, z]} | {... command = \"set_texture\" texture = \"name\" slot = \"channel\"}";

// A member of the message, or null when it is absent or not of the type.
const DynamicConfigValue* member(const DynamicConfigValue& message, const char* key, u32 type) {
  // Tested first so that a missing key is never looked up with the index operator.
  if (!message.has(String(key)))
    return nullptr;
  const DynamicConfigValue& v = message[String(key)];
  return v.type() == type ? &v : nullptr;
}

bool is_number(const DynamicConfigValue& v) { return v.is_float() || v.is_integer(); }

// The first `count` elements of "value" (the number itself for 1), or false when they are not
// there or not numbers.
bool read_values(const DynamicConfigValue& message, u32 count, f32* out) {
  if (!message.has(String("value")))
    return false;
  const DynamicConfigValue& v = message[String("value")];
  if (count == 1) {
    if (!is_number(v))
      return false;
    out[0] = v.to_float();
    return true;
  }
  // Longer arrays are accepted and their extra elements ignored; [1, 2, 3] serves a two-value
  // command as 1, 2.
  if (!v.is_array() || v.size() < count)
    return false;
  for (u32 i = 0; i < count; ++i) {
    if (!is_number(v[i]))
      return false;
    // A bad element ends the read with the earlier ones already written, so the output counts only
    // when the result is true.
    out[i] = v[i].to_float();
  }
  return true;
}

void log_usage(const char* problem) { log_error("MaterialEditor", "%s; %s", problem, USAGE); }

}  // namespace

// The editor is itself the allocator of its two containers. As a base class it is built before
// them and destroyed after them, so their memory always has somewhere to return to.
MaterialEditor::MaterialEditor(Allocator& backing)
    : TraceAllocator("MaterialEditor", backing, true), _resources(*this), _materials(*this) {}

MaterialEditor::~MaterialEditor() = default;

void MaterialEditor::register_resource(const IdString64& name, MaterialResource* resource) {
  ScopedLock lock(&_lock);
  _resources.insert(name)->value = resource;
}

void MaterialEditor::unregister_resource(MaterialResource* resource) {
  ScopedLock lock(&_lock);
  // Searched by address and not by name: if the name has since been given to another resource,
  // that newer entry stays.
  for (auto it = _resources.begin(); it != _resources.end(); ++it) {
    if (it->value == resource) {
      _resources.erase(it->key);
      return;
    }
  }
}

void MaterialEditor::add_material(Material* material) {
  ScopedLock lock(&_lock);
  // Listed twice, the first removal would leave the second entry pointing at a dead material.
  if (material->_listed)
    return;
  material->_listed = true;
  _materials.push_back(material);
}

void MaterialEditor::remove_material(Material* material) {
  ScopedLock lock(&_lock);
  // Covers materials made unlisted and never listed, whose destructor comes here as well, and
  // spares them the search.
  if (!material->_listed)
    return;
  for (Material*& m : _materials) {
    if (m == material) {
      material->_listed = false;
      // The erase does not keep the list's order, which nothing here relies on. The loop must end
      // at once because `m` refers into the list that was just changed.
      _materials.erase_swap(&m);
      return;
    }
  }
}

void MaterialEditor::resolve_waiting(ResourceManager& resources) {
  // Taken out of the table first: the resolve may report a fatal error, which pumps the console.
  TempAllocator scratch;
  Vector<MaterialResource*> waiting(scratch);
  {
    // The inner block ends the lock before the resolve calls, since console commands handled
    // during a resolve take it themselves.
    ScopedLock lock(&_lock);
    for (auto it = _resources.begin(); it != _resources.end(); ++it)
      if (it->value->waiting_for_channels)
        waiting.push_back(it->value);
  }
  for (MaterialResource* r : waiting)
    material_resource::resolve(nullptr, r, resources);
}

bool MaterialEditor::find_waiting_without_channel(const MaterialResource*& resource, IdString32& channel) {
  ScopedLock lock(&_lock);
  for (auto it = _resources.begin(); it != _resources.end(); ++it) {
    if (!it->value->waiting_for_channels)
      continue;
    // Stops at the first texture whose channel is missing. The lookup is the plain find, so asking
    // raises no error, and both outputs stay untouched when the answer is false.
    for (const auto& slot : it->value->materials)
      for (const MaterialTexture& t : slot.value.data.textures)
        if (texture_channels::find(t.channel) < 0) {
          resource = it->value;
          channel = t.channel;
          return true;
        }
  }
  return false;
}

u32 MaterialEditor::resource_count() {
  ScopedLock lock(&_lock);
  return _resources.size();
}

u32 MaterialEditor::material_count() {
  ScopedLock lock(&_lock);
  return _materials.size();
}

// Takes no lock itself: the caller must hold it during the call and for as long as it uses the
// materials found. Copies are recognised by their data pointer, which they share with the
// resource's slot, so no name has to be stored in them.
void MaterialEditor::find_materials(const IdString64& resource, const String& material, Vector<Material*>& out) {
  const auto r = _resources.find(resource);
  if (r == _resources.end())
    return;
  const SortMap<IdString32, MaterialSlot>& slots = r->value->materials;
  const auto* slot = slots.find(IdString32(material));
  if (slot == slots.end())
    return;
  // The slot's own data, not its default Material's pointer to it: before the resource is
  // resolved that pointer is null, and null would match every Material not yet brought in,
  // whatever resource it comes from.
  const MaterialData* data = &slot->value.data;
  for (Material* m : _materials)
    if (m->data() == data)
      out.push_back(m);
}

void MaterialEditor::handle_command(const DynamicConfigValue& message, ResourceManager& resources) {
  if (!message.is_object()) {
    log_usage("The material editor's message is not an object");
    return;
  }
  const DynamicConfigValue* resource = member(message, "resource", DynamicConfigValue::STRING);
  const DynamicConfigValue* material = member(message, "material", DynamicConfigValue::STRING);
  const DynamicConfigValue* command = member(message, "command", DynamicConfigValue::STRING);
  // The resource is left out of this test; without it the command goes on and ends in the "no
  // material" answer.
  if (!material || !command) {
    log_usage("The material editor's message needs the strings \"material\" and \"command\"");
    return;
  }
  // A resource that is not a string is the empty name, which no resource has.
  const IdString64 resource_name = resource ? IdString64(resource->to_string()) : IdString64();
  const String& name = material->to_string();
  const String& what = command->to_string();

  TempAllocator scratch;
  Vector<Material*> found(scratch);
  // Applies the change to every live copy and answers the tool: what was changed, or that no
  // copy of the material lives.
  auto for_found = [&](auto apply) {
    {
      // Search and change happen under one lock, so no material found can be destroyed before the
      // change is applied. The answer is logged after the lock is released and uses only the
      // number of entries, not the pointers.
      ScopedLock lock(&_lock);
      find_materials(resource_name, name, found);
      for (Material* m : found)
        apply(*m);
    }
    const char* resource_text = resource ? resource->to_string().c_str() : "(no resource)";
    if (found.empty())
      return log_error("MaterialEditor", "\"%s\": no material %s of %s is live", what.c_str(), name.c_str(),
                       resource_text);
    log_command("Applied %s to material %s of %s (live copies: %u)", what.c_str(), name.c_str(), resource_text,
                found.size());
  };

  if (what == "set_shader") {
    const DynamicConfigValue* shader = member(message, "shader", DynamicConfigValue::STRING);
    if (!shader)
      return log_usage("\"set_shader\" needs the string \"shader\"");
    const IdString32 id(shader->to_string());
    for_found([&](Material& m) { m.set_shader(id); });
    return;
  }
  // Zero means that this is not a value command, and control goes on to the texture test below.
  const u32 count = what == "set_scalar" ? 1 : what == "set_vector2" ? 2 : what == "set_vector3" ? 3 : 0;
  if (count) {
    const DynamicConfigValue* variable = member(message, "variable", DynamicConfigValue::STRING);
    f32 v[3] = {0.f, 0.f, 0.f};
    // All of the value is checked before any material is touched, so a malformed command changes
    // no copy at all.
    if (!variable || !read_values(message, count, v))
      return log_usage("A value command needs the string \"variable\" and a \"value\" of its size");
    const IdString32 id(variable->to_string());
    for_found([&](Material& m) {
      if (count == 1)
        m.set_scalar(id, v[0]);
      else if (count == 2)
        m.set_vector2(id, v[0], v[1]);
      else
        m.set_vector3(id, v[0], v[1], v[2]);
    });
    return;
  }
  if (what == "set_texture") {
    const DynamicConfigValue* texture = member(message, "texture", DynamicConfigValue::STRING);
    const DynamicConfigValue* slot = member(message, "slot", DynamicConfigValue::STRING);
    if (!texture || !slot)
      return log_usage("\"set_texture\" needs the strings \"texture\" and \"slot\"");
    // The slot comes from a remote tool: a name that is no channel is its mistake, not a fault
    // of the data.
    const i32 channel = texture_channels::find(IdString32(slot->to_string()));
    if (channel < 0)
      return log_error("MaterialEditor", "\"set_texture\": \"%s\" is no texture channel", slot->to_string().c_str());
    const IdString64 texture_name(texture->to_string());
    // Asked first because the name comes from the tool: a texture that is not loaded ends in a
    // logged answer, and no slot is changed.
    if (!resources.can_get(TEXTURE_TYPE, texture_name))
      return log_error("MaterialEditor", "\"set_texture\": no texture %s is loaded", texture->to_string().c_str());
    const TextureImage* image = static_cast<const TextureImage*>(resources.get(TEXTURE_TYPE, texture_name));
    for_found([&](Material& m) { m.set_texture(u32(channel), image); });
    return;
  }
  log_usage("The material editor knows no such \"command\"");
}

// Materials are compared by the shader name they hold now, so one that a tool has moved to another
// shader is left alone.
void MaterialEditor::change_shader(IdString32 old_shader, IdString32 new_shader) {
  ScopedLock lock(&_lock);
  for (Material* m : _materials)
    if (m->shader() == old_shader)
      m->set_shader(new_shader);
}

bool MaterialEditor::uses_shader(IdString32 shader) {
  ScopedLock lock(&_lock);
  for (const Material* m : _materials)
    if (m->shader() == shader)
      return true;
  return false;
}

void MaterialEditor::texture_reloaded(const TextureImage* old_texture, const TextureImage* new_texture) {
  ScopedLock lock(&_lock);
  for (Material* m : _materials) {
    const Vector<const TextureImage*>& textures = m->textures();
    // A slot that already points at the new texture needs no new pointer, but a bound twin may
    // still have the old handle, so it is sent again. Unbound, such a slot has nothing left to
    // update.
    for (u32 channel = 0; channel < textures.size(); ++channel)
      if (textures[channel] == old_texture || (textures[channel] == new_texture && m->state.bound()))
        m->set_texture(channel, new_texture);
  }
}

void MaterialEditor::material_reloaded(MaterialResource& old, MaterialResource& fresh) {
  ScopedLock lock(&_lock);
  for (Material* m : _materials) {
    const IdString32* name = old.material_of(m);
    // A material that the new resource no longer has keeps its present data, textures and shader.
    if (!name || !fresh.has_material(*name))
      continue;
    Material& fresh_default = fresh.materials[*name].material;
    // A default is not reloaded in place, because the new resource brings its own default. Only
    // the render twin moves over, and only when the new default has none yet, so that an existing
    // binding is not overwritten.
    if (old.is_default(m)) {
      // A default's twin (particle effects draw with it) goes on with the new default.
      if (m->state.handle != RenderStateObject::NOT_INITIALIZED &&
          fresh_default.state.handle == RenderStateObject::NOT_INITIALIZED)
        fresh_default.take_twin(*m);
      continue;
    }
    // This also replaces the pointer to the old resource's data, which the copy must not use once
    // that resource is gone.
    m->reload_from(fresh_default);
  }
}

bool MaterialEditor::find_live(bool (*uses)(const Material& material, void* context), void* context, Live& found) {
  ScopedLock lock(&_lock);
  for (const Material* m : _materials) {
    // The callback runs with the lock held, so the material it is given stays alive during the
    // call.
    if (!uses(*m, context))
      continue;
    // Cleared first so that made_from is null when no registered resource claims the material;
    // that null also keeps the loop below going until the first match.
    found = Live();
    found.material = m;
    for (auto r = _resources.begin(); r != _resources.end() && !found.made_from; ++r)
      if (const IdString32* name = r->value->material_of(m)) {
        found.made_from = r->value;
        found.name = *name;
      }
    return true;
  }
  return false;
}

}  // namespace tundra
