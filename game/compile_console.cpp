#include "game/compile_console.h"

#include "foundation/network/console_server.h"
#include "platform/net/socket.h"

namespace tundra {

void compile_console_start(u32 port, f32 wait_seconds) {
  init_network();
  create_console_server(port)->wait_for_connection(wait_seconds);
}

void compile_console_update() {
  if (ConsoleServer* server = console_server())
    server->update();
}

void compile_console_stop() {
  destroy_console_server();
  shutdown_network();
}

}  // namespace tundra
