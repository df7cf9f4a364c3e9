#pragma once

#include "engine/renderer/render_object.h"
#include "engine/renderer/render_resource.h"
#include "engine/renderer/shader.h"
#include "engine/renderer/state_reflection.h"
#include "foundation/utility/script_handles.h"

namespace tundra {

class ResourceManager;
class ShaderManager;

// One texture a compiled material names: the channel it fills and the "texture" resource.
struct MaterialTexture {
  IdString32 channel;
  IdString64 texture;
};

// What a material source says of one material: its shader template, its textures by channel and
// the default values of its variables, f32 each, packed in the order they were compiled.
struct MaterialData {
  explicit MaterialData(Allocator& a) : textures(a), variables(a), data(a) {}

  // Variable types of a material; others are never compiled.
  enum VariableType : u32 { SCALAR = 0, VECTOR2 = 1, VECTOR3 = 2 };

  Vector<MaterialTexture> textures;
  IdString32 shader;
  Vector<ShaderVariable> variables;  // type as above, 0 elements, offset into data
  Vector<u8> data;
};

// The state messages a material sends its render twin. Each payload starts with the receiver's
// type id and handle (StateMessageHead); the rest is the record below.
namespace material_message {
enum : u32 { SET_TEXTURE = 0, SET_SHADER = 1, SET_SCALAR = 2, SET_VECTOR2 = 3, SET_VECTOR3 = 4, COUNT };

struct Texture {
  u32 channel;
  u32 handle;  // the texture's render-resource handle
};
// A shader or variable name; the text field is kept for the record's shape but carries no
// pointer: the record outlives the caller's text, and lookups use the id.
struct Name {
  u32 name;
  u8 text[8];
};
struct Variable {
  Name name;
  f32 value[3];  // as many as the message kind has
};
static_assert(sizeof(Texture) == 8 && sizeof(Name) == 12 && sizeof(Variable) == 24);
}  // namespace material_message

// The world-side material of whatever the game shows (a mesh, a gui, a viewport override), copied
// from a material resource's default. Scripts and the material editor change it; once the world
// has made its render twin every change goes there as a state message, and before that the
// values are not kept: a new twin starts from the resource's defaults.
//
// A live Material is listed with the material editor, by address: it must not move while it
// exists (containers of materials reserve their room before the materials are made).
class Material {
public:
  enum Unlisted { UNLISTED };

  explicit Material(Allocator& a);
  // Made without being listed with the editor, for containers that fill and sort their materials
  // before anyone may reach them through it; list() then lists it.
  Material(Allocator& a, Unlisted);
  // A copy is a new, unbound material made from the same data.
  Material(const Material& other);
  // Copies everything but the binding: a bound material stays the twin of its own render object.
  Material& operator=(const Material& other);
  ~Material();

  // Lists the material with the editor, when there is one and it is not listed yet.
  void list();

  // A channel outside the texture slots (-1 for an unknown channel name, or one a later
  // channel table added) is ignored.
  void set_texture(u32 channel, const TextureImage* texture);
  void set_shader(IdString32 name);
  void set_scalar(IdString32 variable, f32 value);
  void set_vector2(IdString32 variable, f32 x, f32 y);
  void set_vector3(IdString32 variable, f32 x, f32 y, f32 z);

  // Points the material at its compiled data: one texture slot per texture channel, filled with
  // the online "texture" resources the data names, and the data's shader name. A channel name
  // that is not in the table is the fatal error "Trying to lookup unknown texture channel!" and
  // the texture is skipped.
  void bring_in(const MaterialData& data, ResourceManager& resources);
  // After its material resource was reloaded: takes the data, textures and shader of `from`, the
  // new resource's default of the same material, and, when bound, sends them to the render twin
  // (the shader when it changed, every variable's default, every texture channel). Values set
  // since the copy was made give way to the file's.
  void reload_from(const Material& from);
  // Becomes the world-side half of from's render twin, which from then no longer has, and sends
  // the twin what this material holds (a reloaded resource's default hands its twin on to the new
  // default).
  void take_twin(Material& from);

  const MaterialData* data() const { return _data; }
  const Vector<const TextureImage*>& textures() const { return _textures; }
  IdString32 shader() const { return _shader; }

  // Given no meaning here: the units, guis and viewports that hold materials use it.
  u32 word = 0;
  // The render twin's handle and the world's current stream set, set when the world binds it.
  RenderStateObject state;
  ScriptHandle script_handle;  // scripts' name for the material, released with it

private:
  friend class MaterialEditor;

  void post_variable(u32 kind, IdString32 variable, const f32* values, u32 count) const;
  // Sends the twin, when bound, the shader (when shader_changed), every variable's default and
  // every texture channel.
  void send_all(bool shader_changed) const;

  bool _listed = false;  // in the editor's list; changed under its lock
  const MaterialData* _data = nullptr;
  Vector<const TextureImage*> _textures;
  IdString32 _shader;
};

// A draw's own copy of one pass's data block. Render jobs drawing the same material at the same
// time each bind their object's constants into their own copy; binding into the material's block
// would let one job's matrices reach another job's draw. The batch copies the constants into its
// command, so the copy need only outlive the call that records the draw.
class PassData {
public:
  // An entry without a shader or data gives an empty copy whose entry() draws nothing.
  PassData(const ShaderInstanceEntry& entry, Allocator& a);
  ~PassData();
  PassData(const PassData&) = delete;
  PassData& operator=(const PassData&) = delete;

  // The entry to bind into; its data is null when there is none. Draw with the material's own
  // entry and this copy's block: the command keeps the entry's data pointer past this copy's life.
  ShaderInstanceEntry entry() { return {_shader, _data.data ? &_data : nullptr}; }
  ShaderData& data() { return _data; }

private:
  Allocator& _allocator;
  Shader* _shader;
  ShaderData _data;
};

// The render-side material: the texture of each channel and the shader instance whose per-pass
// blocks hold the material's constants. Changed only through apply_change on the render thread.
class RenderMaterial : public RenderObject {
public:
  // Without a material: empty slots, no shader, an uninitialised instance.
  explicit RenderMaterial(Allocator& a);
  // From a bound world-side material. A material without a shader name is the fatal error
  // "_shader_name.id() != 0".
  RenderMaterial(Allocator& a, const Material& material, ShaderManager& shaders);
  ~RenderMaterial() override;
  RenderMaterial(const RenderMaterial&) = delete;
  RenderMaterial& operator=(const RenderMaterial&) = delete;

  // One material message (material_message); the payload starts with its StateMessageHead.
  // Unknown kinds, and a texture channel outside the slots, change nothing.
  void apply_change(u32 message_type, const void* payload, ShaderManager& shaders);

  // The texture of each channel; {-1, -1} where the material has none.
  const Vector<RenderResource>& textures() const { return _textures; }
  // For owners that fill a material made without one (a visualizer's own textures).
  Vector<RenderResource>& textures() { return _textures; }
  IdString32 shader_name() const { return _shader_name; }
  ShaderInstance& instance() { return _instance; }
  const ShaderInstance& instance() const { return _instance; }

private:
  Vector<RenderResource> _textures;
  IdString32 _shader_name;
  ShaderInstance _instance;
};

}  // namespace tundra
