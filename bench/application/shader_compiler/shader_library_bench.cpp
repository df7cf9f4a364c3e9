// The sample tree's core shader library against its peers, measured in one run:
// - loading the stored library with the resource type's load callback (and giving it back with
//   unload) against reading the same bytes from the same kind of archive into one block;
// - compiling the library from its sources against the sum of its stages, each taken through the
//   bare glslang and SPIRV-Cross chain. The stages are the very inputs the library compile hands
//   to the HLSL compiler: the link wraps that function (see CMakeLists.txt) to record them.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "application/rendering/shader_library_resource.h"
#include "bench/application/shader_compiler/bare_chain.h"
#include "foundation/io/archive.h"
#include "foundation/io/memory_buffers.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/resource/data_compile_params.h"
#include "foundation/resource/data_compiler.h"
#include "platform/shader_compiler/hlsl_compiler.h"

namespace {

// One stage as the library compile asked for it.
struct Stage {
  std::string code, entry, profile, preamble;
};
std::vector<Stage>* recording = nullptr;

}  // namespace

#define COMPILE_HLSL_SYMBOL _ZN6tundra4hlsl12compile_hlslEPKcjS2_PKNS0_5MacroES2_S2_jRNS_6VectorIhEERNS_6StringE
#define WRAPPED(prefix, symbol) WRAPPED_(prefix, symbol)
#define WRAPPED_(prefix, symbol) prefix##symbol

extern "C" bool WRAPPED(__real_, COMPILE_HLSL_SYMBOL)(const char* code, tundra::u32 length, const char* source_name,
                                                      const tundra::hlsl::Macro* macros, const char* entry,
                                                      const char* profile, tundra::u32 flags,
                                                      tundra::Vector<tundra::u8>& blob, tundra::String& messages);

extern "C" bool WRAPPED(__wrap_, COMPILE_HLSL_SYMBOL)(const char* code, tundra::u32 length, const char* source_name,
                                                      const tundra::hlsl::Macro* macros, const char* entry,
                                                      const char* profile, tundra::u32 flags,
                                                      tundra::Vector<tundra::u8>& blob, tundra::String& messages) {
  if (recording) {
    Stage s{std::string(code, length), entry, profile, ""};
    for (const tundra::hlsl::Macro* m = macros; m->name; ++m)
      s.preamble += std::string("#define ") + m->name + " " + (m->value ? m->value : "") + "\n";
    recording->push_back(std::move(s));
  }
  return WRAPPED(__real_, COMPILE_HLSL_SYMBOL)(code, length, source_name, macros, entry, profile, flags, blob,
                                               messages);
}

namespace tundra {
namespace {

// A copy of the sample library's sources in a temporary directory, since a compile writes the
// editor file beside them.
class SampleSources {
public:
  SampleSources() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tundra-bench-XXXXXX").string();
    _root = mkdtemp(pattern.data());
    const std::filesystem::path from = std::filesystem::path(SAMPLE_SOURCE_DIR) / "core/shaders";
    std::filesystem::create_directories(_root / "source/core/shaders");
    for (const char* file : {"default.shaders", "default.shader_source", "common.shader_source"})
      std::filesystem::copy_file(from / file, _root / "source/core/shaders" / file);
  }
  ~SampleSources() { std::filesystem::remove_all(_root); }

  // The stored library. What the compiler prints goes nowhere.
  std::string compile() {
    fflush(stdout);
    const int saved = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
    std::string bytes;
    {
      DataCompiler compiler(String((_root / "source").c_str()), String((_root / "data").c_str()), String(""),
                            String("win32"));
      DataCompileParams params(compiler, compiler, compiler.platform());
      params.set_source_path("core/shaders/default.shaders");
      CompileOutput out;
      shader_library_resource::compile(params, out);
      bytes.assign(static_cast<const char*>(out.data), out.size);
      params.allocator().deallocate(out.data);
    }
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    return bytes;
  }

private:
  std::filesystem::path _root;
};

SampleSources& sources() {
  static SampleSources s;
  return s;
}

const std::string& stored_library() {
  static const std::string bytes = sources().compile();
  return bytes;
}

InputArchive archive_over(const std::string& bytes, Allocator& a) {
  return InputArchive(SharedPtr<InputBuffer>(a.make_new<MemoryInputBuffer>(bytes.data(), u32(bytes.size())), a), a);
}

void BM_LoadSampleLibrary(benchmark::State& state) {
  Allocator& a = *default_allocator();
  const std::string& bytes = stored_library();
  const IdString64 name("core/shaders/default");
  for (auto _ : state) {
    InputArchive archive = archive_over(bytes, a);
    void* library = shader_library_resource::load(nullptr, &name, archive, a, nullptr);
    if (!library)
      state.SkipWithError("load failed");
    shader_library_resource::unload(nullptr, library, a, nullptr);
  }
  state.SetBytesProcessed(state.iterations() * i64(bytes.size()));
}
BENCHMARK(BM_LoadSampleLibrary);

// The peer: the same bytes read from the same kind of archive into one block of the same allocator.
void BM_ReadSampleLibraryBytes(benchmark::State& state) {
  Allocator& a = *default_allocator();
  const std::string& bytes = stored_library();
  for (auto _ : state) {
    InputArchive archive = archive_over(bytes, a);
    void* block = a.allocate(u32(bytes.size()), 4);
    archive.read(block, u32(bytes.size()));
    benchmark::DoNotOptimize(block);
    a.deallocate(block);
  }
  state.SetBytesProcessed(state.iterations() * i64(bytes.size()));
}
BENCHMARK(BM_ReadSampleLibraryBytes);

void BM_CompileSampleLibrary(benchmark::State& state) {
  for (auto _ : state) {
    const std::string bytes = sources().compile();
    if (bytes.empty())
      state.SkipWithError("compile failed");
  }
}
BENCHMARK(BM_CompileSampleLibrary)->Unit(benchmark::kMillisecond);

EShLanguage language_of(const std::string& profile) {
  switch (profile[0]) {
    case 'v': return EShLangVertex;
    case 'h': return EShLangTessControl;
    case 'd': return EShLangTessEvaluation;
    case 'g': return EShLangGeometry;
    case 'p': return EShLangFragment;
    default: return EShLangCompute;
  }
}

// The peer: every stage the library compiles, through the bare chain, one after another.
void BM_SampleStagesThroughBareChain(benchmark::State& state) {
  std::vector<Stage> stages;
  recording = &stages;
  sources().compile();
  recording = nullptr;
  glslang::InitializeProcess();
  for (auto _ : state) {
    for (const Stage& s : stages) {
      const std::string glsl = bench::bare_chain(s.code.c_str(), s.entry.c_str(), language_of(s.profile), s.preamble);
      if (glsl.empty())
        state.SkipWithError("bare chain failed");
      benchmark::DoNotOptimize(glsl.data());
    }
  }
  state.SetLabel(std::to_string(stages.size()) + " stages");
}
BENCHMARK(BM_SampleStagesThroughBareChain)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tundra
