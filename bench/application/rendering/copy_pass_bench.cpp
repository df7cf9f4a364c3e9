// A 1280 x 720 copy through the engine against its peer, measured in the same run on the same GL
// device: a resource generator of one fullscreen pass copying one render target into another
// (the generator run, the render device's dispatch, the GPU finishing), against a bare GL program
// drawing the same triangle with the same texel reads into its own framebuffer.
// Run headless: SDL_VIDEODRIVER=offscreen LP_NUM_THREADS=2. Each benchmark makes its own device
// and GL context; the first frame of each, where the driver builds its programs, is not timed.
#include <benchmark/benchmark.h>

#include <vector>

#include "foundation/memory/memory_globals.h"
#include "platform/gpu/device_context.h"
#include "platform/gpu/gl/gl_functions.h"
#include "tests/application/rendering/gl_generators.h"

namespace tundra {
namespace {

namespace gl = gpu::gl;
using test::GlGenerators;

constexpr u32 WIDTH = 1280, HEIGHT = 720;

const char* const RESOURCES = R"(
  source = { type = "render_target" depends_on = "back_buffer" format = "R8G8B8A8" }
  copy = { type = "render_target" depends_on = "back_buffer" format = "R8G8B8A8" }
)";
const char* const GENERATORS = R"(
  post = { modifiers = [{ type = "fullscreen_pass" shader = "copy" input = "source" output = "copy" }] }
)";

void copy_pass_engine(benchmark::State& state) {
  GlGenerators s(*default_allocator(), WIDTH, HEIGHT);
  s.start(RESOURCES, GENERATORS, "post");
  const f32 color[4] = {0.25f, 0.5f, 0.75f, 1.f};
  s.device->immediate_context()->clear_render_target_view(s.entry("source")._render_target_views[0].get(), color);
  s.render_frame();  // the driver builds its programs at the first draw
  gl::Finish();
  for (auto _ : state) {
    s.render_frame();
    gl::Finish();
  }
  state.SetItemsProcessed(state.iterations() * WIDTH * HEIGHT);
}

// The same copy in bare GL: the same three vertices of position and texture coordinate in a
// buffer, the texel under each pixel read through the coordinate and the source's size.
const char* COPY_VS = R"(#version 450
layout(location = 0) in vec3 position;
layout(location = 1) in vec2 uv;
layout(location = 0) out vec2 v_uv;
out gl_PerVertex { vec4 gl_Position; };
void main() { gl_Position = vec4(position, 1.0); v_uv = uv; }
)";
const char* COPY_PS = R"(#version 450
layout(std140, binding = 0) uniform Inputs { vec2 size; };
layout(binding = 0) uniform sampler2D source;
layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 target0;
void main() { target0 = texelFetch(source, ivec2(v_uv * size), 0); }
)";

void copy_pass_bare_gl(benchmark::State& state) {
  GlGenerators s(*default_allocator(), WIDTH, HEIGHT);  // the GL context
  s.start(RESOURCES, GENERATORS, "post");
  const GLuint vs = gl::CreateShaderProgramv(GL_VERTEX_SHADER, 1, &COPY_VS);
  const GLuint ps = gl::CreateShaderProgramv(GL_FRAGMENT_SHADER, 1, &COPY_PS);
  GLint linked[2] = {};
  gl::GetProgramiv(vs, GL_LINK_STATUS, &linked[0]);
  gl::GetProgramiv(ps, GL_LINK_STATUS, &linked[1]);
  if (!linked[0] || !linked[1]) {
    state.SkipWithError("the bare GL programs did not link");
    return;
  }
  GLuint pipeline = 0, vertex_array = 0, vertices = 0, constants = 0, fbo = 0, textures[2] = {};
  gl::CreateProgramPipelines(1, &pipeline);
  gl::UseProgramStages(pipeline, GL_VERTEX_SHADER_BIT, vs);
  gl::UseProgramStages(pipeline, GL_FRAGMENT_SHADER_BIT, ps);
  const f32 triangle[15] = {-1, -3, 0, 0, 2, 3, 1, 0, 2, 0, -1, 1, 0, 0, 0};
  gl::CreateBuffers(1, &vertices);
  gl::NamedBufferStorage(vertices, sizeof triangle, triangle, 0);
  gl::CreateVertexArrays(1, &vertex_array);
  for (GLuint attribute : {0u, 1u}) {
    gl::EnableVertexArrayAttrib(vertex_array, attribute);
    gl::VertexArrayAttribFormat(vertex_array, attribute, attribute ? 2 : 3, GL_FLOAT, GL_FALSE, attribute ? 12 : 0);
    gl::VertexArrayAttribBinding(vertex_array, attribute, 0);
  }
  gl::VertexArrayVertexBuffer(vertex_array, 0, vertices, 0, 20);
  const f32 size[4] = {f32(WIDTH), f32(HEIGHT), 0, 0};
  gl::CreateBuffers(1, &constants);
  gl::NamedBufferStorage(constants, sizeof size, size, 0);
  gl::CreateTextures(GL_TEXTURE_2D, 2, textures);
  for (GLuint t : textures)
    gl::TextureStorage2D(t, 1, GL_RGBA8, WIDTH, HEIGHT);
  const std::vector<u8> texels(WIDTH * HEIGHT * 4, 128);
  gl::TextureSubImage2D(textures[0], 0, 0, 0, WIDTH, HEIGHT, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
  gl::CreateFramebuffers(1, &fbo);
  gl::NamedFramebufferTexture(fbo, GL_COLOR_ATTACHMENT0, textures[1], 0);
  auto frame = [&] {
    // Each frame starts from the state it needs, as an engine's own GL renderer would.
    gl::BindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo);
    gl::Viewport(0, 0, WIDTH, HEIGHT);
    gl::Disable(GL_SCISSOR_TEST);
    gl::Disable(GL_DEPTH_TEST);
    gl::Disable(GL_BLEND);
    gl::Disable(GL_CULL_FACE);
    gl::BindProgramPipeline(pipeline);
    gl::BindVertexArray(vertex_array);
    gl::BindBufferBase(GL_UNIFORM_BUFFER, 0, constants);
    gl::BindTextureUnit(0, textures[0]);
    gl::DrawArraysInstancedBaseInstance(GL_TRIANGLES, 0, 3, 1, 0);
    gl::Finish();
  };
  frame();  // the driver builds its programs at the first draw
  for (auto _ : state)
    frame();
  for (GLuint b : {vertices, constants})
    gl::DeleteBuffers(1, &b);
  gl::DeleteTextures(2, textures);
  gl::DeleteFramebuffers(1, &fbo);
  gl::DeleteVertexArrays(1, &vertex_array);
  gl::DeleteProgramPipelines(1, &pipeline);
  gl::DeleteProgram(vs);
  gl::DeleteProgram(ps);
  state.SetItemsProcessed(state.iterations() * WIDTH * HEIGHT);
}

BENCHMARK(copy_pass_engine)->Unit(benchmark::kMillisecond);
BENCHMARK(copy_pass_bare_gl)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tundra
