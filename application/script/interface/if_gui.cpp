#include "application/script/interface/if_gui.h"

#include <lua.hpp>

#include <cmath>
#include <limits>

#include "application/application.h"
#include "application/gui/font_resource.h"
#include "application/gui/gui.h"
#include "application/gui/render_gui.h"
#include "application/rendering/render_interface.h"
#include "application/rendering/shader_library_loader.h"
#include "application/script/interface/if_world.h"
#include "application/script/lua_environment.h"
#include "foundation/resource/resource_manager.h"

namespace tundra {
namespace {

constexpr f32 DEFAULT_SIZE = 100.f;
constexpr f32 DEFAULT_FONT_SIZE = 12.f;

// The gui of argument 1. A gui that is gone is named as the argument it was passed as.
Gui& gui_argument(lua_State* L) {
  if (lua_type(L, 1) == LUA_TLIGHTUSERDATA) {
    const u64 v = u64(uintptr_t(lua_touserdata(L, 1)));
    if (void* gui = script_handles::lookup(v, SCRIPT_KIND_GUI))
      return *static_cast<Gui*>(gui);
    if (script_handles::kind_of(v) == SCRIPT_KIND_GUI)
      argument_error(L, 1, "Accessing a destroyed Gui.");
  }
  // Anything else is refused here, named as the handles' readers name it.
  return *LuaStack(L, 0).get_pointer<Gui>(1);
}

// The id of argument 2: one the gui has handed out. Any other would be taken over silently by a
// later primitive of the gui.
u32 id_argument(lua_State* L, const Gui& gui) {
  const lua_Number n = check_number(L, 2);
  if (!(n >= 0 && n < lua_Number(gui.next_id)) || n != std::floor(n))
    argument_error(L, 2, lua_pushfstring(L, "id %f was not handed out by this gui", n));
  return u32(n);
}

// The id of argument 2 for an update: handed out and not destroyed since.
u32 live_id_argument(lua_State* L, const Gui& gui) {
  const u32 id = id_argument(L, gui);
  if (gui.destroyed(id))
    argument_error(L, 2, lua_pushfstring(L, "id %f was destroyed", lua_Number(id)));
  return id;
}

void check_finite(lua_State* L, int arg, const f32* values, u32 count, const char* what) {
  for (u32 i = 0; i < count; ++i)
    if (!std::isfinite(values[i]))
      argument_error(L, arg, lua_pushfstring(L, "%s is not finite", what));
}

// The low 8 bits of a component truncated toward zero, for any finite size.
u32 colour_byte(f32 component) {
  f64 r = std::fmod(std::trunc(f64(component)), 256.0);
  if (r < 0)
    r += 256.0;
  return u32(r);
}

// The position at argument p, then an optional size and an optional colour; p ends past them.
GuiPlacement read_placement(lua_State* L, int& p) {
  LuaStack s(L, 0);
  const Vector3& position = s.get_vector3(p);
  check_finite(L, p, &position.x, 3, "position");
  GuiPlacement g;
  g.x = position.x;
  g.y = position.y;
  // The layer is the z truncated, any of them; beyond the int range it stops at its ends. Layers
  // beyond MIN_GUI_LAYER and MAX_GUI_LAYER draw as the nearest of them.
  g.layer = position.z >= 2147483648.f    ? std::numeric_limits<i32>::max()
            : position.z <= -2147483648.f ? std::numeric_limits<i32>::min()
                                          : i32(position.z);
  g.width = g.height = DEFAULT_SIZE;
  ++p;
  if (s.is_vector3(p)) {
    const Vector3& size = s.get_vector3(p);
    check_finite(L, p, &size.x, 2, "size");
    g.width = size.x;
    g.height = size.y;
    ++p;
  }
  if (s.is_quaternion(p)) {
    const Quaternion& c = s.get_quaternion(p);
    check_finite(L, p, &c.x, 4, "colour");
    g.color = pack_script_color(c);
    ++p;
  }
  return g;
}

// The material name at argument p, which the gui must have a copy of; the copy goes to `copy`.
IdString32 material_argument(lua_State* L, Gui& gui, int p, const Material*& copy) {
  const IdString32 name = LuaStack(L, 0).get_id_string32(p);
  copy = gui._init.cloned_materials ? gui._init.cloned_materials->find(name) : nullptr;
  if (!copy)
    argument_error(L, p, lua_pushfstring(L, "the gui has no material '%s'", lua_tostring(L, p)));
  return name;
}

// Refuses the material at argument p when its shader reads what a gui's vertices do not give (the
// device could not draw the pair). Checked once every argument has its kind, so that a wrong kind
// is named first. A shader found drawable stays so until a shader library is loaded or unloaded:
// the gui keeps the last one, and a script updating its primitives each frame is not judged again.
void check_material_draws_gui(lua_State* L, Gui& gui, const Material* material, int p) {
  const u32 generation = ShaderLibraryLoader::generation();
  if (gui.drawable_generation == generation && gui.drawable_shader == material->shader())
    return;
  const Application* app = script_application(L);
  const ShaderLibraryLoader* loader =
      app && app->render_interface() ? app->render_interface()->shader_library_loader() : nullptr;
  VertexDeclaration vertices;
  RenderGui::declare_vertices(vertices);
  char input[64], kind[160];
  if (loader && !loader->draws_geometry(material->shader(), kind, sizeof kind))
    argument_error(L, p, lua_pushfstring(L, "the material '%s' draws with the shader \"%s\", which is %s",
                                        lua_tostring(L, p), material->shader().report_name(), kind));
  if (loader &&
      loader->misses_vertex_input(material->shader(), vertices.elements, vertices.element_count, input, sizeof input))
    argument_error(L, p, lua_pushfstring(L, "the material '%s' draws with the shader \"%s\", which reads %s; a gui's "
                                        "vertices do not give it", lua_tostring(L, p), material->shader().report_name(),
                                        input));
  gui.drawable_shader = material->shader();
  gui.drawable_generation = generation;
}

// Refuses a primitive of `quads` for `id` (the gui's next id for a new one) that would take the
// gui past what it draws: argument `arg` is named, the gui itself for a rectangle or bitmap.
void check_room(lua_State* L, Gui& gui, u32 id, u32 quads, int arg) {
  const u32 besides = gui.quads_besides(id);
  if (quads <= Gui::MAX_QUADS - besides)
    return;
  if (arg == 1)
    argument_error(L, 1, lua_pushfstring(L, "a gui draws at most %d characters and rectangles, and this one holds %d",
                                        int(Gui::MAX_QUADS), int(besides)));
  if (besides == 0 || quads > Gui::MAX_QUADS)
    argument_error(L, arg, lua_pushfstring(L, "text of %d characters; a gui draws at most %d", int(quads),
                                          int(Gui::MAX_QUADS)));
  argument_error(L, arg, lua_pushfstring(L, "text of %d characters; a gui draws at most %d characters and rectangles, "
                                        "and this one holds %d besides", int(quads), int(Gui::MAX_QUADS), int(besides)));
}

struct TextArguments {
  const char* text;
  IdString64 font;
  f32 font_size = DEFAULT_FONT_SIZE;
  IdString32 material;
  GuiPlacement placement;
};

// Text, font name, font size, material name and placement from argument p on, for primitive
// `id`; a text of more characters than the gui has room for is refused.
TextArguments read_text_arguments(lua_State* L, Gui& gui, u32 id, int p) {
  LuaStack s(L, 0);
  TextArguments t;
  size_t bytes = 0;
  t.text = check_lstring(L, p, &bytes);
  // No text has more characters than bytes: only a long one is counted.
  if (bytes > Gui::MAX_QUADS - gui.quads_besides(id))
    check_room(L, gui, id, gui_text::count(t.text), p);
  t.font = s.get_id_string64(p + 1);
  t.font_size = f32(check_number(L, p + 2));
  check_finite(L, p + 2, &t.font_size, 1, "font size");
  // A size of 0 draws nothing and a negative one draws the glyphs mirrored: neither is meant.
  if (!(t.font_size > 0.0f))
    argument_error(L, p + 2, lua_pushfstring(L, "font size %f is not above 0", lua_Number(t.font_size)));
  const Material* copy;
  t.material = material_argument(L, gui, p + 3, copy);
  // Only a text with characters needs its font.
  if (t.text[0] && (!gui._resource_manager || !gui._resource_manager->can_get(font_resource::type(), t.font)))
    argument_error(L, p + 1, lua_pushfstring(L, "font '%s' is not loaded", lua_tostring(L, p + 1)));
  int at = p + 4;
  t.placement = read_placement(L, at);
  check_material_draws_gui(L, gui, copy, p + 3);
  return t;
}

int push_id(lua_State* L, u32 id) {
  lua_pushnumber(L, id);
  return 1;
}

int new_rect(lua_State* L) {
  Gui& gui = gui_argument(L);
  check_room(L, gui, gui.next_id, 1, 1);
  int p = 2;
  const GuiPlacement placement = read_placement(L, p);
  const u32 id = gui.next_id++;
  gui.rect(id, placement);
  return push_id(L, id);
}

int update_rect(lua_State* L) {
  Gui& gui = gui_argument(L);
  const u32 id = live_id_argument(L, gui);
  check_room(L, gui, id, 1, 1);
  int p = 3;
  gui.rect(id, read_placement(L, p));
  return 0;
}

int new_bitmap(lua_State* L) {
  Gui& gui = gui_argument(L);
  check_room(L, gui, gui.next_id, 1, 1);
  const Material* copy;
  material_argument(L, gui, 2, copy);
  int p = 3;
  const GuiPlacement placement = read_placement(L, p);
  check_material_draws_gui(L, gui, copy, 2);
  const u32 id = gui.next_id++;
  gui.bitmap(id, placement, *copy);
  return push_id(L, id);
}

int update_bitmap(lua_State* L) {
  Gui& gui = gui_argument(L);
  const u32 id = live_id_argument(L, gui);
  check_room(L, gui, id, 1, 1);
  const Material* copy;
  material_argument(L, gui, 3, copy);
  int p = 4;
  const GuiPlacement placement = read_placement(L, p);
  check_material_draws_gui(L, gui, copy, 3);
  gui.bitmap(id, placement, *copy);
  return 0;
}

int new_text(lua_State* L) {
  Gui& gui = gui_argument(L);
  const TextArguments t = read_text_arguments(L, gui, gui.next_id, 2);
  const u32 id = gui.next_id++;
  gui.text(id, t.placement, t.text, t.font, t.font_size, t.material);
  return push_id(L, id);
}

int update_text(lua_State* L) {
  Gui& gui = gui_argument(L);
  const u32 id = live_id_argument(L, gui);
  const TextArguments t = read_text_arguments(L, gui, id, 3);
  gui.text(id, t.placement, t.text, t.font, t.font_size, t.material);
  return 0;
}

int destroy_primitive(lua_State* L) {
  Gui& gui = gui_argument(L);
  gui.destroy_primitive(id_argument(L, gui));
  return 0;
}

int vector2(lua_State* L) {
  const f32 x = f32(check_number(L, 1)), y = f32(check_number(L, 2));
  const f32 z = lua_gettop(L) == 2 ? 0.f : f32(check_number(L, 3));
  LuaStack(L, 0).push_vector3(Vector3{x, y, z});
  return 1;
}

int color(lua_State* L) {
  const bool with_alpha = lua_gettop(L) == 4;
  const int first = with_alpha ? 2 : 1;
  const f32 alpha = with_alpha ? f32(check_number(L, 1)) : 255.f;
  const f32 red = f32(check_number(L, first)), green = f32(check_number(L, first + 1)),
            blue = f32(check_number(L, first + 2));
  LuaStack(L, 0).push_quaternion(Quaternion{alpha, red, green, blue});
  return 1;
}

}  // namespace

u32 pack_script_color(const Quaternion& c) {
  return colour_byte(c.x) << 24 | colour_byte(c.y) << 16 | colour_byte(c.z) << 8 | colour_byte(c.w);
}

void load_gui_interface(LuaEnvironment& env) {
  static const struct {
    const char* name;
    lua_CFunction f;
  } functions[] = {
      {"rect", new_rect},     {"update_rect", update_rect},     {"destroy_rect", destroy_primitive},
      {"bitmap", new_bitmap}, {"update_bitmap", update_bitmap}, {"destroy_bitmap", destroy_primitive},
      {"text", new_text},     {"update_text", update_text},     {"destroy_text", destroy_primitive},
  };
  for (const auto& f : functions)
    env.add_module_function("Gui", f.name, f.f, nullptr);
  env.set_global_function("Vector2", vector2);
  env.set_global_function("Color", color);
}

}  // namespace tundra
