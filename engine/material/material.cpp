/*
 * Holds both halves of a material: the world-side Material and the RenderMaterial that draws use.
 * A Material takes its textures and shader name from compiled data, and its setters post state
 * messages that RenderMaterial::apply_change decodes into texture slots and shader instance
 * values. Variable values are not stored in Material; they travel in the messages, and the
 * defaults are read again from the compiled data whenever a twin is made or refreshed. PassData
 * stands apart, as a short-lived copy of one pass's constants.
 */
#include "engine/material/material.h"

#include <cstring>

#include "engine/material/material_editor.h"
#include "engine/renderer/layer_manager.h"
#include "engine/renderer/render_globals.h"
#include "engine/renderer/shader_manager.h"
#include "foundation/resource/resource_manager.h"

namespace tundra {

namespace {

const IdString64 TEXTURE_TYPE("texture");

// The text bytes are zeroed so that the record, which is copied whole into a message, has no
// undefined content.
material_message::Name name_field(IdString32 name) {
  material_message::Name n;
  n.name = name.id();
  memset(n.text, 0, sizeof n.text);
  return n;
}

// Calls f(name, values, count) for every variable default of the data, in compiled order. A
// record of another type, or one that points past the data, is left out rather than read beyond it.
template <class F>
void for_each_default(const MaterialData& data, F f) {
  for (const ShaderVariable& v : data.variables) {
    const u32 count = v.type == MaterialData::SCALAR    ? 1
                      : v.type == MaterialData::VECTOR2 ? 2
                      : v.type == MaterialData::VECTOR3 ? 3
                                                        : 0;
    // The offset is compared with the size first because the subtraction is unsigned and would
    // wrap. With 16 bytes of data, a VECTOR2 at offset 12 has 4 bytes left but needs 8, so it is
    // skipped.
    if (count == 0 || v.offset > data.data.size() || data.data.size() - v.offset < count * sizeof(f32))
      continue;
    f32 values[3];
    // Copied out rather than read in place, since an offset into the byte block need not be
    // aligned for f32.
    memcpy(values, data.data.data() + v.offset, count * sizeof(f32));
    f(v.name, values, count);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Material

Material::Material(Allocator& a) : _textures(a) { list(); }

Material::Material(Allocator& a, Unlisted) : _textures(a) {}

// The render binding, the script handle and the listed flag keep their defaults, so the copy has
// to be listed under its own address.
Material::Material(const Material& other)
    : word(other.word), _data(other._data), _textures(other._textures), _shader(other._shader) {
  list();
}

void Material::list() {
  if (MaterialEditor* editor = render_globals::material_editor())
    editor->add_material(this);
}

Material& Material::operator=(const Material& other) {
  if (this == &other)
    return *this;
  // Nothing is posted here: a bound twin goes on showing its old values until something is sent to
  // it.
  word = other.word;
  _data = other._data;
  _textures = other._textures;
  _shader = other._shader;
  return *this;
}

Material::~Material() {
  // Runs for unlisted materials too; the editor checks the flag and ignores them.
  if (MaterialEditor* editor = render_globals::material_editor())
    editor->remove_material(this);
}

void Material::set_texture(u32 channel, const TextureImage* texture) {
  if (channel >= _textures.size())
    return;
  // The pointer is kept beside the message so that MaterialEditor::texture_reloaded can later find
  // this slot by the texture's address.
  _textures[channel] = texture;
  const material_message::Texture m = {channel,
                                        texture ? texture->render_resource_handle : RenderResource::NOT_INITIALIZED};
  state.post(render_object_type::MATERIAL, material_message::SET_TEXTURE, &m, sizeof m);
}

void Material::set_shader(IdString32 name) {
  _shader = name;
  const material_message::Name m = name_field(name);
  state.post(render_object_type::MATERIAL, material_message::SET_SHADER, &m, sizeof m);
}

void Material::post_variable(u32 kind, IdString32 variable, const f32* values, u32 count) const {
  material_message::Variable m;
  m.name = name_field(variable);
  memcpy(m.value, values, count * sizeof(f32));
  // Only the values in use are sent: 12 bytes of name plus 4 for each value, so 16 for a scalar
  // and 24 for a VECTOR3. apply_change works out the same size from the message kind.
  state.post(render_object_type::MATERIAL, kind, &m, u32(sizeof m.name + count * sizeof(f32)));
}

void Material::set_scalar(IdString32 variable, f32 value) {
  post_variable(material_message::SET_SCALAR, variable, &value, 1);
}

void Material::set_vector2(IdString32 variable, f32 x, f32 y) {
  const f32 v[2] = {x, y};
  post_variable(material_message::SET_VECTOR2, variable, v, 2);
}

void Material::set_vector3(IdString32 variable, f32 x, f32 y, f32 z) {
  const f32 v[3] = {x, y, z};
  post_variable(material_message::SET_VECTOR3, variable, v, 3);
}

void Material::bring_in(const MaterialData& data, ResourceManager& resources) {
  // Only the address is kept, so the data must outlive this material and its copies, or be
  // replaced through reload_from first.
  _data = &data;
  const u32 channels = render_globals::texture_channels().size();
  _textures.resize(channels);
  // Slots are cleared first so that channels the data does not name end up empty, even when the
  // material was brought in before.
  for (u32 i = 0; i < channels; ++i)
    _textures[i] = nullptr;
  for (const MaterialTexture& t : data.textures) {
    const i32 channel = texture_channels::index(t.channel);
    if (channel < 0)
      continue;
    _textures[u32(channel)] = static_cast<const TextureImage*>(resources.get(TEXTURE_TYPE, t.texture));
  }
  _shader = data.shader;
}

void Material::reload_from(const Material& from) {
  // Has to be compared before _shader is overwritten below, or the change would never be seen.
  const bool shader_changed = _shader != from._shader;
  _data = from._data;
  _textures = from._textures;
  _shader = from._shader;
  send_all(shader_changed);
}

void Material::take_twin(Material& from) {
  state = from.state;
  // Clearing the giver's binding leaves one world-side owner, so later changes to the old material
  // no longer reach this twin.
  from.state = {};
  // The twin was last given the shader of `from`, so that is the one to compare with.
  send_all(_shader != from._shader);
}

void Material::send_all(bool shader_changed) const {
  if (!state.bound())
    return;
  // A new shader starts the twin's instance again (keeping the values it shares with the old
  // one); the defaults then set every variable the data names.
  if (shader_changed && _shader.id() != 0) {
    const material_message::Name m = name_field(_shader);
    state.post(render_object_type::MATERIAL, material_message::SET_SHADER, &m, sizeof m);
  }
  if (_data)
    for_each_default(*_data, [this](IdString32 name, const f32* values, u32 count) {
      // The value kinds are consecutive, so the count picks the message: 3 values give 2 + 3 - 1 =
      // 4, SET_VECTOR3.
      post_variable(material_message::SET_SCALAR + count - 1, name, values, count);
    });
  // Empty channels are sent too, otherwise a texture that the new data dropped would stay on the
  // twin.
  for (u32 channel = 0; channel < _textures.size(); ++channel) {
    const TextureImage* t = _textures[channel];
    const material_message::Texture m = {channel, t ? t->render_resource_handle : RenderResource::NOT_INITIALIZED};
    state.post(render_object_type::MATERIAL, material_message::SET_TEXTURE, &m, sizeof m);
  }
}

// ---------------------------------------------------------------------------------------------
// PassData

PassData::PassData(const ShaderInstanceEntry& entry, Allocator& a) : _allocator(a), _shader(entry.shader) {
  if (!entry.data || !entry.data->shader || !entry.data->data)
    return;
  _data = *entry.data;
  const u32 size = entry.data->shader->instance_size;
  // A pass without constants still gets a block of 16 bytes, because entry() takes a null data
  // pointer to mean that there is nothing to draw.
  _data.data = static_cast<u8*>(a.allocate(size ? size : 16, 16));
  memcpy(_data.data, entry.data->data, size);
}

PassData::~PassData() {
  if (_data.data)
    _allocator.deallocate(_data.data);
}

// ---------------------------------------------------------------------------------------------
// RenderMaterial

RenderMaterial::RenderMaterial(Allocator& a)
    : RenderObject(render_object_type::MATERIAL), _textures(a), _instance(a) {}

RenderMaterial::RenderMaterial(Allocator& a, const Material& material, ShaderManager& shaders)
    : RenderObject(render_object_type::MATERIAL), _textures(a), _shader_name(material.shader()), _instance(a) {
  XASSERT(_shader_name.id() != 0);
  // The instance must exist before the defaults are written into it.
  shaders.init_shader_instance(_shader_name, _instance);
  // The defaults come from the compiled data because Material keeps no values; anything set on it
  // before this point is not seen here.
  if (const MaterialData* data = material.data())
    for_each_default(*data, [this](IdString32 name, const f32* values, u32 count) {
      if (count == 1)
        _instance.set_scalar(name, values[0]);
      else if (count == 2)
        _instance.set_vector2(name, values[0], values[1]);
      else
        _instance.set_vector3(name, values[0], values[1], values[2]);
    });
  const Vector<const TextureImage*>& textures = material.textures();
  _textures.resize(textures.size());
  for (u32 i = 0; i < textures.size(); ++i) {
    RenderResource none;
    none.type = RenderResource::NOT_INITIALIZED;
    _textures[i] = textures[i] ? textures[i]->header() : none;
  }
}

RenderMaterial::~RenderMaterial() { _instance.release(); }

void RenderMaterial::apply_change(u32 message_type, const void* payload, ShaderManager& shaders) {
  const u8* body = static_cast<const u8*>(payload) + sizeof(StateMessageHead);
  switch (message_type) {
  case material_message::SET_TEXTURE: {
    // The record is copied out because its place behind the head in a raw byte payload promises no
    // alignment.
    material_message::Texture m;
    memcpy(&m, body, sizeof m);
    if (m.channel < _textures.size())
      _textures[m.channel].render_resource_handle = m.handle;
    break;
  }
  case material_message::SET_SHADER: {
    material_message::Name m;
    memcpy(&m, body, sizeof m);
    _shader_name = IdString32(m.name);
    shaders.init_shader_instance(_shader_name, _instance);
    break;
  }
  case material_message::SET_SCALAR:
  case material_message::SET_VECTOR2:
  case material_message::SET_VECTOR3: {
    material_message::Variable m;
    // The reverse of the sender's sum: SET_VECTOR2 is 3, so 3 - 2 + 1 = 2 values. Only that many
    // were posted, and copying the full record would read past the payload.
    const u32 count = message_type - material_message::SET_SCALAR + 1;
    memcpy(&m, body, sizeof m.name + count * sizeof(f32));
    const IdString32 name(m.name.name);
    if (count == 1)
      _instance.set_scalar(name, m.value[0]);
    else if (count == 2)
      _instance.set_vector2(name, m.value[0], m.value[1]);
    else
      _instance.set_vector3(name, m.value[0], m.value[1], m.value[2]);
    break;
  }
  default:
    break;
  }
}

}  // namespace tundra
