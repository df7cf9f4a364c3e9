#include "game/compile_console.h"

#include "foundation/error/error.h"
#include "foundation/error/log.h"
#include "foundation/network/console_server.h"
#include "platform/net/socket.h"
#include "platform/os/termination.h"

namespace tundra {

void compile_console_start(u32 port, f32 wait_seconds) {
  init_network();
  // Two compiles at once on one machine, or a program that holds the port: the console is a
  // convenience, so the compile goes on without it.
  ConsoleServer* server = create_console_server_unless_port_in_use(port);
  if (!server) {
    log_warning("Console", "Port %u on 127.0.0.1 is in use (by another compile or another program): this "
                "compile runs without its console", port);
    return;
  }
  server->wait_for_connection(wait_seconds);
}

void compile_console_update() {
  if (ConsoleServer* server = console_server())
    server->update();
  // The run stops between two files; what it compiled so far replaces nothing of the last run.
  // An end that was asked for is no failure to report: one line says it, which the console's
  // tools get too, and the run ends with the status of a compile that did not finish.
  if (termination_requested()) {
    say_compile_asked_to_end();
    if (ConsoleServer* server = console_server())
      server->update();
    exit_after_exit_hook(COMPILE_CUT_SHORT_STATUS);
  }
}

void say_compile_asked_to_end() {
  log_info("Compiler", "The compile was asked to end (SIGTERM or SIGINT): it stops with the data as the last "
           "finished run left it");
}

void compile_console_stop() {
  destroy_console_server();
  shutdown_network();
}

}  // namespace tundra
