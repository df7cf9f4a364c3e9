#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tundra {

// The settings file as the Application reads it: the Application starts on the compiled sample
// with the input as its "settings.ini", runs two frames and shuts down, in the throwing error
// mode. Start-up either stops at one of the fatal errors a settings file may cause (a boot
// package or render configuration that is no text, a screen resolution that is not two
// integers), leaving nothing behind, or the frames run and the shutdown gives everything back. A
// boot package the data lacks is left out: the loader thread reports it, and that ends the program.
//
// data is the compiled sample's data directory; the input is written beside its settings.
void set_settings_sample(const std::string& data);
int fuzz_settings(const uint8_t* data, size_t size);

}  // namespace tundra
