/*
 * Compiles small shader libraries written as text and checks the stored result, the editor file
 * and the error messages. The fixture writes a descriptor and its library source into a temporary
 * directory, runs the compile on them, and either reads the bytes back into a ShaderLibrary or
 * returns the fatal message. A test must therefore write its sources before compiling, and read
 * the editor file or the captured output only afterwards. Two tests skip this path and call the
 * merging functions directly on parsed values.
 */
#include "application/rendering/shader_compiler/library_compiler.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "application/rendering/shader_library_resource.h"
#include "engine/renderer/shader_library_io.h"
#include "foundation/config/dynamic_config_value.h"
#include "foundation/config/simplified_json.h"
#include "foundation/io/archive.h"
#include "foundation/io/memory_buffers.h"
#include "foundation/resource/data_compile_params.h"
#include "foundation/resource/data_compiler.h"
#include "tests/support/shader_library_builder.h"
#include "tests/support/temp_directory.h"
#include "tests/support/traced_test.h"

namespace tundra::shader_compiler {
namespace {

// A vertex and a pixel stage reading a constant, a texture and two vertex inputs, three of which
// are annotated for the editor.
const char* const LIT_CODE = R"(
float4 tint; // exports = { ui = "color" }
Texture2D albedo; // exports = { ui = "texture" }
SamplerState albedo_sampler;
struct VsIn { float4 p : POSITION; float2 uv : TEXCOORD0; }; // exports = { }
float4 vs_main(VsIn i) : SV_Position { return i.p + tint + float4(i.uv, 0, 0); }
float4 ps_main(float4 p : SV_Position) : SV_Target { return albedo.Sample(albedo_sampler, p.xy); }
)";

// Each test gets a new fixture and so its own pair of directories; within a test, writing the
// library again replaces the sources for the next compile.
class LibraryCompilerTest : public test::TracedTest {
protected:
  test::TempDirectory source, data;

  // The descriptor "lib.shaders" compiling from "lib.shader_source".
  void put(const std::string& path, const std::string& text) { source.write(path, text); }
  void put_library(const std::string& compile, const std::string& library) {
    put("lib.shaders", "source = \"lib.shader_source\"\n" + compile);
    put("lib.shader_source", library);
  }

  // Compiles lib.shaders into the stored bytes; stdout is kept in `printed`.
  std::string compile() {
    DataCompiler compiler(source.path().c_str(), data.path().c_str(), "", "win32", allocator);
    DataCompileParams params(compiler, compiler, compiler.platform());
    params.set_source_path("lib.shaders");
    CompileOutput out;
    // Output is captured until GetCapturedStdout is called, and googletest allows one capture of
    // stdout at a time. Both ways out of the compile must therefore end it, or the next compile in
    // the same test would abort.
    testing::internal::CaptureStdout();
    try {
      shader_library_resource::compile(params, out);
    } catch (...) {
      // A failed compile ends the capture here and passes the exception on, so compile_error can
      // still turn it into a message and `printed` holds what was written before the failure.
      printed = testing::internal::GetCapturedStdout();
      throw;
    }
    printed = testing::internal::GetCapturedStdout();
    // The bytes are copied before the output block is released; the block belongs to the allocator
    // of the params and has to go back to that one.
    std::string bytes(static_cast<const char*>(out.data), out.size);
    params.allocator().deallocate(out.data);
    return bytes;
  }
  std::string compile_error() {
    return test::fatal_message([&] { compile(); });
  }
  // Compiles and reads the library back into `library`.
  void compile_into(ShaderLibrary& library) {
    // An ASSERT macro can only be used in a function returning void, which is why the library is
    // an out parameter. On failure it leaves this function, not the calling test.
    ASSERT_TRUE(test::read_stored(compile(), library, allocator));
  }
  std::string editor() {
    // The compile puts lib.editor next to the sources and not in the data directory. If the file
    // cannot be opened the result is an empty string.
    std::ifstream file(source / "lib.editor");
    std::stringstream s;
    s << file.rdbuf();
    return s.str();
  }

  std::string printed;
};

// A shader "s" with one context "default" of one pass without code, and the given variants.
std::string simple_library(const std::string& variants = "[{}]", const std::string& context_extra = "") {
  // `context_extra` lands inside the context, after its passes, and `variants` becomes the list
  // under "compile". That list is called default because it is matched to the context by name; a
  // context without such a list is a fatal error.
  return R"(
hlsl_shaders = { empty = { code = "" } }
shaders = { s = { contexts = { default = { passes = [{ hlsl_shader = "empty" }] )" +
         context_extra + R"( } } compile = { default = )" + variants + R"( } } }
)";
}

TEST_F(LibraryCompilerTest, NoCompileListGivesTheEmptyLibrary) {
  put_library("", simple_library());
  // The length is given explicitly because the expected bytes contain NULs; built from the pointer
  // alone, the string would end after its first byte.
  EXPECT_EQ(compile(), std::string("\x0c\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16));
  EXPECT_EQ(printed, "Finished compiling shader library.\n");
  DynamicConfigValue meta(allocator);
  const std::string text = editor();
  // The editor file is written even when there is nothing to compile, with an empty array under
  // "shaders" rather than no such key.
  parse_simplified_json(text.data(), text.data() + text.size(), meta);
  EXPECT_TRUE(meta[String("shaders")].is_array());
  EXPECT_EQ(meta[String("shaders")].size(), 0u);
}

TEST_F(LibraryCompilerTest, NamesJoinTheDefinesAfterThePlatform) {
  // Two instructions for one shader, the second with defines, and three variants each, of which
  // the last two are alike. A compiled name consists of the shader, the context, the instruction's
  // defines and then the variant's, as in s:default:A:B:V.
  put_library(R"(compile = [{ shader = "s" } { shader = "s" defines = "A B" }])",
              simple_library(R"([{} { defines = "V" } { defines = "V" }])"));
  ShaderLibrary library(allocator);
  compile_into(library);
  ASSERT_EQ(library._templates.size(), 2u);
  EXPECT_EQ(library._templates[0].name, IdString32("s"));
  EXPECT_EQ(library._templates[1].name, IdString32("s:A:B"));
  // Three variants give three compiled shaders per instruction, even where their names agree.
  const char* expected[] = {"s:default", "s:default:V", "s:default:V", "s:default:A:B", "s:default:A:B:V",
                            "s:default:A:B:V"};
  // 2 instructions x 1 context x 3 variants = 6 compiled shaders, with the variants of the first
  // instruction ahead of those of the second.
  ASSERT_EQ(library._shaders.size(), std::size(expected));
  for (u32 i = 0; i < std::size(expected); ++i)
    EXPECT_EQ(library._shaders[i].name, IdString32(expected[i])) << expected[i];
  const ShaderContext& context = library._templates[1]._contexts[0];
  EXPECT_EQ(context.name, IdString32("default"));
  ASSERT_EQ(context._variants.size(), 3u);
  // A variant refers to its compiled shader by name. Variants 1 and 2 have the same defines, so
  // they carry the same name although each was compiled.
  EXPECT_EQ(context._variants[1].compiled_shader, IdString32("s:default:A:B:V"));
  // Progress is reported once per instruction, not once per variant: two lines for six compiled
  // shaders.
  EXPECT_EQ(printed,
            "Compiling shader: s...done.\nCompiling shader: s:A:B...done.\nFinished compiling shader library.\n");
}

TEST_F(LibraryCompilerTest, SortModeImmediateDrawsPassesPerObject) {
  // Only the exact word "immediate" clears the flag. A missing mode and an unknown one both give
  // 1, so a misspelt mode is not reported as an error.
  const struct {
    const char* extra;
    u32 sort_flag;
  } cases[] = {{"", 1}, {R"(passes_sort_mode = "immediate")", 0}, {R"(passes_sort_mode = "other")", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    put_library(R"(compile = [{ shader = "s" }])", simple_library("[{}]", c.extra));
    ShaderLibrary library(allocator);
    compile_into(library);
    ASSERT_EQ(library._shaders.size(), 1u);
    EXPECT_EQ(library._shaders[0].sort_flag, c.sort_flag);
  }
}

TEST_F(LibraryCompilerTest, ConditionalSectionsTestTheDefinesAsSubstrings) {
  Vector<Define> defines(allocator);
  for (const char* name : {"D3D11", "FOO"})
    defines.push_back(Define(allocator)).name = String(allocator, name);
  // A section counts as defined when the name of some define occurs within the section's name.
  // With D3D11 and FOO set, defined_FOOBAR is therefore taken, as it contains FOO, while
  // defined_BAR is dropped. Adding a define that is part of another name changes which sections
  // apply.
  const struct {
    const char* source;
    const char* merged;
  } cases[] = {
      {"defined_FOO = { a = 1 }", "a = 1"},
      {"ndefined_FOO = { a = 1 }", ""},
      {"defined_D3D11 = { a = 1 }", "a = 1"},
      {"ndefined_BAR = { a = 1 }", "a = 1"},
      {"defined_FOOBAR = { a = 1 }", "a = 1"},  // FOO is a prefix of FOOBAR
      {"defined_BAR = { a = 1 } a = 2", "a = 2"},
      // Keys merge in key order: the section sorts before "includes" and copies its array, the
      // entry's own array is then appended; a "code" in the section replaces the entry's own.
      {R"(includes = ["a"] code = "own" defined_FOO = { includes = ["b"] code = "foo" })",
       R"(includes = ["b" "a"] code = "foo")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    DynamicConfigValue src(allocator), expected(allocator), merged(allocator);
    parse_simplified_json(c.source, c.source + strlen(c.source), src);
    parse_simplified_json(c.merged, c.merged + strlen(c.merged), expected);
    // The merge adds keys to its destination, which has to be an object before the first one
    // arrives.
    merged.set_empty_object();
    // Without MERGE_STRINGS a string that is already there is replaced, not extended. This is what
    // turns "own" into "foo" in the last case, while MERGE_ARRAYS joins the two include lists.
    LibraryCompiler::merge_conditional(merged, src, defines,
                                       LibraryCompiler::MERGE_ARRAYS | LibraryCompiler::MERGE_DATA);
    // The loop below visits only the expected keys, so this count is what catches a key that
    // should not have been merged, such as one from a section that does not apply.
    EXPECT_EQ(merged.to_object().size(), expected.to_object().size());
    for (const auto& m : expected) {
      DynamicConfigValue& got = merged[m.key];
      if (m.value.is_array()) {
        ASSERT_EQ(got.size(), m.value.size());
        for (u32 i = 0; i < got.size(); ++i)
          EXPECT_EQ(got[i].to_string(), m.value[i].to_string());
      } else if (m.value.is_string()) {
        EXPECT_EQ(got.to_string(), m.value.to_string());
      } else {
        EXPECT_EQ(got.to_integer(), m.value.to_integer());
      }
    }
  }
}

TEST_F(LibraryCompilerTest, MergeFlagsChooseConcatenationOrCopy) {
  DynamicConfigValue dst(allocator), src(allocator);
  const char* text = R"(s = "a" l = [1] o = { x = 1 y = 2 })";
  const char* more = R"(s = "b" l = [2] o = { y = 3 })";
  parse_simplified_json(text, text + strlen(text), dst);
  parse_simplified_json(more, more + strlen(more), src);
  // Works on a copy, so that the second merge below starts from the same unmerged values.
  DynamicConfigValue all(dst);
  // With all three flags the strings join to "ab", the arrays [1] and [2] become one of two
  // elements, and the objects merge key by key: x stays 1 and y is overwritten with 3.
  LibraryCompiler::merge(all, src, LibraryCompiler::MERGE_STRINGS | LibraryCompiler::MERGE_ARRAYS |
                                       LibraryCompiler::MERGE_OBJECTS);
  EXPECT_EQ(all[String("s")].to_string(), String("ab"));
  EXPECT_EQ(all[String("l")].size(), 2u);
  EXPECT_EQ(all[String("o")][String("x")].to_integer(), 1);
  EXPECT_EQ(all[String("o")][String("y")].to_integer(), 3);
  DynamicConfigValue copied(dst);
  // Without the string and array flags those values are replaced by the source's: "b" in place of
  // "ab", and one element in place of two.
  LibraryCompiler::merge(copied, src, LibraryCompiler::MERGE_OBJECTS);
  EXPECT_EQ(copied[String("s")].to_string(), String("b"));
  EXPECT_EQ(copied[String("l")].size(), 1u);
  DynamicConfigValue data(allocator), tail(allocator);
  // Data joins the other way round from strings: the source's bytes go in front of the
  // destination's, so merging "ab" into "xy" gives "abxy".
  data.set_data("xy", 2);
  tail.set_data("ab", 2);
  LibraryCompiler::merge(data, tail, LibraryCompiler::MERGE_DATA);
  EXPECT_EQ(std::string(data.data().data(), data.data().size()), "abxy");
  // Merging an array into a string is fatal, even with no flags set, instead of silently changing
  // the type.
  EXPECT_FATAL(LibraryCompiler::merge(copied[String("s")], src[String("l")], 0), "Assertion failed: src.is_string()\n");
}

TEST_F(LibraryCompilerTest, InheritedStatesComeFirstAndAreOverriddenInPlace) {
  put_library(R"(compile = [{ shader = "s" }])", R"(
hlsl_shaders = { empty = { code = "" } }
render_states = {
  base = { states = { cull_mode = "cull_none" z_enable = "true" } }
  derived = { inherits = "base" states = { cull_mode = "cull_cw" z_func = "less" } }
}
shaders = { s = { contexts = { default = { passes = [{ hlsl_shader = "empty" render_states = "derived" }] } }
                  compile = { default = [{}] } } }
)");
  ShaderLibrary library(allocator);
  compile_into(library);
  const Vector<RenderState>& states = library._programs[0][0]._render_states;
  // The base block brings cull_mode and z_enable; the derived one overrides the first and adds
  // z_func. That makes three entries and not four, because an override reuses the inherited entry
  // instead of adding a second one with the same key.
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[0].key, 1u);  // cull_mode, where the inherited entry stood
  EXPECT_EQ(states[0].value.value, 3u);
  EXPECT_EQ(states[1].key, 10u);  // z_enable
  EXPECT_EQ(states[2].key, 12u);  // z_func
  EXPECT_EQ(states[2].value.value, 2u);
}

TEST_F(LibraryCompilerTest, FailuresStopTheCompile) {
  const std::string pass_of = R"(
hlsl_shaders = { empty = { code = "" samplers = { smp = { sampler_states = "%S" } } } }
render_states = { bad = { states = { cull_mode = "no_such_value" } }
                  child = { inherits = "bad" states = { z_enable = "true" } }
                  loop = { inherits = "loop" } }
sampler_states = { good = { states = { filter = "anisotropic" } } bad = { states = { filter = "nothing" } }
                   child = { inherits = "bad" } }
shaders = { s = { contexts = { default = { passes = [{ hlsl_shader = "empty" %R }] } } compile = { default = [{}] } } }
)";
  const auto library = [&](const char* sampler, const char* render) {
    // Fills a copy, so the template can be used again for each case. Both placeholders have to be
    // present, since replace throws when find has returned npos.
    std::string text = pass_of;
    text.replace(text.find("%S"), 2, sampler);
    text.replace(text.find("%R"), 2, render);
    return text;
  };
  // Each report names the library source, with the line where the source names what is wrong.
  const std::string pass0 = "lib.shader_source: shader \"s\", context default, pass 0 does not compile: ";
  // Each case pairs a library source with the start of its message. For a child of a bad block the
  // message names the inherited block, where the wrong value stands, and not the child the pass
  // asked for. The self-inheriting block has to be reported instead of being followed forever. The
  // last case has eight passes, which the strict comparison against 1 << N_PASS_BITS refuses.
  const struct {
    std::string library;
    std::string message;
  } cases[] = {
      {library("good", R"(render_states = "bad")"),
       pass0 + "render_states block \"bad\": cull_mode = \"no_such_value\" is no state and value the renderer knows"},
      // the inherited block fails
      {library("good", R"(render_states = "child")"),
       pass0 + "render_states block \"bad\": cull_mode = \"no_such_value\" is no state and value the renderer knows"},
      // a sampler's states fail the pass
      {library("bad", ""), pass0 + "sampler_states block \"bad\": filter = \"nothing\" is no state and value the renderer knows"},
      {library("child", ""), pass0 + "sampler_states block \"bad\": filter = \"nothing\" is no state and value the renderer knows"},
      {library("good", R"(render_states = "loop")"), "State block loop of render_states inherits from itself"},
      {library("good", R"(render_states = "missing")"),
       "lib.shader_source:8: shader \"s\", context default, pass 0: render_states block \"missing\" is not defined"},
      {library("missing", ""),
       "lib.shader_source:2: shader \"s\", context default, pass 0: sampler_states block \"missing\" is not defined"},
      // An entry name anywhere in the code, even in a comment, asks for that stage.
      {R"(hlsl_shaders = { e = { code = "// no ps_main here" } }
          shaders = { s = { contexts = { default = { passes = [{ hlsl_shader = "e" }] } } compile = { default = [{}] } } })",
       pass0 + "WARNING: Linking fragment stage: Entry point not found\n"},
      // The compiler's message names the file and the line of the library source.
      {"hlsl_shaders = { e = { code = \"\"\"\nfloat4 ps_main() : SV_Target {\n  return missing;\n}\n\"\"\" } }\n"
       "shaders = { s = { contexts = { default = { passes = [{ hlsl_shader = \"e\" }] } } compile = { default = [{}] } } }",
       pass0 + "ERROR: lib.shader_source:3: 'missing' : unknown variable \n"},
      {R"(hlsl_shaders = { e = { code = "" includes = ["none"] } }
          shaders = { s = { contexts = { default = { passes = [{ hlsl_shader = "e" }] } } compile = { default = [{}] } } })",
       "lib.shader_source:1: hlsl_shaders block \"e\" includes \"none\", which is no hlsl_shaders block"},
      {R"(hlsl_shaders = { }
          shaders = { s = { contexts = { default = { passes = [{ hlsl_shader = "e" }] } } compile = { default = [{}] } } })",
       "lib.shader_source:2: shader \"s\", context default, pass 0: hlsl_shaders block \"e\" is not defined"},
      {R"(shaders = { s = { contexts = { default = { passes = [] } } compile = { } } })",
       "lib.shader_source: shader \"s\" has no \"compile\" list for its context default"},
      {R"(shaders = { s = { contexts = { default = { passes = [] } } compile = { default = {} } } })",
       "Assertion failed: variants.is_array()\n"},
      {R"(hlsl_shaders = { e = { code = "" } }
          shaders = { s = { contexts = { default = { passes = [{hlsl_shader = "e"} {hlsl_shader = "e"} {hlsl_shader = "e"}
              {hlsl_shader = "e"} {hlsl_shader = "e"} {hlsl_shader = "e"} {hlsl_shader = "e"} {hlsl_shader = "e"}] } }
              compile = { default = [{}] } } })",
       "Assertion failed: n_passes < (1u << render_sorting::N_PASS_BITS)\nShader: s contains more passes than "
       "allocated number of pass bits in declared in render_sorting::BitIndices::N_PASS_BITS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.library);
    put_library(R"(compile = [{ shader = "s" }])", c.library);
    // The compiler's own messages go on after the first.
    const std::string message = compile_error();
    // Only as many characters as the expected text has are compared; the whole message is printed
    // if they differ.
    EXPECT_EQ(message.substr(0, c.message.size()), c.message) << message;
  }
  // A "compile" value has to be a list or be absent altogether. A number is neither, so it fails
  // the check that is left once it is known not to be a list.
  put_library("compile = 3", simple_library());
  EXPECT_EQ(compile_error(), "Assertion failed: instructions->is_nil()\n");
  // A shader the source does not define, named by the descriptor's line.
  put_library("compile = [\n{ shader = \"s\" }\n{ shader = \"t\" }]", simple_library());
  EXPECT_EQ(compile_error(), "lib.shaders:4: shader \"t\" of the \"compile\" list is not defined in lib.shader_source");
}

TEST_F(LibraryCompilerTest, StagesCompileAndAnnotatedDeclarationsAreExported) {
  // The shader code and the sampler states live in a second file, so the test also covers blocks
  // that are found only through the library's own includes.
  put("common.shader_source", R"(
hlsl_shaders = { lit = { code = """)" + std::string(LIT_CODE) + R"(""" } }
sampler_states = { linear = { states = { filter = "min_mag_mip_linear" srgb = "true" } } }
)");
  // "includes" has two meanings here: at the top of the source it names files, and inside an
  // hlsl_shaders entry it names other entries. The entry's own code is empty, so everything that
  // compiles comes from "lit".
  put_library(R"(compile = [{ shader = "s" defines = "X" }])", R"(
includes = ["common.shader_source"]
hlsl_shaders = { main = { includes = ["lit"] code = "" samplers = { albedo_sampler = { sampler_states = "linear" } } } }
shaders = { s = { contexts = { default = { passes = [{ hlsl_shader = "main" layer = "opaque" }] } }
                  compile = { default = [{ render_caps = { deferred = true } }] } } }
)");
  ShaderLibrary library(allocator);
  compile_into(library);
  const ShaderProgram& program = library._programs[0][0];
  // The stages follow from the entry names in the code: vs_main and ps_main are there and give
  // bytecode, while nothing asks for a compute stage, so that slot stays empty.
  EXPECT_FALSE(program.stages[STAGE_SLOT_VERTEX].bytecode.empty());
  EXPECT_FALSE(program.stages[STAGE_SLOT_PIXEL].bytecode.empty());
  EXPECT_TRUE(program.stages[STAGE_SLOT_COMPUTE].bytecode.empty());
  // The sampler is stored under the name it has in the shader code, not under the name of its
  // state block. Its two states are the filter and srgb from "linear".
  ASSERT_EQ(program._sampler_states.size(), 1u);
  EXPECT_EQ(program._sampler_states[0].name, IdString32("albedo_sampler"));
  EXPECT_EQ(program._sampler_states[0]._states.size(), 2u);
  EXPECT_EQ(library._shaders[0]._passes[0].layer, IdString32("opaque"));
  EXPECT_FALSE(library._templates[0]._contexts[0]._variants[0].render_caps.empty());

  DynamicConfigValue meta(allocator);
  const std::string text = editor();
  parse_simplified_json(text.data(), text.data() + text.size(), meta);
  const DynamicConfigValue& record = meta[String("shaders")][0u];
  EXPECT_EQ(record[String("shader")].to_string(), String("s"));
  EXPECT_EQ(record[String("defines")].to_string(), String("X"));
  const DynamicConfigValue& variables = record[String("variables")];
  // tint and albedo carry annotations and are listed in the order of their declaration;
  // albedo_sampler has none and is left out.
  ASSERT_EQ(variables.size(), 2u);
  EXPECT_EQ(variables[0u][String("variable")].to_string(), String("tint"));
  EXPECT_EQ(variables[0u][String("ui")].to_string(), String("color"));
  EXPECT_EQ(variables[1u][String("variable")].to_string(), String("albedo"));
  // Semantics are searched with their index written out: TEXCOORD0 is found, POSITION0 is not.
  const DynamicConfigValue& semantics = record[String("semantics")];
  // The annotation on VsIn covers both of its members, but only one of them ends up here. The
  // record splits TEXCOORD0 into the name TEXCOORD and the set 0.
  ASSERT_EQ(semantics.size(), 1u);
  EXPECT_EQ(semantics[0u][String("semantic_name")].to_string(), String("TEXCOORD"));
  EXPECT_EQ(semantics[0u][String("set")].to_integer(), 0);

  // The same sources give the same editor file.
  compile();
  EXPECT_EQ(editor(), text);
}

// The included entries' code comes first, in the order of "includes", then the entry's own: each
// piece here needs the one before it, so the stage compiles only in that order.
TEST_F(LibraryCompilerTest, IncludedCodeComesFirstInItsOrder) {
  put_library(R"(compile = [{ shader = "s" }])", R"(
hlsl_shaders = {
  a = { code = "struct A { float4 v; };" }
  b = { code = "struct B { A a; };" }
  main = { includes = ["a" "b"] code = "float4 vs_main() : SV_Position { B b = (B)0; return b.a.v; }" }
}
shaders = { s = { contexts = { default = { passes = [{ hlsl_shader = "main" }] } } compile = { default = [{}] } } }
)");
  ShaderLibrary library(allocator);
  compile_into(library);
  EXPECT_FALSE(library._programs[0][0].stages[STAGE_SLOT_VERTEX].bytecode.empty());
}

TEST_F(LibraryCompilerTest, ExportsThatAreNotAnObjectAreFatalNamingTheShader) {
  put_library(R"(compile = [{ shader = "s" }])", R"(
hlsl_shaders = { e = { code = """float4 tint; // exports = 3
float4 vs_main() : SV_Position { return tint; }""" } }
shaders = { s = { contexts = { default = { passes = [{ hlsl_shader = "e" }] } } compile = { default = [{}] } } }
)");
  // The annotation parses, but as the number 3 and not as an object. The message gives the shader
  // and the variable, unlike the next test, where the parsing itself fails and a file and line are
  // given.
  EXPECT_EQ(compile_error(), "Shader s: the exports of tint are not an object");
}

// An annotation that does not parse is reported against the file and line that hold it.
TEST_F(LibraryCompilerTest, ExportsThatDoNotParseAreFatalNamingTheFileAndLine) {
  put_library(R"(compile = [{ shader = "s" }])", R"(
hlsl_shaders = { e = { code = """float4 tint; // exports = { ui = [ }
float4 vs_main() : SV_Position { return tint; }""" } }
shaders = { s = { contexts = { default = { passes = [{ hlsl_shader = "e" }] } } compile = { default = [{}] } } }
)");
  const std::string message = compile_error();
  EXPECT_NE(message.find("lib.shader_source:2: "), std::string::npos) << message;
}

}  // namespace
}  // namespace tundra::shader_compiler
