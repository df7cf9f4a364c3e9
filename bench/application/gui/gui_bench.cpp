// The CPU cost of one frame of a screen gui holding 1,000 rects and 100 texts of 50 glyphs:
// every primitive written again as its message, then the messages applied on the render side
// (each one overwriting its vertices in place, as a gui that redraws every frame does), against
// a plain loop writing the same vertices into one array (the glyph found by bisection and its
// quad computed alike). And the font compiler on a descriptor of 1,000 glyphs, against pugixml
// parsing the same text and walking every glyph's attributes into numbers.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "application/gui/font_resource.h"
#include "application/gui/gui_world.h"
#include "application/gui/render_gui.h"
#include "application/world/render_world.h"
#include "bench/support/null_render_device.h"
#include "bench/support/thread_pool_main.h"
#include "engine/material/material_resource.h"
#include "engine/renderer/render_globals.h"
#include "engine/renderer/render_resource_context.h"
#include "engine/renderer/shader_manager.h"
#include "foundation/resource/resource_loader.h"
#include "foundation/resource/resource_manager.h"
#include "tests/support/shader_library_builder.h"

namespace tundra {
namespace {

// Sets up a complete gui on a null render device and times its frame against a hand-written loop
// over the same data, then times two ways of turning font text into glyphs. GuiFrame owns all the
// state: write() posts the primitives into the state stream and apply() carries that stream to the
// render world, so the two are called in that order. The plain loop builds the same fixture but
// takes only its placements, strings and compiled font. Both frame benchmarks count a rect or a
// glyph as one item, 6,000 per frame, and both font benchmarks count the bytes of one shared
// descriptor.
constexpr u32 RECTS = 1000, TEXTS = 100, GLYPHS_PER_TEXT = 50;

// A descriptor of `count` glyphs with ids from 32 up.
std::string descriptor(u32 count) {
  std::string s = "<?xml version=\"1.0\"?>\n<font>\n  <info face=\"bench\" size=\"16\"/>\n"
                  "  <common lineHeight=\"18\" base=\"14\" scaleW=\"1024\" scaleH=\"1024\" pages=\"1\"/>\n"
                  "  <chars count=\"" + std::to_string(count) + "\">\n";
  // Glyphs lie on a grid of 100 columns, 10 by 16 texels a cell: i = 250 gets id 282, x = 500, y =
  // 32. A thousand glyphs fill ten rows and end at x = 999, y = 158, inside the 1024 by 1024 page.
  for (u32 i = 0; i < count; ++i) {
    // The fixed text of a line is about 112 characters and three u32 values add at most 30, so 200
    // is enough for any count.
    char line[200];
    snprintf(line, sizeof line,
             "    <char id=\"%u\" x=\"%u\" y=\"%u\" width=\"9\" height=\"14\" xoffset=\"0.5\" yoffset=\"1.25\" "
             "xadvance=\"10\" page=\"0\" chnl=\"15\"/>\n",
             32 + i, (i % 100) * 10, (i / 100) * 16);
    s += line;
  }
  return s + "  </chars>\n</font>\n";
}

struct GuiFrame {
  // Each object is built after the ones it is handed: the library before the shader manager, the
  // render world before the reflection that takes a stream from it, materials and font before the
  // gui. The destructor relies on this order and walks it backwards.
  GuiFrame()
      : a(*default_allocator()),
        device(a),
        builder(a),
        materials(a),
        loader(*bench::registry, nullptr, a),
        resources(loader, a),
        texts(TEXTS) {
    render_globals::init(a);
    const char* channels[] = {"diffuse_map"};
    render_globals::set_texture_channels(channels, 1);
    for (const char* name : {"gui", "gui:DEPTH_TEST_ENABLED", "gui:DIFFUSE_MAP"}) {
      CompiledShader& s = builder.shader(name);
      builder.buffer(s, "c_per_object");
      builder.templ(name, {{"default", {{name, ""}}}});
    }
    library = &builder.finish();
    shaders = a.make_new<ShaderManager>(device, a);
    shaders->add_shaders(*library);
    shaders->add_shader_templates(library->_templates);
    context = device.create_resource_context();
    world = a.make_new<RenderWorld>(a, shaders, nullptr);
    reflection = a.make_new<StateReflection>(a, world->acquire_state_stream());
    materials.materials.reserve(1);
    // The key "letters" has to match the material name that write() passes with each text.
    MaterialSlot slot(a);
    slot.material.set_shader(IdString32("gui:DIFFUSE_MAP"));
    materials.materials.insert(IdString32("letters"), slot);
    materials.materials.sort();
    resources.register_type("font", {});
    // 95 glyphs give ids 32 to 126, which covers every character the texts below use, so no lookup
    // misses.
    const std::string text = descriptor(95);
    u32 size = 0;
    font = static_cast<const Font*>(font_resource::compile_descriptor(text.c_str(), u32(text.size()), a, size, "bench"));
    // The compiled block is registered under the name write() uses. The destructor gives it up
    // through unload() and does not free it itself; the member pointer remains for the plain loop
    // to read.
    resources.set("font", "fonts/bench", a, const_cast<Font*>(font));
    guis = a.make_new<GuiWorld>(a, *reflection, &resources, *shaders);
    Vector<const MaterialResource*> list(a);
    list.push_back(&materials);
    GuiSettings settings;
    settings.screen_width = 1280.f;
    settings.screen_height = 720.f;
    gui = guis->create_gui(settings, list);
    // Characters stay within 33 to 126: t = 2, c = 3 gives 33 + 53 = 86, 'V'. As 13 and 94 share
    // no factor, the 50 characters of one text all differ, which spreads the glyph lookups.
    for (u32 t = 0; t < TEXTS; ++t)
      for (u32 c = 0; c < GLYPHS_PER_TEXT; ++c)
        texts[t] += char(33 + (t * 7 + c * 13) % 94);
    // One untimed frame sends the gui's creation and the first use of every id through, so the
    // timed frames only meet ids that already exist.
    write();
    apply();
  }
  // The guis go first, and apply() then passes on what is left in the stream while the render
  // world still lives. The set the reflection still holds must be released to the world before
  // either is deleted.
  ~GuiFrame() {
    a.make_delete(guis);
    apply();
    world->release_state_stream(reflection->current_set());
    a.make_delete(reflection);
    a.make_delete(world);
    device.release_resource_context(context);
    resources.unload("font", "fonts/bench", a);
    shaders->remove_shaders(*library);
    shaders->remove_shader_templates(library->_templates);
    a.make_delete(shaders);
    render_globals::shutdown();
  }

  // 40 columns of 32 by 28 cells with a gap of 2 between rects: i = 85 lands at x = 160, y = 56
  // with colour 0xFF000055. All 1,000 fit in 1280 by 700, within the screen size set above.
  GuiPlacement rect_at(u32 i) const {
    return {f32(i % 40) * 32.f, f32(i / 40) * 28.f, 30.f, 26.f, i32(i % 3), 0xFF000000u | i};
  }
  GuiPlacement text_at(u32 t) const { return {4.f, f32(t) * 7.f, 0.f, 0.f, 4, 0xFFFFFFFFu}; }

  // Rects take ids 0 to 999 and texts 1000 to 1099. The ids must not overlap and must be the same
  // each frame, or a primitive would no longer replace its earlier self.
  void write() {
    for (u32 i = 0; i < RECTS; ++i)
      gui->rect(i, rect_at(i));
    for (u32 t = 0; t < TEXTS; ++t)
      gui->text(RECTS + t, text_at(t), texts[t].c_str(), IdString64("fonts/bench"), 16.f, IdString32("letters"));
  }
  // Swaps an empty stream set in for the filled one, applies the filled one and returns it to the
  // world. The release comes last because update_state() still reads the set.
  void apply() {
    StateStreamSet* set = reflection->exchange_set(world->acquire_state_stream());
    world->update_state(*set, *context);
    world->release_state_stream(set);
  }

  Allocator& a;
  NullRenderDevice device;
  test::ShaderLibraryBuilder builder;
  ShaderLibrary* library = nullptr;
  ShaderManager* shaders = nullptr;
  RenderResourceContext* context = nullptr;
  RenderWorld* world = nullptr;
  StateReflection* reflection = nullptr;
  MaterialResource materials;
  ResourceLoader loader;
  ResourceManager resources;
  const Font* font = nullptr;
  GuiWorld* guis = nullptr;
  Gui* gui = nullptr;
  std::vector<std::string> texts;
};

void gui_frame(benchmark::State& state) {
  GuiFrame f;
  for (auto _ : state) {
    f.write();
    f.apply();
  }
  state.SetItemsProcessed(state.iterations() * (RECTS + TEXTS * GLYPHS_PER_TEXT));
}
BENCHMARK(gui_frame)->Unit(benchmark::kMicrosecond);

// Two triangles from four corners; vertices 3 and 4 copy 2 and 1, so those must be written first.
// Height goes in the third component, and v0 belongs to the top edge because texture rows count
// downwards.
void write_quad(GuiVertex* out, f32 left, f32 bottom, f32 right, f32 top, u32 color, f32 u0, f32 u1, f32 v0, f32 v1) {
  out[0] = {left, 0.f, bottom, color, u0, v1};
  out[1] = {left, 0.f, top, color, u0, v0};
  out[2] = {right, 0.f, bottom, color, u1, v1};
  out[3] = out[2];
  out[4] = out[1];
  out[5] = {right, 0.f, top, color, u1, v0};
}

// The same vertices written straight into one array.
void plain_vertex_loop(benchmark::State& state) {
  GuiFrame f;
  // Six vertices for each item, 36,000 in all. Every character writes a quad, even one without a
  // glyph of its own, so the output pointer ends exactly at the end of the array.
  std::vector<GuiVertex> vertices(6 * (RECTS + TEXTS * GLYPHS_PER_TEXT));
  const Font& font = *f.font;
  for (auto _ : state) {
    GuiVertex* out = vertices.data();
    for (u32 i = 0; i < RECTS; ++i, out += 6) {
      const GuiPlacement p = f.rect_at(i);
      write_quad(out, p.x, p.y, p.x + p.width, p.y + p.height, p.color, 0.f, 0.f, 0.f, 0.f);
    }
    for (u32 t = 0; t < TEXTS; ++t) {
      const GuiPlacement p = f.text_at(t);
      const f32 s = 16.f / font.size;
      f32 pen = p.x;
      for (const char c : f.texts[t]) {
        const FontGlyph* first = font.glyphs();
        const FontGlyph* last = first + font.glyph_count;
        // Bisection needs the glyphs sorted by id. The cast through u8 keeps a character above 127
        // from turning into a huge id by sign extension; an id that isn't found draws the first
        // glyph.
        const FontGlyph* g =
            std::lower_bound(first, last, u32(u8(c)), [](const FontGlyph& a, u32 id) { return a.id < id; });
        if (g == last || g->id != u32(u8(c)))
          g = first;
        // yoffset is measured down from the top of the line and the quad is placed from its
        // bottom, hence the subtraction: base 14, yoffset 1.25 and height 14 put the bottom 1.25
        // below p.y at scale 1.
        const f32 left = pen + g->xoffset * s, bottom = p.y + (font.base - g->yoffset - g->height) * s;
        const f32 u = g->x / font.scale_w, v = g->y / font.scale_h;
        write_quad(out, left, bottom, left + g->width * s, bottom + g->height * s, p.color, u,
                   u + g->width / font.scale_w, v, v + g->height / font.scale_h);
        out += 6;
        pen += g->xadvance * s;
      }
    }
    benchmark::DoNotOptimize(vertices.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * (RECTS + TEXTS * GLYPHS_PER_TEXT));
}
BENCHMARK(plain_vertex_loop)->Unit(benchmark::kMicrosecond);

// Built on the first call and kept for the whole run, so both font benchmarks read identical text
// and neither times its making.
const std::string& thousand_glyphs() {
  static const std::string text = descriptor(1000);
  return text;
}

void font_compile(benchmark::State& state) {
  Allocator& a = *default_allocator();
  const std::string& text = thousand_glyphs();
  for (auto _ : state) {
    u32 size = 0;
    void* font = font_resource::compile_descriptor(text.c_str(), u32(text.size()), a, size, "bench.font");
    benchmark::DoNotOptimize(font);
    // Each compile returns a new block, so it is freed inside the loop and the time includes that
    // allocation and release.
    a.deallocate(font);
  }
  state.SetBytesProcessed(state.iterations() * i64(text.size()));
}
BENCHMARK(font_compile)->Unit(benchmark::kMicrosecond);

// from_chars leaves v alone when it can't parse, so an empty or missing attribute reads as 0.
f32 number(const char* t) {
  f32 v = 0.f;
  std::from_chars(t, t + strlen(t), v);
  return v;
}

// pugixml parses the text and every glyph's attributes become numbers in an array of glyphs.
void pugixml_parse_and_walk(benchmark::State& state) {
  const std::string& text = thousand_glyphs();
  std::vector<FontGlyph> glyphs;
  for (auto _ : state) {
    pugi::xml_document document;
    document.load_buffer(text.data(), text.size());
    const pugi::xml_node root = document.document_element();
    f32 header[5] = {number(root.child("info").attribute("size").value()),
                     number(root.child("common").attribute("lineHeight").value()),
                     number(root.child("common").attribute("base").value()),
                     number(root.child("common").attribute("scaleW").value()),
                     number(root.child("common").attribute("scaleH").value())};
    benchmark::DoNotOptimize(header);
    // clear() keeps the capacity, so the array stops growing after the first iteration; the
    // document is built and destroyed in every one.
    glyphs.clear();
    for (const pugi::xml_node c : root.child("chars").children()) {
      FontGlyph g;
      g.id = u32(strtoul(c.attribute("id").value(), nullptr, 10));
      g.x = number(c.attribute("x").value());
      g.y = number(c.attribute("y").value());
      g.width = number(c.attribute("width").value());
      g.height = number(c.attribute("height").value());
      g.xoffset = number(c.attribute("xoffset").value());
      g.yoffset = number(c.attribute("yoffset").value());
      g.xadvance = number(c.attribute("xadvance").value());
      glyphs.push_back(g);
    }
    // Puts the glyphs in the order a bisection needs, with equal ids kept in text order. The
    // descriptor is already ascending, so this costs a pass over sorted input.
    std::stable_sort(glyphs.begin(), glyphs.end(), [](const FontGlyph& a, const FontGlyph& b) { return a.id < b.id; });
    benchmark::DoNotOptimize(glyphs.data());
  }
  state.SetBytesProcessed(state.iterations() * i64(text.size()));
}
BENCHMARK(pugixml_parse_and_walk)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tundra

TUNDRA_BENCHMARK_MAIN_WITH_THREAD_POOLS()
