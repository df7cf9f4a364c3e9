// The corpora of the fuzzers that run the Application with the game on the sample (console
// commands and console text sent to it, its settings file, changed sources of the sample), and
// the checks of those targets.
#include <gtest/gtest.h>

#include "foundation/error/error.h"
#include "fuzz/application/console/console_commands_fuzz_target.h"
#include "fuzz/application/settings/settings_fuzz_target.h"
#include "fuzz/application/world/render_config_reload_fuzz_target.h"
#include "fuzz/application/world/source_change_fuzz_target.h"
#include "fuzz/support/fuzz_support.h"
#include "tests/support/fuzz_corpus.h"
#include "tests/support/sample_data.h"

namespace tundra {
namespace {

using Target = int (*)(const uint8_t*, size_t);

// Fatal reports do not pause: no console tool waits for them. The targets check their own
// allocators.
class GameFuzzCorpus : public ::testing::Test {
protected:
  void SetUp() override { set_error_console_pause_seconds(0.0); }
  void TearDown() override { set_error_console_pause_seconds(5.0); }

  // One input of the target, the runtime's way: a fatal error is reported and the program goes on
  // (the target finds it).
  static void run_returning(Target target, const std::string& input) {
    fuzz::ErrorModeScope returning(fuzz::RETURNING_MODE);
    target(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  }

  static void replay_returning(const char* corpus, Target target, size_t part = 0, size_t parts = 1) {
    fuzz::ErrorModeScope returning(fuzz::RETURNING_MODE);
    test::replay_corpus(corpus, target, part, parts);
  }
};

// The corpora whose inputs each run a game of their own, or compile and run the sample, are
// replayed in parts (the parameter: which), so that ctest runs the parts side by side.
constexpr size_t CORPUS_PARTS = 3;
class GameFuzzCorpusPart : public GameFuzzCorpus, public ::testing::WithParamInterface<size_t> {};

TEST_F(GameFuzzCorpus, ConsoleCommandsReplay) {
  set_console_commands_sample(test::SampleData::get().data, SAMPLE_SOURCE_DIR);
  replay_returning(TUNDRA_CONSOLE_COMMANDS_CORPUS, fuzz_console_commands);
  end_console_commands();
}

TEST_F(GameFuzzCorpus, ConsoleCommandsTargetFindsFatalReports) {
  set_console_commands_sample(test::SampleData::get().data, SAMPLE_SOURCE_DIR);
  test::expect_fatal_reports_found([](const std::string& input) { run_returning(fuzz_console_commands, input); },
                                   std::string(1, '\5'));
}

// Console text sent to the game: each input runs in a game of its own.
TEST_P(GameFuzzCorpusPart, ConsoleScriptsReplay) {
  set_console_commands_sample(test::SampleData::get().data, SAMPLE_SOURCE_DIR);
  replay_returning(TUNDRA_CONSOLE_SCRIPT_CORPUS, fuzz_console_script, GetParam(), CORPUS_PARTS);
}

TEST_F(GameFuzzCorpus, ConsoleScriptTargetFindsFatalReports) {
  set_console_commands_sample(test::SampleData::get().data, SAMPLE_SOURCE_DIR);
  test::expect_fatal_reports_found([](const std::string& input) { run_returning(fuzz_console_script, input); },
                                   "x = 1", false);
}

TEST_F(GameFuzzCorpus, SettingsReplay) {
  set_settings_sample(test::SampleData::get().data);
  test::replay_corpus(TUNDRA_SETTINGS_CORPUS, fuzz_settings);
}

// Each input changes one value of one source of a copy of the sample, which the program compiles
// (incrementally after the first time); what it accepts runs.
TEST_P(GameFuzzCorpusPart, SourceChangesReplay) {
  set_source_change_sample(BRAMBLE_PATH, SAMPLE_SOURCE_DIR);
  test::replay_corpus(TUNDRA_SOURCE_CHANGE_CORPUS, fuzz_source_change, GetParam(), CORPUS_PARTS);
}

// The target's check fires for a report made between two inputs: a tint of the crate's material
// made 0, which the compile accepts, runs the program.
TEST_F(GameFuzzCorpus, SourceChangeTargetFindsFatalReports) {
  set_source_change_sample(BRAMBLE_PATH, SAMPLE_SOURCE_DIR);
  test::expect_fatal_reports_found([](const std::string& input) { run_returning(fuzz_source_change, input); },
                                   source_change_input("scene/crate.material", 4, 0, 0), false);
}

INSTANTIATE_TEST_SUITE_P(Parts, GameFuzzCorpusPart, ::testing::Range(size_t(0), CORPUS_PARTS),
                         [](const ::testing::TestParamInfo<size_t>& info) { return "part" + std::to_string(info.param + 1); });

// Each input changes one value of the sample's render configuration, written over the compiled one
// and reloaded in an Application that runs through the corpus. The corpus starts from the
// configurations the frames could not use before a reload built them whole aside (written again
// with TUNDRA_WRITE_RENDER_CONFIG_CORPUS set).
TEST_F(GameFuzzCorpus, RenderConfigReloadsReplay) {
  set_render_config_reload_sample(BRAMBLE_PATH, SAMPLE_SOURCE_DIR);
  const struct {
    const char* name;
    const char* after;
    const char* text;
    u8 change;
    const char* to;
  } inputs[] = {
      {"light types a name", "light_types = ", "[", 2, ""},
      {"light types emptied", "light_types = ", "[", 1, ""},
      {"light types doubled", "light_types = ", "[", 3, ""},
      {"proxy mesh unknown", "proxy_mesh = ", "\"omni\"", 3, ""},
      {"proxy mesh another name", "proxy_mesh = ", "\"omni\"", 1, "light_spot"},
      {"generator modifiers a number", "tiled_lighting = ", "[", 0, ""},
      {"static branch passes a number", "pass_modifiers = ", "[", 0, ""},
      {"kernel shader a number", "shader = \"tiled_lights\"", "\"tiled_lights\"", 0, ""},
      {"modifier type another name", "type = \"tiled_deferred_shading\"", "\"tiled", 1, "nv_stereo_params"},
      {"pass input unknown", "input = ", "\"tiled_output\"", 3, ""},
      {"dynamic branch settings a number", "type = \"dynamic_branch\"", "{ post_copy", 0, ""},
      {"post copy a name", "post_copy = ", "true", 2, ""},
      {"stereo output another target", "output = ", "\"stereo_params\"", 1, "light_accumulation"},
      {"texture channels emptied", "texture_channels = ", "[", 1, ""},
      {"texture channels doubled", "texture_channels = ", "[", 3, ""},
      {"viewport layer configuration another name", "viewports = ", "\"default\"", 1, "tiled"},
      {"viewport resources a name", "viewports = ", "{}", 2, ""},
      {"viewport output a number", "output_dst = ", "\"depth", 0, ""},
      {"shader libraries an object", "shader_libraries = ", "[", 6, ""},
      {"deferred output the stereo texture", "type = \"deferred_shading\"", "\"light_accumulation\"", 1, "stereo_params"},
      {"pass output the stereo texture", "input = \"tiled_output\"", "\"light_accumulation\"", 1, "stereo_params"},
      {"pass shader unknown", "type = \"fullscreen_pass\"", "\"copy\"", 3, ""},
      {"light shader another kind", "proxy_mesh = \"omni\"", "\"light_omni\"", 1, "copy"},
      {"layer depth target empty", "depth_stencil_target = ", "\"depth_stencil_buffer\"", 5, ""},
      {"layer target the stereo texture", "name = \"lighting\"", "\"light_accumulation\"", 1, "stereo_params"},
      {"layer depth target the stereo texture", "depth_stencil_target = ", "\"depth_stencil_buffer\"", 1,
       "stereo_params"},
  };
  for (const auto& input : inputs)
    test::write_corpus_entry_if("TUNDRA_WRITE_RENDER_CONFIG_CORPUS", TUNDRA_RENDER_CONFIG_RELOAD_CORPUS, input.name,
                                render_config_reload_input(input.after, input.text, input.change, input.to));
  replay_returning(TUNDRA_RENDER_CONFIG_RELOAD_CORPUS, fuzz_render_config_reload);
  end_render_config_reload();
}

TEST_F(GameFuzzCorpus, RenderConfigReloadTargetFindsFatalReports) {
  set_render_config_reload_sample(BRAMBLE_PATH, SAMPLE_SOURCE_DIR);
  test::expect_fatal_reports_found(
      [](const std::string& input) { run_returning(fuzz_render_config_reload, input); },
      render_config_reload_input("proxy_mesh = ", "\"omni\"", 3));
}

}  // namespace
}  // namespace tundra
