#pragma once

namespace tundra {

class InputController;
class InputManager;
class LuaEnvironment;

// The module of one input controller: type, name, num_buttons, button, pressed, released,
// any_pressed, any_released, num_axes, axis, button_name, button_index, axis_name and axis_index,
// each a closure over the controller. Buttons and axes are numbered from 0; an index outside the
// controller's raises an argument error, an unknown name gives nil.
void register_input_controller(LuaEnvironment& env, const char* module, InputController& controller);

// "Mouse", "Keyboard" and "Pad1" to "Pad4" over the manager's devices.
void load_input_interface(LuaEnvironment& env, InputManager& input);

}  // namespace tundra
