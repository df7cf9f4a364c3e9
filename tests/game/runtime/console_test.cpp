// Every console message and command a peer sends wrongly is answered in the running program: the
// cases are made from the command table the program's "help" prints, so a command or sub-command
// added later is tried too.
#include <signal.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "foundation/config/dynamic_config_value.h"
#include "foundation/config/json.h"
#include "foundation/memory/system_allocator.h"
#include "tests/support/console_help.h"
#include "tests/support/engine_console.h"
#include "tests/support/eventually.h"
#include "tests/support/json_text.h"
#include "tests/support/patience.h"
#include "tests/support/sample_data.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

// A console message sent wrongly, and a text its answer must hold (empty: any answer will do).
struct WrongMessage {
  std::string message;
  std::string named;
};

// One alternative of a command's "arg": its leading word (empty when it begins with a
// placeholder) and the placeholders after it.
struct Alternative {
  std::string word;
  std::vector<std::string> placeholders;
};

std::string command_message(const std::string& command, const std::string& rest) {
  return "{\"type\": \"command\", \"command\": \"" + command + "\"" + (rest.empty() ? "" : ", " + rest) + "}";
}

std::string arg_list(const std::vector<std::string>& texts) {
  std::string list = "\"arg\": [";
  for (size_t i = 0; i < texts.size(); ++i)
    list += (i ? ", " : "") + test::json_string(texts[i]);
  return list + "]";
}

// The alternatives of a help line's "arg": [a | b, c | ...].
std::vector<Alternative> alternatives(const std::string& reads) {
  std::vector<Alternative> found;
  const std::string inner = reads.substr(reads.find('[') + 1, reads.rfind(']') - reads.find('[') - 1);
  size_t at = 0;
  for (;;) {
    const size_t bar = inner.find(" | ", at);
    const std::string text = inner.substr(at, bar == std::string::npos ? std::string::npos : bar - at);
    Alternative a;
    size_t part = 0;
    for (bool first = true;; first = false) {
      const size_t comma = text.find(", ", part);
      const std::string token = text.substr(part, comma == std::string::npos ? std::string::npos : comma - part);
      if (first && token.front() == '"')
        a.word = token.substr(1, token.size() - 2);
      else
        a.placeholders.push_back(token);
      if (comma == std::string::npos)
        break;
      part = comma + 2;
    }
    found.push_back(a);
    if (bar == std::string::npos)
      break;
    at = bar + 3;
  }
  return found;
}

// The wrong messages for every command of the help text, and for every alternative of what it
// reads.
std::vector<WrongMessage> wrong_commands(const std::string& help) {
  std::vector<WrongMessage> cases;
  std::istringstream lines(help);
  std::string line;
  while (std::getline(lines, line)) {
    const std::string name = line.substr(0, line.find(' '));
    const std::string rest = line.substr(line.find_first_not_of(' ', name.size()));
    if (rest.rfind("\"arg\": [", 0) == 0) {
      const std::string reads = rest.substr(0, rest.find("] - ") + 1);
      // What is no array of texts.
      cases.push_back({command_message(name, "\"arg\": 5"), "\"arg\""});
      cases.push_back({command_message(name, "\"arg\": [5]"), "\"arg\""});
      // With nothing: the command's usage.
      cases.push_back({command_message(name, ""), ""});
      const std::vector<Alternative> alts = alternatives(reads);
      // A word the command does not take, or a first value nothing has.
      cases.push_back({command_message(name, arg_list({"no_such_word", "no_such_value"})), "no_such_word"});
      for (const Alternative& a : alts) {
        if (a.word.empty())
          continue;
        // Each sub-command right without values, or without its values; then with values
        // nothing has.
        cases.push_back({command_message(name, arg_list({a.word})), ""});
        if (a.placeholders.empty())
          continue;
        std::vector<std::string> wrong = {a.word};
        for (const std::string& p : a.placeholders)
          wrong.push_back("no_such_" + p);
        cases.push_back({command_message(name, arg_list(wrong)), "no_such_"});
      }
    } else if (rest.rfind("\"data\": {\"editor_type\": ", 0) == 0) {
      cases.push_back({command_message(name, ""), "editor_type"});
      cases.push_back({command_message(name, "\"data\": 5"), "editor_type"});
      cases.push_back({command_message(name, "\"data\": {\"editor_type\": \"no_such_editor\"}"), "no_such_editor"});
      cases.push_back({command_message(name, "\"data\": {\"editor_type\": \"material\", \"command\": \"no_such\"}"),
                       "command"});
    } else {
      // A command that reads nothing still answers, whatever else the message holds.
      cases.push_back({command_message(name, arg_list({"no_such_word"})), ""});
    }
  }
  return cases;
}

// The messages that are no command, or that go to a receiver other than the commands'.
const std::vector<WrongMessage> WRONG_MESSAGES = {
    {"{\"type\": \"no_such_type\"}", "no_such_type"},
    {"{\"type\": 5}", "\"type\""},
    {"[1, 2]", "\"type\""},
    {"{}", "\"type\""},
    {"{\"type\": \"command\"}", "\"command\""},
    {"{\"type\": \"command\", \"command\": \"no_such_command\"}", "no_such_command"},
    {"{\"type\": \"script\"}", "\"script\""},
    {"{\"type\": \"script\", \"script\": 5}", "\"script\""},
    {"{\"type\": \"lua_debugger\"}", "\"command\""},
    {"{\"type\": \"lua_debugger\", \"command\": \"no_such_command\"}", "no_such_command"},
    {"{\"type\": \"lua_debugger\", \"command\": \"evaluate\"}", "\"string\""},
    {"{\"type\": \"lua_debugger\", \"command\": \"set_breakpoints\"}", "\"breakpoints\""},
    {std::string(40, '[') + std::string(40, ']'), "nested deeper than 32 levels"},
};

class ConsoleTest : public test::TracedTest {
public:
  ConsoleTest() : sample(test::SampleData::get()) {
    sample.write_settings("console", "boot_package = \"packages/boot\"\nrender_config = \"core/renderer\"\n"
                                     "boot_script = \"scripts/boot\"\nconsole_port = 0\n");
  }

  // Every log line's "level: text" that comes after the message, up to the reply to a script sent
  // after it, and on until one holds named (bounded by the patience of tests).
  std::string answer(test::ConsoleClient& client, const WrongMessage& m) {
    const std::string marker = "answered " + std::to_string(++_sent);
    client.write(m.message + "\n{\"type\": \"script\", \"script\": \"return '" + marker + "'\"}\n");
    SystemAllocator a(nullptr);
    std::string answers, line;
    bool marked = false;
    const u64 start = performance_counter();
    while (!(marked && answers.find(m.named) != std::string::npos) &&
           client.read_line(line, test::PATIENCE_SECONDS - counter_seconds(start, performance_counter()))) {
      DynamicConfigValue message(a);
      parse_json(line.data(), line.data() + line.size(), message);
      if (!message.is_object() || !message.to_object().has("level") || !message["level"].is_string())
        continue;
      const std::string text = message["message"].is_string() ? message["message"].to_string().c_str() : "";
      if (text == marker) {
        marked = true;
        continue;
      }
      answers += std::string(message["level"].to_string().c_str()) + ": " + text + "\n";
    }
    return answers;
  }

  // Ends the program as a service manager would: it ends in order, with status 0 and no fatal
  // report, though the wrong messages logged errors on the way.
  static void expect_end(test::EngineProcess& p, std::unique_ptr<test::ConsoleClient> client) {
    client.reset();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0) << p.output();
    EXPECT_EQ(p.output().find("Crash"), std::string::npos) << p.output();
  }

  const test::SampleData& sample;
  u32 _sent = 0;
};

TEST_F(ConsoleTest, EveryWrongMessageAndCommandIsAnsweredAndTheGameGoesOn) {
  test::EngineProcess p(BRAMBLE_PATH, {"-data-dir", sample.data, "-ini", "console"}, sample.dir / "console.log");
  auto client = test::connect_console(p);
  ASSERT_TRUE(client) << p.output();
  client->write("{\"type\": \"command\", \"command\": \"help\"}\n");
  const std::string help = test::read_command_replies(*client, test::CONSOLE_HELP_LINES);
  ASSERT_EQ(help, test::CONSOLE_HELP);
  std::vector<WrongMessage> cases = WRONG_MESSAGES;
  for (const WrongMessage& c : wrong_commands(help))
    cases.push_back(c);
  for (const WrongMessage& c : cases) {
    const std::string answers = answer(*client, c);
    EXPECT_FALSE(answers.empty()) << c.message << " is answered\n" << p.output();
    EXPECT_NE(answers.find(c.named), std::string::npos) << c.message << " is answered naming " << c.named << ":\n"
                                                          << answers;
  }
  EXPECT_EQ(test::console_script(*client, "return 'still running'"), "still running");
  expect_end(p, std::move(client));
}

// What the answers say for the cases of the issue's authors, word for word.
TEST_F(ConsoleTest, WrongCommandsAreAnsweredNamingWhatWasWrong) {
  test::EngineProcess p(BRAMBLE_PATH, {"-data-dir", sample.data, "-ini", "console"}, sample.dir / "console.log");
  auto client = test::connect_console(p);
  ASSERT_TRUE(client) << p.output();
  const struct {
    const char* message;
    const char* answer;  // a line the answers hold
  } cases[] = {
      {R"({"type": "command", "command": "renderer", "arg": ["set", "no_such_variable", "1"]})",
       "command: renderer set: no variable \"no_such_variable\"; the variables are debug_draw_lights and "
       "debug_draw_culling (\"settings\" and \"caps\" set the render settings and caps)"},
      {R"({"type": "command", "command": "renderer", "arg": ["set", "debug_draw_lights", "yes"]})",
       "command: renderer set debug_draw_lights: the value must be true or false, not \"yes\"; nothing changed"},
      {R"({"type": "command", "command": "renderer", "arg": ["settings", "no_such_variable", "1"]})",
       "error: Could not find variable: no_such_variable in RenderSettings"},
      {R"({"type": "no_such_type"})",
       "warning: A message of type \"no_such_type\" was dropped: nothing here takes that type; the types taken are "
       "\"command\", \"lua_debugger\", \"script\""},
      {R"({"type": "command", "command": "reload", "arg": ["no_such_type", "scene/crate"]})",
       "command: Cannot reload no_such_type: there is no resource type \"no_such_type\"; the types are "},
      {R"({"type": "command", "command": "physics", "arg": ["scale", "big"]})",
       "command: physics scale: the scale must be a number from 0 on (0 switches visualization off), not \"big\"; "
       "nothing changed"},
      {R"({"type": "command", "command": "thread"})", "command: thread: there are no threading parameters to control"},
  };
  for (const auto& c : cases) {
    const std::string answers = answer(*client, {c.message, c.answer});
    EXPECT_NE(answers.find(c.answer), std::string::npos) << c.message << ":\n" << answers;
  }
  // The reload's answer lists the types there are.
  const std::string types = answer(*client, {cases[4].message, "\"unit\""});
  for (const char* type : {"\"lua\"", "\"unit\"", "\"material\"", "\"texture\"", "\"state_machine\""})
    EXPECT_NE(types.find(type), std::string::npos) << type << " in " << types;
  expect_end(p, std::move(client));
}

// The sample's arm idles with a trigger marker "step" that its unit maps to the game's arm_step:
// the callback is told the marker's name, as the event tables of the other events tell theirs.
TEST_F(ConsoleTest, AStateMachineMarkersCallbackIsToldTheMarkersName) {
  test::EngineProcess p(BRAMBLE_PATH, {"-data-dir", sample.data, "-ini", "console"}, sample.dir / "console.log");
  auto client = test::connect_console(p);
  ASSERT_TRUE(client) << p.output();
  EXPECT_EQ(test::console_script(*client, "marker_names = {} local step = arm_step "
                                          "arm_step = function(unit, event) "
                                          "marker_names[#marker_names + 1] = tostring(event.name) "
                                          "return step(unit, event) end return 'watching'"),
            "watching");
  EXPECT_TRUE(test::eventually([&] { return test::console_script(*client, "return #marker_names > 0") == "true"; }));
  EXPECT_EQ(test::console_script(*client, "return marker_names[1]"), "step");
  expect_end(p, std::move(client));
}

// A script that makes worlds and never gives them back is told once the live worlds reach the
// count the README's Limits table states, and the game goes on.
TEST_F(ConsoleTest, WorldsMadeWithoutBoundAreWarnedOfAtTheStatedCount) {
  test::EngineProcess p(BRAMBLE_PATH, {"-data-dir", sample.data, "-ini", "console"}, sample.dir / "console.log");
  auto client = test::connect_console(p);
  ASSERT_TRUE(client) << p.output();
  const std::string answers =
      answer(*client, {"{\"type\": \"script\", \"script\": \"made = {} for i = #Application.worlds() + 1, 64 do "
                       "made[#made + 1] = Application.new_world() end return #Application.worlds()\"}",
                       "64 worlds are live (told at 64 and at each doubling): what is made each frame and never given "
                       "back grows without bound; Application.release_world gives one back"});
  EXPECT_NE(answers.find("warning: 64 worlds are live"), std::string::npos) << answers;
  EXPECT_EQ(test::console_script(*client, "for _, w in ipairs(made) do Application.release_world(w) end "
                                          "return #Application.worlds()"),
            "1");
  expect_end(p, std::move(client));
}

}  // namespace
}  // namespace tundra
