#include <functional>
#include <thread>

#include "material_fixture.h"

namespace tundra::test {
namespace {

const char* const MESH_SOURCE = R"(
m = {
  shader = "mesh"
  textures = { diffuse_map = "textures/rock" }
  variables = {
    fade = { type = "scalar" value = 0.25 }
    tint = { type = "vector3" value = [1, 2, 3] }
    uv_scale = { type = "vector2" value = [4, 5] }
  }
}
)";

class RenderMaterialTest : public MaterialTest {
protected:
  RenderMaterialTest() { rock = online_texture("textures/rock", 0x00000042); }

  TextureImage* rock;
};

// Values set before the world binds a material are not kept: the twin starts from the
// resource's defaults, and the default's textures fill the channel slots.
TEST_F(RenderMaterialTest, UnboundChangesAreLostAndTheTwinStartsFromDefaults) {
  MaterialResource* r = load_resolved(MESH_SOURCE);
  Material m(allocator);
  m = r->material("m");
  m.set_scalar("fade", 9.f);
  m.set_vector3("tint", 7.f, 7.f, 7.f);
  EXPECT_TRUE(streams->records().empty());

  RenderMaterial* twin = bind(m, 3);
  EXPECT_EQ(twin->type_id(), u32(render_object_type::MATERIAL));
  EXPECT_EQ(twin->shader_name(), IdString32("mesh"));
  EXPECT_EQ(value(*twin, "fade", 1), std::vector<f32>({0.25f}));
  EXPECT_EQ(value(*twin, "tint", 3), std::vector<f32>({1.f, 2.f, 3.f}));
  EXPECT_EQ(value(*twin, "uv_scale", 2), std::vector<f32>({4.f, 5.f}));
  ASSERT_EQ(twin->textures().size(), 2u);
  EXPECT_EQ(twin->textures()[0].type, u32(RenderResource::TEXTURE));
  EXPECT_EQ(twin->textures()[0].render_resource_handle, 0x42u);
  EXPECT_EQ(twin->textures()[1].type, RenderResource::NOT_INITIALIZED);  // no normal map
  EXPECT_EQ(twin->textures()[1].render_resource_handle, RenderResource::NOT_INITIALIZED);

  allocator.make_delete(twin);
  unload(r);
}

// Every setter of a bound material posts one record that the twin applies.
TEST_F(RenderMaterialTest, BoundSettersPostRecordsTheTwinApplies) {
  TextureImage* moss = online_texture("textures/moss", 0x00000077);
  MaterialResource* r = load_resolved(MESH_SOURCE);
  Material m(r->material("m"));
  RenderMaterial* twin = bind(m, 5);

  struct Case {
    const char* what;
    std::function<void()> set;
    u32 kind;
    u32 payload_size;
    std::function<void()> check;
  };
  const Case cases[] = {
      {"scalar", [&] { m.set_scalar("fade", 0.5f); }, material_message::SET_SCALAR, 24,
       [&] { EXPECT_EQ(value(*twin, "fade", 1), std::vector<f32>({0.5f})); }},
      {"vector2", [&] { m.set_vector2("uv_scale", 6.f, 7.f); }, material_message::SET_VECTOR2, 28,
       [&] { EXPECT_EQ(value(*twin, "uv_scale", 2), std::vector<f32>({6.f, 7.f})); }},
      {"vector3", [&] { m.set_vector3("tint", 8.f, 9.f, 10.f); }, material_message::SET_VECTOR3, 32,
       [&] { EXPECT_EQ(value(*twin, "tint", 3), std::vector<f32>({8.f, 9.f, 10.f})); }},
      {"variable no pass has", [&] { m.set_scalar("missing", 1.f); }, material_message::SET_SCALAR, 24,
       [&] { EXPECT_EQ(value(*twin, "fade", 1), std::vector<f32>({0.5f})); }},
      // A later texture writes the handle only: the slot's type word stays as it was.
      {"texture into an empty slot", [&] { m.set_texture(1, moss); }, material_message::SET_TEXTURE, 16,
       [&] {
         EXPECT_EQ(m.textures()[1], moss);
         EXPECT_EQ(twin->textures()[1].render_resource_handle, 0x77u);
         EXPECT_EQ(twin->textures()[1].type, RenderResource::NOT_INITIALIZED);
       }},
      {"shader", [&] { m.set_shader("glass"); }, material_message::SET_SHADER, 20,
       [&] {
         EXPECT_EQ(m.shader(), IdString32("glass"));
         EXPECT_EQ(twin->shader_name(), IdString32("glass"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.set();
    const std::vector<RecordedMessage> records = streams->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].type, c.kind);
    EXPECT_EQ(records[0].payload.size(), c.payload_size);
    const StateMessageHead head = records[0].as<StateMessageHead>();
    EXPECT_EQ(head.receiver_type, u32(render_object_type::MATERIAL));
    EXPECT_EQ(head.handle, 5u);
    apply(*twin);
    c.check();
  }

  allocator.make_delete(twin);
  unload(r);
}

// Channels outside the slots (an unknown channel's -1, or one a later channel table added) are
// neither stored nor sent, and a record naming one changes no slot; kinds past the last do
// nothing.
TEST_F(RenderMaterialTest, ChannelsOutsideTheSlotsAndUnknownKindsAreIgnored) {
  MaterialResource* r = load_resolved(MESH_SOURCE);
  Material m(r->material("m"));
  RenderMaterial* twin = bind(m, 1);
  for (u32 channel : {2u, 0xFFFFFFFFu})
    m.set_texture(channel, rock);
  EXPECT_TRUE(streams->records().empty());
  EXPECT_EQ(m.textures().size(), 2u);

  struct {
    StateMessageHead head;
    material_message::Texture body;
  } record = {{render_object_type::MATERIAL, 1}, {2, 0x99}};
  twin->apply_change(material_message::SET_TEXTURE, &record, *manager);
  record.body.channel = 0xFFFFFFFFu;
  twin->apply_change(material_message::SET_TEXTURE, &record, *manager);
  for (u32 kind : {5u, 6u, 100u})
    twin->apply_change(kind, &record, *manager);
  EXPECT_EQ(twin->textures().size(), 2u);
  EXPECT_EQ(twin->textures()[0].render_resource_handle, 0x42u);
  EXPECT_EQ(twin->textures()[1].render_resource_handle, RenderResource::NOT_INITIALIZED);
  EXPECT_EQ(value(*twin, "fade", 1), std::vector<f32>({0.25f}));

  allocator.make_delete(twin);
  unload(r);
}

// A shader change carries over what both templates have with the same type and count.
TEST_F(RenderMaterialTest, ShaderChangeKeepsValuesOfMatchingVariables) {
  MaterialResource* r = load_resolved(MESH_SOURCE);
  Material m(r->material("m"));
  RenderMaterial* twin = bind(m, 1);
  m.set_scalar("fade", 0.75f);
  m.set_shader("glass");
  apply(*twin);
  EXPECT_EQ(value(*twin, "fade", 1), std::vector<f32>({0.75f}));
  EXPECT_EQ(value(*twin, "tint", 2), std::vector<f32>({0.f, 0.f}));  // a vector3 before: not carried
  EXPECT_EQ(value(*twin, "uv_scale", 2), std::vector<f32>{});       // glass has none

  allocator.make_delete(twin);
  unload(r);
}

TEST_F(RenderMaterialTest, NoShaderNameOrAnUnknownTemplateIsFatal) {
  Material none(allocator);
  EXPECT_FATAL(RenderMaterial(allocator, none, *manager), "Assertion failed: _shader_name.id() != 0\n");

  MaterialResource* r = load_resolved(MESH_SOURCE);
  Material m(r->material("m"));
  RenderMaterial* twin = bind(m, 1);
  m.set_shader("nowhere");
  // Records carry no text, so the report names the id.
  EXPECT_FATAL(apply(*twin), std::string("Can't find shader template: ") + IdString32("nowhere").to_string());
  EXPECT_EQ(value(*twin, "fade", 1), std::vector<f32>({0.25f}));  // the instance is as it was
  streams->set.reset();
  allocator.make_delete(twin);
  unload(r);
}

// A copy is a new unbound material listed once with the editor; assignment keeps the target's
// binding; every material leaves the list when it goes.
TEST_F(RenderMaterialTest, CopiesAreListedOnceAndKeepTheirOwnBinding) {
  MaterialResource* r = load_resolved(MESH_SOURCE);
  const u32 listed = editor().material_count();
  Material a(r->material("m"));
  EXPECT_EQ(a.state.handle, RenderStateObject::NOT_INITIALIZED);
  EXPECT_EQ(a.data(), r->material("m").data());
  Material b(allocator);
  streams->bind(b.state, 9);
  b.word = 1;
  b = a;
  EXPECT_EQ(b.state.handle, 9u);
  EXPECT_EQ(b.word, 0u);
  EXPECT_EQ(b.shader(), IdString32("mesh"));
  EXPECT_EQ(editor().material_count(), listed + 2);
  {
    Material c(b);
    EXPECT_EQ(c.state.handle, RenderStateObject::NOT_INITIALIZED);
    EXPECT_EQ(editor().material_count(), listed + 3);
  }
  EXPECT_EQ(editor().material_count(), listed + 2);
  unload(r);
}

// Two render jobs drawing objects with one material at once: each binds its object's matrices
// into its own copy of the pass data, and the material's block is never written.
TEST_F(RenderMaterialTest, JobsDrawingOneMaterialBindIntoTheirOwnCopies) {
  MaterialResource* r = load_resolved(MESH_SOURCE);
  Material m(r->material("m"));
  RenderMaterial* twin = bind(m, 1);
  const ShaderInstanceEntry entry = twin->instance().pass(0);
  ASSERT_TRUE(entry.shader && entry.data);
  const u32 size = entry.data->shader->instance_size;
  const std::vector<u8> before(entry.data->data, entry.data->data + size);

  auto job = [&](f32 x, bool* ok) {
    Matrix4x4 world = {};
    for (int i = 0; i < 4; ++i)
      world.v[i * 5] = 1.f;
    world.v[12] = x;
    const Matrix4x4 identity = [] {
      Matrix4x4 id = {};
      for (int i = 0; i < 4; ++i)
        id.v[i * 5] = 1.f;
      return id;
    }();
    for (int i = 0; i < 200 && *ok; ++i) {
      PassData copy(entry, allocator);
      copy.entry().shader->_binder.execute(copy.data(), world, identity, identity, twin, nullptr);
      const VariableLocation at = ShaderInstance::find_variable_by_id(IdString32("world_view_proj"), copy.data());
      f32 translation;
      memcpy(&translation, at.values + at.offset + 3 * 4, 4);  // transposed: row 0, column 3
      *ok = translation == x && value(*twin, "fade", 1) == std::vector<f32>({0.25f});
    }
  };
  bool ok_a = true, ok_b = true;
  std::thread a(job, 1.f, &ok_a), b(job, 2.f, &ok_b);
  a.join();
  b.join();
  EXPECT_TRUE(ok_a);
  EXPECT_TRUE(ok_b);
  EXPECT_EQ(std::vector<u8>(entry.data->data, entry.data->data + size), before);

  PassData empty(ShaderInstanceEntry{}, allocator);
  EXPECT_EQ(empty.entry().data, nullptr);
  allocator.make_delete(twin);
  unload(r);
}

}  // namespace
}  // namespace tundra::test
