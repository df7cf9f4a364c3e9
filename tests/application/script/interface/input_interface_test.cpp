// The input controller modules against controllers the test feeds.
#include "application/script/interface/if_input.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "application/script/interface/if_math.h"
#include "engine/input/input_controller.h"
#include "engine/input/input_manager.h"
#include "foundation/config/const_config.h"
#include "tests/application/script/interface/script_values.h"

namespace tundra {
namespace {

// 40 buttons "b0" to "b39" over two bit words and the axes "stick" and "wheel"; update applies
// the queued presses and releases.
class FedController : public InputController {
public:
  // The layout is set before the names, which are given for indexes inside it.
  FedController(Allocator& a, const char* name) : InputController(a), events(a) {
    _type = String("Fed");
    _name = String(name);
    set_layout(40, 2, 2);
    for (i32 i = 0; i < 40; ++i)
      set_button_name(i, String(a, ("b" + std::to_string(i)).c_str()));
    const char* const axes[2] = {"stick", "wheel"};
    name_axes(axes, 2);
  }
  // Goes straight into the state and is not queued as the events are; update_state leaves it
  // alone, so a value stays until it is set again.
  void set_axis(u32 i, const Vector3& v) { _axes[i] = v; }
  // Each entry is a button index and whether the button goes down; a test fills it before calling
  // update.
  Vector<ButtonEvent> events;

protected:
  void update_state() override { apply_events(events); }
};

class InputInterfaceTest : public test::ScriptValuesTest {
protected:
  // The math module is needed because axes come back as Vector3 values, which the tests print with
  // Vector3.to_string.
  InputInterfaceTest() {
    load_math_interface(*env);
    register_input_controller(*env, "Pad1", one);
    register_input_controller(*env, "Pad2", two);
  }
  // Frees both controllers while the base class's allocator still stands. The references one and
  // two dangle from here on, and so do the modules, so no script may run afterwards.
  void TearDown() override {
    pads.reset();
    ScriptValuesTest::TearDown();
  }
  // The results of the code as text, "nil" for nil.
  std::string results(const std::string& code) {
    // In a list of calls Lua keeps one result of each but all of the last, and select(1, ...)
    // passes them on unchanged.
    LuaStack s = env->execute_string(("return select(1, " + code + ")").c_str());
    std::string r;
    for (i32 i = 1; i <= s.count(); ++i) {
      const int idx = s.index(i);
      r += i > 1 ? " " : "";
      // Booleans and nil are handled first because lua_tostring gives null for them. Numbers come
      // out as Lua prints them, so a button's 1 and a pressed's true stay distinct in the text.
      if (lua_type(L, idx) == LUA_TBOOLEAN)
        r += lua_toboolean(L, idx) ? "true" : "false";
      else if (lua_type(L, idx) == LUA_TNIL)
        r += "nil";
      else
        r += lua_tostring(L, idx) ? lua_tostring(L, idx) : "?";
    }
    // The texts have been copied into r, so the Lua strings may go.
    lua_settop(L, 0);
    return r;
  }

  struct Pads {
    FedController one, two;
  };
  // Declared before the references, which are bound from it: members are initialised in the order
  // of their declaration.
  std::unique_ptr<Pads> pads{new Pads{{allocator, "Pad one"}, {allocator, "Pad two"}}};
  FedController& one = pads->one;
  FedController& two = pads->two;
};

TEST_F(InputInterfaceTest, ReadsItsOwnControllerFrameByFrame) {
  one.set_axis(1, Vector3{0.5f, -1, 0});
  // Buttons 33 and 2 lie in different bit words, so a lookup that ignores the second word would
  // miss the first of them.
  one.events.push_back({33, true});
  one.events.push_back({2, true});
  one.update();
  // Given no events, so that every answer of Pad2 shows whether the two modules keep their
  // controllers apart.
  two.update();
  const struct {
    const char* code;
    // The name 'b3\0x' has a zero byte after "b3" and must find nothing; a comparison that stops
    // at the zero would return button 3.
    const char* result;
  } frame[] = {
      {"Pad1.type(), Pad1.name(), Pad2.name()", "Fed Pad one Pad two"},
      {"Pad1.num_buttons(), Pad1.num_axes()", "40 2"},
      {"Pad1.pressed(33), Pad1.pressed(2), Pad1.pressed(3), Pad2.pressed(33)", "true true false false"},
      {"Pad1.button(33), Pad1.button(0), Pad2.button(33)", "1 0 0"},
      {"Pad1.any_pressed(), Pad2.any_pressed(), Pad1.any_released()", "true false false"},
      {"Pad1.button_name(33), Pad1.button_index('b33'), Pad1.button_index('b0')", "b33 33 0"},
      {"Pad1.button_index('nothing'), Pad1.button_index('b3\\0x'), Pad1.button_index('')", "nil nil nil"},
      {"Pad1.button_index(7)", "nil"},  // a number is read as its text
      {"Pad1.axis_name(1), Pad1.axis_index('wheel'), Pad1.axis_index('stick'), Pad1.axis_index('b1')", "wheel 1 0 nil"},
      {"Vector3.to_string(Pad1.axis(1)), Vector3.to_string(Pad2.axis(1))", "(0.5, -1, 0) (0, 0, 0)"},
  };
  for (const auto& c : frame)
    EXPECT_EQ(results(c.code), c.result) << c.code;

  // The next frame: still held, no longer pressed; then released.
  one.update();
  EXPECT_EQ(results("Pad1.pressed(33), Pad1.button(33), Pad1.any_pressed(), Pad1.any_released()"), "false 1 false false");
  // Only 33 is let go; button 2 stays down, which is why released(2) is false below.
  one.events.push_back({33, false});
  one.update();
  EXPECT_EQ(results("Pad1.released(33), Pad1.released(2), Pad1.any_released(), Pad1.button(33)"), "true false true 0");
}

TEST_F(InputInterfaceTest, IndexesOutsideTheControllerAreArgumentErrors) {
  const struct {
    const char* code;
    // The index is checked as the number the script passed, before it is cut to an integer: 1e10
    // is reported in full and not wrapped to 32 bits, and 40.5 keeps its fraction.
    const char* message;
  } cases[] = {
      {"Pad1.button(40)", "bad argument #1 to 'Pad1.button' (button index 40 out of range (40 buttons))"},
      {"Pad1.pressed(-1)", "bad argument #1 to 'Pad1.pressed' (button index -1 out of range (40 buttons))"},
      {"Pad1.released(1e10)", "bad argument #1 to 'Pad1.released' (button index 10000000000 out of range (40 buttons))"},
      {"Pad1.button_name(40.5)", "bad argument #1 to 'Pad1.button_name' (button index 40.5 out of range (40 buttons))"},
      {"Pad2.axis(2)", "bad argument #1 to 'Pad2.axis' (axis index 2 out of range (2 axes))"},
      {"Pad2.axis_name(-5)", "bad argument #1 to 'Pad2.axis_name' (axis index -5 out of range (2 axes))"},
      {"Pad1.button()", "bad argument #1 to 'Pad1.button' (number expected, got no value)"},
      {"Pad1.axis(light)", "bad argument #1 to 'Pad1.axis' (number expected, got userdata)"},
      {"Pad1.button_index(nil)", "bad argument #1 to 'Pad1.button_index' (string expected, got nil)"},
      {"Pad1.axis_index({})", "bad argument #1 to 'Pad1.axis_index' (string expected, got table)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error(c.code), c.message) << c.code;
  // 39 is the last valid index, and 0.5 is cut to button 0 and not refused.
  EXPECT_EQ(results("Pad1.button(39), Pad1.button(0.5)"), "0 0");  // whole parts, as integers are read

  for (const char* f : {"Pad1.button", "Pad1.pressed", "Pad1.released", "Pad1.axis", "Pad1.button_name", "Pad1.axis_name"})
    expect_standard_argument_errors(f, {"0"}, {"number"});
  for (const char* f : {"Pad1.button_index", "Pad1.axis_index"})
    expect_standard_argument_errors(f, {"'b1'"}, {"string"});
  // 'b1' served as the well-typed argument for both lookups above; here it is shown to be a real
  // button name.
  EXPECT_EQ(results("Pad1.button_index('b1')"), "1");
}

TEST_F(InputInterfaceTest, TheManagersDevicesInOrder) {
  InputManager input{ConstConfigValue()};
  // Registers Pad1 and Pad2 again, so these names now answer for the manager's pads and no longer
  // for the fixture's controllers.
  load_input_interface(*env, input);
  const struct {
    const char* module;
    InputController* controller;
  } modules[] = {{"Mouse", input.mouse()}, {"Keyboard", input.keyboard()}, {"Pad1", input.pad(0)},
                 {"Pad2", input.pad(1)},   {"Pad3", input.pad(2)},         {"Pad4", input.pad(3)}};
  for (const auto& m : modules) {
    const std::string module = m.module;
    // The expected text is read from the controller itself, so the test does not depend on which
    // devices the machine has.
    EXPECT_EQ(results(module + ".name(), " + module + ".num_buttons()"),
              std::string(m.controller->name().c_str()) + " " + std::to_string(m.controller->num_buttons()));
  }
  // A keyboard name both ways.
  u32 named = 0;
  // Some button indexes may have no name, so the first one that has a name is used.
  while (named < input.keyboard()->num_buttons() && input.keyboard()->button_name(named).empty())
    ++named;
  ASSERT_LT(named, input.keyboard()->num_buttons());
  const std::string index = std::to_string(named);
  // From index to name and back again must end at the same index.
  EXPECT_EQ(results("Keyboard.button_index(Keyboard.button_name(" + index + "))"), index);
}

}  // namespace
}  // namespace tundra
