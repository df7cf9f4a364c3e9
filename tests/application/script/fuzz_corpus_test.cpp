// The script fuzzers' corpora replayed in the normal build.
#include "fuzz/application/script/script_fuzz_targets.h"
#include "tests/support/fuzz_corpus.h"

namespace tundra {
namespace {

TEST(ScriptFuzzCorpus, LuaResourcesReplay) {
  test::replay_corpus(TUNDRA_SCRIPT_CORPUS "/lua_resource", fuzz_lua_resource);
}

TEST(ScriptFuzzCorpus, ConsoleTextReplays) {
  test::replay_corpus(TUNDRA_SCRIPT_CORPUS "/console_text", fuzz_console_text);
}

TEST(ScriptFuzzCorpus, DebuggerMessagesReplay) {
  test::replay_corpus(TUNDRA_SCRIPT_CORPUS "/debugger_messages", fuzz_debugger_messages);
}

}  // namespace
}  // namespace tundra
