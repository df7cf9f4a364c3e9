// Asset import against its peers, measured in one run on one generated COLLADA text of about
// 40 MB (meshes of positions, normals, uvs and triangles): the XML parser against pugixml,
// tinyxml2 and rapidxml (each building its tree) and expat (a stream parser whose handlers only
// count); ColladaDocument against libassimp's COLLADA import without post-processing, in time
// and in peak memory ("peak_MB": the growth of the peak resident set of a child process that
// reads the text once); parse_float_list against strtof and std::from_chars on the same numbers.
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
constexpr size_t TARGET_SIZE = 40u << 20;

void append_numbers(std::string& out, std::mt19937& random, u32 n, double range) {
  std::uniform_real_distribution<double> d(-range, range);
  char number[32];
  for (u32 i = 0; i < n; ++i) {
    snprintf(number, sizeof number, i % 12 == 11 ? "%.6f\n" : "%.6f ", d(random));
    out += number;
  }
}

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

const std::string& collada_text() {
  static const std::string text = [] {
    std::mt19937 random(11);
    std::string out = "<?xml version='1.0' encoding='utf-8'?>\n<COLLADA version='1.4.1'><asset><contributor>"
                      "<author>bench</author></contributor><unit meter='0.01'/></asset><library_geometries>\n";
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
      std::uniform_int_distribution<u32> index(0, VERTICES - 1);
      char number[16];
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

void report_size(benchmark::State& state) {
  state.SetBytesProcessed(i64(state.iterations()) * i64(collada_text().size()));
  state.counters["MB"] = f64(collada_text().size()) / (1 << 20);
}

void BM_Xml_Tundra(benchmark::State& state) {
  const std::string& text = collada_text();
  for (auto _ : state) {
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
    benchmark::DoNotOptimize(document.load_buffer(text.data(), text.size()));
  }
  report_size(state);
}

void BM_Xml_Tinyxml2(benchmark::State& state) {
  const std::string& text = collada_text();
  for (auto _ : state) {
    tinyxml2::XMLDocument document;
    benchmark::DoNotOptimize(document.Parse(text.data(), text.size()));
  }
  report_size(state);
}

// rapidxml parses in place and changes its input: each pass gets a fresh copy, made untimed.
void BM_Xml_Rapidxml(benchmark::State& state) {
  const std::string& text = collada_text();
  std::vector<char> copy(text.size() + 1);
  for (auto _ : state) {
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
    XML_Parser parser = XML_ParserCreate(nullptr);
    u64 events = 0;
    XML_SetUserData(parser, &events);
    XML_SetElementHandler(
        parser, [](void* user, const XML_Char*, const XML_Char**) { ++*static_cast<u64*>(user); },
        [](void* user, const XML_Char*) { ++*static_cast<u64*>(user); });
    XML_SetCharacterDataHandler(parser, [](void* user, const XML_Char*, int) { ++*static_cast<u64*>(user); });
    if (XML_Parse(parser, text.data(), int(text.size()), 1) != XML_STATUS_OK)
      state.SkipWithError("expat refused the text");
    XML_ParserFree(parser);
    benchmark::DoNotOptimize(events);
  }
  report_size(state);
}

// The growth of the peak resident set, in MB, of a child process that runs `read` once.
f64 child_peak_mb(const std::function<void()>& read) {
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
    const f64 grown = f64(after.ru_maxrss - before.ru_maxrss) / 1024.0;
    const ssize_t written = write(channel[1], &grown, sizeof grown);
    _exit(written == sizeof grown ? 0 : 1);
  }
  close(channel[1]);
  f64 grown = -1.0;
  if (read_all(channel[0], &grown, sizeof grown) != sizeof grown)
    grown = -1.0;
  close(channel[0]);
  waitpid(child, nullptr, 0);
  return grown;
}

void BM_Collada_Tundra(benchmark::State& state) {
  const std::string& text = collada_text();
  const auto read = [&] {
    ColladaDocument document(text.c_str(), u32(text.size()), "bench.dae", *page_allocator());
    benchmark::DoNotOptimize(document._geometries.size());
  };
  for (auto _ : state)
    read();
  report_size(state);
  state.counters["peak_MB"] = child_peak_mb(read);
}

void BM_Collada_Libassimp(benchmark::State& state) {
  const std::string& text = collada_text();
  const auto read = [&] {
    Assimp::Importer importer;
    const aiScene* scene = importer.ReadFileFromMemory(text.data(), text.size(), 0, "dae");
    benchmark::DoNotOptimize(scene);
  };
  for (auto _ : state)
    read();
  report_size(state);
  state.counters["peak_MB"] = child_peak_mb(read);
}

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
    ArenaAllocator arena("bench_floats", *page_allocator(), ColladaDocument::BLOCK_SIZE, false);
    Vector<f32> values(arena);
    benchmark::DoNotOptimize(collada::parse_float_list(text.c_str(), values));
    benchmark::DoNotOptimize(values.data());
  }
  state.SetItemsProcessed(i64(state.iterations()) << 20);
}

void BM_Floats_Strtof(benchmark::State& state) {
  const std::string& text = number_text();
  std::vector<f32> values;
  for (auto _ : state) {
    values.clear();
    const char* p = text.c_str();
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
      while (p < last && (*p == ' ' || *p == '\n'))
        ++p;
      f32 v;
      const std::from_chars_result r = std::from_chars(p, last, v);
      if (r.ec != std::errc())
        break;
      values.push_back(v);
      p = r.ptr;
    }
    benchmark::DoNotOptimize(values.data());
  }
  state.SetItemsProcessed(i64(state.iterations()) << 20);
}

BENCHMARK(BM_Xml_Tundra)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Xml_Pugixml)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Xml_Tinyxml2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Xml_Rapidxml)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Xml_Expat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Collada_Tundra)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Collada_Libassimp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Floats_ParseFloatList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Floats_Strtof)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Floats_FromChars)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tundra
