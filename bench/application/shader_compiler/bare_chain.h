#pragma once

// The bare chain that the shader compiler's platform builds on, as a peer to measure it against:
// glslang's HLSL front end to SPIR-V without legalisation, then SPIRV-Cross to GLSL 4.50. No
// reflection, no fix-ups for GL, no check of the result.
#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <glslang/SPIRV/GlslangToSpv.h>
#include <spirv_cross/spirv_glsl.hpp>

#include <string>
#include <vector>

namespace tundra::bench {

// The GLSL of the entry point, or an empty text when the chain fails. `preamble` holds the
// #define lines. glslang::InitializeProcess must have run.
inline std::string bare_chain(const char* code, const char* entry, EShLanguage language, const std::string& preamble) {
  const EShMessages messages =
      EShMessages(EShMsgReadHlsl | EShMsgSpvRules | EShMsgVulkanRules | EShMsgHlslDX9Compatible);
  glslang::TShader shader(language);
  shader.setStrings(&code, 1);
  shader.setPreamble(preamble.c_str());
  shader.setEntryPoint(entry);
  shader.setEnvInput(glslang::EShSourceHlsl, language, glslang::EShClientVulkan, 100);
  shader.setEnvClient(glslang::EShClientVulkan, glslang::EShTargetVulkan_1_0);
  shader.setEnvTarget(glslang::EShTargetSpv, glslang::EShTargetSpv_1_0);
  shader.setAutoMapBindings(true);
  shader.setAutoMapLocations(true);
  std::vector<uint32_t> spirv;
  {
    if (!shader.parse(GetDefaultResources(), 100, false, messages))
      return std::string();
    glslang::TProgram program;
    program.addShader(&shader);
    if (!program.link(messages) || !program.mapIO())
      return std::string();
    glslang::SpvOptions options;
    options.disableOptimizer = true;
    glslang::GlslangToSpv(*program.getIntermediate(language), spirv, &options);
  }
  spirv_cross::CompilerGLSL glsl(std::move(spirv));
  spirv_cross::CompilerGLSL::Options o;
  o.version = 450;
  o.es = false;
  glsl.set_common_options(o);
  glsl.build_dummy_sampler_for_combined_images();
  glsl.build_combined_image_samplers();
  return glsl.compile();
}

}  // namespace tundra::bench
