#pragma once

#include "foundation/utility/types.h"

namespace tundra {

// What the fatal-error reporter does once it has reported.
enum ErrorMode : i32 {
  ERROR_MODE_BREAK = 0,  // break into the debugger, then return to the caller (the runtime)
  ERROR_MODE_THROW = 1,  // throw std::runtime_error carrying the message (tests)
  ERROR_MODE_EXIT = 2,   // end the process with exit code -1 (the data compiler)
};

// The one fatal-error path of the engine. Formats the message (at most 1,024 bytes), prints the
// calling thread's error context, the location and the message, logs them under "Crash", lets a
// connected console tool receive the report, then acts by the error mode. Returns only in
// ERROR_MODE_BREAK (and for an unknown mode). A fatal error raised while the same thread is
// reporting one (inside the log's console message, a console pump or a receiver it calls) is
// written to standard error only and then acted on by the error mode, so a report never recurses.
void report_error(i32 line, const char* file, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The rule a report names: the condition the engine checked, in the words of the code that checks
// it ("i + 1 < n"), for the engine's developers. Only the checking macros below (and macros built
// like them) make one, from the text of the very condition they test (#cond): a rule is never a
// text written beside its condition, so it cannot drift from what was checked. Empty: no rule.
class Rule {
public:
  constexpr Rule() = default;
  // The condition's text; null when there is none.
  constexpr const char* text() const { return _text; }
  constexpr explicit operator bool() const { return _text != nullptr; }

  // For macros only, with their condition's own tokens made text: of_condition(#cond).
  static constexpr Rule of_condition(const char* condition_text) { return Rule(condition_text); }

private:
  constexpr explicit Rule(const char* text) : _text(text) {}
  const char* _text = nullptr;
};

// One fatal report, by its parts, each printed where it belongs.
struct ErrorReport {
  // The author's place ("scene/coin.dae:93:3"): leads the words, joined by ": ". Null: none.
  const char* place = nullptr;
  // What went wrong, in the words of whoever must mend it (the author of a source or a setting,
  // the caller of a function). The only part a script error or a console answer carries.
  const char* words = "";
  // The rule the engine checks that broke, for the engine's developers: printed after the words,
  // with the engine's place.
  Rule rule;
  // The engine's place: the source file and line that raised the report.
  const char* file = "";
  i32 line = 0;
  // In the report's text (what a throwing test catches; what the log prints when the engine's
  // place leads), the words come before the rule ("...\nAssertion failed: <rule>\n") rather than
  // after it ("Assertion failed: <rule>\n...").
  bool words_lead_text = false;
};
void report(const ErrorReport& report);

// A broken rule with the words that explain it (none when no format is given).
void report_rule(i32 line, const char* file, Rule rule);
void report_rule(i32 line, const char* file, Rule rule, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// A mistake in an author's source: the words (which name the source) lead, the rule follows.
void report_source_error(i32 line, const char* file, Rule rule, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// The report's text: the place, the words and the rule as one message, in the order
// words_lead_text gives.
void report_text(const ErrorReport& report, char* out, size_t out_size);

void set_error_mode(i32 mode);
i32 error_mode();

// Whether a report leads with its author's words (the place and the words), then the error
// context, then the place in the program with the rule. The data compiler's and the program's reports are read by the authors of
// the sources and settings, who need the file, the object and the key first; by default (tests of
// the engine's parts) the place in the program leads (the header line, then the message after a
// space).
void set_error_report_words_first(bool words_first);
// With the author's words first: whether the error context (the file being read, the resource
// being loaded) comes before the words. The running program's reports of damaged data name the
// file in the context, which must lead; the compiler's words name their source themselves.
void set_error_report_context_first(bool context_first);

// Whether the process reported a fatal error (not counting errors captured by CapturedErrors).
bool fatal_error_reported();
// How many fatal errors the process reported, on every thread, a report raised while another is
// under way included (not counting errors captured by CapturedErrors).
u64 fatal_error_count();

// How long the reporter keeps the console server running after a report, so a connected tool
// receives it. 5 seconds; tests shorten it.
void set_error_console_pause_seconds(f64 seconds);

// Installed by the console server while it exists: one update of the server. The reporter calls
// it while it pauses after a report, and ends the pause early when it returns false (the server
// cannot be pumped from where the error was raised).
using ErrorConsolePump = bool (*)();
void set_error_console_pump(ErrorConsolePump pump);

// Called in ERROR_MODE_EXIT just before the process ends, with its user data: what a run must not
// leave behind when it fails (files written aside) goes there. One at a time; null: none.
using ErrorExitHook = void (*)(void* user);
void set_error_exit_hook(ErrorExitHook hook, void* user);
// Ends a run that is asked to stop as ERROR_MODE_EXIT ends a failed one, without a report: the exit
// hook runs (once), then the process ends with the status.
[[noreturn]] void exit_after_exit_hook(i32 status);

}  // namespace tundra

// Assertions stay compiled in every build: the engine has no error codes. Each checking macro
// names, as the report's rule, the text of the condition it tests.
#define XASSERT(expr)                                                                     \
  do {                                                                                    \
    if (!(expr)) [[unlikely]]                                                             \
      ::tundra::report_rule(__LINE__, __FILE__, ::tundra::Rule::of_condition(#expr));     \
  } while (0)

// An assertion with a message of its own; the message may take printf arguments.
#define XASSERT_MSG(expr, format, ...)                                                                    \
  do {                                                                                                    \
    if (!(expr)) [[unlikely]]                                                                             \
      ::tundra::report_rule(__LINE__, __FILE__, ::tundra::Rule::of_condition(#expr), format, ##__VA_ARGS__); \
  } while (0)

// A check of an author's source: when it fails, the words (which name the source) lead the report
// and the condition follows as its rule.
#define XASSERT_SOURCE(expr, format, ...)                                                          \
  do {                                                                                             \
    if (!(expr)) [[unlikely]]                                                                      \
      ::tundra::report_source_error(__LINE__, __FILE__, ::tundra::Rule::of_condition(#expr), format, \
                                    ##__VA_ARGS__);                                                \
  } while (0)

// The checks above as expressions: whether the condition holds, after the report when it does not.
// For code that must cope where the reporter returns (the runtime): `if (!XCHECK(i < n)) return;`.
#define XCHECK(expr)                                                                     \
  (__builtin_expect(static_cast<bool>(expr), 1) ||                                       \
   (::tundra::report_rule(__LINE__, __FILE__, ::tundra::Rule::of_condition(#expr)), false))
#define XCHECK_MSG(expr, format, ...)                                                                  \
  (__builtin_expect(static_cast<bool>(expr), 1) ||                                                     \
   (::tundra::report_rule(__LINE__, __FILE__, ::tundra::Rule::of_condition(#expr), format, ##__VA_ARGS__), \
    false))
#define XCHECK_SOURCE(expr, format, ...)                                                                         \
  (__builtin_expect(static_cast<bool>(expr), 1) ||                                                               \
   (::tundra::report_source_error(__LINE__, __FILE__, ::tundra::Rule::of_condition(#expr), format, ##__VA_ARGS__), \
    false))

// A fatal error with a message of its own, where no condition of the code's is the rule (an
// unknown name, a value outside every case).
#define XERROR(format, ...) ::tundra::report_error(__LINE__, __FILE__, format, ##__VA_ARGS__)
