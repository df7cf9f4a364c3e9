// Loading a physics properties resource of 4,000 entries (1,000 of each kind) against copying its
// bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/physics/physics_properties.h"
#include "foundation/io/archive.h"
#include "foundation/io/memory_buffers.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/resource/data_compiler.h"

namespace tundra {
namespace {

std::string compiled_resource() {
  // The filter section stays open while the loop adds its entries, and the first "}" appended
  // after the loop closes it.
  std::string source = "collision_types = [\"a\" \"b\" \"c\"]\ncollision_filters = { default = { is = [\"a\"] } ";
  std::string materials = "materials = {", shapes = "shapes = {", actors = "actors = {";
  for (int i = 0; i < 1000; ++i) {
    const std::string n = "entry_" + std::to_string(i);
    source += n + " = { is = [\"b\"] collides_with = [\"a\" \"c\"] } ";
    materials += n + " = { density = " + std::to_string(i) + " friction_combine_mode = \"max\" } ";
    // Each shape names the filter of the same number, so the shapes refer to 1,000 different
    // filters instead of sharing one.
    shapes += n + " = { trigger = true collision_filter = \"" + n + "\" } ";
    actors += n + " = { mass = " + std::to_string(i) + " inertia = [1 2 3] dynamic = true } ";
  }
  source += "}\n" + materials + "}\n" + shapes + "}\n" + actors + "}\n";
  CompileOutput out;
  physics_properties::compile_text(source.data(), u32(source.size()), "bench.physics_properties",
                                   *default_allocator(), out);
  // The compiled block came from the default allocator and must return to it, so the bytes are
  // copied out first.
  std::string bytes(static_cast<const char*>(out.data), out.size);
  default_allocator()->deallocate(out.data);
  return bytes;
}

void load_4000_entries(benchmark::State& state) {
  const std::string bytes = compiled_resource();
  Allocator& a = *default_allocator();
  const String text("bench");
  const IdString64 name(text);
  for (auto _ : state) {
    // Loading reads the archive through, so every iteration opens a new one over the same bytes.
    // Its creation is timed too.
    InputArchive in(SharedPtr<InputBuffer>(a.make_new<MemoryInputBuffer>(bytes.data(), u32(bytes.size())), a), a);
    void* r = physics_properties::load(nullptr, &name, in, a, nullptr);
    benchmark::DoNotOptimize(r);
    // Unloading with the allocator that load used keeps memory from growing over the iterations,
    // and makes the figure cover a whole load and unload.
    physics_properties::unload(nullptr, r, a, nullptr);
  }
  state.SetBytesProcessed(i64(state.iterations()) * i64(bytes.size()));
}
BENCHMARK(load_4000_entries);

void memcpy_of_the_bytes(benchmark::State& state) {
  const std::string bytes = compiled_resource();
  // Allocated ahead, so the loop times the copy alone.
  std::vector<char> copy(bytes.size());
  for (auto _ : state) {
    memcpy(copy.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(copy.data());
    // Makes the compiler treat the copied bytes as observed, so it cannot drop the memcpy.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(i64(state.iterations()) * i64(bytes.size()));
}
BENCHMARK(memcpy_of_the_bytes);

}  // namespace
}  // namespace tundra
