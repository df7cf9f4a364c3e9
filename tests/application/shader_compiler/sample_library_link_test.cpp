#include <GL/glcorearb.h>
#include <SDL2/SDL.h>

#include <regex>
#include <string>
#include <vector>

#include "engine/renderer/shader_library.h"
#include "platform/gpu/stage_blob.h"
#include "tests/application/shader_compiler/sample_library.h"
#include "tests/platform/gpu/gpu_fixture.h"
#include "tests/support/shader_library_builder.h"

namespace tundra {
namespace {

using gpu::ShaderStageKind;

// The GPU layer's stage of each program slot: the library stores the domain stage before the hull.
constexpr ShaderStageKind SLOT_STAGES[STAGE_SLOT_COUNT] = {
    ShaderStageKind::VERTEX,   ShaderStageKind::DOMAIN, ShaderStageKind::HULL,
    ShaderStageKind::GEOMETRY, ShaderStageKind::PIXEL,  ShaderStageKind::COMPUTE};

// A vertex element format that feeds an input of that base type and width.
gpu::Format element_format(const gpu::VertexInput& input) {
  static constexpr gpu::Format FLOATS[] = {gpu::FORMAT_R32_FLOAT, gpu::FORMAT_R32G32_FLOAT,
                                           gpu::FORMAT_R32G32B32_FLOAT, gpu::FORMAT_R32G32B32A32_FLOAT};
  static constexpr gpu::Format INTS[] = {gpu::FORMAT_R32_SINT, gpu::FORMAT_R32G32_SINT, gpu::FORMAT_R32G32B32_SINT,
                                         gpu::FORMAT_R32G32B32A32_SINT};
  const u32 i = input.components - 1;
  return input.base_type == gpu::VertexBaseType::FLOAT ? FLOATS[i] : INTS[i];
}

// The stage's GLSL with each uniform block and sampler renamed after the stage. Every stage binds
// its own buffers and textures, so two stages may declare one name at different bindings; in a
// program linked whole those would have to be one uniform.
std::string with_stage_uniforms(const char* glsl, ShaderStageKind stage) {
  std::string text = glsl;
  static const std::regex DECLARATION(R"(uniform\s+(?:(\w+)\s*\{|\w+\s+(\w+)\s*;))");
  std::vector<std::string> names;
  for (std::sregex_iterator i(text.begin(), text.end(), DECLARATION), end; i != end; ++i)
    names.push_back((*i)[1].matched ? (*i)[1].str() : (*i)[2].str());
  for (const std::string& name : names)
    text = std::regex_replace(text, std::regex("\\b" + name + "\\b"), name + "_stage" + std::to_string(u32(stage)));
  return text;
}

// Links the GLSL of a pass's stages into one program on the current GL context. The GPU layer
// makes each stage a program of its own, and the driver matches the stages of such a pipeline
// only loosely when they draw (a varying of another type goes unnoticed); linking them together
// holds them to the full interface rules.
class WholeProgramLinker {
public:
  WholeProgramLinker() {
    load(create_shader, "glCreateShader");
    load(shader_source, "glShaderSource");
    load(compile_shader, "glCompileShader");
    load(delete_shader, "glDeleteShader");
    load(create_program, "glCreateProgram");
    load(attach_shader, "glAttachShader");
    load(link_program, "glLinkProgram");
    load(get_program, "glGetProgramiv");
    load(get_program_log, "glGetProgramInfoLog");
    load(delete_program, "glDeleteProgram");
  }

  // An empty result when the stages link, else the driver's report.
  std::string link(const std::vector<std::pair<ShaderStageKind, std::string>>& stages) {
    static constexpr GLenum TYPES[] = {GL_VERTEX_SHADER,   GL_TESS_CONTROL_SHADER, GL_TESS_EVALUATION_SHADER,
                                       GL_GEOMETRY_SHADER, GL_FRAGMENT_SHADER,     GL_COMPUTE_SHADER};
    const GLuint program = create_program();
    for (const auto& [stage, glsl] : stages) {
      const GLuint shader = create_shader(TYPES[u32(stage)]);
      const char* text = glsl.c_str();
      shader_source(shader, 1, &text, nullptr);
      compile_shader(shader);
      attach_shader(program, shader);
      delete_shader(shader);  // it goes with the program
    }
    link_program(program);
    GLint linked = GL_FALSE;
    get_program(program, GL_LINK_STATUS, &linked);
    char report[4096] = "";
    if (!linked)
      get_program_log(program, sizeof report, nullptr, report);
    delete_program(program);
    return linked ? std::string() : std::string("does not link: ") + report;
  }

private:
  template <class F> void load(F& f, const char* name) { f = reinterpret_cast<F>(SDL_GL_GetProcAddress(name)); }

  PFNGLCREATESHADERPROC create_shader;
  PFNGLSHADERSOURCEPROC shader_source;
  PFNGLCOMPILESHADERPROC compile_shader;
  PFNGLDELETESHADERPROC delete_shader;
  PFNGLCREATEPROGRAMPROC create_program;
  PFNGLATTACHSHADERPROC attach_shader;
  PFNGLLINKPROGRAMPROC link_program;
  PFNGLGETPROGRAMIVPROC get_program;
  PFNGLGETPROGRAMINFOLOGPROC get_program_log;
  PFNGLDELETEPROGRAMPROC delete_program;
};

// Every program of the compiled sample library made through the GPU layer on the headless GL
// driver, its stages linked together, and each pass drawn (or dispatched) once with an input
// layout for every input its vertex stage reads: what the layer or the driver reports fails it.
class SampleLibraryLinkTest : public gpu::test::GpuTest {
protected:
  test::SampleLibrarySource sample;
};

TEST_F(SampleLibraryLinkTest, EveryProgramLinksAndDraws) {
  ShaderLibrary library(allocator);
  ASSERT_TRUE(test::read_stored(sample.compile(allocator), library, allocator, "core/shaders/default"));

  gpu::Ref<gpu::Buffer> vertices;  // zeros, enough for three vertices of any layout
  ASSERT_EQ(device->create_buffer(buffer_desc(3 * 256, gpu::USAGE_DEFAULT, gpu::BIND_VERTEX_BUFFER), nullptr,
                                  vertices.out()),
            gpu::OK);
  context->ia_set_primitive_topology(gpu::PRIMITIVE_TOPOLOGY_TRIANGLELIST);

  WholeProgramLinker linker;
  u32 draws = 0, dispatches = 0;
  for (u32 i = 0; i < library._shaders.size(); ++i) {
    for (u32 p = 0; p < library._programs[i].size(); ++p) {
      const ShaderProgram& program = library._programs[i][p];
      const std::string what = std::string(library._shaders[i].name.to_string()) + " pass " + std::to_string(p);
      log.clear();
      gpu::Ref<gpu::Shader> shaders[STAGE_SLOT_COUNT];
      std::vector<std::pair<ShaderStageKind, std::string>> texts;
      for (u32 slot = 0; slot < STAGE_SLOT_COUNT; ++slot) {
        const Vector<u8>& bytecode = program.stages[slot].bytecode;
        if (!bytecode.empty()) {
          EXPECT_EQ(device->create_shader(SLOT_STAGES[slot], bytecode.data(), bytecode.size(), shaders[slot].out()),
                    gpu::OK)
              << what << "\n"
              << log.text();
          if (shaders[slot].get())
            texts.emplace_back(SLOT_STAGES[slot], with_stage_uniforms(shaders[slot]->blob.glsl.c_str(), SLOT_STAGES[slot]));
        }
        context->set_shader(SLOT_STAGES[slot], shaders[slot].get());
      }
      EXPECT_EQ(linker.link(texts), "") << what;

      if (shaders[STAGE_SLOT_COMPUTE].get()) {
        context->dispatch(1, 1, 1);
        ++dispatches;
      } else {
        ASSERT_NE(shaders[STAGE_SLOT_VERTEX].get(), nullptr) << what;
        gpu::StageBlob blob(allocator);
        const Vector<u8>& vs = program.stages[STAGE_SLOT_VERTEX].bytecode;
        ASSERT_TRUE(gpu::read_stage_blob(vs.data(), vs.size(), what.c_str(), blob));
        std::vector<gpu::InputElementDesc> elements;
        for (const gpu::VertexInput& input : blob.vertex_inputs)
          elements.push_back({input.semantic.c_str(), input.semantic_index, element_format(input), 0,
                              gpu::APPEND_ALIGNED_ELEMENT, gpu::INPUT_PER_VERTEX_DATA, 0});
        gpu::Ref<gpu::InputLayout> layout;
        EXPECT_EQ(device->create_input_layout(elements.data(), u32(elements.size()), vs.data(), vs.size(),
                                              layout.out()),
                  gpu::OK)
            << what;
        gpu::Buffer* buffers[] = {vertices.get()};
        const u32 strides[] = {256}, offsets[] = {0};
        context->ia_set_vertex_buffers(0, 1, buffers, strides, offsets);
        context->ia_set_input_layout(layout.get());
        context->draw(3, 0);
        ++draws;
      }
      context->flush();
      EXPECT_EQ(log.text(), "") << what;
      context->clear_state();
    }
  }
  // Every kind of program the sample has was tried: passes that draw and compute kernels.
  EXPECT_GT(draws, 0u);
  EXPECT_GT(dispatches, 0u);
}

}  // namespace
}  // namespace tundra
