// Configuration text and lookups against RapidJSON's DOM, run from a release build:
//   build/release/bin/bench_foundation_config
// Throughput counters are bytes of input (parsing) or of output (writing) per second. The rows
// named Crt run RapidJSON on plain malloc; the context line "plain malloc" says which heap that is.

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>
#include <vector>

#include "bench/support/glibc_heap.h"
#include "foundation/config/const_config.h"
#include "foundation/config/json.h"
#include "foundation/config/simplified_json.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/system_allocator.h"
#include "foundation/memory/temp_allocator.h"

namespace tundra {
namespace {

// A document of unit-like records, about 240 bytes each, to the size asked for.
std::string make_json(size_t bytes) {
  std::string s = "[";
  for (u32 i = 0; s.size() < bytes; ++i) {
    if (i)
      s += ",\n";
    const std::string n = std::to_string(i);
    s += "{\"id\": " + n + ", \"name\": \"unit_" + n + "\", \"position\": [" + std::to_string(i % 100) +
         ".5, -2.25, 3.0], \"scale\": 0." + std::to_string(i % 1000 + 1) +
         ", \"enabled\": true, \"parent\": null, \"tags\": [\"static\", \"shadow\", \"lod_" + std::to_string(i % 4) +
         "\"], \"material\": {\"shader\": \"default\", \"color\": [0.25, 0.5, 0.75, 1.0], \"note\": "
         "\"a \\\"quoted\\\" word\\n\"}}";
  }
  return s + "]";
}

const std::string& json_text(size_t bytes) {
  static std::string one = make_json(1 << 20);
  static std::string ten = make_json(10 << 20);
  return bytes == (1 << 20) ? one : ten;
}

// The same records in simplified JSON, written by the engine's own writer.
const std::string& simplified_text(size_t bytes) {
  static std::string texts[2];
  std::string& s = texts[bytes == (1 << 20) ? 0 : 1];
  if (s.empty()) {
    SystemAllocator a(nullptr);
    DynamicConfigValue records(a);
    parse_json(json_text(bytes).data(), json_text(bytes).data() + json_text(bytes).size(), records);
    DynamicConfigValue root(a);
    root["records"] = records;
    StringStream out(a);
    write_simplified_json(root, out);
    s.assign(out.buffer().begin(), out.buffer().end());
  }
  return s;
}

Allocator& system_allocator() {
  static SystemAllocator* a = new SystemAllocator(nullptr);
  return *a;
}

void parse_tundra(benchmark::State& state, Allocator& a) {
  const std::string& text = json_text(size_t(state.range(0)));
  {
    DynamicConfigValue warm(a);
    parse_json(text.data(), text.data() + text.size(), warm);
  }
  for (auto _ : state) {
    DynamicConfigValue v(a);
    parse_json(text.data(), text.data() + text.size(), v);
    benchmark::DoNotOptimize(v.type());
  }
  state.SetBytesProcessed(i64(state.iterations()) * i64(text.size()));
}

void BM_ParseJson_Tundra_GenericAllocator(benchmark::State& state) { parse_tundra(state, *default_allocator()); }
// A scope of the thread's temp memory: a bump allocator whose memory comes back when the scope
// ends, the engine's counterpart of RapidJSON's memory pool.
void BM_ParseJson_Tundra_TempAllocator(benchmark::State& state) {
  const std::string& text = json_text(size_t(state.range(0)));
  {
    TempAllocator temp;
    DynamicConfigValue warm(temp);
    parse_json(text.data(), text.data() + text.size(), warm);
  }
  for (auto _ : state) {
    TempAllocator temp;
    DynamicConfigValue v(temp);
    parse_json(text.data(), text.data() + text.size(), v);
    benchmark::DoNotOptimize(v.type());
  }
  state.SetBytesProcessed(i64(state.iterations()) * i64(text.size()));
}
void BM_ParseJson_Tundra_SystemAllocator(benchmark::State& state) { parse_tundra(state, system_allocator()); }

void BM_ParseJson_RapidJson_MemoryPool(benchmark::State& state) {
  const std::string& text = json_text(size_t(state.range(0)));
  rapidjson::Document().Parse(text.data(), text.size());
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse(text.data(), text.size());
    benchmark::DoNotOptimize(d.IsArray());
  }
  state.SetBytesProcessed(i64(state.iterations()) * i64(text.size()));
}

void BM_ParseJson_RapidJson_Crt(benchmark::State& state) {
  using CrtDocument = rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::CrtAllocator>;
  const std::string& text = json_text(size_t(state.range(0)));
  CrtDocument().Parse(text.data(), text.size());
  for (auto _ : state) {
    CrtDocument d;
    d.Parse(text.data(), text.size());
    benchmark::DoNotOptimize(d.IsArray());
  }
  state.SetBytesProcessed(i64(state.iterations()) * i64(text.size()));
}

// Both writers on the C heap.
void BM_WriteJson_Tundra(benchmark::State& state) {
  const std::string& text = json_text(size_t(state.range(0)));
  DynamicConfigValue v(system_allocator());
  parse_json(text.data(), text.data() + text.size(), v);
  {
    Vector<char> warm(system_allocator());
    write_json(v, warm, true);
  }
  i64 written = 0;
  for (auto _ : state) {
    Vector<char> out(system_allocator());
    write_json(v, out, true);
    written += out.size();
  }
  state.SetBytesProcessed(written);
}

void BM_WriteJson_RapidJson(benchmark::State& state) {
  using CrtDocument = rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::CrtAllocator>;
  using CrtBuffer = rapidjson::GenericStringBuffer<rapidjson::UTF8<>, rapidjson::CrtAllocator>;
  const std::string& text = json_text(size_t(state.range(0)));
  CrtDocument d;
  d.Parse(text.data(), text.size());
  {
    CrtBuffer warm;
    rapidjson::Writer<CrtBuffer> writer(warm);
    d.Accept(writer);
  }
  i64 written = 0;
  for (auto _ : state) {
    CrtBuffer buffer;
    rapidjson::Writer<CrtBuffer> writer(buffer);
    d.Accept(writer);
    written += i64(buffer.GetSize());
  }
  state.SetBytesProcessed(written);
}

void BM_ParseSimplifiedJson_Tundra(benchmark::State& state) {
  const std::string& text = simplified_text(size_t(state.range(0)));
  {
    DynamicConfigValue warm(*default_allocator());
    parse_simplified_json(text.data(), text.data() + text.size(), warm);
  }
  for (auto _ : state) {
    DynamicConfigValue v(*default_allocator());
    parse_simplified_json(text.data(), text.data() + text.size(), v);
    benchmark::DoNotOptimize(v.type());
  }
  state.SetBytesProcessed(i64(state.iterations()) * i64(text.size()));
}

// A settings object of 80 members with a nested table, looked up member by member.
struct Settings {
  Settings() : value(*default_allocator()) {
    for (u32 i = 0; i < 80; ++i) {
      keys.push_back("setting_" + std::to_string(i));
      value[String(keys.back().c_str())].set_integer(i32(i));
    }
    value["render"]["shadows"]["size"].set_integer(2048);
    blob = make_const_config(value, size, *default_allocator());
  }
  ~Settings() { default_allocator()->deallocate(blob); }
  DynamicConfigValue value;
  std::vector<std::string> keys;
  void* blob;
  u32 size;
};

void BM_Lookup_ConstConfig(benchmark::State& state) {
  const Settings s;
  const ConstConfigValue root(s.blob);
  for (auto _ : state) {
    i64 sum = 0;
    for (const std::string& key : s.keys)
      sum += root[key.c_str()].to_integer();
    sum += root["render"]["shadows"]["size"].to_integer();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(i64(state.iterations()) * i64(s.keys.size() + 3));
}

void BM_Lookup_DynamicConfigValue(benchmark::State& state) {
  const Settings s;
  const DynamicConfigValue& root = s.value;
  for (auto _ : state) {
    i64 sum = 0;
    for (const std::string& key : s.keys)
      sum += root[String(key.c_str())].to_integer();
    sum += root["render"]["shadows"]["size"].to_integer();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(i64(state.iterations()) * i64(s.keys.size() + 3));
}

const bool g_described = (describe_plain_malloc(), true);

// Every row parses or writes once untimed first, so each side's heap, caches and pages are warm
// when the clock starts. The 1 MiB rows run as many times as the library finds steady; the 10 MiB
// rows, where one engine parse may outlast the library's minimum time, run the same fixed count
// on every side, so each repetition compares as many warm parses on both.
constexpr int TEN_MIB_RUNS = 8;
#define SIZES(f)                                                          \
  BENCHMARK(f)->Arg(1 << 20)->Unit(benchmark::kMillisecond);             \
  BENCHMARK(f)->Arg(10 << 20)->Iterations(TEN_MIB_RUNS)->Unit(benchmark::kMillisecond)
SIZES(BM_ParseJson_Tundra_GenericAllocator);
SIZES(BM_ParseJson_Tundra_SystemAllocator);
SIZES(BM_ParseJson_Tundra_TempAllocator);
SIZES(BM_ParseJson_RapidJson_MemoryPool);
SIZES(BM_ParseJson_RapidJson_Crt);
SIZES(BM_WriteJson_Tundra);
SIZES(BM_WriteJson_RapidJson);
SIZES(BM_ParseSimplifiedJson_Tundra);
BENCHMARK(BM_Lookup_ConstConfig);
BENCHMARK(BM_Lookup_DynamicConfigValue);

}  // namespace
}  // namespace tundra
