#pragma once

#include "engine/material/material.h"
#include "engine/renderer/state_reflection.h"
#include "foundation/collection/hash_map.h"
#include "foundation/math/math_types.h"
#include "foundation/utility/id_string.h"
#include "foundation/utility/script_handles.h"

namespace tundra {

class ResourceManager;

// A gui's own copy of one material, found by the material's name.
struct MaterialEntry {
  explicit MaterialEntry(Allocator& a) : material(a, Material::UNLISTED) {}
  // A copy of `source` on `a`, listed with the material editor where it is made.
  MaterialEntry(Allocator& a, IdString32 name, const Material& source) : name(name), material(a, Material::UNLISTED) {
    material = source;
    material.list();
  }
  MaterialEntry(const MaterialEntry& other) = delete;
  MaterialEntry& operator=(const MaterialEntry& other) = delete;

  IdString32 name;
  Material material;
  bool made_twin = false;  // the gui made the material's render twin and destroys it
};

// A gui's copies of its materials, sorted by name id (a name given twice keeps both copies in the
// order given; a lookup finds the first). The entries live in one block made for their count, so
// each Material stays where it was made, as the material editor needs.
class ClonedMaterials {
public:
  ClonedMaterials(Allocator& a, u32 capacity);
  ~ClonedMaterials();
  ClonedMaterials(const ClonedMaterials&) = delete;
  ClonedMaterials& operator=(const ClonedMaterials&) = delete;

  // Appends a copy; the entries must be added in name order, up to the capacity.
  MaterialEntry& add(IdString32 name, const Material& source);
  // The copy of that name, or null.
  Material* find(IdString32 name);
  bool has(IdString32 name) { return find(name) != nullptr; }
  u32 size() const { return _size; }
  MaterialEntry& entry(u32 i) { return _entries[i]; }

private:
  Allocator& _allocator;
  MaterialEntry* _entries;
  u32 _size = 0;
  u32 _capacity;
};

// How a gui is laid out and drawn; copied into the gui and into its render twin.
struct GuiSettings {
  bool screen = true;         // on the screen (true) or on a plane in the world
  f32 screen_width = 0.f;     // the screen size the layout was made for (screen guis)
  f32 screen_height = 0.f;
  f32 position_x = 0.f;       // pixels from the lower-left corner (screen guis)
  f32 position_y = 0.f;
  f32 scale_x = 1.f;
  f32 scale_y = 1.f;
  bool dock_right = false;    // follow changes of the screen width
  bool dock_top = false;      // follow changes of the screen height
  Matrix4x4 pose = {};        // world guis: where the gui's plane lies
  f32 width = 1.f;            // world guis: the extent of the gui's x and y coordinates
  f32 height = 1.f;
  ClonedMaterials* cloned_materials = nullptr;
  bool immediate = false;     // primitives last one frame
};

// One vertex of a gui primitive: the gui plane is the x-z plane of the gui's space. The colour
// is an 0xAARRGGBB word.
struct GuiVertex {
  f32 x, zero, y;
  u32 color;
  f32 u, v;
};
static_assert(sizeof(GuiVertex) == 24);

// The layers a primitive may draw in: each has a draw order of its own. A layer outside them
// draws as the nearest of them.
constexpr i32 MIN_GUI_LAYER = -1000;
constexpr i32 MAX_GUI_LAYER = 1000;

// Where a primitive is and how it looks: its corner, its size, the layer it draws in (higher
// layers later) and its colour.
struct GuiPlacement {
  f32 x = 0.f, y = 0.f;
  f32 width = 0.f, height = 0.f;
  i32 layer = 0;
  u32 color = 0xFFFFFFFFu;
};

// The primitive message a gui writes to its render twin (state message 0). After the state head:
// the primitive's id, its layer, its vertex count (0 removes the primitive), the offset of the
// vertices from the start of the record and the render handle of its material (all bits set for
// none) in an 8-byte field; the vertices follow.
//
// The record names the material by its render handle, not its address: the render thread reads
// the record while the main thread runs the next frame, which may destroy the gui and its
// materials.
struct GuiPrimitiveMessage {
  static constexpr u32 TYPE = 0;
  static constexpr u32 NO_MATERIAL = RenderStateObject::NOT_INITIALIZED;

  StateMessageHead head;
  u32 id;
  i32 layer;
  u32 vertex_count;
  u32 vertex_offset;
  u32 material;
  u32 reserved;
};
static_assert(sizeof(GuiPrimitiveMessage) == 32);

// A retained set of rectangles, bitmaps and texts drawn on the screen or on a plane in the world.
// The gui keeps no primitives: each one goes, its vertices computed, to the render twin
// (RenderGui) as a message, and an id given again replaces the primitive it names. Main thread.
class Gui {
public:
  static constexpr u32 TAG = 0x45324383u;
  // The quads (a rectangle, a bitmap or one character of a text each) one gui holds at once. Its
  // render twin keeps them all, and a primitive's message carries its quads in one piece.
  static constexpr u32 MAX_QUADS = 65536;

  // The gui's own tally of its primitives is made on `a`.
  Gui(Allocator& a, const GuiSettings& settings, ResourceManager* resources);
  ~Gui();
  Gui(const Gui&) = delete;
  Gui& operator=(const Gui&) = delete;

  void update(f32 dt) { (void)dt; }

  // A coloured rectangle: 6 vertices, no material.
  void rect(u32 id, const GuiPlacement& placement);
  // A rectangle showing the whole of one of the gui's materials. A gui without materials, or
  // without one of that name, reports it and writes nothing.
  void bitmap(u32 id, const GuiPlacement& placement, IdString32 material);
  // The same with the gui's own copy of the material, found already.
  void bitmap(u32 id, const GuiPlacement& placement, const Material& material);
  // A line of text from the pen at the placement's corner (its y the baseline): one glyph quad of
  // the font per code point, no line breaking. Malformed UTF-8 shows one U+FFFD per bad sequence.
  // An empty text, or a font without glyphs, removes the id's primitive. A gui without the
  // material reports it and writes nothing; so does a font that is not loaded.
  void text(u32 id, const GuiPlacement& placement, const char* utf8, IdString64 font, f32 font_size, IdString32 material);
  // The id's primitive goes, and the id is marked destroyed: scripts cannot update it again.
  void destroy_primitive(u32 id);
  bool destroyed(u32 id) const { return id / 64 < _destroyed.size() && (_destroyed[id / 64] >> (id % 64)) & 1; }
  // Writes the message of a primitive of `vertex_count` vertices and returns where its vertices
  // go (valid until the next write), or null while the gui has no render twin or stream set. A
  // primitive that would take the gui past MAX_QUADS is logged and not written: the id keeps
  // what it had.
  GuiVertex* write_primitive(u32 id, i32 layer, u32 vertex_count, const Material* material);
  // The quads the gui holds besides those of primitive `id` (an immediate gui: those written in
  // this frame).
  u32 quads_besides(u32 id) {
    forget_past_frames();
    return _quad_total - quads_of(id);
  }

  u32 tag = TAG;
  // The shader of the material a script's primitive last passed the drawing check with, and the
  // shader libraries' generation then (ShaderLibraryLoader::generation): while both stand, a
  // material drawing with that shader passes again.
  IdString32 drawable_shader;
  u32 drawable_generation = 0;
  ScriptHandle script_handle;  // scripts' name for the gui, released with it
  RenderStateObject state;  // the render twin's handle and the current stream set
  GuiSettings _init;
  ResourceManager* _resource_manager;
  u32 next_id = 0;

private:
  Material* material(IdString32 name, const char* what);
  // An immediate gui starts each frame (each stream set) with nothing held. Each write looks, so
  // the look is inline and the new frame's start is not.
  void forget_past_frames() {
    if (!_init.immediate)
      return;
    const StateStreamSet* set = state.current_set ? *state.current_set : nullptr;
    const u32 resets = set ? set->resets() : 0;
    if (set != _tally_set || resets != _tally_resets)
      start_frame_tally(set, resets);
  }
  void start_frame_tally(const StateStreamSet* set, u32 resets);

  // The quads of primitive `id` (0 for none), and setting them: an id in the window inline, the
  // rest out of line.
  u32 quads_of(u32 id) const {
    const u32 slot = id - _window_first;
    return slot < _window_size ? _window[slot] : quads_outside_window(id);
  }
  void set_quads(u32 id, u32 quads) {
    const u32 slot = id - _window_first;
    if (slot < _window_size)
      _window[slot] = quads;
    else
      set_quads_outside_window(id, quads);
  }
  u32 quads_outside_window(u32 id) const;
  void set_quads_outside_window(u32 id, u32 quads);
  void widen_window();
  void take_from_map(u32 first_slot, u32 end_slot);

  // The tally of quads by id. Ids come mostly one after another (each new primitive takes the
  // next), so a window of consecutive ids from _window_first is counted in an array, 0 for an id
  // without quads, and the ids outside it in the map (only those that have quads): no id is in
  // both. The next id past the window widens it, up to WINDOW_LIMIT ids; past that, what the
  // window holds moves to the map and a new window starts there. An empty window (a new gui, an
  // immediate gui's new frame) starts at the first id written.
  static constexpr u32 WINDOW_LIMIT = MAX_QUADS;
  // The window's counts: the first _window_size of _window_store, which keeps what it grew to.
  Vector<u32> _window_store;
  u32* _window = nullptr;
  u32 _window_first = 0;
  u32 _window_size = 0;
  HashMap<u32, u32> _quads;
  // One bit per id up to the highest destroyed one: set when destroyed.
  Vector<u64> _destroyed;
  u32 _quad_total = 0;
  // The frame an immediate gui's tally counts: its stream set and how often that was emptied.
  const StateStreamSet* _tally_set = nullptr;
  u32 _tally_resets = 0;
};

namespace gui_text {
// The code points of UTF-8 text up to its NUL, appended to `out`: a malformed sequence (a byte
// that starts none, a lead without its continuation bytes, an overlong form, a surrogate or a
// value past U+10FFFF) becomes one U+FFFD, and nothing past the NUL is read.
void decode(const char* utf8, Vector<u32>& out);
// How many code points decode gives for the text.
u32 count(const char* utf8);
}  // namespace gui_text

}  // namespace tundra
