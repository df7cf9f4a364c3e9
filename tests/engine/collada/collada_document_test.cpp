/*
 * Checks how COLLADA text becomes numbers, accessors, geometries and vertex streams, and which
 * damaged input is refused with which message. The number tests call the list and float parsers
 * directly, through two small helpers. The other tests build a text from shared snippets and
 * either read it into a document or ask for the error it gives, while the accessor and source
 * tests parse a bare XML fragment and hand its nodes to the reader. Many tests walk a table of
 * cases and print the case's text on failure. A document that was read belongs to the test, which
 * deletes it through the fixture's allocator after the last use of references into it.
 */
#include "engine/collada/collada_document.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/collada/xml_document.h"
#include "tests/engine/collada/collada_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/returning_errors.h"

namespace tundra {
namespace {

using test::collada_text;
using test::float_source;
using test::INPUTS;
using test::mesh_text;
using test::XYZ;

// Adds nothing to its base, which brings the allocator, the reading helpers and the error helper;
// the class gives these tests a suite name of their own.
class ColladaDocumentTest : public test::ColladaTest {};

// Parses into the engine's vector and returns a standard one, which the test macros can compare
// whole. The pointer handed back through bad points into text, so text must outlive it.
std::vector<f32> floats_of(const char* text, const char** bad = nullptr) {
  // Declared before the vector that is built on it, so it is destroyed after that vector.
  SystemAllocator a(nullptr);
  Vector<f32> out(a);
  const char* b = collada::parse_float_list(text, out);
  if (bad)
    *bad = b;
  return std::vector<f32>(out.begin(), out.end());
}

// Counts the representable floats between two values: 1.0f is 0x3F800000 and the next float
// 0x3F800001, so they are 1 apart. The bits are copied with memcpy because reading a float through
// an integer pointer is undefined. Meant for numbers, not for NaN.
i64 ulps(f32 a, f32 b) {
  i32 ia, ib;
  memcpy(&ia, &a, 4);
  memcpy(&ib, &b, 4);
  // Negative floats grow in magnitude as their bits grow, so their order is turned round to
  // continue below zero. Negative zero, 0x80000000, becomes 0 and equals positive zero; the
  // smallest negative value, 0x80000001, becomes -1.
  if (ia < 0)
    ia = i32(0x80000000u) - ia;
  if (ib < 0)
    ib = i32(0x80000000u) - ib;
  // Widened before subtracting, since two large values of opposite sign lie further apart than 32
  // signed bits can hold.
  return std::llabs(i64(ia) - i64(ib));
}

TEST(ColladaNumbers, FloatListsReadNumbersAndNaNAndRefuseOtherTokens) {
  // Space, tab and newline all separate values, and NaN counts as a value read as zero, so the
  // numbers after it keep their places.
  EXPECT_EQ(floats_of("1.5e2 -3\tNaN\n.25"), (std::vector<f32>{150.0f, -3.0f, 0.0f, 0.25f}));
  // A zero mantissa stays zero whatever its exponent, so 0e999 is accepted although 999 is far
  // beyond the range.
  EXPECT_EQ(floats_of(" +7 1E3 2e+1 0e999 5.  "), (std::vector<f32>{7.0f, 1000.0f, 20.0f, 0.0f, 5.0f}));
  EXPECT_EQ(floats_of("1e-60"), (std::vector<f32>{0.0f}));  // underflow is zero, a finite value
  EXPECT_TRUE(floats_of("").empty());
  // A refusal points at the start of the token, not at the character that spoils it: in "4 1ex"
  // that is byte 2, after one value. In "1,2" the 1 is already complete, so the comma at byte 1 is
  // what gets refused. Overflow is refused too, as 1e39 exceeds the largest float of about 3.4e38,
  // while underflow above is accepted as zero.
  const struct {
    const char* text;
    size_t bad_at;  // byte offset of the refused token
    size_t read;    // values read before it
  } refused[] = {
      {"1 abc 2", 2, 1}, {"1e", 0, 0},   {"4 1ex", 2, 1}, {"-", 0, 0},  {". 1", 0, 0},
      {"1e39", 0, 0},    {"2 -1e40", 2, 1}, {"1000000000000000000000000000000000000000000", 0, 0},
      {"inf", 0, 0},     {"1,2", 1, 1},
  };
  for (const auto& c : refused) {
    const char* bad = nullptr;
    // The same pointer is parsed and later subtracted, which is what makes the byte offset below
    // meaningful.
    const std::vector<f32> values = floats_of(c.text, &bad);
    // Stops the test here, because the subtraction that follows needs a pointer into the text.
    ASSERT_NE(bad, nullptr) << c.text;
    EXPECT_EQ(size_t(bad - c.text), c.bad_at) << c.text;
    EXPECT_EQ(values.size(), c.read) << c.text;
  }
}

TEST(ColladaNumbers, ParseFloatStaysWithinThreeUlpsOfStrtofOnPlainTexts) {
  // A fixed seed gives the same texts in each run, so a failure can be repeated.
  std::mt19937 random(7);
  std::uniform_real_distribution<double> within(-100.0, 100.0);
  i64 worst_plain = 0, worst_exponent = 0;
  char text[64];
  for (int i = 0; i < 200000; ++i) {
    const double v = within(random);
    for (const char* format : {"%.6f", "%.9g"}) {
      snprintf(text, sizeof text, format, v);
      const char* end;
      const f32 ours = collada::parse_float(text, &end);
      // The parser must consume the whole text; a value that is close but leaves characters unread
      // would still break a list.
      EXPECT_EQ(end, text + strlen(text));
      worst_plain = std::max(worst_plain, ulps(ours, strtof(text, nullptr)));
    }
    // Exponents within the single-precision normal range.
    const double e = std::ldexp(v / 100.0, int(random() % 200) - 100);
    // The mantissa lies within -1 to 1 and the power of two between -100 and 99, so the magnitude
    // stays below about 6.3e29 and cannot overflow a float.
    snprintf(text, sizeof text, "%.8e", e);
    const char* end;
    worst_exponent = std::max(worst_exponent, ulps(collada::parse_float(text, &end), strtof(text, nullptr)));
  }
  // The bounds are tested once on the worst distance of the whole loop, so a failure shows the
  // largest error instead of one line per text.
  EXPECT_LE(worst_plain, 3);
  EXPECT_LE(worst_exponent, 32);
  printf("parse_float worst case against strtof: %lld ULP plain, %lld ULP with exponents\n",
         (long long)worst_plain, (long long)worst_exponent);
}

TEST_F(ColladaDocumentTest, AccessorsReadParamsAndStayWithinTheirArrays) {
  const std::string text = "<s id='src'><technique_common><accessor source='#a' count='2' offset='1' stride='4'>"
                           "<param name='X' type='float'/><param type='float'/><param name='Z' type='float'/>"
                           "</accessor></technique_common></s>";
  XmlDocument xml(text.c_str(), u32(text.size()), allocator, "t.dae");
  const XmlNode& accessor = xml.root().child("technique_common").child("accessor");
  // Each value equals its own index, so the numbers expected below are also positions in the
  // array.
  Vector<f32> values(allocator);
  for (int i = 0; i < 9; ++i)
    values.push_back(f32(i));
  collada::Accessor<f32> named;
  // With true, params without a name are skipped as components but still take up a position. The
  // second param has no name, so two components remain in a width of three, and bits 0 and 2 of
  // the mask are set.
  const String array = named.read(accessor, true, allocator);
  // The reference loses its leading # and is returned for the caller to look up; the accessor
  // itself has no array yet.
  EXPECT_STREQ(array.c_str(), "a");
  EXPECT_EQ(named.count, 2u);
  EXPECT_EQ(named.components, 2u);
  EXPECT_EQ(named.width, 3u);
  EXPECT_EQ(named.component_mask, 0b101u);
  named.check_extent(values.size(), accessor);  // 1 + 1 * 4 + 3 = 8 values
  // Only the address is kept, so the values must live as long as the accessor is used.
  named.array = &values;
  EXPECT_EQ(named.value(1, 1), 7.0f);  // offset + 1 * stride + 2
  // The first component of element 1: offset 1 plus one stride of 4.
  EXPECT_EQ(named.get(1), 5.0f);
  EXPECT_EQ(named.value(1, 2), 0.0f);  // no third used component
  EXPECT_EQ(named.value(2, 0), 0.0f);  // no third element
  // One value short of the 8 needed. The id in the message comes from the element two levels above
  // the accessor.
  EXPECT_FATAL(named.check_extent(7, accessor),
               "The accessor of source \"src\" reads 8 values of an array of 7 in t.dae");

  // With false the unnamed param counts as well, so the mask has no gap.
  collada::Accessor<f32> all;
  all.read(accessor, false, allocator);
  EXPECT_EQ(all.components, 3u);
  EXPECT_EQ(all.component_mask, 0b111u);
  // Without an array a read gives zero and follows no null pointer.
  collada::Accessor<f32> never_filled;
  EXPECT_EQ(never_filled.get(0), 0.0f);
}

TEST_F(ColladaDocumentTest, ParamTypesCountTheirComponents) {
  // The digits in a type name multiply: float3x4 has 12 components, int3 has 3, and a type without
  // digits has 1.
  const struct {
    const char* type;
    u32 components;
  } cases[] = {{"float4x4", 16}, {"float2x2", 4}, {"float4x1", 4}, {"float", 1},   {"name", 1},
               {"int3", 3},      {"bool2", 2},    {"float3x4", 12}, {"float2x3", 6}, {"float3x3", 9}};
  for (const auto& c : cases) {
    const std::string text = std::string("<accessor source='#a' count='1'><param type='") + c.type + "'/></accessor>";
    XmlDocument xml(text.c_str(), u32(text.size()), allocator, "t.dae");
    collada::AccessorLayout layout;
    // These params have no names, so passing true here would leave no components at all.
    layout.read(xml.root(), false, allocator);
    EXPECT_EQ(layout.components, c.components) << c.type;
    EXPECT_EQ(layout.width, c.components) << c.type;
  }
}

TEST_F(ColladaDocumentTest, UnitAndAuthor) {
  ColladaDocument* plain = read(collada_text(""));
  EXPECT_TRUE(plain->ok());
  EXPECT_EQ(plain->_unit_meter, 1.0f);
  EXPECT_TRUE(plain->_author.empty());
  allocator.make_delete(plain);

  // Blanks around the number are allowed, unlike the trailing unit in "0.01cm" below.
  ColladaDocument* cm = read(collada_text("", "<contributor><author>Someone</author></contributor><unit meter=' 0.01 '/>"));
  EXPECT_EQ(cm->_unit_meter, 0.01f);
  EXPECT_STREQ(cm->_author.c_str(), "Someone");
  allocator.make_delete(cm);

  // The value has to be positive as a float, not just as text: 1e-50 lies below the smallest float
  // and is refused together with zero, while 1e400 lies above the largest.
  for (const char* meter : {"0", "-1", "abc", "1e400", "1e-50", "nan", "inf", "", "0.01cm"}) {
    const std::string asset = std::string("<unit meter='") + meter + "'/>";
    EXPECT_EQ(error_of(collada_text("", asset)),
              std::string("The unit of \"") + meter + "\" metres is no positive finite length in t.dae");
  }
}

TEST_F(ColladaDocumentTest, GeometriesGiveTheStreamsOfTheirFirstPrimitive) {
  ColladaDocument* d = read(collada_text(mesh_text(std::string("<triangles material='m' count='2'>") + INPUTS +
                                                   "<p>0 0 0 1 0 1 2 0 2  0 0 0 2 0 2 3 0 3</p></triangles>"),
                                         "<unit meter='0.01'/>"));
  ASSERT_TRUE(d->ok());
  ASSERT_EQ(d->_geometries.size(), 1u);
  const collada::Geometry& g = *d->_geometries[0];
  EXPECT_STREQ(g.id.c_str(), "g");
  EXPECT_STREQ(g.name.c_str(), "G");
  // The map and the list lead to the same object, so a geometry found by id is not a copy.
  EXPECT_EQ(d->_geometry_map.find(String("g"))->value, &g);
  ASSERT_EQ(g.primitives.size(), 1u);
  const collada::Primitive& p = *g.primitives[0];
  EXPECT_STREQ(p.material.c_str(), "m");
  EXPECT_EQ(p.count, 2u);
  // Indices stay interleaved, one per input for each corner: 2 triangles of 3 corners with 3
  // inputs make 18.
  EXPECT_EQ(std::vector<u32>(p.indices.begin(), p.indices.end()),
            (std::vector<u32>{0, 0, 0, 1, 0, 1, 2, 0, 2, 0, 0, 0, 2, 0, 2, 3, 0, 3}));
  ASSERT_EQ(p.inputs.size(), 3u);
  EXPECT_STREQ(p.inputs[2].source.c_str(), "g-map1");
  EXPECT_EQ(p.inputs[2].offset, 2u);
  EXPECT_EQ(p.inputs[2].set, 0u);  // set 1 of a map counts from 0

  // A stream holds the elements of its source, not one entry per corner: four positions, one
  // normal and four texture coordinates serve the six corners.
  ASSERT_EQ(g.streams.size(), 3u);
  const struct {
    const char* semantic;
    u32 components;
    std::vector<f32> data;
  } streams[] = {
      {"POSITION", 3, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}},  // times the unit
      {"NORMAL", 3, {0, 0, 1}},
      {"TEXCOORD", 2, {0, 0, 1, 0, 1, 1, 0, 1}},
  };
  for (u32 i = 0; i < 3; ++i) {
    EXPECT_STREQ(g.streams[i]->semantic.c_str(), streams[i].semantic);
    EXPECT_EQ(g.streams[i]->components, streams[i].components);
    EXPECT_EQ(std::vector<f32>(g.streams[i]->data.begin(), g.streams[i]->data.end()), streams[i].data)
        << streams[i].semantic;
  }
  allocator.make_delete(d);
}

TEST_F(ColladaDocumentTest, TheSampleArm) {
  ColladaDocument* d = read(test::file_text(TUNDRA_ARM_DAE));
  ASSERT_TRUE(d->ok());
  EXPECT_EQ(d->_unit_meter, 0.01f);
  EXPECT_STREQ(d->_author.c_str(), "Tundra samples");
  ASSERT_EQ(d->_geometries.size(), 1u);
  const collada::Geometry& g = *d->_geometries[0];
  EXPECT_STREQ(g.id.c_str(), "arm_mesh");
  ASSERT_EQ(g.primitives.size(), 2u);
  const struct {
    const char* material;
    u32 count;
  } primitives[] = {{"skin", 12}, {"cloth", 12}};  // six quads make twelve triangles
  for (u32 i = 0; i < 2; ++i) {
    EXPECT_STREQ(g.primitives[i]->material.c_str(), primitives[i].material);
    EXPECT_EQ(g.primitives[i]->count, primitives[i].count);
    // Twelve triangles of three corners with three inputs each, 108 indices.
    EXPECT_EQ(g.primitives[i]->indices.size(), primitives[i].count * 3 * 3);
    EXPECT_EQ(g.primitives[i]->inputs[2].set, 0u);
  }
  ASSERT_EQ(g.streams.size(), 3u);
  // Streams of one geometry may differ in length, here 18 positions, 6 normals and 21 texture
  // coordinates, because each corner has a separate index for each input.
  EXPECT_EQ(g.streams[0]->data.size(), 18u * 3);
  // Compared with a tolerance, since scaling by 0.01 rounds.
  EXPECT_FLOAT_EQ(g.streams[0]->data[0], 0.04f);
  // Index 52 is the y of the last position, whose three floats are 51 to 53.
  EXPECT_FLOAT_EQ(g.streams[0]->data[18 * 3 - 2], 0.3f);  // the wrist ring, 30 cm up
  EXPECT_EQ(g.streams[1]->data.size(), 6u * 3);
  EXPECT_EQ(g.streams[2]->data.size(), 21u * 2);
  allocator.make_delete(d);
}

TEST_F(ColladaDocumentTest, SetsOfMapSources) {
  // A set is lowered by one only for a TEXCOORD whose source id contains "map": set 3 of "#map"
  // gives 2, while COLOR from "#colormap" and TEXCOORD from "#uvs" keep their 1. A missing set is
  // 0.
  const struct {
    const char* input;
    u32 set;
  } cases[] = {
      {"<input semantic='TEXCOORD' source='#uvmap' offset='0' set='1'/>", 0},
      {"<input semantic='COLOR' source='#colormap' offset='0' set='1'/>", 1},
      {"<input semantic='TEXCOORD' source='#uvs' offset='0' set='1'/>", 1},
      {"<input semantic='TEXCOORD' source='#uvmap' offset='0'/>", 0},
      {"<input semantic='TEXCOORD' source='#uvmap' offset='0' set='0'/>", 0},  // no wrap below 0
      {"<input semantic='TEXCOORD' source='#map' offset='0' set='3'/>", 2},
  };
  for (const auto& c : cases) {
    // A second primitive: the first one's inputs alone make streams, so these need no sources.
    ColladaDocument* d = read(collada_text(mesh_text(std::string("<triangles count='0'>") + INPUTS +
                                                     "<p></p></triangles><triangles count='0'>" + c.input +
                                                     "<p></p></triangles>")));
    ASSERT_TRUE(d->ok()) << c.input;
    EXPECT_EQ(d->_geometries[0]->primitives[1]->inputs[0].set, c.set) << c.input;
    allocator.make_delete(d);
  }
}

TEST_F(ColladaDocumentTest, PolygonsBecomeFansOfTriangles) {
  const std::string vertex_only = "<input semantic='VERTEX' source='#g-vtx' offset='0'/>";
  // A polygon of n vertices gives n - 2 triangles, all sharing its first vertex. The five indices
  // 3 2 1 0 2 become 3 2 1, 3 1 0 and 3 0 2, and the triangle after them brings the count to 4.
  const struct {
    const char* ps;
    u32 count;
    std::vector<u32> indices;
  } cases[] = {
      {"<p>0 1 2</p><p>1 2 3</p><p>2 3 0</p>", 3, {0, 1, 2, 1, 2, 3, 2, 3, 0}},
      {"<p>0 1 2 3</p>", 2, {0, 1, 2, 0, 2, 3}},
      {"<p>3 2 1 0 2</p><p>0 1 2</p>", 4, {3, 2, 1, 3, 1, 0, 3, 0, 2, 0, 1, 2}},
      {"<p>0.9 1.2 2.7</p>", 1, {0, 1, 2}},  // integer parts
  };
  for (const auto& c : cases) {
    // The count of 9 matches none of the cases: for polygons the triangles are counted from the p
    // elements, whereas a triangles element must hold as many indices as its count says.
    ColladaDocument* d = read(collada_text(mesh_text("<polygons count='9'>" + vertex_only + c.ps + "</polygons>")));
    ASSERT_TRUE(d->ok()) << c.ps;
    const collada::Primitive& p = *d->_geometries[0]->primitives[0];
    EXPECT_EQ(p.count, c.count) << c.ps;
    EXPECT_EQ(std::vector<u32>(p.indices.begin(), p.indices.end()), c.indices) << c.ps;
    allocator.make_delete(d);
  }

  // Tuples of several inputs move whole.
  ColladaDocument* d = read(collada_text(mesh_text(std::string("<polygons count='1'>") + INPUTS +
                                                   "<p>0 0 0  1 0 1  2 0 2  3 0 3</p></polygons>")));
  const collada::Primitive& quad = *d->_geometries[0]->primitives[0];
  // Twelve indices with three inputs are four vertices, so two triangles; the first and third
  // tuples appear twice, each as a unit.
  EXPECT_EQ(std::vector<u32>(quad.indices.begin(), quad.indices.end()),
            (std::vector<u32>{0, 0, 0, 1, 0, 1, 2, 0, 2, 0, 0, 0, 2, 0, 2, 3, 0, 3}));
  allocator.make_delete(d);
}

TEST_F(ColladaDocumentTest, AMeshWithoutPrimitivesHasNoStreams) {
  ColladaDocument* d = read(collada_text(mesh_text("")));
  ASSERT_TRUE(d->ok());
  EXPECT_EQ(d->_geometries[0]->primitives.size(), 0u);
  // Streams are made from the inputs of the first primitive, so without one there is nothing to
  // make them from.
  EXPECT_EQ(d->_geometries[0]->streams.size(), 0u);
  allocator.make_delete(d);
}

TEST_F(ColladaDocumentTest, DamagedOrUnsupportedGeometriesAreRefusedNamingTheFile) {
  // A single input at offset 0 means one index per vertex, so the index counts in the messages
  // below are vertex counts as well.
  const std::string vertex = "<input semantic='VERTEX' source='#g-vtx' offset='0'/>";
  // The expected messages quote the condition of the failed assertion, so rewriting a condition in
  // the reader changes them even if its behaviour stays the same.
  const std::string unsupported =
      "Assertion failed: strcmp(name, unsupported) != 0\nUnsupported primitive: ";
  // Several cases sit just past a limit: 4294967296 is one more than 32 bits hold, two float4x4
  // params and a float make 33 component positions, and a float4 with a float makes 5 components
  // where a stream may have 4. An index written as 2e1 is refused although float lists accept
  // exponents. Two unnamed params leave a stream with 0 components.
  const struct {
    std::string geometries;
    std::string message;
  } cases[] = {
      {"<geometry id='c'><convex_mesh/></geometry>",
       "Assertion failed: mesh.exists()\nOnly mesh nodes supported for geometry (\"c\")"},
      {mesh_text("<polylist count='1'/>"), unsupported + "polylist (geometry \"g\")"},
      {mesh_text("<lines count='1'/>"), unsupported + "lines (geometry \"g\")"},
      {mesh_text("<trifans count='1'/>"), unsupported + "trifans (geometry \"g\")"},
      {mesh_text("<polygons count='1'>" + vertex + "<ph><p>0 1 2</p><h>0 1 2</h></ph></polygons>"),
       "Assertion failed: !named(p, \"ph\")\nA polygon with holes in geometry \"g\""},
      {mesh_text("<polygons count='1'>" + vertex + "<p>0 1</p></polygons>"),
       "A polygon of geometry \"g\" has 2 indices: not three or more vertices of 1 each"},
      {mesh_text("<polygons count='1'>" + std::string(INPUTS) + "<p>0 0 0 1 0 1 2 0</p></polygons>"),
       "A polygon of geometry \"g\" has 8 indices: not three or more vertices of 3 each"},
      {mesh_text("<triangles count='2'>" + vertex + "<p>0 1 2 0 2</p></triangles>"),
       "The triangles of geometry \"g\" hold 5 indices of the 6 their count needs"},
      {mesh_text("<triangles count='1'>" + vertex + "<p>0 -1 2</p></triangles>"),
       "Invalid index \"-1\" in triangles of geometry \"g\""},
      {mesh_text("<triangles count='1'>" + vertex + "<p>0 1 4294967296</p></triangles>"),
       "Invalid index \"4294967296\" in triangles of geometry \"g\""},
      {mesh_text("<triangles count='1'>" + vertex + "<p>0 1 2e1</p></triangles>"),
       "Invalid index \"2e1\" in triangles of geometry \"g\""},
      {mesh_text("<polygons count='1'>" + vertex + "<p>0 1 x</p></polygons>"),
       "Invalid index \"x\" in polygons of geometry \"g\""},
      {mesh_text("<triangles>" + vertex + "<p>0 1 2</p></triangles>"),
       "Missing attribute \"count\" of element \"triangles\""},
      {mesh_text("<triangles count='1'><input semantic='VERTEX' source='#g-vtx'/><p>0 1 2</p></triangles>"),
       "Missing attribute \"offset\" of element \"input\""},
      {mesh_text("<triangles count='one'>" + vertex + "<p>0 1 2</p></triangles>"),
       "Attribute \"count\" of element \"triangles\" is no count: \"one\""},
      {mesh_text("<triangles count='1'>" + vertex + "<input semantic='NORMAL' source='#nothing' offset='0'/>"
                 "<p>0 1 2</p></triangles>"),
       "Assertion failed: source != sources.end()\nSource \"nothing\" of input \"NORMAL\" of geometry \"g\""},
      {"<geometry id='v'><mesh><vertices><input semantic='POSITION' source='#none'/></vertices></mesh></geometry>",
       "Assertion failed: sources.has(source)\nSource \"none\" of the vertices of geometry \"v\""},
      {"<geometry id='v'><mesh><vertices><input semantic='POSITION' source='none'/></vertices></mesh></geometry>",
       "Assertion failed: uri[0] == '#'\nReference \"none\" of element \"input\""},
      {"<geometry id='s'><mesh>" + float_source("s-pos", "1 2 3", 2, 3, XYZ) + "</mesh></geometry>",
       "The accessor of source \"s-pos\" reads 6 values of an array of 3"},
      {"<geometry id='s'><mesh>" + float_source("s-pos", "1 2 x", 1, 3, XYZ) + "</mesh></geometry>",
       "Invalid number \"x\" in array \"s-pos-array\" of geometry \"s\""},
      {"<geometry id='s'><mesh>" + float_source("s-pos", "1 2 1e50", 1, 3, XYZ) + "</mesh></geometry>",
       "Invalid number \"1e50\" in array \"s-pos-array\" of geometry \"s\""},
      {"<geometry id='s'><mesh><source id='s-pos'><float_array>1</float_array></source></mesh></geometry>",
       "Missing attribute \"id\" of element \"float_array\""},
      {"<geometry id='s'><mesh><source id='s-pos'><technique_common><accessor source='#x' count='0'/>"
       "</technique_common></source></mesh></geometry>",
       "Assertion failed: array != arrays.end()\nArray \"x\" of source \"s-pos\""},
      {"<geometry id='s'><mesh><source id='s-pos'><float_array id='a'>1</float_array><technique_common>"
       "<accessor source='#a'/></technique_common></source></mesh></geometry>",
       "Missing attribute \"count\" of element \"accessor\""},
      {"<geometry id='s'><mesh><source id='s-pos'><float_array id='a'>1</float_array><technique_common>"
       "<accessor source='#a' count='1'><param name='X' type='float'/><extra/></accessor></technique_common>"
       "</source></mesh></geometry>",
       "Assertion failed: named(param, \"param\")\nElement \"extra\" in the accessor of source \"s-pos\""},
      {"<geometry id='s'><mesh><source id='s-pos'><float_array id='a'>1</float_array><technique_common>"
       "<accessor source='#a' count='1'><param name='M' type='float4x4'/><param name='M' type='float4x4'/>"
       "<param name='X' type='float'/></accessor></technique_common></source></mesh></geometry>",
       "The accessor of source \"s-pos\" describes more than 32 component positions"},
      {"<geometry id='s'><mesh>" + float_source("s-m", "1 2 3 4 5", 1, 5, "<param name='A' type='float4'/><param name='B' type='float'/>") +
       "<triangles count='1'><input semantic='TEXCOORD' source='#s-m' offset='0'/><p>0 0 0</p></triangles></mesh></geometry>",
       "Stream \"TEXCOORD\" of geometry \"s\" has 5 components, not 1 to 4"},
      {"<geometry id='s'><mesh>" + float_source("s-m", "1 2", 1, 2, "<param type='float'/><param type='float'/>") +
       "<triangles count='1'><input semantic='TEXCOORD' source='#s-m' offset='0'/><p>0 0 0</p></triangles></mesh></geometry>",
       "Stream \"TEXCOORD\" of geometry \"s\" has 0 components, not 1 to 4"},
  };
  // The table leaves out the file's name, which each message must end with and which is added
  // here.
  for (const auto& c : cases)
    EXPECT_EQ(error_of(collada_text(c.geometries)), c.message + " in t.dae") << c.geometries;

  // Damaged XML is refused the same way, with its line and column.
  EXPECT_EQ(error_of("<COLLADA>\n<asset></COLLADA>"),
            "Assertion failed: strncmp(p, node._name.c_str(), node._name.size()) == 0\nt.dae:2:10: Element \"asset\" "
            "must close here, with \"</asset>\"");
}

TEST_F(ColladaDocumentTest, WhereTheReporterReturnsTheReadEndsAtTheFirstError) {
  // While this object lives, a reported error returns to its caller instead of ending the read, so
  // the reader itself has to stop.
  test::ReturningErrors returning;
  test::LogCapture log;
  const std::string first = mesh_text(std::string("<triangles count='1'>") + INPUTS + "<p>0 0 0 1 0 1 2 0 2</p></triangles>");
  // Two unsupported primitives in one mesh: a reader that went on after the polylist would report
  // the lines too, and the count below would be 2.
  const std::string damaged = "<geometry id='h'><mesh><polylist/><lines/></mesh></geometry>";
  for (const std::string& text : {collada_text(first + damaged), std::string("<COLLADA><asset>")}) {
    // Each text must be counted alone, without the reports of the one before.
    log.clear();
    ColladaDocument* d = read(text);
    // A failed read still gives a document, which says so through ok and has to be deleted like a
    // good one.
    EXPECT_FALSE(d->ok());
    size_t reports = 0;
    // Counts the reports by their common start; searching from one past the last match moves on to
    // the next.
    for (size_t at = log.text().find("Error in"); at != std::string::npos; at = log.text().find("Error in", at + 1))
      ++reports;
    EXPECT_EQ(reports, 1u);
    allocator.make_delete(d);
  }
}

TEST_F(ColladaDocumentTest, SourcesOfControllersAndAnimationsReadTypedArrays) {
  // An empty document, needed only because reading a source is one of its methods.
  ColladaDocument* d = read(collada_text(""));
  // Lists end at the first token that is not of their type and keep what came before: "1 -2 x 3"
  // gives two ints, and "true false" gives no bools because they are written as 0 and 1. Names are
  // split at white space.
  const struct {
    const char* array;
    u32 floats, ints, bools, names;
    const char* first_name;
  } cases[] = {
      {"<float_array id='a'>1 2.5</float_array>", 2, 0, 0, 0, ""},
      {"<int_array id='a'>1 -2 x 3</int_array>", 0, 2, 0, 0, ""},
      {"<bool_array id='a'>1 0 1</bool_array>", 0, 0, 3, 0, ""},
      {"<bool_array id='a'>true false</bool_array>", 0, 0, 0, 0, ""},
      {"<Name_array id='a'> j_1\n j_2 </Name_array>", 0, 0, 0, 2, "j_1"},
      {"<IDREF_array id='a'>n1 n2</IDREF_array>", 0, 0, 0, 2, "n1"},
  };
  for (const auto& c : cases) {
    const std::string text = std::string("<source id='s'>") + c.array +
                             "<technique_common><accessor source='#a' count='2'><param name='V' type='float'/>"
                             "</accessor></technique_common><technique profile='x'/></source>";
    XmlDocument xml(text.c_str(), u32(text.size()), allocator, "t.dae");
    // Fresh maps for each case, since all the cases use the same ids.
    Map<String, collada::SourceArray*> arrays(allocator);
    Map<String, collada::Source> sources(allocator);
    d->read_source(xml.root(), arrays, sources);
    ASSERT_TRUE(sources.has(String("s"))) << c.array;
    const collada::Source& s = sources.find(String("s"))->value;
    const collada::SourceArray& a = *arrays.find(String("a"))->value;
    EXPECT_EQ(a.floats.size(), c.floats) << c.array;
    EXPECT_EQ(a.ints.size(), c.ints) << c.array;
    EXPECT_EQ(a.bools.size(), c.bools) << c.array;
    EXPECT_EQ(a.names.size(), c.names) << c.array;
    // Only the accessor of the type that was read gets an array. When no value was read all four
    // stay null, and the source is still accepted although its accessor asks for two elements.
    EXPECT_EQ(s.floats.array != nullptr, c.floats != 0) << c.array;
    EXPECT_EQ(s.ints.array != nullptr, c.ints != 0) << c.array;
    EXPECT_EQ(s.bools.array != nullptr, c.bools != 0) << c.array;
    EXPECT_EQ(s.names.array != nullptr, c.names != 0) << c.array;
    // Also reads from accessors without names, which must answer with an empty string.
    EXPECT_STREQ(s.names.get(0).c_str(), c.first_name) << c.array;
    if (c.floats) {
      // The accessor states neither offset nor stride, so element 1 is simply the second value.
      EXPECT_EQ(s.floats.get(1), 2.5f);
    }
  }
  const std::string unknown = "<source id='s'><vector_array id='a'/></source>";
  XmlDocument xml(unknown.c_str(), u32(unknown.size()), allocator, "t.dae");
  Map<String, collada::SourceArray*> arrays(allocator);
  Map<String, collada::Source> sources(allocator);
  EXPECT_FATAL(d->read_source(xml.root(), arrays, sources), "unknown array type\nElement \"vector_array\" in t.dae");
  // The document has no nodes, and an unknown sid gives an empty name and no error.
  EXPECT_TRUE(d->node_name_for_sid(String("anything")).empty());
  allocator.make_delete(d);
}

}  // namespace
}  // namespace tundra
