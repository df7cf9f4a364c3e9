#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "application/resource_users.h"
#include "foundation/config/simplified_json.h"
#include "foundation/memory/temp_allocator.h"
#include "foundation/resource/exploded_database.h"
#include "material_fixture.h"
#include "tests/foundation/resource/resource_data.h"
#include "tests/support/log_capture.h"

namespace tundra::test {
namespace {

const char* const TWO_MATERIALS = R"(
rock = { shader = "mesh" textures = { diffuse_map = "t/rock" } }
moss = { shader = "mesh" textures = { normal_map = "t/rock" } }
)";

// What a bound material sent: its handle, the message kind and the first value word after the
// name or channel.
struct Sent {
  u32 handle;
  u32 kind;
  u32 word;
  bool operator==(const Sent& o) const { return handle == o.handle && kind == o.kind && word == o.word; }
};
std::ostream& operator<<(std::ostream& os, const Sent& s) {
  return os << "{" << s.handle << ", " << s.kind << ", " << std::hex << s.word << std::dec << "}";
}
u32 bits(f32 f) {
  u32 u;
  memcpy(&u, &f, 4);
  return u;
}

class MaterialEditorTest : public MaterialTest {
protected:
  // The records of the serial stream, then empties it.
  std::vector<Sent> sent() {
    std::vector<Sent> out;
    for (const RecordedMessage& r : streams->records()) {
      const u32 offset = r.type == material_message::SET_TEXTURE ? 12 : r.type == material_message::SET_SHADER ? 8 : 20;
      out.push_back({r.as<StateMessageHead>().handle, r.type, r.as<u32>(offset)});
    }
    streams->set.reset();
    return out;
  }
  void command(const char* text) {
    DynamicConfigValue message(allocator);
    parse_simplified_json(text, text + strlen(text), message);
    editor().handle_command(message, *resources);
  }
};

// Live copies of "rock" (bound 1 and 2, and one unbound) and of "moss" (bound 3): each command
// reaches the copies of the material it names.
TEST_F(MaterialEditorTest, CommandsReachTheCopiesOfTheNamedMaterial) {
  TextureImage* rock_texture = online_texture("t/rock", 0x10);
  online_texture("t/sand", 0x20);
  MaterialResource* r = load_resolved(TWO_MATERIALS, "materials/ground");
  Material a(r->material("rock")), b(r->material("rock")), unbound(r->material("rock")), c(r->material("moss"));
  streams->bind(a.state, 1);
  streams->bind(b.state, 2);
  streams->bind(c.state, 3);
  const std::string head = "resource = \"materials/ground\" material = \"rock\" ";

  // Each command answers the tool with one line: what it applied, or why it applied nothing.
  struct Case {
    std::string message;
    std::vector<Sent> expected;
    std::string replied;
  };
  const std::string applied = " to material rock of materials/ground (live copies: 4)\n";  // the resource's own copy too
  const Case cases[] = {
      {head + "command = \"set_scalar\" variable = \"fade\" value = 2",
       {{1, material_message::SET_SCALAR, bits(2.f)}, {2, material_message::SET_SCALAR, bits(2.f)}},
       "command [] Applied set_scalar" + applied},
      {head + "command = \"set_vector2\" variable = \"uv_scale\" value = [0.5, 1]",
       {{1, material_message::SET_VECTOR2, bits(0.5f)}, {2, material_message::SET_VECTOR2, bits(0.5f)}},
       "command [] Applied set_vector2" + applied},
      {head + "command = \"set_vector3\" variable = \"tint\" value = [3, 4, 5]",
       {{1, material_message::SET_VECTOR3, bits(3.f)}, {2, material_message::SET_VECTOR3, bits(3.f)}},
       "command [] Applied set_vector3" + applied},
      {head + "command = \"set_texture\" texture = \"t/sand\" slot = \"normal_map\"",
       {{1, material_message::SET_TEXTURE, 0x20}, {2, material_message::SET_TEXTURE, 0x20}},
       "command [] Applied set_texture" + applied},
      {head + "command = \"set_shader\" shader = \"glass\"",
       {{1, material_message::SET_SHADER, IdString32("glass").id()},
        {2, material_message::SET_SHADER, IdString32("glass").id()}},
       "command [] Applied set_shader" + applied},
      {"resource = \"materials/ground\" material = \"moss\" command = \"set_scalar\" variable = \"fade\" value = 1.5",
       {{3, material_message::SET_SCALAR, bits(1.5f)}},
       "command [] Applied set_scalar to material moss of materials/ground (live copies: 2)\n"},
      // Names that are not found, textures that are not online and unknown commands change nothing.
      {head + "command = \"set_texture\" texture = \"t/absent\" slot = \"normal_map\"", {},
       "error [MaterialEditor] \"set_texture\": no texture t/absent is loaded\n"},
      {"resource = \"materials/ground\" material = \"gravel\" command = \"set_scalar\" variable = \"fade\" value = 1", {},
       "error [MaterialEditor] \"set_scalar\": no material gravel of materials/ground is live\n"},
      {"resource = \"materials/other\" material = \"rock\" command = \"set_scalar\" variable = \"fade\" value = 1", {},
       "error [MaterialEditor] \"set_scalar\": no material rock of materials/other is live\n"},
      {"resource = 7 material = \"rock\" command = \"set_scalar\" variable = \"fade\" value = 1", {},
       "error [MaterialEditor] \"set_scalar\": no material rock of (no resource) is live\n"},
      {head + "command = \"set_colour\"", {},
       "error [MaterialEditor] The material editor knows no such \"command\"; usage: "},
  };
  for (const Case& c : cases) {
    LogCapture log;
    command(c.message.c_str());
    EXPECT_EQ(sent(), c.expected) << c.message;
    EXPECT_EQ(log.text().substr(0, c.replied.size()), c.replied) << c.message;
  }
  EXPECT_EQ(unbound.textures()[1], textures[1]);  // stored, though nothing was sent
  EXPECT_EQ(unbound.shader(), IdString32("glass"));
  EXPECT_EQ(c.textures()[1], rock_texture);

  // A slot that is no channel comes from the tool, not the data: it is logged, never fatal (the
  // reporter throws here), whether or not the texture is there.
  for (const char* texture : {"t/sand", "t/absent"}) {
    LogCapture log;
    command((head + "command = \"set_texture\" texture = \"" + texture + "\" slot = \"gloss_map\"").c_str());
    EXPECT_NE(log.text().find("error [MaterialEditor] \"set_texture\": \"gloss_map\" is no texture channel"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(sent(), std::vector<Sent>{});
  }
  unload(r);
}

// A console peer must not end the engine: a message with members missing or of the wrong type
// logs the usage and changes nothing.
TEST_F(MaterialEditorTest, MalformedMessagesLogTheUsage) {
  MaterialResource* r = load_resolved("rock = { shader = \"mesh\" }", "materials/ground");
  Material a(r->material("rock"));
  streams->bind(a.state, 1);
  const std::string head = "resource = \"materials/ground\" material = \"rock\" ";
  const std::string messages[] = {
      "resource = \"materials/ground\" command = \"set_shader\" shader = \"glass\"",
      "resource = \"materials/ground\" material = 1 command = \"set_shader\" shader = \"glass\"",
      head,
      head + "command = 4",
      head + "command = \"set_shader\"",
      head + "command = \"set_shader\" shader = [\"glass\"]",
      head + "command = \"set_scalar\" value = 1",
      head + "command = \"set_scalar\" variable = \"fade\"",
      head + "command = \"set_scalar\" variable = \"fade\" value = \"one\"",
      head + "command = \"set_vector2\" variable = \"uv_scale\" value = 1",
      head + "command = \"set_vector3\" variable = \"tint\" value = [1, 2]",
      head + "command = \"set_vector3\" variable = \"tint\" value = [1, 2, \"3\"]",
      head + "command = \"set_texture\" texture = \"t/rock\"",
      head + "command = \"set_texture\" slot = \"diffuse_map\"",
  };
  for (const std::string& m : messages) {
    LogCapture log;
    command(m.c_str());
    EXPECT_NE(log.text().find("usage: "), std::string::npos) << m;
    EXPECT_EQ(sent(), std::vector<Sent>{}) << m;
  }
  LogCapture log;
  DynamicConfigValue not_object(allocator);
  not_object.set_integer(3);
  editor().handle_command(not_object, *resources);
  EXPECT_NE(log.text().find("usage: "), std::string::npos);
  unload(r);
}

// Before its resource is resolved a default has no data; a command for it reaches nothing, not
// every other material that has no data either.
TEST_F(MaterialEditorTest, CommandsBeforeResolveReachNothing) {
  MaterialResource* r = load(compile("rock = { shader = \"mesh\" }"), "materials/ground");
  Material fresh(allocator), copy(r->material("rock"));
  streams->bind(fresh.state, 1);
  streams->bind(copy.state, 2);
  command("resource = \"materials/ground\" material = \"rock\" command = \"set_scalar\" variable = \"fade\" value = 1");
  EXPECT_EQ(sent(), std::vector<Sent>{});
  unload(r);
}

TEST_F(MaterialEditorTest, ChangeShaderReachesEveryMaterialWithItAcrossResources) {
  MaterialResource* ground = load_resolved("rock = { shader = \"mesh\" } ice = { shader = \"glass\" }", "materials/ground");
  MaterialResource* props = load_resolved("crate = { shader = \"mesh\" }", "materials/props");
  Material rock(ground->material("rock")), ice(ground->material("ice")), crate(props->material("crate"));
  streams->bind(rock.state, 1);
  streams->bind(ice.state, 2);
  streams->bind(crate.state, 3);
  editor().change_shader("mesh", "glass");
  const u32 glass = IdString32("glass").id();
  EXPECT_EQ(sent(), (std::vector<Sent>{{1, material_message::SET_SHADER, glass}, {3, material_message::SET_SHADER, glass}}));
  for (const Material* m : std::initializer_list<const Material*>{&rock, &ice, &crate, &ground->material("rock"), &props->material("crate")})
    EXPECT_EQ(m->shader(), IdString32("glass"));
  unload(props);
  unload(ground);
}

// A reloaded texture goes, with its new handle, to every live material that showed the old one,
// at the channel where it did: copies, and the defaults of other resources that no resolve
// reached. A bound default that its resolve already gave the new texture sends it again; a
// material showing another texture is left alone.
TEST_F(MaterialEditorTest, TextureReloadedReachesEveryMaterialShowingTheOldTexture) {
  TextureImage* rock = online_texture("t/rock", 0x10);
  TextureImage* sand = online_texture("t/sand", 0x20);
  MaterialResource* r = load_resolved(std::string(TWO_MATERIALS) + "sand = { shader = \"mesh\" textures = { diffuse_map = \"t/sand\" } }",
                                      "materials/ground");
  MaterialResource* other = load_resolved("boulder = { shader = \"mesh\" textures = { diffuse_map = \"t/rock\" } }",
                                          "materials/other");
  Material a(r->material("rock")), b(r->material("moss")), c(r->material("sand")), changed(r->material("rock"));
  streams->bind(a.state, 1);
  streams->bind(b.state, 2);
  streams->bind(c.state, 3);
  streams->bind(changed.state, 4);
  changed.set_texture(0, sand);
  sent();
  // The reload's resolve gave the package's own defaults the new texture; one of them has a twin.
  TextureImage* new_rock = online_texture("t/rock2", 0x11);
  Material& rock_default = r->materials[IdString32("rock")].material;
  rock_default.set_texture(0, new_rock);
  streams->bind(rock_default.state, 5);

  editor().texture_reloaded(rock, new_rock);
  std::vector<Sent> s = sent();
  std::sort(s.begin(), s.end(), [](const Sent& x, const Sent& y) { return x.handle < y.handle; });
  EXPECT_EQ(s, (std::vector<Sent>{{1, material_message::SET_TEXTURE, 0x11},
                                  {2, material_message::SET_TEXTURE, 0x11},
                                  {5, material_message::SET_TEXTURE, 0x11}}));
  EXPECT_EQ(a.textures()[0], new_rock);
  EXPECT_EQ(b.textures()[1], new_rock);
  EXPECT_EQ(changed.textures()[0], sand);
  EXPECT_EQ(other->material("boulder").textures()[0], new_rock);
  rock_default.state = {};
  unload(other);
  unload(r);
}

// A reloaded material resource: every live copy takes the new data of its material and its twin
// gets the new shader, the new defaults and the new textures; a default whose twin particle
// effects draw with hands it on. A material the new data lacks, while a copy lives, is named.
TEST_F(MaterialEditorTest, MaterialReloadedReachesTheLiveCopiesAndTheirTwins) {
  online_texture("t/rock", 0x10);
  online_texture("t/sand", 0x20);
  MaterialResource* old = load_resolved(
      "rock = { shader = \"mesh\" textures = { diffuse_map = \"t/rock\" } "
      "variables = { tint = { type = \"vector3\" value = [1, 2, 3] } } }\n"
      "moss = { shader = \"mesh\" }",
      "materials/ground");
  MaterialResource* fresh = load_resolved(
      "rock = { shader = \"glass\" textures = { diffuse_map = \"t/sand\" } "
      "variables = { fade = { type = \"scalar\" value = 0.5 } } }\n"
      "moss = { shader = \"mesh\" }",
      "materials/ground");
  MaterialResource* lacking = load_resolved("moss = { shader = \"mesh\" }", "materials/ground");
  Material copy(old->material("rock")), unbound(old->material("rock"));
  RenderMaterial* twin = bind(copy, 1);
  Material& old_default = old->materials[IdString32("moss")].material;
  RenderMaterial* default_twin = bind(old_default, 2);
  sent();

  IdString32 missing;
  EXPECT_FALSE(resource_users::materials_kept(editor(), *old, *lacking, missing));
  EXPECT_EQ(missing, IdString32("rock"));
  ASSERT_TRUE(resource_users::materials_kept(editor(), *old, *fresh, missing));

  editor().material_reloaded(*old, *fresh);
  apply(*twin);
  for (const Material* m : {&copy, &unbound}) {
    EXPECT_EQ(m->data(), &fresh->materials[IdString32("rock")].data);
    EXPECT_EQ(m->shader(), IdString32("glass"));
  }
  EXPECT_EQ(twin->shader_name(), IdString32("glass"));
  EXPECT_EQ(value(*twin, "fade", 1), std::vector<f32>{0.5f});
  EXPECT_EQ(twin->textures()[0].render_resource_handle, 0x20u);
  // The moss default's twin is the new default's now; the old default goes without it.
  Material& fresh_default = fresh->materials[IdString32("moss")].material;
  EXPECT_EQ(fresh_default.state.handle, 2u);
  EXPECT_EQ(old_default.state.handle, RenderStateObject::NOT_INITIALIZED);
  fresh_default.state = {};
  allocator.make_delete(default_twin);
  allocator.make_delete(twin);
  unload(old);
  unload(lacking);
  unload(fresh);
}

// What keeps a package's textures and materials from going: a live material made from one of
// them, or showing one of their textures, other than the going resources' own defaults.
TEST_F(MaterialEditorTest, MaterialInUseNamesALiveMaterialOfTheGoingResources) {
  TextureImage* rock = online_texture("t/rock", 0x10);
  TextureImage* sand = online_texture("t/sand", 0x20);
  MaterialResource* ground = load_resolved(TWO_MATERIALS, "materials/ground");
  MaterialResource* beach = load_resolved("dune = { shader = \"mesh\" textures = { diffuse_map = \"t/sand\" } }",
                                          "materials/beach");
  std::vector<const MaterialResource*> none, only_ground{ground}, both{ground, beach};
  std::vector<const TextureImage*> no_textures, only_rock{rock}, only_sand{sand};
  const auto find = [&](const std::vector<const MaterialResource*>& going, const std::vector<const TextureImage*>& t,
                        resource_users::MaterialUse& use) {
    TempAllocator ta;
    Vector<const MaterialResource*> g(ta);
    Vector<const TextureImage*> tt(ta);
    for (const auto* r : going)
      g.push_back(r);
    for (const auto* x : t)
      tt.push_back(x);
    return resource_users::material_in_use(editor(), g, tt, use);
  };
  resource_users::MaterialUse use;
  // Only the resources' own defaults live: the package with both materials and their textures goes.
  EXPECT_FALSE(find(both, only_rock, use));
  EXPECT_FALSE(find(only_ground, only_rock, use));
  // Another resource's default shows the texture.
  ASSERT_TRUE(find(only_ground, only_sand, use));
  EXPECT_EQ(use.texture, sand);
  EXPECT_EQ(use.made_from, beach);
  EXPECT_EQ(use.name, IdString32("dune"));
  {
    Material copy(ground->material("moss"));
    ASSERT_TRUE(find(only_ground, no_textures, use));
    EXPECT_EQ(use.material, &copy);
    EXPECT_EQ(use.resource, ground);
    EXPECT_EQ(use.name, IdString32("moss"));
  }
  // The texture alone: the defaults of the materials that name it use it.
  ASSERT_TRUE(find(none, only_rock, use));
  EXPECT_EQ(use.texture, rock);
  EXPECT_EQ(use.made_from, ground);
  unload(beach);
  unload(ground);
}

TEST_F(MaterialEditorTest, RegistrationEdges) {
  MaterialEditor own(allocator);
  Material m(allocator, Material::UNLISTED);
  own.remove_material(&m);  // an empty list
  own.add_material(&m);
  own.add_material(&m);  // listed once: a second entry would dangle after the first removal
  Material other(allocator, Material::UNLISTED);
  own.remove_material(&other);  // not listed
  EXPECT_EQ(own.material_count(), 1u);
  own.remove_material(&m);
  EXPECT_EQ(own.material_count(), 0u);

  MaterialResource first(allocator), second(allocator);
  own.register_resource("materials/a", &first);
  own.register_resource("materials/a", &second);  // replaces
  EXPECT_EQ(own.resource_count(), 1u);
  own.unregister_resource(&first);
  EXPECT_EQ(own.resource_count(), 1u);
  own.unregister_resource(&second);
  EXPECT_EQ(own.resource_count(), 0u);

  // The globals' editor goes with them; materials that outlive it leave no trace.
  render_globals::shutdown();
  EXPECT_EQ(render_globals::material_editor(), nullptr);
  { Material late(allocator); }
  render_globals::init(allocator);
}

// The loader thread loads a thousand material resources, each registering itself and its
// defaults, while the main thread runs commands and shader changes over the same tables.
TEST_F(MaterialEditorTest, LoadsOnTheLoaderThreadWhileCommandsRun) {
  ensure_thread_allocator();
  const std::string bytes = compile("rock = { shader = \"mesh\" } moss = { shader = \"glass\" }");
  ResourceData data(allocator);
  constexpr int COUNT = 1000;
  for (int i = 0; i < COUNT; ++i)
    data.add("material", "m" + std::to_string(i), bytes);
  data.write_database();
  // The fixture's manager has no database: this test's own reads the data written above.
  resources.reset();
  loader.reset();
  ExplodedDatabase database(data.data_fs, allocator);
  loader = std::make_unique<ResourceLoader>(registry, &database, allocator);
  resources = std::make_unique<ResourceManager>(*loader, allocator);
  resources->register_type("material", {nullptr, material_resource::load, material_resource::unload, nullptr,
                                        nullptr, material_resource::resolve});
  std::vector<String> names;
  names.reserve(COUNT);
  for (int i = 0; i < COUNT; ++i)
    names.emplace_back(allocator, ("m" + std::to_string(i)).c_str());
  for (const String& n : names)
    resources->load("material", n, nullptr, allocator);

  Material live(allocator);
  streams->bind(live.state, 1);
  u32 rounds = 0;
  while (editor().resource_count() < COUNT && rounds < 1000000) {
    command("resource = \"m1\" material = \"rock\" command = \"set_scalar\" variable = \"fade\" value = 1");
    editor().change_shader("mesh", "mesh");
    resources->update();
    ++rounds;
  }
  resources->flush();
  EXPECT_EQ(editor().resource_count(), u32(COUNT));
  EXPECT_GE(editor().material_count(), u32(2 * COUNT));
  streams->set.reset();
  for (const String& n : names)
    resources->unload("material", n, allocator);
  EXPECT_EQ(editor().resource_count(), 0u);
  resources.reset();
  loader.reset();
}

}  // namespace
}  // namespace tundra::test
