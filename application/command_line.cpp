#include "application/command_line.h"

#include <charconv>
#include <cstring>

#include "foundation/error/error.h"
#include "foundation/error/log.h"
#include "foundation/filesystem/path.h"
#include "foundation/memory/memory_globals.h"
#include "platform/os/process.h"

namespace tundra {

namespace {

constexpr u32 MACRO_COUNT = 10;
// More replacements than this in one value can only come from macros that name each other.
constexpr u32 MAX_MACRO_REPLACEMENTS = 1024;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The decimal number at the start of the text, as atof and atoi read it (leading white space and
// a sign allowed, anything unreadable giving 0), in the same way under every locale.
template <class T> T leading_number(const char* text) {
  while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r' || *text == '\f' ||
         *text == '\v')
    ++text;
  if (*text == '+')
    ++text;
  T value = 0;
  std::from_chars(text, text + strlen(text), value);
  return value;
}

// Whether the whole text is one number of the kind (white space and a sign before it allowed), not
// only its start.
template <class T> bool whole_number(const char* text) {
  while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r' || *text == '\f' ||
         *text == '\v')
    ++text;
  if (*text == '+')
    ++text;
  const char* end = text + strlen(text);
  T value = 0;
  const auto read = std::from_chars(text, end, value);
  return read.ec == std::errc() && read.ptr == end;
}

Vector<String> process_arguments() {
  Vector<String> arguments(*default_allocator());
  command_line_arguments(arguments);
  return arguments;
}

}  // namespace

CommandLine::CommandLine() : CommandLine(process_arguments()) {}

CommandLine::CommandLine(const Vector<String>& arguments)
    : _data_dir(*default_allocator()), _compile(false), _continue(false), _platform("win32"),
      _source_dir(*default_allocator()), _bundle_dir(*default_allocator()), _wait(0),
      _hold(false), _ini(*default_allocator()), _window(0) {
  parse(arguments);
}

CommandLine::~CommandLine() {}

void CommandLine::parse(const Vector<String>& arguments) {
  _ini = "settings.ini";
  if (arguments.size() > 0)
    path::directory(arguments[0], _data_dir);
  Vector<String> macros(*default_allocator());
  macros.resize(MACRO_COUNT);

  const u32 n = arguments.size();
  // The value of the option at i; fatal when the option stands last.
  auto value = [&](u32 i) -> const String& {
    XASSERT_MSG(i + 1 < n, "Missing value for %s", arguments[i].c_str());
    return arguments[i + 1];
  };
  auto set_path = [&](String& field, const String& text) {
    field = text;
    substitute_macros(field, macros);
  };
  for (u32 i = 1; i < n;) {
    const char* a = arguments[i].c_str();
    if (strcmp(a, "-data-dir") == 0) {
      set_path(_data_dir, value(i));
      i += 2;
    } else if (strcmp(a, "-compile") == 0) {
      _compile = true;
      i += 1;
    } else if (strcmp(a, "-continue") == 0) {
      _continue = true;
      i += 1;
    } else if (strcmp(a, "-source-dir") == 0) {
      set_path(_source_dir, value(i));
      i += 2;
    } else if (strcmp(a, "-bundle-dir") == 0) {
      set_path(_bundle_dir, value(i));
      i += 2;
    } else if (strcmp(a, "-wait") == 0) {
      const char* text = value(i).c_str();
      _wait = f32(leading_number<double>(text));
      // The number the text begins with is what is read; a text that is more, or a wait below
      // none, is heard rather than taken in silence.
      if (!whole_number<double>(text) || !(_wait >= 0))
        log_warning("CommandLine", "-wait takes a number of seconds, 0 or more: \"%s\" is not one, so it waits %g s",
                    text, _wait >= 0 ? double(_wait) : 0.0);
      i += 2;
    } else if (strcmp(a, "-hold") == 0) {
      _hold = true;
      i += 1;
    } else if (strcmp(a, "-ini") == 0) {
      String name(*default_allocator(), value(i).c_str());
      name.append(".ini");
      set_path(_ini, name);
      i += 2;
    } else if (a[0] == '-' && a[1] == '@' && is_digit(a[2])) {
      // Characters after the digit are ignored.
      macros[u32(a[2] - '0')] = value(i);
      i += 2;
    } else if (strcmp(a, "-window") == 0) {
      const char* text = value(i).c_str();
      _window = leading_number<i32>(text);
      if (!whole_number<i32>(text))
        log_warning("CommandLine", "-window takes the decimal id of a window: \"%s\" is not one, so it reads %d", text,
                    _window);
      i += 2;
    } else if (strcmp(a, "--") == 0) {
      break;
    } else {
      i += 1;
    }
  }
}

void CommandLine::substitute_macros(String& value, const Vector<String>& macros) {
  String original(*default_allocator(), value.c_str());
  u32 replacements = 0;
  for (;;) {
    // Substituted text is scanned again from the start.
    const char* text = value.c_str();
    const u32 length = value.size();
    u32 at = 0;
    while (at + 1 < length && !(text[at] == '@' && is_digit(text[at + 1])))
      ++at;
    if (at + 1 >= length)
      return;
    XASSERT_MSG(++replacements <= MAX_MACRO_REPLACEMENTS, "Macros do not end in %s",
                original.c_str());
    string::replace(value, at, 2, macros[u32(text[at + 1] - '0')]);
  }
}

void command_line_arguments(Vector<String>& out) {
  const u32 n = process_argument_count();
  for (u32 i = 0; i < n; ++i) {
    out.resize(out.size() + 1);
    out.back() = String(process_argument(i));
  }
}

}  // namespace tundra
