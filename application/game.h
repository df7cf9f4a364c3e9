#pragma once

#include "foundation/utility/id_string.h"
#include "foundation/utility/types.h"

namespace tundra {

class Allocator;
class Application;

// The game the Application drives: update with the frame's time step and render once a frame,
// reload when the console command "reload" names a resource. The last two operations tear down
// and rebuild the job environments of script jobs; the Application does not call them. Every
// operation does nothing here.
class Game {
public:
  virtual ~Game() noexcept(false) {}
  virtual void update(f32 dt) { (void)dt; }
  virtual void render() {}
  virtual void reload(const IdString64& type, const IdString64& name) {
    (void)type;
    (void)name;
  }
  virtual void shutdown_script_jobs() {}
  virtual void init_script_jobs() {}
};

// Makes the game in the allocator given (the Application's own), once every other service of the
// Application exists. The Application destroys it there, before any other service.
using GameFactory = Game* (*)(Application& application, Allocator& allocator);

}  // namespace tundra
