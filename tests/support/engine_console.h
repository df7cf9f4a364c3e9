#pragma once

// A remote tool on the console of a running program: connects once the program listens and
// reads the replies that commands log.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <memory>
#include <string>

#include "foundation/config/dynamic_config_value.h"
#include "foundation/config/json.h"
#include "foundation/memory/system_allocator.h"
#include "tests/foundation/network/console_client.h"
#include "tests/support/engine_process.h"
#include "tests/support/json_text.h"

namespace tundra::test {

// Whether something listens on the loopback port.
inline bool port_listens(u32 port) {
  const int fd = connect_loopback(port);
  if (fd >= 0)
    ::close(fd);
  return fd >= 0;
}

// The port a TCP socket of the process listens on, from the kernel's tables: the sockets among the
// process's open files, looked up in the socket table of its network. 0 when it listens on none.
inline u32 listening_port(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::set<std::string> sockets;
  if (DIR* fds = opendir((proc + "/fd").c_str())) {
    while (dirent* e = readdir(fds)) {
      char target[64];
      const ssize_t n = readlink((proc + "/fd/" + e->d_name).c_str(), target, sizeof target - 1);
      if (n > 8 && strncmp(target, "socket:[", 8) == 0)
        sockets.insert(std::string(target + 8, size_t(n) - 9));
    }
    closedir(fds);
  }
  std::ifstream table(proc + "/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (state == "0A" && sockets.count(inode) && local.size() > 9)
      return u32(std::stoul(local.substr(9), nullptr, 16));
  }
  return 0;
}

// Connects to the port once it listens, while the process runs (at most the seconds); null
// when it never did. Port 0: the port the process listens on, which the system chose for it
// (settings with "console_port = 0"), so that runs at once never take each other's ports.
inline std::unique_ptr<ConsoleClient> connect_console(EngineProcess& process, u32 port = 0, f64 seconds = PATIENCE_SECONDS) {
  const u64 start = performance_counter();
  for (;;) {
    const u32 listening = port ? (port_listens(port) ? port : 0) : listening_port(process.pid());
    // A program that stops on an error closes its console as it ends, perhaps between the look-up
    // and the connection: then it is looked up again until it has ended.
    if (listening)
      if (auto client = ConsoleClient::try_connect(listening))
        return client;
    if (!process.running() || counter_seconds(start, performance_counter()) > seconds)
      return nullptr;
    sleep_milliseconds(20);
  }
}

// The texts of the next count "command" messages on the connection, each followed by a line
// feed; other messages are passed over. Shorter when one does not come within the seconds (minutes
// of them: a sanitized engine on a loaded machine answers slowly). The seconds bound the whole
// wait: a program that keeps logging other lines (stalls on a loaded machine) does not hold a
// reply that never comes for ever.
inline std::string read_command_replies(ConsoleClient& client, u32 count, f64 seconds = PATIENCE_SECONDS) {
  SystemAllocator a(nullptr);
  std::string replies;
  std::string line;
  const u64 start = performance_counter();
  while (count > 0 && client.read_line(line, seconds - counter_seconds(start, performance_counter()))) {
    DynamicConfigValue message(a);
    parse_json(line.data(), line.data() + line.size(), message);
    if (!message.is_object() || !message.to_object().has("level") || !message["level"].is_string() ||
        message["level"].to_string() != String("command"))
      continue;
    replies += message["message"].to_string().c_str();
    replies += "\n";
    --count;
  }
  expect_no_hashed_names(replies, "a console reply");
  return replies;
}

// The one reply line of a console message, without the line feed (empty when none comes within
// the patience of tests).
inline std::string console_reply(ConsoleClient& client, const std::string& message) {
  client.write(message + "\n");
  std::string reply = read_command_replies(client, 1);
  if (!reply.empty())
    reply.pop_back();
  return reply;
}

// What a console "script" message logs: its one result.
inline std::string console_script(ConsoleClient& client, const std::string& text) {
  return console_reply(client, "{\"type\": \"script\", \"script\": " + json_string(text) + "}");
}

}  // namespace tundra::test
