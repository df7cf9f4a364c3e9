#pragma once

#include "foundation/collection/sort_map.h"
#include "foundation/collection/string.h"
#include "foundation/collection/vector.h"
#include "foundation/memory/trace_allocator.h"
#include "platform/net/socket.h"
#include "platform/os/critical_section.h"

namespace tundra {

class DynamicConfigValue;

// The console ports: the game's (and a compile run's that goes on to run the game), and that of a
// compile run on its own.
constexpr u32 CONSOLE_PORT = 14030;
constexpr u32 COMPILE_CONSOLE_PORT = 14031;

// Called with the receiver's user data and one inbound message.
using ConsoleReceiver = void (*)(void* user_data, DynamicConfigValue& message);

// One client of the console server. Its buffers live on the server.
struct ConsoleConnection {
  // The longest inbound line, line feed included, and the deepest nesting of arrays and objects
  // in an inbound message.
  static constexpr u32 MAX_LINE_LENGTH = 1 << 20;
  static constexpr u32 MAX_NESTING = 32;

  explicit ConsoleConnection(Allocator& a) : _output(a), _input(a) {}

  // Takes every complete line out of the input: each that reads as JSON is appended to messages
  // (on their vector's allocator); for each that does not, and for each line longer than
  // max_line_length, one warning text is appended to warnings. Bytes after the last line feed
  // wait for more input, unless they already make the line too long.
  //
  // At most max_bytes of lines are taken per call (but always one whole line when there is one):
  // the rest waits for the next call, so that a client's flood is parsed a bounded piece per
  // pump. Of the lines that are dropped in one call, the first few get a warning each and the
  // rest one warning that counts them.
  void take_lines(Vector<DynamicConfigValue>& messages, Vector<String>& warnings,
                  u32 max_line_length = MAX_LINE_LENGTH, u32 max_bytes = ~0u);

  // The most warnings of dropped lines one take_lines gives one by one.
  static constexpr u32 MAX_LINE_WARNINGS = 4;

  // The bytes waiting to be sent.
  u32 pending_output() const { return _output.size() - _output_sent; }
  // Drops the bytes already sent from the front of the output.
  void compact_output();

  Socket _socket;
  Vector<char> _output;  // bytes queued for sending, from _output_sent on not yet sent
  Vector<char> _input;   // bytes received and not yet parsed
  // Sent bytes stay at the front until they are the larger part of the output, so a slow socket
  // costs no move of its pending bytes per line.
  u32 _output_sent = 0;
  // An over-long line is being dropped: input is skipped up to its line feed.
  bool _skipping_line = false;
  // Failed or fell too far behind: it gets no more output and goes at the end of the pump.
  bool _dropping = false;
  // "address:port" of the client, for reports.
  char _peer[24] = "";
};

// The development link to a remote tool: a TCP server that exchanges newline-terminated compact
// JSON objects with any number of clients. Outbound messages go to every client; an inbound
// object goes to the receiver registered under the text of its "type" member. Everything the
// server holds is allocated through itself ("console_server"), so its destruction checks that all
// of it came back.
//
// Because clients send scripts and debugger requests, the console runs code for whoever connects:
// it listens on 127.0.0.1 unless listening on every address is asked for explicitly.
//
// A client that fails, or that lets more than MAX_PENDING_OUTPUT bytes wait while its socket
// would block, is marked for dropping: its output is freed at once and nothing more is queued for
// it; it goes at the end of the pump. Pending output is therefore bounded by that limit (and one
// line) per client. A client with bytes already waiting is not tried again for each line (its
// socket would block once more) until the pump's send pass or until it reaches the limit.
//
// Inbound text is outside input: a line that is not valid JSON, nests too deep or is too long
// (see ConsoleConnection) is logged as a warning ("Console") naming the client and dropped; the
// warning shows the line's control bytes escaped. A pump accepts every waiting connection, reads
// at most MAX_RECEIVE_PER_PUMP bytes from each client and parses at most MAX_PARSE_PER_PUMP bytes
// of its lines, so a flood from many clients holds no frame up for long. A client that is
// dropped for failing or falling behind is logged with its address and the reason. Every line
// the server sends is strict JSON, whatever bytes its texts hold.
//
// Threads: `send` may be called from any thread. `update` runs on the thread that created the
// server (the main thread); receivers are called there, after the server lock is released, so a
// receiver may send, log or even pump the server again. The fatal-error reporter pumps the server
// from whichever thread reports; on another thread than the creator that pump accepts, receives
// and sends but leaves the received lines for the creator's next update. Code that runs under the
// server lock (a fatal error raised inside the server) neither sends nor pumps: the server's lists
// may be half changed.
class ConsoleServer : public TraceAllocator {
public:
  struct Receiver {
    ConsoleReceiver callback;
    void* user_data;
  };

  static constexpr u32 LISTEN_BACKLOG = 10;
  static constexpr u32 RECEIVE_CHUNK = 2048;
  // A client whose socket would block while more than this many bytes wait for it is dropped.
  static constexpr u32 MAX_PENDING_OUTPUT = 102400;
  static constexpr u32 MAX_RECEIVE_PER_PUMP = 64 * RECEIVE_CHUNK;
  static constexpr u32 MAX_PARSE_PER_PUMP = 16 * 1024;

  // Listens on the port; on every IPv4 address only when listen_on_all_addresses. A port another
  // socket holds is fatal, unless port_in_use is given: it is then set, and the server, which
  // listens on nothing, is only to be destroyed.
  ConsoleServer(Allocator& backing, u32 port, bool listen_on_all_addresses = false, bool* port_in_use = nullptr);
  ~ConsoleServer() noexcept(false) override;

  // A second receiver for one type is fatal, as is removing a type that has none. The empty type
  // receives what no other receiver takes.
  void register_receiver(const String& type, ConsoleReceiver callback, void* user_data);
  void unregister_receiver(const String& type);

  // Queues the message as one compact JSON line for every client and sends what the sockets take
  // at once; the rest goes out with later pumps.
  void send(const DynamicConfigValue& message);
  // One pump: accept at most one client, receive, parse, send, drop failed clients, then call the
  // receivers of the held messages (see update_only) and of the parsed ones, in order.
  void update();
  // A pump that calls only the receiver of messages of that type, those held before among them;
  // every other message is held, in order, until the next update. A script halted inside the Lua debugger pumps so: the
  // commands and scripts that arrive meanwhile run after it goes on, not inside the halted
  // function.
  void update_only(const char* type);
  // The fatal reporter's pump (see the class comment); false when it cannot pump because the
  // calling thread holds the server lock.
  bool update_for_report();
  // Pumps until a client is connected or the seconds have passed, then logs the time waited.
  // What the client sends meanwhile waits, unread, for the next update: the receivers it is for
  // (a debugger's breakpoints, a game's scripts) may not exist yet.
  void wait_for_connection(f32 seconds);

  u32 connection_count();
  // The port it listens on (the one the system chose when created with port 0).
  u32 port() const { return _socket.local_port(); }

  // Calls the receiver of the message's "type", or else the empty type's; without one the
  // message is dropped with a warning ("Console") naming its type and the types taken.
  void dispatch(DynamicConfigValue& message);

private:
  // only_type null: every message is dispatched, the held ones first.
  bool pump(bool dispatch, const char* only_type = nullptr);
  void dispatch_held();
  void dispatch_held_of(const char* type);
  void warn_untaken(const DynamicConfigValue& message);
  void accept_connection();
  void receive(ConsoleConnection& c);
  void send_pending();
  // One send of the client's pending bytes; a failure, or a socket that would block with more
  // than MAX_PENDING_OUTPUT bytes waiting, drops it.
  void send_to(ConsoleConnection& c);
  // After a line was queued for the client, which had bytes waiting before it or not.
  void send_line(ConsoleConnection& c, bool waiting_before);
  // Marks the client for dropping; a reason (a static text) is logged once the lock is released.
  void drop(ConsoleConnection* c, const char* reason = nullptr);
  void remove_dropped();
  void destroy_connection(ConsoleConnection* c);

  Socket _socket;
  CriticalSection _lock;
  Vector<ConsoleConnection*> _connections;  // in order of acceptance
  Vector<ConsoleConnection*> _dropped;      // failed during the current pump
  Vector<String> _drop_reports;             // what to log of them, once the lock is released
  SortMap<String, Receiver> _receivers;     // sorted by type text
  // Messages held back by update_only, from _held_next on not yet dispatched (creating thread).
  Vector<DynamicConfigValue> _held;
  u32 _held_next = 0;
  u64 _owner_thread;                        // the creating thread, which dispatches
};

// Creates the process-wide server over backing (the default allocator when null); from then on
// every log line also goes to its clients and the fatal-error reporter pumps it.
ConsoleServer* create_console_server(u32 port, bool listen_on_all_addresses = false, Allocator* backing = nullptr);
// The same on the loopback address over the default allocator, but where another socket holds the
// port already no server is made: null.
ConsoleServer* create_console_server_unless_port_in_use(u32 port);
// Destroys the process-wide server, if there is one.
void destroy_console_server();
// The process-wide server, null when there is none.
ConsoleServer* console_server();

}  // namespace tundra
