/*
 * Turns rectangles, bitmaps and lines of text into vertex messages for a render twin, and tallies
 * the quads held per id to keep a gui within its limit. Drawing calls go through write_primitive,
 * which checks the tally, posts the record and hands back room for the vertices; the caller fills
 * it at once, as it lasts only until the next write. The tally is split between an array window
 * over consecutive ids and a hash map, and no id may be in both. Materials come from a name-sorted
 * array, and text is decoded to code points before its font is looked up.
 */
#include "application/gui/gui.h"

#include <cstddef>
#include <cstring>

#include "application/gui/font_resource.h"
#include "foundation/error/error.h"
#include "foundation/error/log.h"
#include "foundation/memory/temp_allocator.h"
#include "foundation/resource/resource_manager.h"

namespace tundra {

// ---------------------------------------------------------------------------------------------
// ClonedMaterials

ClonedMaterials::ClonedMaterials(Allocator& a, u32 capacity)
    : _allocator(a),
      _entries(capacity ? static_cast<MaterialEntry*>(a.allocate(capacity * u32(sizeof(MaterialEntry)),
                                                                  alignof(MaterialEntry)))
                        : nullptr),
      _capacity(capacity) {}

ClonedMaterials::~ClonedMaterials() {
  for (u32 i = 0; i < _size; ++i)
    _entries[i].~MaterialEntry();
  // The entries were built in place in one raw block, so each is destroyed by hand first and the
  // block is freed once; a capacity of 0 never had a block.
  if (_entries)
    _allocator.deallocate(_entries);
}

MaterialEntry& ClonedMaterials::add(IdString32 name, const Material& source) {
  // Equal ids pass, so duplicates stay in the order added; a smaller id would break the bisection
  // in find.
  XASSERT(_size < _capacity && (_size == 0 || _entries[_size - 1].name.id() <= name.id()));
  return *new (_entries + _size++) MaterialEntry(_allocator, name, source);
}

// Bisects for the first entry whose id is not below the wanted one. With ids 3, 5, 5, 9 and 5
// wanted, high drops to 2, then 1, low rises to 1, and the earlier of the two copies is returned.
Material* ClonedMaterials::find(IdString32 name) {
  u32 low = 0, high = _size;
  while (low < high) {
    const u32 mid = low + (high - low) / 2;
    if (_entries[mid].name.id() < name.id())
      low = mid + 1;
    else
      high = mid;
  }
  // low equals _size when all ids are smaller or there are no entries, so it is tested before the
  // entry is read.
  return low < _size && _entries[low].name == name ? &_entries[low].material : nullptr;
}

// ---------------------------------------------------------------------------------------------
// UTF-8

namespace gui_text {

namespace {

// Calls `f` with each code point of the text, as decode describes.
template <class F> void for_each_code_point(const char* utf8, F&& f) {
  constexpr u32 REPLACEMENT = 0xFFFD;
  const u8* p = reinterpret_cast<const u8*>(utf8);
  while (*p) {
    const u8 lead = *p;
    if (lead < 0x80) {
      f(lead);
      ++p;
      continue;
    }
    // low and high bound the next continuation byte. Only the first one after the lead can have a
    // narrower range; the loop then widens it back to 0x80..0xBF.
    u32 length, code_point, low = 0x80, high = 0xBF;
    // 0xC0 and 0xC1 could only begin overlong forms of ASCII, so they fall through to the last
    // branch.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      code_point = lead & 0x0F;
      low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
      high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      code_point = lead & 0x07;
      low = lead == 0xF0 ? 0x90 : 0x80;   // no overlong forms
      high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing past U+10FFFF
    } else {
      f(REPLACEMENT);  // a continuation byte or a lead no sequence has
      ++p;
      continue;
    }
    // The longest prefix of a valid sequence is one bad sequence; the byte that breaks it starts
    // the next. The NUL is no continuation byte, so the text's end stops the sequence.
    ++p;
    u32 i = 1;
    // E2 82 AC builds 0x2, 0x82, then 0x20AC. ED A0 80 breaks at A0 with i still 1, and A0 and 80
    // then each fail as leads, giving three U+FFFD in all.
    for (; i < length; ++i, ++p) {
      const u8 c = *p;
      if (c < low || c > high)
        break;
      code_point = code_point << 6 | (c & 0x3F);
      low = 0x80;
      high = 0xBF;
    }
    f(i == length ? code_point : REPLACEMENT);
  }
}

}  // namespace

void decode(const char* utf8, Vector<u32>& out) {
  for_each_code_point(utf8, [&](u32 c) { out.push_back(c); });
}

u32 count(const char* utf8) {
  u32 n = 0;
  for_each_code_point(utf8, [&](u32) { ++n; });
  return n;
}

}  // namespace gui_text

// ---------------------------------------------------------------------------------------------
// Gui

Gui::Gui(Allocator& a, const GuiSettings& settings, ResourceManager* resources)
    : _init(settings), _resource_manager(resources), _window_store(a), _quads(a), _destroyed(a) {}

Gui::~Gui() { tag = 0; }

void Gui::start_frame_tally(const StateStreamSet* set, u32 resets) {
  _tally_set = set;
  _tally_resets = resets;
  // Emptying the window by its size alone keeps its storage for reuse; the next id written becomes
  // its start.
  _window_size = 0;
  _quad_total = 0;
  if (_quads.size() == 0)
    return;
  TempAllocator ta;
  Vector<u32> ids(ta);
  for (u32 i = 0; i < _quads.num_buckets(); ++i)
    if (_quads.is_occupied(i))
      ids.push_back(_quads.entry(i).key);
  // The keys were gathered first so that the map is not changed while its buckets are being
  // walked.
  for (u32 id : ids)
    _quads.erase(id);
}

u32 Gui::quads_outside_window(u32 id) const {
  if (_quads.size() == 0)
    return 0;
  const u32 i = _quads.find(id);
  return i == _quads.END_OF_LIST ? 0 : _quads.entry(i).value;
}

// The map's counts of the window's slots from `first_slot` to `end_slot` (just added to the window)
// move into it: by looking each id up, or by walking the map when that is shorter.
void Gui::take_from_map(u32 first_slot, u32 end_slot) {
  if (_quads.size() == 0)
    return;
  TempAllocator ta;
  Vector<u32> ids(ta);
  if (end_slot - first_slot <= _quads.num_buckets()) {
    for (u32 slot = first_slot; slot < end_slot; ++slot)
      if (_quads.find(_window_first + slot) != _quads.END_OF_LIST)
        ids.push_back(_window_first + slot);
  } else {
    for (u32 i = 0; i < _quads.num_buckets(); ++i)
      if (_quads.is_occupied(i) && _quads.entry(i).key - _window_first - first_slot < end_slot - first_slot)
        ids.push_back(_quads.entry(i).key);
  }
  for (u32 id : ids) {
    // Copying the count and then erasing it keeps each id in just one of the two places.
    _window[id - _window_first] = _quads.get(id);
    _quads.erase(id);
  }
}

// The window takes in the next ids, twice as many as it has (at least 64, at most WINDOW_LIMIT).
void Gui::widen_window() {
  const u32 size = _window_size < 32 ? 64 : _window_size < WINDOW_LIMIT / 2 ? 2 * _window_size : WINDOW_LIMIT;
  if (_window_store.size() < size)
    _window_store.resize(size);
  // Growing the store may move it, so the pointer is taken afresh.
  _window = _window_store.data();
  // The store can still hold counts of an earlier window, so the new slots are cleared before the
  // map's counts are moved in.
  memset(_window + _window_size, 0, (size - _window_size) * sizeof(u32));
  const u32 first_new = _window_size;
  _window_size = size;
  take_from_map(first_new, size);
}

void Gui::set_quads_outside_window(u32 id, u32 quads) {
  if (_window_size == WINDOW_LIMIT && id == _window_first + _window_size) {
    // The window is full: what it holds goes to the map, and a new one starts here.
    for (u32 i = 0; i < _window_size; ++i)
      if (_window[i])
        _quads[_window_first + i] = _window[i];
    // The empty window then takes the next branch: after a full window from id 0, writing id 65536
    // starts a new one there with 64 slots.
    _window_size = 0;
  }
  if (_window_size == 0) {
    _window_first = id;
    widen_window();
  } else if (id == _window_first + _window_size) {
    widen_window();
  } else {
    // Zero counts stay out of the map, so a missing key means no quads.
    if (quads)
      _quads[id] = quads;
    else if (_quads.size() != 0)
      _quads.erase(id);
    return;
  }
  _window[id - _window_first] = quads;
}

GuiVertex* Gui::write_primitive(u32 id, i32 layer, u32 vertex_count, const Material* material) {
  const u32 quads = vertex_count / 6, besides = quads_besides(id);
  // The total is only stored after this check, so besides never exceeds MAX_QUADS and the
  // subtraction cannot wrap. With 65530 held besides, 6 more quads fit and 7 do not; a removal,
  // with 0 quads, is never refused.
  if (quads > MAX_QUADS - besides) {
    log_error("Gui", "Primitive %u of %u quads refused: a gui draws at most %u and this one holds %u besides", id,
              quads, MAX_QUADS, besides);
    return nullptr;
  }
  constexpr u32 FIELDS = u32(sizeof(GuiPrimitiveMessage) - sizeof(StateMessageHead));
  u8* m = static_cast<u8*>(state.post(render_object_type::GUI, GuiPrimitiveMessage::TYPE,
                                      FIELDS + vertex_count * u32(sizeof(GuiVertex))));
  if (!m)
    return nullptr;
  // The fields after the state head, each stored where GuiPrimitiveMessage lays it out.
  const auto field = [m](size_t offset, u32 value) { memcpy(m + offset - sizeof(StateMessageHead), &value, 4); };
  field(offsetof(GuiPrimitiveMessage, id), id);
  field(offsetof(GuiPrimitiveMessage, layer), u32(layer));
  field(offsetof(GuiPrimitiveMessage, vertex_count), vertex_count);
  field(offsetof(GuiPrimitiveMessage, vertex_offset), u32(sizeof(GuiPrimitiveMessage)));
  field(offsetof(GuiPrimitiveMessage, material), material ? material->state.handle : GuiPrimitiveMessage::NO_MATERIAL);
  field(offsetof(GuiPrimitiveMessage, reserved), 0);
  // The tally changes only once the message has its room; a failed post leaves the old counts
  // standing.
  _quad_total = besides + quads;
  set_quads(id, quads);
  return reinterpret_cast<GuiVertex*>(m + FIELDS);
}

namespace {

// The six vertices of a quad from (left, bottom) to (right, top) with its uv corners: two
// triangles, lower-left first.
void write_quad(GuiVertex* out, f32 left, f32 bottom, f32 right, f32 top, u32 color, f32 u_left, f32 u_right,
                f32 v_top, f32 v_bottom) {
  const GuiVertex lower_left = {left, 0.f, bottom, color, u_left, v_bottom};
  const GuiVertex upper_left = {left, 0.f, top, color, u_left, v_top};
  const GuiVertex lower_right = {right, 0.f, bottom, color, u_right, v_bottom};
  const GuiVertex upper_right = {right, 0.f, top, color, u_right, v_top};
  // Both triangles share the upper-left to lower-right edge and wind the same way, clockwise with
  // x right and y up.
  out[0] = lower_left;
  out[1] = upper_left;
  out[2] = lower_right;
  out[3] = lower_right;
  out[4] = upper_left;
  out[5] = upper_right;
}

}  // namespace

void Gui::rect(u32 id, const GuiPlacement& p) {
  GuiVertex* v = write_primitive(id, p.layer, 6, nullptr);
  if (v)
    write_quad(v, p.x, p.y, p.x + p.width, p.y + p.height, p.color, 0.f, 0.f, 0.f, 0.f);
}

Material* Gui::material(IdString32 name, const char* what) {
  if (!XCHECK_MSG(_init.cloned_materials, "Cannot create gui %s without material manager.", what))
    return nullptr;
  Material* m = _init.cloned_materials->find(name);
  XASSERT_MSG(m, "Material %s not found in material manager", name.report_name());
  return m;
}

void Gui::bitmap(u32 id, const GuiPlacement& p, IdString32 material_name) {
  if (const Material* m = material(material_name, "bitmap"))
    bitmap(id, p, *m);
}

void Gui::bitmap(u32 id, const GuiPlacement& p, const Material& m) {
  GuiVertex* v = write_primitive(id, p.layer, 6, &m);
  // v is 0 along the top edge and 1 along the bottom, the downward direction glyph quads use too.
  if (v)
    write_quad(v, p.x, p.y, p.x + p.width, p.y + p.height, p.color, 0.f, 1.f, 0.f, 1.f);
}

void Gui::text(u32 id, const GuiPlacement& p, const char* utf8, IdString64 font_name, f32 font_size,
               IdString32 material_name) {
  TempAllocator ta;
  Vector<u32> code_points(ta);
  gui_text::decode(utf8 ? utf8 : "", code_points);
  const Material* m = material(material_name, "text");
  if (!m)
    return;
  const Font* font = nullptr;
  // An empty text needs no font, so its removal works without a resource manager, though the
  // material must still be found.
  if (!code_points.empty()) {
    XASSERT(_resource_manager);
    font = _resource_manager ? static_cast<const Font*>(_resource_manager->get(font_resource::type(), font_name)) : nullptr;
    if (!font)
      return;
  }
  // A font without glyphs has nothing to show: the text's primitive goes.
  const u32 count = font && font->glyph_count ? code_points.size() : 0;
  // Three code points ask for 18 vertices. A count of 0 still posts a message, and that is what
  // removes the primitive.
  GuiVertex* v = write_primitive(id, p.layer, 6 * count, m);
  if (!v)
    return;
  f32 pen = p.x;
  for (u32 i = 0; i < count; ++i) {
    GlyphQuad q;
    // Moves pen on to the next glyph. It cannot fail here, since count is above 0 only for a font
    // with glyphs, so each reserved quad gets filled.
    font->glyph_quad(code_points[i], pen, p.y, font_size, q);
    write_quad(v + 6 * i, q.left, q.bottom, q.right, q.top, p.color, q.u_left, q.u_right, q.v_top, q.v_bottom);
  }
}

void Gui::destroy_primitive(u32 id) {
  write_primitive(id, 0, 0, nullptr);
  // The bits grow to reach the id's word: id 130 needs three words and sets bit 2 of word 2. The
  // mark is set even when no message could be posted.
  for (u32 words = _destroyed.size(); words <= id / 64; ++words)
    _destroyed.push_back(0);
  _destroyed[id / 64] |= u64(1) << (id % 64);
}

}  // namespace tundra
