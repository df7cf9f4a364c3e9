#include "foundation/error/error.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "foundation/error/captured_errors.h"
#include "foundation/error/error_context.h"
#include "foundation/error/log.h"
#include "foundation/memory/temp_allocator.h"
#include "platform/os/clock.h"
#include "platform/os/debugger.h"

namespace tundra {

namespace {

constexpr int MESSAGE_SIZE = 1024;

std::atomic<i32> g_error_mode{ERROR_MODE_BREAK};
std::atomic<f64> g_console_pause_seconds{5.0};
std::atomic<ErrorConsolePump> g_console_pump{nullptr};
std::atomic<ErrorExitHook> g_exit_hook{nullptr};
std::atomic<void*> g_exit_hook_user{nullptr};
std::atomic<u64> g_fatal_error_count{0};
std::atomic<bool> g_words_first{false};
std::atomic<bool> g_context_first{false};

thread_local Vector<ErrorContextEntry>* _thread_error_context_stack = nullptr;

// Reports under way on this thread. A fatal error raised while the thread reports (in the log's
// console message, in a console pump, in a receiver the pump calls) is reported to standard error
// only: going through the log and the console again could raise it again without end.
thread_local u32 _reports_in_progress = 0;

// The innermost CapturedErrors of this thread, or null.
thread_local CapturedErrors* _thread_capture = nullptr;

struct ReportInProgress {
  ReportInProgress() { ++_reports_in_progress; }
  ~ReportInProgress() { --_reports_in_progress; }
  bool nested() const { return _reports_in_progress > 1; }
};

// The file as reports name it: the path below the source root without its extension. A compiler
// cache that shares results between checkouts hands the compiler paths relative to the build
// folder ("../../foundation/..."), which the prefix map does not shorten: their leading "../" and
// "./" steps are dropped here.
void report_file_name(const char* file, char* out, size_t out_size) {
  for (;;) {
    if (strncmp(file, "../", 3) == 0)
      file += 3;
    else if (strncmp(file, "./", 2) == 0)
      file += 2;
    else
      break;
  }
  snprintf(out, out_size, "%s", file);
  char* slash = strrchr(out, '/');
  char* dot = strrchr(slash ? slash : out, '.');
  if (dot)
    *dot = 0;
}

const char* entry_value_text(const ErrorContextEntry& e) {
  if (e.value)
    return e.value;
  if (e.id32.id() != 0)
    return e.id32.report_name();
  return e.id64.report_name();
}

void pump_console() {
  ErrorConsolePump pump = g_console_pump.load(std::memory_order_acquire);
  if (!pump)
    return;
  const f64 pause = g_console_pause_seconds.load(std::memory_order_relaxed);
  f64 total = 0.0;
  u64 last = performance_counter();
  do {
    if (!pump())
      return;
    sleep_milliseconds(100);
    const u64 now = performance_counter();
    total += counter_seconds(last, now);
    last = now;
  } while (total < pause);
}

// The place and the words as the author reads them: "place: words", either alone. With `trim`,
// without the line feeds after their last line.
void place_and_words(const ErrorReport& r, char* out, size_t size, bool trim) {
  const char* words = r.words ? r.words : "";
  if (r.place && r.place[0])
    snprintf(out, size, "%s%s%s", r.place, words[0] ? ": " : "", words);
  else
    snprintf(out, size, "%s", words);
  for (size_t n = strlen(out); trim && n > 0 && out[n - 1] == '\n'; --n)
    out[n - 1] = 0;
}

// A line of a fatal report: never collapsed with a repeat of it, and after the counts of the
// repeated reports before it.
__attribute__((format(printf, 1, 2))) void log_crash(const char* format, ...) {
  char line[MESSAGE_SIZE];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  log_whole("error", "Crash", line);
}

void act_by_error_mode(const char* message) {
  switch (g_error_mode.load(std::memory_order_relaxed)) {
  case ERROR_MODE_BREAK:
    debug_break();
    return;
  case ERROR_MODE_THROW:
    throw std::runtime_error(message);
  case ERROR_MODE_EXIT:
    exit_after_exit_hook(255);
  default:
    return;
  }
}

}  // namespace

void exit_after_exit_hook(i32 status) {
  // Taken once: a fatal error inside the hook ends the process without it.
  if (ErrorExitHook hook = g_exit_hook.exchange(nullptr, std::memory_order_acq_rel))
    hook(g_exit_hook_user.load(std::memory_order_acquire));
  exit_process_immediately(status);
}

void set_error_mode(i32 mode) { g_error_mode.store(mode, std::memory_order_relaxed); }

void set_error_report_words_first(bool words_first) {
  g_words_first.store(words_first, std::memory_order_relaxed);
}

void set_error_report_context_first(bool context_first) {
  g_context_first.store(context_first, std::memory_order_relaxed);
}
i32 error_mode() { return g_error_mode.load(std::memory_order_relaxed); }

bool fatal_error_reported() { return fatal_error_count() != 0; }
u64 fatal_error_count() { return g_fatal_error_count.load(std::memory_order_relaxed); }

void set_error_console_pause_seconds(f64 seconds) {
  g_console_pause_seconds.store(seconds, std::memory_order_relaxed);
}

void set_error_exit_hook(ErrorExitHook hook, void* user) {
  g_exit_hook_user.store(user, std::memory_order_release);
  g_exit_hook.store(hook, std::memory_order_release);
}

void set_error_console_pump(ErrorConsolePump pump) {
  g_console_pump.store(pump, std::memory_order_release);
}

void report_text(const ErrorReport& r, char* out, size_t size) {
  char words[MESSAGE_SIZE];
  place_and_words(r, words, sizeof words, r.rule && r.words_lead_text);
  if (!r.rule)
    snprintf(out, size, "%s", words);
  else if (r.words_lead_text)
    snprintf(out, size, "%s%sAssertion failed: %s\n", words, words[0] ? "\n" : "", r.rule.text());
  else
    snprintf(out, size, "Assertion failed: %s\n%s", r.rule.text(), words);
}

void report(const ErrorReport& r) {
  char words[MESSAGE_SIZE];
  place_and_words(r, words, sizeof words, true);
  char text[MESSAGE_SIZE];
  report_text(r, text, sizeof text);

  if (CapturedErrors* capture = _thread_capture)
    return capture_error(*capture, words[0] ? words : text, r.rule.text());

  g_fatal_error_count.fetch_add(1, std::memory_order_relaxed);
  char file_name[512];
  report_file_name(r.file, file_name, sizeof file_name);

  ReportInProgress in_progress;
  if (in_progress.nested()) {
    fprintf(stderr, "Error in %s:%i\n", file_name, r.line);
    fprintf(stderr, "%s\n", text);
    act_by_error_mode(text);
    return;
  }

  // The log prints errors on standard error itself: printing them here too would show the report
  // twice.
  if (g_words_first.load(std::memory_order_relaxed)) {
    // Where the context leads (the running program's reports), what the words name already
    // ("Damaged file <file>: unit <name> ...") is not named again, and words that name the file or
    // resource being read lead, so that the first line always names it.
    const bool context_first = g_context_first.load(std::memory_order_relaxed);
    Vector<ErrorContextEntry>* stack = _thread_error_context_stack;
    const auto named_by_words = [&words](const ErrorContextEntry& e) {
      const char* value = entry_value_text(e);
      return value[0] && strstr(words, value);
    };
    bool words_lead = words[0] && !context_first;
    for (u32 i = 0; stack && words[0] && context_first && i < stack->size(); ++i)
      words_lead = words_lead || named_by_words((*stack)[i]);
    if (words_lead)
      log_crash("%s", words);
    for (u32 i = 0; stack && i < stack->size(); ++i)
      if (!context_first || !named_by_words((*stack)[i]))
        log_crash("%s %s", (*stack)[i].name, entry_value_text((*stack)[i]));
    if (words[0] && !words_lead)
      log_crash("%s", words);
    if (r.rule)
      log_crash("Error in %s:%i\n Assertion failed: %s", file_name, r.line, r.rule.text());
    else
      log_crash("Error in %s:%i", file_name, r.line);
    pump_console();
    act_by_error_mode(text);
    return;
  }
  if (Vector<ErrorContextEntry>* stack = _thread_error_context_stack) {
    for (const ErrorContextEntry& e : *stack)
      log_crash("%s %s", e.name, entry_value_text(e));
  }
  // Tools on the console read the report in this form: the header line, then the message after a
  // space.
  log_crash("Error in %s:%i\n %s", file_name, r.line, text);

  pump_console();
  act_by_error_mode(text);
}

namespace {

__attribute__((format(printf, 5, 0))) void report_formatted(i32 line, const char* file, Rule rule,
                                                          bool words_lead_text, const char* format,
                      va_list args) {
  char words[MESSAGE_SIZE];
  vsnprintf(words, sizeof words, format, args);
  report({.words = words, .rule = rule, .file = file, .line = line, .words_lead_text = words_lead_text});
}

}  // namespace

void report_error(i32 line, const char* file, const char* format, ...) {
  va_list args;
  va_start(args, format);
  report_formatted(line, file, Rule(), false, format, args);
  va_end(args);
}

void report_rule(i32 line, const char* file, Rule rule) {
  report({.rule = rule, .file = file, .line = line});
}

void report_rule(i32 line, const char* file, Rule rule, const char* format, ...) {
  va_list args;
  va_start(args, format);
  report_formatted(line, file, rule, false, format, args);
  va_end(args);
}

void report_source_error(i32 line, const char* file, Rule rule, const char* format, ...) {
  va_list args;
  va_start(args, format);
  report_formatted(line, file, rule, true, format, args);
  va_end(args);
}

void capture_error(CapturedErrors& capture, const char* message, const char* rule) {
  if (capture.any())
    return;
  snprintf(capture._message, sizeof capture._message, "%s", message);
  for (size_t n = strlen(capture._message); n > 0 && capture._message[n - 1] == '\n'; --n)
    capture._message[n - 1] = 0;
  snprintf(capture._rule, sizeof capture._rule, "%s", rule ? rule : "");
}

CapturedErrors::CapturedErrors() : _outer(_thread_capture) {
  _message[0] = 0;
  _rule[0] = 0;
  _thread_capture = this;
}

CapturedErrors::~CapturedErrors() { _thread_capture = _outer; }

ErrorContext::ErrorContext(const char* name, const String& value) {
  if (_thread_error_context_stack)
    _thread_error_context_stack->push_back({name, value.c_str(), IdString32(), IdString64()});
}

ErrorContext::ErrorContext(const char* name, const IdString64& id) {
  if (_thread_error_context_stack)
    _thread_error_context_stack->push_back({name, nullptr, IdString32(), id});
}

ErrorContext::~ErrorContext() {
  if (_thread_error_context_stack)
    _thread_error_context_stack->pop_back();
}

void ErrorContext::create_thread_stack(Allocator& a) {
  XASSERT(!_thread_error_context_stack);
  _thread_error_context_stack = a.make_new<Vector<ErrorContextEntry>>(a);
}

void ErrorContext::destroy_thread_stack(Allocator& a) {
  XASSERT(_thread_error_context_stack);
  a.make_delete(_thread_error_context_stack);
  _thread_error_context_stack = nullptr;
}

Vector<ErrorContextEntry>* ErrorContext::thread_stack() { return _thread_error_context_stack; }

void one_line_report(const char* report, String& out) {
  static const char ASSERTION[] = "Assertion failed: ";
  const char* text = report;
  if (strncmp(text, ASSERTION, sizeof ASSERTION - 1) == 0 && strchr(text, '\n'))
    text = strchr(text, '\n') + 1;
  TempAllocator scratch;
  String line(scratch);
  for (const char* c = text; *c; ++c) {
    const char* next = strchr(c, '\n');
    const u32 length = u32(next ? next - c : strlen(c));
    if (!line.empty())
      line.append(String(": "));
    line.append(String(scratch, c, length));
    if (!next)
      break;
    c = next;
  }
  out = line;  // copied onto out's allocator
}

void refusal_of_file(const char* file, const char* report, String& out) {
  TempAllocator scratch;
  String line(scratch);
  one_line_report(report, line);
  if (strstr(line.c_str(), file)) {
    out = line;
    return;
  }
  String named(scratch, file);
  named.append(String(": "));
  named.append(line);
  out = named;
}

}  // namespace tundra
