/*
 * Checks the console's line reading against a simple model. The stream is first cut at its line
 * feeds and each line parsed alone; then the same bytes go through a ConsoleConnection in small
 * chunks, and messages, dropped lines and leftover bytes must agree. The messages that came out
 * are then dispatched to a server whose receivers count their calls in g_counts.
 */
#include "fuzz/foundation/network/console_fuzz_targets.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/config/json.h"
#include "foundation/error/error.h"
#include "fuzz/support/fuzz_support.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/system_allocator.h"
#include "foundation/memory/trace_allocator.h"
#include "foundation/network/console_server.h"

namespace tundra {

namespace {

using namespace fuzz;

// Never set back to zero: run() compares the sums before and after each dispatch.
struct Counts {
  u32 typed = 0;
  u32 fallback = 0;
};

void count_typed(void* user_data, DynamicConfigValue&) { ++static_cast<Counts*>(user_data)->typed; }
void count_fallback(void* user_data, DynamicConfigValue&) { ++static_cast<Counts*>(user_data)->fallback; }

Counts g_counts;

// A server on a port the system picks, for its receiver table; it lives as long as the process.
ConsoleServer& server() {
  // Built on the first call from backing() and not from a run's tracing allocator, so it does not
  // count as a leak of that run.
  static ConsoleServer* s = [] {
    ConsoleServer* made = new ConsoleServer(backing(), 0);
    made->register_receiver("command", &count_typed, &g_counts);
    made->register_receiver("", &count_fallback, &g_counts);
    return made;
  }();
  return *s;
}

// Both sides of the comparison go through this one writer, so values are compared as text.
std::string json_text(const DynamicConfigValue& v, Allocator& a) {
  Vector<char> text(a);
  write_json(v, text, true);
  return std::string(text.begin(), text.end());
}

void run(const uint8_t* data, size_t size, Allocator& a) {
  // Chunks are 1 to 97 bytes and the limit 8 to 263: first bytes 100 and 4 give chunks of 4 and a
  // limit of 12.
  const u32 receive_size = 1 + data[0] % 97;
  const u32 max_line_length = 8 + data[1];
  const char* stream = reinterpret_cast<const char*>(data + 2);
  const size_t stream_size = size - 2;

  // What each complete line gives on its own: a message's text, or "" for a warning.
  std::vector<std::string> expected;
  size_t line_start = 0;
  char error[256];
  for (size_t i = 0; i < stream_size; ++i) {
    if (stream[i] != '\n')
      continue;
    // The line feed counts towards the length, so a line of exactly max_line_length bytes with its
    // feed is still accepted.
    const size_t length = i + 1 - line_start;
    if (length > max_line_length) {
      expected.push_back("");
    } else {
      DynamicConfigValue v(a);
      const bool ok = try_parse_json(stream + line_start, stream + i + 1, v, ConsoleConnection::MAX_NESTING, error, sizeof error);
      expected.push_back(ok ? json_text(v, a) : "");
    }
    line_start = i + 1;
  }
  const size_t tail = stream_size - line_start;
  // An unfinished line this long can no longer fit, as its feed would add one byte. With a limit
  // of 12, a tail of 11 bytes is kept and one of 12 is dropped with a warning.
  if (tail >= max_line_length)
    expected.push_back("");

  ConsoleConnection connection(a);
  Vector<DynamicConfigValue> messages(a);
  Vector<String> warnings(a);
  // Each receive appends a chunk and takes in the lines it completes. A call warns of the first
  // lines it drops one by one and sums up the rest in one more warning.
  u32 dropped = 0;
  const std::string summary_prefix = std::string("Console client ") + connection._peer + ": ";
  for (size_t at = 0; at < stream_size; at += receive_size) {
    const size_t n = stream_size - at < receive_size ? stream_size - at : receive_size;
    connection._input.insert(connection._input.end(), stream + at, stream + at + n);
    // Warnings pile up over the calls, so those of this call are the difference.
    const u32 before = warnings.size();
    connection.take_lines(messages, warnings, max_line_length);
    const u32 added = warnings.size() - before;
    if (added <= ConsoleConnection::MAX_LINE_WARNINGS) {
      dropped += added;
      continue;
    }
    // The summary comes last and stands for as many lines as it names: one that says 5 more makes
    // the call count for MAX_LINE_WARNINGS + 5 dropped lines.
    const char* summary = warnings.back().c_str();
    unsigned more = 0;
    if (added != ConsoleConnection::MAX_LINE_WARNINGS + 1 ||
        strncmp(summary, summary_prefix.c_str(), summary_prefix.size()) != 0 ||
        sscanf(summary + summary_prefix.size(), "%u more malformed or over-long lines dropped", &more) != 1 || more == 0)
      finding("warnings", "more warnings in one call than the first dropped lines and a summary");
    dropped += ConsoleConnection::MAX_LINE_WARNINGS + more;
  }
  std::vector<std::string> outcomes;
  for (const DynamicConfigValue& m : messages)
    outcomes.push_back(json_text(m, a));

  std::vector<std::string> expected_messages;
  u32 expected_warnings = 0;
  for (const std::string& e : expected) {
    if (e.empty())
      ++expected_warnings;
    else
      expected_messages.push_back(e);
  }
  if (outcomes != expected_messages)
    finding("messages", "the lines read differently when they arrive in pieces");
  // Only the totals are compared, since a summary does not tell which lines it covers.
  if (dropped != expected_warnings)
    finding("warnings", "the warnings do not account for every dropped line");
  const std::string left(connection._input.begin(), connection._input.end());
  if (tail < max_line_length && left != std::string(stream + line_start, tail))
    finding("input", "the bytes after the last line feed were not kept");
  if (tail >= max_line_length && !left.empty())
    finding("input", "an over-long line was kept");

  for (DynamicConfigValue& m : messages) {
    const u32 before = g_counts.typed + g_counts.fallback;
    server().dispatch(m);
    if (g_counts.typed + g_counts.fallback != before + 1)
      finding("dispatch", "a message did not reach exactly one receiver");
  }
}

}  // namespace

int fuzz_console_lines(const uint8_t* data, size_t size) {
  if (size < 2)
    return 0;
  if (!default_allocator())
    memory_globals_init();
  const i32 mode = error_mode();
  set_error_mode(ERROR_MODE_THROW);
  // Everything run() makes from this allocator is gone when it returns, so a block still counted
  // afterwards is a leak.
  TraceAllocator* trace = new TraceAllocator(nullptr, backing(), false);
  try {
    run(data, size, *trace);
  } catch (const std::runtime_error& e) {
    finding("fatal error", e.what());
  }
  if (trace->allocations() != 0)
    finding("leak", "blocks not returned");
  delete trace;
  // The caller's mode is put back, as the test that replays the corpus goes on in the same
  // process.
  set_error_mode(mode);
  return 0;
}

}  // namespace tundra
