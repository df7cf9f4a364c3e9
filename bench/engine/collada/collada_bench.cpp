// Asset import against its peers, measured in one run on one generated COLLADA text of about
// 40 MB (meshes of positions, normals, uvs and triangles): the XML parser against pugixml,
// tinyxml2 and rapidxml (each building its tree) and expat (a stream parser whose handlers only
// count); ColladaDocument against libassimp's COLLADA import without post-processing, in time
// and in peak memory ("peak_MB": the growth of the peak resident set of a child process that
// reads the text once); parse_float_list against strtof and std::from_chars on the same numbers.
// A second generated document is a skinned character: a chain of 100 joints, a mesh of 20,000
// vertices each weighted to one to four of them, and 1,000 matrix channels of 30 keys (ten per
// joint), read by ColladaDocument and by libassimp's COLLADA import. (libassimp's import crashes on
// a vcount or v list that starts with a line break, so those two lists start with a number.)
#include <assimp/Importer.hpp>
#include <assimp/scene.h>
#include <benchmark/benchmark.h>
#include <expat.h>
#include <rapidxml/rapidxml.hpp>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <pugixml.hpp>
#include <random>
#include <string>
#include <vector>

#include "engine/collada/collada_document.h"
#include "engine/collada/xml_document.h"
#include "foundation/memory/arena_allocator.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/page_allocator.h"

namespace tundra {
namespace {

constexpr u32 VERTICES = 2000;
constexpr u32 TRIANGLES = 4000;
// 40 * 2^20 bytes. It is a threshold and not an exact size, since meshes are appended whole.
constexpr size_t TARGET_SIZE = 40u << 20;

// Writes twelve numbers to a line, each followed by a space or line break, so the text always ends
// in a separator. With the ranges used here the longest entry, "-100.000000" and its separator, is
// 12 characters and fits the buffer.
void append_numbers(std::string& out, std::mt19937& random, u32 n, double range) {
  std::uniform_real_distribution<double> d(-range, range);
  char number[32];
  for (u32 i = 0; i < n; ++i) {
    snprintf(number, sizeof number, i % 12 == 11 ? "%.6f\n" : "%.6f ", d(random));
    out += number;
  }
}

// Components must be 2 or 3, as the parameter names come from tables of those sizes. The array's
// count is in numbers and the accessor's in elements: positions have 6,000 numbers, count 2,000
// and stride 3.
void append_source(std::string& out, std::mt19937& random, const std::string& id, u32 components, double range) {
  static const char* const NAMES[] = {"X", "Y", "Z"};
  static const char* const UV[] = {"S", "T"};
  out += "<source id='" + id + "'><float_array id='" + id + "-array' count='" + std::to_string(VERTICES * components) +
         "'>\n";
  append_numbers(out, random, VERTICES * components, range);
  out += "</float_array><technique_common><accessor source='#" + id + "-array' count='" + std::to_string(VERTICES) +
         "' stride='" + std::to_string(components) + "'>";
  for (u32 c = 0; c < components; ++c)
    out += std::string("<param name='") + (components == 2 ? UV[c] : NAMES[c]) + "' type='float'/>";
  out += "</accessor></technique_common></source>\n";
}

// The text is built on the first call and kept until the program ends. Benchmarks fetch it before
// their timed loop, so generation is not measured, and the fixed seed gives all of them the same
// input.
const std::string& collada_text() {
  static const std::string text = [] {
    std::mt19937 random(11);
    std::string out = "<?xml version='1.0' encoding='utf-8'?>\n<COLLADA version='1.4.1'><asset><contributor>"
                      "<author>bench</author></contributor><unit meter='0.01'/></asset><library_geometries>\n";
    // The size is tested before a mesh is begun, so the text ends with the mesh that crosses the
    // target and exceeds it by less than one mesh plus the closing tags.
    for (u32 g = 0; out.size() < TARGET_SIZE; ++g) {
      const std::string id = "mesh" + std::to_string(g);
      out += "<geometry id='" + id + "' name='" + id + "'><mesh>\n";
      append_source(out, random, id + "-positions", 3, 100.0);
      append_source(out, random, id + "-normals", 3, 1.0);
      append_source(out, random, id + "-map1", 2, 1.0);
      out += "<vertices id='" + id + "-vertices'><input semantic='POSITION' source='#" + id + "-positions'/></vertices>\n";
      out += "<triangles material='m' count='" + std::to_string(TRIANGLES) + "'><input semantic='VERTEX' source='#" + id +
             "-vertices' offset='0'/><input semantic='NORMAL' source='#" + id +
             "-normals' offset='1'/><input semantic='TEXCOORD' source='#" + id + "-map1' offset='2' set='1'/><p>\n";
      // Both bounds are inclusive, hence VERTICES - 1. One range serves all three inputs because
      // every source has VERTICES elements.
      std::uniform_int_distribution<u32> index(0, VERTICES - 1);
      char number[16];
      // Nine indices make a triangle: three corners, each with a vertex, normal and uv index at
      // offsets 0, 1 and 2. That is 36,000 per mesh, and a line of 27 holds three triangles.
      for (u32 i = 0; i < TRIANGLES * 9; ++i) {
        snprintf(number, sizeof number, i % 27 == 26 ? "%u\n" : "%u ", index(random));
        out += number;
      }
      out += "</p></triangles></mesh></geometry>\n";
    }
    out += "</library_geometries><library_visual_scenes><visual_scene/></library_visual_scenes></COLLADA>\n";
    return out;
  }();
  return text;
}

constexpr u32 JOINTS = 100;
constexpr u32 SKINNED_VERTICES = 20000;
// Channels are dealt out to joints by c % JOINTS, so a multiple of JOINTS keeps the number per
// joint equal: 1,000 / 100 = 10.
constexpr u32 CHANNELS = 1000;
constexpr u32 KEYS = 30;

// Each key is an identity matrix written row by row, with a random translation as the last number
// of its first three rows. A line takes at most 53 characters, well within the buffer.
void append_matrix_keys(std::string& out, std::mt19937& random, u32 keys) {
  std::uniform_real_distribution<double> d(-10.0, 10.0);
  char number[96];
  for (u32 k = 0; k < keys; ++k) {
    snprintf(number, sizeof number, "1 0 0 %.4f 0 1 0 %.4f 0 0 1 %.4f 0 0 0 1\n", d(random), d(random), d(random));
    out += number;
  }
}

// Like collada_text, built once with its own fixed seed. The parts are tied together by ids
// written in separate places: the skin names the mesh, its joint names are the nodes' sids, and
// the animation channels address those nodes' matrices. Renaming one means renaming the others.
const std::string& skinned_collada_text() {
  static const std::string text = [] {
    std::mt19937 random(23);
    std::string out = "<?xml version='1.0' encoding='utf-8'?>\n<COLLADA version='1.4.1'><asset><unit meter='0.01'/>"
                      "<up_axis>Y_UP</up_axis></asset><library_geometries>\n<geometry id='body' name='body'><mesh>\n";
    const std::string n = std::to_string(SKINNED_VERTICES);
    out += "<source id='body-positions'><float_array id='body-positions-array' count='" +
           std::to_string(SKINNED_VERTICES * 3) + "'>\n";
    append_numbers(out, random, SKINNED_VERTICES * 3, 100.0);
    out += "</float_array><technique_common><accessor source='#body-positions-array' count='" + n +
           "' stride='3'><param name='X' type='float'/><param name='Y' type='float'/><param name='Z' type='float'/>"
           "</accessor></technique_common></source>\n<vertices id='body-vertices'><input semantic='POSITION' "
           "source='#body-positions'/></vertices>\n<triangles material='m' count='" +
           std::to_string(SKINNED_VERTICES) + "'><input semantic='VERTEX' source='#body-vertices' offset='0'/><p>\n";
    std::uniform_int_distribution<u32> vertex(0, SKINNED_VERTICES - 1);
    // The first 20,000 corners count up through the vertices, so each vertex is used by at least
    // one triangle; the other 40,000 are random. There is one index per corner, because VERTEX is
    // the only input.
    for (u32 i = 0; i < SKINNED_VERTICES * 3; ++i)
      out += std::to_string(i < SKINNED_VERTICES ? i : vertex(random)) + (i % 24 == 23 ? "\n" : " ");
    out += "</p></triangles></mesh></geometry>\n</library_geometries>\n<library_controllers><controller id='skin'>"
           "<skin source='#body'><bind_shape_matrix>1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1</bind_shape_matrix>\n"
           "<source id='skin-joints'><Name_array id='skin-joints-array' count='" + std::to_string(JOINTS) + "'>";
    // These names must equal the sid values given to the nodes further down, which is how a skin's
    // joints are matched to the scene.
    for (u32 j = 0; j < JOINTS; ++j)
      out += "j" + std::to_string(j) + " ";
    out += "</Name_array><technique_common><accessor source='#skin-joints-array' count='" + std::to_string(JOINTS) +
           "' stride='1'><param name='JOINT' type='name'/></accessor></technique_common></source>\n"
           "<source id='skin-bind'><float_array id='skin-bind-array' count='" + std::to_string(JOINTS * 16) + "'>\n";
    for (u32 j = 0; j < JOINTS; ++j)
      out += "1 0 0 0 0 1 0 " + std::to_string(-10.0 * j) + " 0 0 1 0 0 0 0 1\n";
    out += "</float_array><technique_common><accessor source='#skin-bind-array' count='" + std::to_string(JOINTS) +
           "' stride='16'><param name='TRANSFORM' type='float4x4'/></accessor></technique_common></source>\n";
    // Every vertex has one to four influences; their weights are listed one per influence.
    std::uniform_int_distribution<u32> influences(1, 4), joint(0, JOINTS - 1);
    // The counts are drawn before anything is written: the total is needed for the count attribute
    // ahead of the weights, and the single counts again for both vcount and v. At an average of
    // 2.5 influences the total is around 50,000.
    std::vector<u32> counts(SKINNED_VERTICES);
    u32 weights = 0;
    for (u32& c : counts)
      weights += c = influences(random);
    out += "<source id='skin-weights'><float_array id='skin-weights-array' count='" + std::to_string(weights) + "'>\n";
    // Weights are drawn independently and are not scaled to add up to one per vertex.
    std::uniform_real_distribution<double> weight(0.05, 1.0);
    char number[16];
    for (u32 w = 0; w < weights; ++w) {
      snprintf(number, sizeof number, w % 12 == 11 ? "%.4f\n" : "%.4f ", weight(random));
      out += number;
    }
    out += "</float_array><technique_common><accessor source='#skin-weights-array' count='" + std::to_string(weights) +
           "' stride='1'><param name='WEIGHT' type='float'/></accessor></technique_common></source>\n"
           "<joints><input semantic='JOINT' source='#skin-joints'/><input semantic='INV_BIND_MATRIX' "
           "source='#skin-bind'/></joints>\n<vertex_weights count='" + n + "'><input semantic='JOINT' "
           "source='#skin-joints' offset='0'/><input semantic='WEIGHT' source='#skin-weights' offset='1'/><vcount>";
    // The separator follows its number, so the list opens with a digit directly after the tag.
    // Keep it so: a line break there is what libassimp's import cannot take.
    for (u32 i = 0; i < SKINNED_VERTICES; ++i)
      out += std::to_string(counts[i]) + (i % 40 == 39 ? "\n" : " ");
    out += "</vcount><v>";
    // w runs on across vertices, so each weight is referenced exactly once and in order: counts of
    // 2 and 3 give weights 0 1 and then 2 3 4. Joints are random, and one vertex may name the same
    // joint twice.
    for (u32 i = 0, w = 0; i < SKINNED_VERTICES; ++i) {
      for (u32 k = 0; k < counts[i]; ++k, ++w)
        out += std::to_string(joint(random)) + " " + std::to_string(w) + " ";
      out += '\n';
    }
    out += "</v></vertex_weights></skin></controller></library_controllers>\n<library_animations>\n";
    // Times and interpolation names are the same for all channels, so they are built once and
    // copied into each. With 30 keys the times run from 0.000000 to 0.966667 in steps of 1/30 s.
    std::string times;
    for (u32 k = 0; k < KEYS; ++k)
      times += std::to_string(k / 30.0) + " ";
    std::string linear;
    for (u32 k = 0; k < KEYS; ++k)
      linear += "LINEAR ";
    // Each channel carries its own input, output and interpolation sources, joined by a sampler.
    // The target wraps around the joints: channels 0, 100, ... 900 all drive j0/matrix. The index
    // in the id keeps the ids distinct.
    for (u32 c = 0; c < CHANNELS; ++c) {
      const std::string id = "a" + std::to_string(c);
      out += "<animation id='" + id + "'><source id='" + id + "-in'><float_array id='" + id + "-in-array' count='" +
             std::to_string(KEYS) + "'>" + times + "</float_array><technique_common><accessor source='#" + id +
             "-in-array' count='" + std::to_string(KEYS) + "' stride='1'><param name='TIME' type='float'/></accessor>"
             "</technique_common></source>\n<source id='" + id + "-out'><float_array id='" + id + "-out-array' count='" +
             std::to_string(KEYS * 16) + "'>\n";
      append_matrix_keys(out, random, KEYS);
      out += "</float_array><technique_common><accessor source='#" + id + "-out-array' count='" + std::to_string(KEYS) +
             "' stride='16'><param name='TRANSFORM' type='float4x4'/></accessor></technique_common></source>\n"
             "<source id='" + id + "-ip'><Name_array id='" + id + "-ip-array' count='" + std::to_string(KEYS) + "'>" +
             linear + "</Name_array><technique_common><accessor source='#" + id + "-ip-array' count='" +
             std::to_string(KEYS) + "' stride='1'><param name='INTERPOLATION' type='name'/></accessor>"
             "</technique_common></source>\n<sampler id='" + id + "-sampler'><input semantic='INPUT' source='#" + id +
             "-in'/><input semantic='OUTPUT' source='#" + id + "-out'/><input semantic='INTERPOLATION' source='#" +
             id + "-ip'/></sampler><channel source='#" + id + "-sampler' target='j" +
             std::to_string(c % JOINTS) + "/matrix'/></animation>\n";
    }
    out += "</library_animations>\n<library_visual_scenes><visual_scene id='scene'>\n";
    // The nodes are left open, so each joint becomes the child of the one before it and moves 10
    // along y from it. The sid "matrix" is what the channel targets refer to.
    for (u32 j = 0; j < JOINTS; ++j)
      out += "<node id='j" + std::to_string(j) + "' name='j" + std::to_string(j) + "' sid='j" + std::to_string(j) +
             "' type='JOINT'><matrix sid='matrix'>1 0 0 0 0 1 0 10 0 0 1 0 0 0 0 1</matrix>\n";
    // Closes all the joints at once; the mesh's node after it is therefore a sibling of j0 and not
    // part of the chain.
    for (u32 j = 0; j < JOINTS; ++j)
      out += "</node>";
    out += "\n<node id='body' name='body'><instance_controller url='#skin'><skeleton>#j0</skeleton>"
           "</instance_controller></node></visual_scene></library_visual_scenes>"
           "<scene><instance_visual_scene url='#scene'/></scene></COLLADA>\n";
    return out;
  }();
  return text;
}

// A read from a pipe may deliver fewer bytes than asked for, so it is repeated until the size is
// reached. End of file and errors both stop it and return the bytes so far, so a caller detects
// either by comparing with the size.
ssize_t read_all(int fd, void* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, static_cast<char*>(out) + done, size - done);
    if (n <= 0)
      return ssize_t(done);
    done += size_t(n);
  }
  return ssize_t(done);
}

// Counts the bytes of collada_text, so it fits just the benchmarks that read that text; the
// skinned ones set their own byte count.
void report_size(benchmark::State& state) {
  state.SetBytesProcessed(i64(state.iterations()) * i64(collada_text().size()));
  state.counters["MB"] = f64(collada_text().size()) / (1 << 20);
}

void BM_Xml_Tundra(benchmark::State& state) {
  const std::string& text = collada_text();
  for (auto _ : state) {
    // The arena is declared before the document and so outlives it. Both are rebuilt in each pass,
    // which puts obtaining and returning the memory inside the measured time.
    ArenaAllocator arena("bench_xml", *page_allocator(), ColladaDocument::BLOCK_SIZE, true);
    XmlDocument document(text.c_str(), u32(text.size()), arena, "bench.dae");
    benchmark::DoNotOptimize(document.root().size());
  }
  report_size(state);
}

void BM_Xml_Pugixml(benchmark::State& state) {
  const std::string& text = collada_text();
  for (auto _ : state) {
    pugi::xml_document document;
    // load_buffer leaves the caller's text unchanged by parsing a private copy, so that copy is
    // part of the time, unlike rapidxml's.
    benchmark::DoNotOptimize(document.load_buffer(text.data(), text.size()));
  }
  report_size(state);
}

void BM_Xml_Tinyxml2(benchmark::State& state) {
  const std::string& text = collada_text();
  for (auto _ : state) {
    tinyxml2::XMLDocument document;
    // Parse also works on its own copy of the text, made within the measured time.
    benchmark::DoNotOptimize(document.Parse(text.data(), text.size()));
  }
  report_size(state);
}

// rapidxml parses in place and changes its input: each pass gets a fresh copy, made untimed.
void BM_Xml_Rapidxml(benchmark::State& state) {
  const std::string& text = collada_text();
  // One byte more than the text, for the terminating zero that rapidxml needs to find the end. The
  // tree points into this buffer, so it has to outlive the document.
  std::vector<char> copy(text.size() + 1);
  for (auto _ : state) {
    // The previous pass left its terminators in the buffer, so it is refilled before parsing.
    // Pausing keeps this copy of 40 MB out of the result.
    state.PauseTiming();
    memcpy(copy.data(), text.c_str(), text.size() + 1);
    state.ResumeTiming();
    rapidxml::xml_document<> document;
    document.parse<0>(copy.data());
    benchmark::DoNotOptimize(document.first_node());
  }
  report_size(state);
}

void BM_Xml_Expat(benchmark::State& state) {
  const std::string& text = collada_text();
  for (auto _ : state) {
    // A parser that has been given its final piece cannot take another document, so each pass
    // creates its own.
    XML_Parser parser = XML_ParserCreate(nullptr);
    u64 events = 0;
    // Handlers are plain C functions and cannot capture, so they reach the counter through the
    // user pointer. Start tags, end tags and pieces of text all add to it; expat may split one run
    // of text into several pieces.
    XML_SetUserData(parser, &events);
    XML_SetElementHandler(
        parser, [](void* user, const XML_Char*, const XML_Char**) { ++*static_cast<u64*>(user); },
        [](void* user, const XML_Char*) { ++*static_cast<u64*>(user); });
    XML_SetCharacterDataHandler(parser, [](void* user, const XML_Char*, int) { ++*static_cast<u64*>(user); });
    // The final 1 says that no more text follows, so an unfinished document is reported as an
    // error too. The length is an int, which the 40 MB text fits.
    if (XML_Parse(parser, text.data(), int(text.size()), 1) != XML_STATUS_OK)
      state.SkipWithError("expat refused the text");
    XML_ParserFree(parser);
    benchmark::DoNotOptimize(events);
  }
  report_size(state);
}

// The growth of the peak resident set, in MB, of a child process that runs `read` once.
f64 child_peak_mb(const std::function<void()>& read) {
  // A process's peak resident set never falls, so measuring here would include earlier benchmarks.
  // A forked child starts with the text already in memory, and taking the difference around the
  // read leaves that out. Any failure is returned as -1.
  int channel[2];
  if (pipe(channel) != 0)
    return -1.0;
  const pid_t child = fork();
  if (child == 0) {
    struct rusage before{};
    getrusage(RUSAGE_SELF, &before);
    read();
    struct rusage after{};
    getrusage(RUSAGE_SELF, &after);
    // Linux reports ru_maxrss in kilobytes, so dividing by 1,024 gives MB: a growth of 204,800 is
    // 200 MB.
    const f64 grown = f64(after.ru_maxrss - before.ru_maxrss) / 1024.0;
    const ssize_t written = write(channel[1], &grown, sizeof grown);
    // _exit ends the child without running the destructors, exit handlers and output flushing
    // inherited from the parent, which would otherwise print buffered benchmark output twice.
    _exit(written == sizeof grown ? 0 : 1);
  }
  // The parent gives up its write end before reading. If it stayed open, a child that died without
  // writing would leave the read waiting forever instead of reaching the end of file.
  close(channel[1]);
  f64 grown = -1.0;
  if (read_all(channel[0], &grown, sizeof grown) != sizeof grown)
    grown = -1.0;
  close(channel[0]);
  // Collects the child's exit so that it does not remain as a zombie. Its status is not needed, as
  // a missing result has already become -1.
  waitpid(child, nullptr, 0);
  return grown;
}

void BM_Collada_Tundra(benchmark::State& state) {
  const std::string& text = collada_text();
  // The same function is timed and then run once in the child, so both figures describe the same
  // work. The document is destroyed at its end, so releasing the memory counts towards the time.
  const auto read = [&] {
    ColladaDocument document(text.c_str(), u32(text.size()), "bench.dae", *page_allocator());
    benchmark::DoNotOptimize(document._geometries.size());
  };
  for (auto _ : state)
    read();
  report_size(state);
  // Taken after the loop, so the fork and the extra read do not enter the timing.
  state.counters["peak_MB"] = child_peak_mb(read);
}

void BM_Collada_Libassimp(benchmark::State& state) {
  const std::string& text = collada_text();
  const auto read = [&] {
    Assimp::Importer importer;
    // The flags of 0 request no post-processing, and "dae" selects the format, as there is no file
    // name to tell it. The importer owns the scene and frees it when read returns.
    const aiScene* scene = importer.ReadFileFromMemory(text.data(), text.size(), 0, "dae");
    benchmark::DoNotOptimize(scene);
  };
  for (auto _ : state)
    read();
  report_size(state);
  state.counters["peak_MB"] = child_peak_mb(read);
}

// The skinned character: the reader's records against libassimp's scene of the same text.
void BM_SkinnedCollada_Tundra(benchmark::State& state) {
  const std::string& text = skinned_collada_text();
  const auto read = [&] {
    ColladaDocument document(text.c_str(), u32(text.size()), "bench.dae", *page_allocator());
    // A reader that dropped parts of the document would look fast, so the single skin and all
    // 1,000 animations are checked on each pass. In the child of child_peak_mb this marks just the
    // child's copy of the state.
    if (document._skins.size() != 1 || document._animations.size() != CHANNELS)
      state.SkipWithError("the skinned document was not read whole");
    benchmark::DoNotOptimize(document._skins.size());
  };
  for (auto _ : state)
    read();
  state.SetBytesProcessed(i64(state.iterations()) * i64(text.size()));
  state.counters["peak_MB"] = child_peak_mb(read);
}

void BM_SkinnedCollada_Libassimp(benchmark::State& state) {
  const std::string& text = skinned_collada_text();
  const auto read = [&] {
    Assimp::Importer importer;
    const aiScene* scene = importer.ReadFileFromMemory(text.data(), text.size(), 0, "dae");
    // The null test comes first because the others dereference the scene. For animations it asks
    // merely that there are some, and does not depend on how the importer groups the channels.
    if (!scene || scene->mNumMeshes != 1 || !scene->mMeshes[0]->HasBones() || scene->mNumAnimations == 0)
      state.SkipWithError("libassimp did not read the skinned document");
    benchmark::DoNotOptimize(scene);
  };
  for (auto _ : state)
    read();
  state.SetBytesProcessed(i64(state.iterations()) * i64(text.size()));
  state.counters["peak_MB"] = child_peak_mb(read);
}

// Holds 2^20 numbers, and the benchmarks below report iterations << 20 items. Change the two
// together.
const std::string& number_text() {
  static const std::string text = [] {
    std::mt19937 random(5);
    std::string out;
    append_numbers(out, random, 1u << 20, 100.0);
    return out;
  }();
  return text;
}

void BM_Floats_ParseFloatList(benchmark::State& state) {
  const std::string& text = number_text();
  for (auto _ : state) {
    // The arena and vector are new in each pass, so growing the vector is measured every time. The
    // arena comes first because the vector's memory lives in it.
    ArenaAllocator arena("bench_floats", *page_allocator(), ColladaDocument::BLOCK_SIZE, false);
    Vector<f32> values(arena);
    benchmark::DoNotOptimize(collada::parse_float_list(text.c_str(), values));
    benchmark::DoNotOptimize(values.data());
  }
  state.SetItemsProcessed(i64(state.iterations()) << 20);
}

void BM_Floats_Strtof(benchmark::State& state) {
  const std::string& text = number_text();
  // Kept outside the loop: clear() retains the capacity, so after the first pass no more growth is
  // measured. The same holds for the from_chars benchmark.
  std::vector<f32> values;
  for (auto _ : state) {
    values.clear();
    const char* p = text.c_str();
    // strtof skips leading whitespace itself and sets end to where it stopped. For "1.5 2.5 " end
    // moves to 3, then 7; the third call finds no number, leaves end at p and ends the loop. It
    // relies on the terminating zero of c_str().
    for (char* end;; p = end) {
      const f32 v = strtof(p, &end);
      if (end == p)
        break;
      values.push_back(v);
    }
    benchmark::DoNotOptimize(values.data());
  }
  state.SetItemsProcessed(i64(state.iterations()) << 20);
}

void BM_Floats_FromChars(benchmark::State& state) {
  const std::string& text = number_text();
  const char* const last = text.data() + text.size();
  std::vector<f32> values;
  for (auto _ : state) {
    values.clear();
    for (const char* p = text.data(); p < last;) {
      // from_chars does not skip whitespace, so it is done here. Space and line break are the only
      // separators append_numbers writes.
      while (p < last && (*p == ' ' || *p == '\n'))
        ++p;
      f32 v;
      const std::from_chars_result r = std::from_chars(p, last, v);
      // This is also the normal way out: after the last number a separator remains, so the loop is
      // entered once more, skips to the end and gets an error for the empty range.
      if (r.ec != std::errc())
        break;
      values.push_back(v);
      p = r.ptr;
    }
    benchmark::DoNotOptimize(values.data());
  }
  state.SetItemsProcessed(i64(state.iterations()) << 20);
}

// By default benchmarks run in the order of registration, so each of our readers stands before its
// peers. Whichever one first asks for a shared text builds it, so any subset can be run alone.
BENCHMARK(BM_Xml_Tundra)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Xml_Pugixml)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Xml_Tinyxml2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Xml_Rapidxml)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Xml_Expat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Collada_Tundra)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Collada_Libassimp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SkinnedCollada_Tundra)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SkinnedCollada_Libassimp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Floats_ParseFloatList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Floats_Strtof)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Floats_FromChars)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tundra
