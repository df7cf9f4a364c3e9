#include "foundation/network/console_server.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <utility>

#include "foundation/config/json.h"
#include "foundation/error/error.h"
#include "foundation/error/log.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/temp_allocator.h"
#include "platform/os/clock.h"
#include "platform/os/termination.h"

namespace tundra {

namespace {

std::atomic<ConsoleServer*> g_console_server{nullptr};

// Removes the first n bytes of a byte buffer.
void erase_front(Vector<char>& bytes, u32 n) {
  if (n == 0)
    return;
  const u32 rest = bytes.size() - n;
  if (rest)
    memmove(bytes.data(), bytes.data() + n, rest);
  bytes.resize(rest);
}

// Every log line, as a "message" object to every client. Built on "debug_allocator", which
// stays usable whatever state the other allocators are in (the line may report their failure).
void send_log_line(const char* level, const char* system, const char* message) {
  ConsoleServer* server = g_console_server.load(std::memory_order_acquire);
  if (!server)
    return;
  Allocator* a = debug_allocator();
  DynamicConfigValue m(a ? *a : *server);
  m["type"].set_string("message");
  m["level"].set_string(level);
  m["system"].set_string(system);
  m["message"].set_string(message);
  server->send(m);
}

// A peer's text as a report shows it: control bytes escaped, cut to the size.
void shown_text(const char* text, char* out, u32 size) {
  u32 n = 0;
  for (const char* c = text; *c && n + 5 < size; ++c) {
    const unsigned char b = static_cast<unsigned char>(*c);
    if (b < 0x20 || b == 0x7f)
      n += u32(snprintf(out + n, size - n, "\\x%02x", b));
    else
      out[n++] = *c;
  }
  out[n] = 0;
}

bool is_of_type(const DynamicConfigValue& message, const char* type) {
  if (!message.is_object() || !message.has("type"))
    return false;
  const DynamicConfigValue& t = message["type"];
  return t.is_string() && t.to_string() == String(type);
}

bool pump_for_report() {
  ConsoleServer* server = g_console_server.load(std::memory_order_acquire);
  return server && server->update_for_report();
}

}  // namespace

void ConsoleConnection::take_lines(Vector<DynamicConfigValue>& messages, Vector<String>& warnings,
                                   u32 max_line_length, u32 max_bytes) {
  Allocator& ta = messages.allocator();
  const char* begin = _input.data();
  const u32 size = _input.size();
  u32 consumed = 0;
  bool spare = false;
  u32 dropped = 0;  // lines dropped by this call
  char error[512];
  char text[sizeof error * 4 + 128];
  auto warn = [&](const char* what) {
    if (++dropped <= MAX_LINE_WARNINGS) {
      snprintf(text, sizeof text, "Console client %s: %s", _peer, what);
      warnings.push_back(String(ta, text));
    }
  };
  char too_long[64];
  snprintf(too_long, sizeof too_long, "line longer than %u bytes dropped", max_line_length);
  while (consumed < size && consumed < max_bytes) {
    const char* line = begin + consumed;
    const char* lf = static_cast<const char*>(memchr(line, '\n', size - consumed));
    if (_skipping_line) {
      if (!lf) {
        consumed = size;
        break;
      }
      consumed = u32(lf + 1 - begin);
      _skipping_line = false;
      continue;
    }
    if (!lf) {
      // Bytes after the last line feed wait for more input, unless they are already too many.
      if (size - consumed >= max_line_length) {
        warn(too_long);
        consumed = size;
        _skipping_line = true;
      }
      break;
    }
    const u32 length = u32(lf + 1 - line);
    consumed += length;
    if (length > max_line_length) {
      warn(too_long);
      continue;
    }
    // The value a failed parse leaves is read into again by the next line: a flood of bad lines
    // costs no value each.
    if (!spare)
      messages.resize(messages.size() + 1);
    spare = !try_parse_json(line, lf + 1, messages.back(), MAX_NESTING, error, sizeof error);
    if (spare) {
      // The error quotes the line: its control bytes are shown, not written into the log.
      char shown[sizeof error * 4 + 8];
      shown_text(error, shown, sizeof shown);
      char what[sizeof shown + 48];
      snprintf(what, sizeof what, "malformed message dropped: %s", shown);
      warn(what);
    }
  }
  if (spare)
    messages.pop_back();
  if (dropped > MAX_LINE_WARNINGS) {
    snprintf(text, sizeof text, "Console client %s: %u more malformed or over-long lines dropped",
             _peer, dropped - MAX_LINE_WARNINGS);
    warnings.push_back(String(ta, text));
  }
  erase_front(_input, consumed);
}

void ConsoleConnection::compact_output() {
  // Only once the sent bytes are the larger part: each pending byte then moves a bounded number
  // of times, not once for every line queued behind it.
  if (_output_sent == 0 || _output_sent < _output.size() - _output_sent)
    return;
  erase_front(_output, _output_sent);
  _output_sent = 0;
}

ConsoleServer::ConsoleServer(Allocator& backing, u32 port, bool listen_on_all_addresses, bool* port_in_use)
    : TraceAllocator("console_server", backing), _socket(TCP), _connections(*this), _dropped(*this),
      _drop_reports(*this), _receivers(*this), _held(*this), _owner_thread(current_thread_id()) {
  _socket.set_blocking(false);
  // A run that restarts at once (a compile run going on to the game) binds the port again while
  // the old connections still linger.
  _socket.set_reuse_address(true);
  const SocketAddress address{listen_on_all_addresses ? 0u : LOOPBACK_ADDRESS, u16(port)};
  if (!port_in_use) {
    _socket.bind(address);
  } else if (!_socket.bind_unless_in_use(address)) {
    *port_in_use = true;
    return;
  }
  _socket.listen(LISTEN_BACKLOG);
}

ConsoleServer::~ConsoleServer() noexcept(false) {
  for (ConsoleConnection* c : _connections)
    destroy_connection(c);
  _connections.clear();
  _dropped.clear();
  _drop_reports.clear();
  _held.set_capacity(0);
}

void ConsoleServer::destroy_connection(ConsoleConnection* c) { make_delete(c); }

void ConsoleServer::register_receiver(const String& type, ConsoleReceiver callback, void* user_data) {
  XASSERT(!_receivers.has(type));
  if (_receivers.has(type))
    return;
  _receivers.insert(type, Receiver{callback, user_data});
  _receivers.sort();
}

void ConsoleServer::unregister_receiver(const String& type) {
  XASSERT(_receivers.has(type));
  _receivers.erase(type);
}

u32 ConsoleServer::connection_count() {
  ScopedLock lock(&_lock);
  return _connections.size();
}

void ConsoleServer::send(const DynamicConfigValue& message) {
  if (_lock.owned_by_caller())
    return;
  ScopedLock lock(&_lock);
  // The line is written straight into the first live client's output and copied from there.
  u32 first_index = 0;
  while (first_index < _connections.size() && _connections[first_index]->_dropping)
    ++first_index;
  if (first_index == _connections.size())
    return;
  ConsoleConnection& first_connection = *_connections[first_index];
  first_connection.compact_output();
  const bool first_waiting = first_connection.pending_output() > 0;
  Vector<char>& first = first_connection._output;
  const u32 begin = first.size();
  try {
    write_json(message, first, true);
    first.push_back('\n');
  } catch (...) {
    first.resize(begin);  // no half line for the client
    throw;
  }
  const u32 end = first.size();
  for (u32 i = first_index + 1; i < _connections.size(); ++i) {
    ConsoleConnection& c = *_connections[i];
    if (c._dropping)
      continue;
    c.compact_output();
    const bool waiting = c.pending_output() > 0;
    c._output.insert(c._output.end(), first.data() + begin, first.data() + end);
    send_line(c, waiting);
  }
  // Last: sending may empty or free the output that the others copied the line from.
  send_line(first_connection, first_waiting);
}

void ConsoleServer::send_line(ConsoleConnection& c, bool waiting_before) {
  // Bytes waiting before the line mean the socket would not take them at the last try; it is
  // tried again in the pump, or at once when the limit is passed, to tell whether it is dropped.
  if (!waiting_before || c.pending_output() > MAX_PENDING_OUTPUT)
    send_to(c);
}

void ConsoleServer::update() { pump(true); }

void ConsoleServer::update_only(const char* type) { pump(true, type); }

bool ConsoleServer::update_for_report() { return pump(current_thread_id() == _owner_thread); }

bool ConsoleServer::pump(bool dispatch_messages, const char* only_type) {
  // Under the lock the lists may be half changed: this pump comes from a fatal error raised
  // inside the server.
  if (_lock.owned_by_caller())
    return false;
  TempAllocator ta;
  Vector<DynamicConfigValue> messages(ta);
  Vector<String> warnings(ta);
  {
    ScopedLock lock(&_lock);
    accept_connection();
    for (ConsoleConnection* c : _connections)
      receive(*c);
    // Elsewhere than on the creating thread the lines wait for its next update.
    if (dispatch_messages) {
      for (ConsoleConnection* c : _connections)
        c->take_lines(messages, warnings, ConsoleConnection::MAX_LINE_LENGTH, MAX_PARSE_PER_PUMP);
    }
    send_pending();
    remove_dropped();
    for (const String& r : _drop_reports)
      warnings.push_back(String(ta, r.c_str()));
    _drop_reports.clear();
  }
  for (const String& w : warnings)
    log_warning("Console", "%s", w.c_str());
  if (dispatch_messages) {
    if (only_type)
      dispatch_held_of(only_type);
    else
      dispatch_held();
  }
  for (DynamicConfigValue& m : messages) {
    if (!only_type || is_of_type(m, only_type))
      dispatch(m);
    else
      _held.push_back(DynamicConfigValue(*this)) = m;
  }
  return true;
}

void ConsoleServer::dispatch_held() {
  // One at a time from the front: a receiver that pumps again takes the next one, so the order
  // holds; each is copied out first, since holding more may move the vector.
  while (_held_next < _held.size()) {
    TempAllocator ta;
    DynamicConfigValue m(ta);
    m = _held[_held_next++];
    dispatch(m);
  }
  if (_held_next > 0 && _held_next == _held.size()) {
    _held.clear();
    _held_next = 0;
  }
}

void ConsoleServer::dispatch_held_of(const char* type) {
  // The held messages of the type leave the queue, in order, before any is dispatched: a receiver
  // that pumps again finds the others still held, and an outer dispatch_held still reads from
  // _held_next.
  TempAllocator ta;
  Vector<DynamicConfigValue> taken(ta);
  u32 kept = _held_next;
  for (u32 i = _held_next; i < _held.size(); ++i) {
    if (is_of_type(_held[i], type))
      taken.push_back(DynamicConfigValue(ta)) = _held[i];
    else if (kept++ != i)
      _held[kept - 1] = _held[i];
  }
  _held.resize(kept);
  for (DynamicConfigValue& m : taken)
    dispatch(m);
}

void ConsoleServer::accept_connection() {
  // Nobody connects on almost every pump: one poll costs less than a failing accept. Every
  // connection that waits is taken, so many clients connecting at once all start this pump.
  while (_socket.ready()) {
    Socket client;
    SocketAddress peer;
    _socket.accept(client, peer);
    if (!client.is_valid())
      return;
    ConsoleConnection* c = make_new<ConsoleConnection>(*this);
    c->_socket = std::move(client);
    snprintf(c->_peer, sizeof c->_peer, "%u.%u.%u.%u:%u", peer.address >> 24, (peer.address >> 16) & 0xff,
             (peer.address >> 8) & 0xff, peer.address & 0xff, peer.port);
    _connections.push_back(c);
  }
}

void ConsoleServer::receive(ConsoleConnection& c) {
  char buffer[RECEIVE_CHUNK];
  u32 received = 0;
  // A client that floods the server cannot hold a pump up, and a pump that does not parse (the
  // reporter's on another thread) cannot be made to buffer without bound.
  while (received < MAX_RECEIVE_PER_PUMP && c._input.size() <= ConsoleConnection::MAX_LINE_LENGTH) {
    const i32 n = c._socket.recv(buffer, RECEIVE_CHUNK);
    if (n > 0) {
      c._input.insert(c._input.end(), buffer, buffer + n);
      received += u32(n);
      continue;
    }
    // 0: the client has closed its side, and will read nothing more either.
    if (n == 0)
      drop(&c);
    else if (!c._socket.would_block())
      drop(&c, "receiving from it failed");
    return;
  }
}

void ConsoleServer::drop(ConsoleConnection* c, const char* reason) {
  if (c->_dropping)
    return;
  c->_dropping = true;
  if (reason) {
    char text[160];
    snprintf(text, sizeof text, "Console client %s dropped: %s", c->_peer, reason);
    _drop_reports.push_back(String(*this, text));
  }
  // Its bytes will never be sent: they go now, not when the pump ends.
  c->_output.set_capacity(0);
  c->_output_sent = 0;
  _dropped.push_back(c);
}

void ConsoleServer::send_to(ConsoleConnection& c) {
  const u32 pending = c.pending_output();
  if (pending == 0 || c._dropping)
    return;
  const i32 n = c._socket.send(c._output.data() + c._output_sent, pending);
  if (n >= 0) {
    c._output_sent += u32(n);
    if (c._output_sent == c._output.size()) {
      c._output.resize(0);
      c._output_sent = 0;
    }
  } else if (!c._socket.would_block()) {
    drop(&c, "sending to it failed");
  } else if (pending > MAX_PENDING_OUTPUT) {
    drop(&c, "it fell behind, more output waiting for it than the console keeps for a client");
  }
}

void ConsoleServer::send_pending() {
  for (ConsoleConnection* c : _connections)
    send_to(*c);
}

void ConsoleServer::remove_dropped() {
  for (ConsoleConnection* d : _dropped) {
    for (ConsoleConnection*& c : _connections) {
      if (c == d) {
        _connections.erase(&c);
        destroy_connection(d);
        break;
      }
    }
  }
  _dropped.clear();
}

void ConsoleServer::dispatch(DynamicConfigValue& message) {
  const Receiver* receiver = nullptr;
  if (message.is_object()) {
    // Reading "type" inserts it (nil) when absent; the fallback receiver sees it so.
    const DynamicConfigValue& type = message["type"];
    if (type.is_string()) {
      const auto* e = _receivers.find(type.to_string());
      if (e != _receivers.end() && e->value.callback)
        receiver = &e->value;
    }
  }
  if (!receiver) {
    const auto* e = _receivers.find(String());
    if (e != _receivers.end() && e->value.callback)
      receiver = &e->value;
  }
  if (receiver) {
    receiver->callback(receiver->user_data, message);
    return;
  }
  warn_untaken(message);
}

// A message nothing takes is answered: the peer learns what it sent and what would be taken.
void ConsoleServer::warn_untaken(const DynamicConfigValue& message) {
  char taken[256] = "";
  u32 n = 0;
  for (const auto& e : _receivers) {
    if (n < sizeof taken)
      n += u32(snprintf(taken + n, sizeof taken - n, "%s\"%s\"", n ? ", " : "", e.key.c_str()));
  }
  const DynamicConfigValue* type = message.is_object() && message.to_object().has("type") ? &message["type"] : nullptr;
  if (type && type->is_string()) {
    char shown[64];
    shown_text(type->to_string().c_str(), shown, sizeof shown);
    log_warning("Console", "A message of type \"%s\" was dropped: nothing here takes that type; the types taken "
                "are %s", shown, n ? taken : "none");
  } else {
    log_warning("Console", "A message was dropped: it is no object with a text \"type\"; the types taken are %s",
                n ? taken : "none");
  }
}

void ConsoleServer::wait_for_connection(f32 seconds) {
  if (seconds <= 0.0f)
    return;
  f64 elapsed = 0.0;
  u64 last = performance_counter();
  while (connection_count() == 0) {
    pump(false);
    const u64 now = performance_counter();
    elapsed += counter_seconds(last, now);
    last = now;
    sleep_milliseconds(1);
    if (elapsed >= seconds || termination_requested())
      break;
  }
  log_info("Console", "Waited %f seconds for a console connection", elapsed);
}

namespace {

ConsoleServer* make_console_server(u32 port, bool listen_on_all_addresses, Allocator* backing, bool* port_in_use) {
  Allocator& a = backing ? *backing : *default_allocator();
  ConsoleServer* server = a.make_new<ConsoleServer>(a, port, listen_on_all_addresses, port_in_use);
  if (port_in_use && *port_in_use) {
    a.make_delete(server);
    return nullptr;
  }
  g_console_server.store(server, std::memory_order_release);
  set_log_console_sink(&send_log_line);
  set_error_console_pump(&pump_for_report);
  return server;
}

}  // namespace

ConsoleServer* create_console_server(u32 port, bool listen_on_all_addresses, Allocator* backing) {
  return make_console_server(port, listen_on_all_addresses, backing, nullptr);
}

ConsoleServer* create_console_server_unless_port_in_use(u32 port) {
  bool port_in_use = false;
  return make_console_server(port, false, nullptr, &port_in_use);
}

void destroy_console_server() {
  ConsoleServer* server = g_console_server.load(std::memory_order_acquire);
  if (!server)
    return;
  set_error_console_pump(nullptr);
  set_log_console_sink(nullptr);
  g_console_server.store(nullptr, std::memory_order_release);
  Allocator& a = server->backing();
  a.make_delete(server);
}

ConsoleServer* console_server() { return g_console_server.load(std::memory_order_acquire); }

}  // namespace tundra
