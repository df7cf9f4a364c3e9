// The shader compiler's platform against its peers, measured in one run:
// - one stage compile (glslang's HLSL front end, legalisation, the GL fixups, SPIRV-Cross's GLSL,
//   the reflection, the check of the GLSL and the stage blob) against the bare chain of the same
//   libraries (glslang to SPIR-V without legalisation, SPIRV-Cross to GLSL), for a vertex and a
//   pixel stage;
// - convert_value over a set of render and sampler states against looking their key and value
//   words up in std::unordered_map<std::string, u32>.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "application/rendering/shader_compiler/platform_d3d11.h"
#include "bench/application/shader_compiler/bare_chain.h"
#include "foundation/memory/memory_globals.h"

namespace tundra {
namespace {

// Both stages live in one text and share VsOut, so each compile parses the whole source whichever
// stage is asked for. BM_StageCompile and BM_BareChain read this same text, which keeps their
// inputs equal.
const char* const CODE = R"(
cbuffer per_object : register(b0) { float4x4 world; float4x4 view_projection; float4 tint; };
cbuffer global_lighting : register(b1) { float4 light_direction; float4 light_colour; float4 ambient; };
Texture2D diffuse_map : register(t0);
Texture2D normal_map : register(t1);
SamplerState linear_wrap : register(s0);
struct VsIn { float4 position : POSITION; float3 normal : NORMAL; float4 tangent : TANGENT; float2 uv : TEXCOORD0; };
struct VsOut { float4 position : SV_Position; float3 normal : NORMAL; float3 tangent : TANGENT; float2 uv : TEXCOORD0; };
VsOut vs_main(VsIn i) {
  VsOut o;
  float4 w = mul(i.position, world);
  o.position = mul(w, view_projection);
  o.normal = mul(i.normal, (float3x3)world);
  o.tangent = mul(i.tangent.xyz, (float3x3)world);
  o.uv = i.uv;
  return o;
}
float4 ps_main(VsOut i) : SV_Target {
  float3 n = normalize(i.normal);
  float3 t = normalize(i.tangent);
  float3 b = cross(n, t);
  float3 tn = normal_map.Sample(linear_wrap, i.uv).xyz * 2 - 1;
  n = normalize(tn.x * t + tn.y * b + tn.z * n);
  float d = saturate(dot(n, -light_direction.xyz));
  float4 albedo = diffuse_map.Sample(linear_wrap, i.uv) * tint;
  return float4(albedo.rgb * (ambient.rgb + light_colour.rgb * d), albedo.a);
})";

// ENTRIES and STAGES run in parallel and are indexed by the benchmark's argument: argument 1 pairs
// "ps_main" with stage number 4. BM_BareChain also derives its language from that argument, taking
// 0 as vertex and everything else as fragment, so a further stage needs a change there as well.
const char* const ENTRIES[] = {"vs_main", "ps_main"};
const u32 STAGES[] = {0, 4};

void BM_StageCompile(benchmark::State& state) {
  Allocator& a = *default_allocator();
  shader_compiler::PlatformD3D11 platform(a);
  Vector<shader_compiler::Define> defines(a);
  // push_back returns the stored element, so the name is set in place. The define matches the
  // preamble line that BM_BareChain passes.
  defines.push_back(shader_compiler::Define(a)).name = String(a, "D3D11");
  const String code(a, CODE);
  for (auto _ : state) {
    // The outputs are made anew inside the loop, so each compile starts from empty vectors and
    // their allocations count in the time.
    Vector<u8> bytecode(a);
    Vector<shader_compiler::Export> exports(a);
    if (!platform.compile(STAGES[state.range(0)], bytecode, code, defines, exports))
      state.SkipWithError("compile failed");
    benchmark::DoNotOptimize(bytecode.data());
  }
  state.SetLabel(ENTRIES[state.range(0)]);
}
BENCHMARK(BM_StageCompile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_BareChain(benchmark::State& state) {
  // bare_chain requires this call first; made ahead of the loop, its set-up stays out of the
  // measured time.
  glslang::InitializeProcess();
  const EShLanguage language = state.range(0) == 0 ? EShLangVertex : EShLangFragment;
  for (auto _ : state) {
    const std::string text_out = bench::bare_chain(CODE, ENTRIES[state.range(0)], language, "#define D3D11 \n");
    // An empty text is how bare_chain reports that parsing, linking or mapping failed.
    if (text_out.empty())
      state.SkipWithError("bare chain failed");
    benchmark::DoNotOptimize(text_out.data());
  }
  state.SetLabel(ENTRIES[state.range(0)]);
}
BENCHMARK(BM_BareChain)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

struct Entry {
  // 0 selects the render state tables and 1 the sampler state tables; BM_UnorderedMapLookups uses
  // it directly as an array index, so no other value is valid.
  u32 set;
  const char* key;
  // One word, a number as text, or several words joined with '|'.
  const char* value;
};
const Entry STATES[] = {
    {0, "z_func", "less_equal"},         {0, "cull_mode", "cull_cw"},         {0, "write_mask", "red|green|blue"},
    {0, "blend_enable", "true"},         {0, "src_blend", "blend_src_alpha"}, {0, "dest_blend", "blend_inv_src_alpha"},
    {0, "stencil_ref", "0x10"},          {0, "depth_bias_clamp", "0.5"},      {1, "filter", "min_mag_mip_linear"},
    {1, "address_u", "address_wrap"},    {1, "comparison_func", "less"},      {1, "mip_lod_bias", "-0.25"},
};

void BM_ConvertValue(benchmark::State& state) {
  Allocator& a = *default_allocator();
  shader_compiler::PlatformD3D11 platform(a);
  // The strings are built before timing starts, in the order of STATES, because the loop takes the
  // set from STATES[i] and the texts from states[i].
  std::vector<std::pair<String, String>> states;
  for (const Entry& e : STATES)
    states.emplace_back(String(a, e.key), String(a, e.value));
  for (auto _ : state) {
    for (u32 i = 0; i < states.size(); ++i) {
      RenderState out;
      shader_compiler::PlatformD3D11::convert_value(platform.keyword_tables(), out, STATES[i].set, states[i].first,
                                                    states[i].second);
      benchmark::DoNotOptimize(out);
    }
  }
  // Items are single states, twelve per iteration, so the rate compares directly with that of
  // BM_UnorderedMapLookups.
  state.SetItemsProcessed(state.iterations() * states.size());
}
BENCHMARK(BM_ConvertValue);

// The peer: the key word and each value word looked up in a std::unordered_map.
void BM_UnorderedMapLookups(benchmark::State& state) {
  Allocator& a = *default_allocator();
  shader_compiler::PlatformD3D11 platform(a);
  // Index 0 holds render state words and index 1 sampler state words, as in Entry::set. The maps
  // are filled from the platform's own keyword tables, so both benchmarks search the same
  // vocabulary.
  std::unordered_map<std::string, u32> keys[2], values[2];
  const shader_compiler::KeywordTables& t = platform.keyword_tables();
  for (const auto& e : t.render_state_keys)
    keys[0][e.key.c_str()] = e.value;
  for (const auto& e : t.sampler_state_keys)
    keys[1][e.key.c_str()] = e.value;
  for (const auto& e : t.render_state_values)
    values[0][e.key.c_str()] = e.value;
  for (const auto& e : t.sampler_state_values)
    values[1][e.key.c_str()] = e.value;
  std::vector<std::pair<std::string, std::vector<std::string>>> states;
  for (const Entry& e : STATES) {
    std::vector<std::string> parts;
    std::string v = e.value;
    // Splits the value at each '|'. For "red|green|blue" the bars are at 3 and 9, so p goes 0, 4,
    // 10 and the parts are "red", "green" and "blue"; a value without a bar gives one part. This
    // happens before the timed loop, which therefore measures lookups alone.
    for (size_t p = 0;;) {
      const size_t bar = v.find('|', p);
      parts.push_back(v.substr(p, bar == std::string::npos ? std::string::npos : bar - p));
      if (bar == std::string::npos)
        break;
      p = bar + 1;
    }
    states.emplace_back(e.key, parts);
  }
  for (auto _ : state) {
    for (u32 i = 0; i < states.size(); ++i) {
      const u32 set = STATES[i].set;
      u32 value = 0;
      auto k = keys[set].find(states[i].first);
      // Nothing else reads the key's result, so without this the compiler could drop the lookup.
      benchmark::DoNotOptimize(k);
      for (const std::string& part : states[i].second) {
        auto v = values[set].find(part);
        // Flags of a joined value are combined with OR. A word absent from the map adds 0 rather
        // than failing, and its lookup is still timed.
        value |= v == values[set].end() ? 0 : v->second;
      }
      benchmark::DoNotOptimize(value);
    }
  }
  state.SetItemsProcessed(state.iterations() * states.size());
}
BENCHMARK(BM_UnorderedMapLookups);

}  // namespace
}  // namespace tundra
