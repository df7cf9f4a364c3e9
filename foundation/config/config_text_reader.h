#pragma once

#include "foundation/collection/vector.h"
#include "foundation/config/dynamic_config_value.h"
#include "foundation/error/error_context.h"

namespace tundra {

// What the JSON reader and the simplified-JSON reader share: the cursor over a text that need not
// end with a NUL, the quoted-string and number rules, the nesting limit and the way a parse stops.
//
// Every failure is a fatal error whose text ends with the rest of the input from the failing
// position (never past its end); reports name the file of the reader in use. Where the reporter
// returns (the runtime's error mode), the parse stops there: the reader unwinds to its entry
// point with an exception of its own, leaving the value built so far.
//
// Of two members with the same key the later wins whole. Where a parse stops, the value keeps what
// was read up to there.
class ConfigTextReader {
protected:
  // Thrown after a report that returned, caught by the reader's entry point.
  struct Stop {};

  // While it lives, the error context names the line of the input (counted from 1) that `at`
  // lies on, so that a report says where in its file the text went wrong.
  class InputLine {
  public:
    InputLine(const char* begin, const char* at);

  private:
    const char* format(const char* begin, const char* at);
    char _text[16];
    ErrorContext _context;
  };

  // `file` names the reader in reports; the scratch text lives on the allocator.
  ConfigTextReader(const char* begin, const char* end, const char* file, Allocator& a);
  virtual ~ConfigTextReader() = default;

  // Reports "<format>" followed by the rest of the input from `at` (the format ends in %.*s),
  // then stops the parse.
  [[noreturn]] void fail(i32 line, const char* format, const char* at);
  // The same with the assertion prefix and expression.
  [[noreturn]] void fail_assertion(i32 line, const char* expression, const char* format, const char* at);

  // For text from outside the process, whose faults the process lives with: a failure is written
  // into error (cut to error_size, NUL-ended) instead of being reported, and the parse stops there;
  // arrays and objects may nest only nesting_limit deep.
  void report_into(char* error, u32 error_size, u32 nesting_limit);
  bool failed() const { return _failed; }

  // Opens an array or object at the cursor; deeper than the nesting limit (CONFIG_NESTING_LIMIT
  // unless given) is refused as "Unexpected character".
  void enter();
  void leave() { --_depth; }

  // A quoted string, the cursor on its opening quote.
  void read_string(DynamicConfigValue& out);
  // A quoted key, the cursor on its opening quote: the text in the scratch buffer, NUL-ended.
  const char* read_quoted_key();
  // A quoted key, the cursor on its opening quote: the text appended to keys, NUL-ended.
  void append_quoted_key(Vector<char>& keys);
  // A number, the cursor on its sign or first digit.
  void read_number(DynamicConfigValue& out);
  // true, false, null or a number; anything else is "Unexpected character". The value is fresh,
  // so null leaves it as it is.
  void read_word_or_number(DynamicConfigValue& out);
  // Consumes the character c, which the dialect requires here.
  virtual void expect(char c) = 0;

  // The member with the key, made nil (a repeated key is reset).
  static DynamicConfigValue& member(DynamicConfigValue& object, const char* key);
  static void reset(DynamicConfigValue& value) { value.reset(); }
  // An array of exactly the count values, which move in (each is left nil).
  static void take_elements(DynamicConfigValue& array, DynamicConfigValue* values, u32 count) {
    array.take_elements(values, count);
  }
  // An empty object with room for count members.
  static void set_empty_object(DynamicConfigValue& object, u32 count) { object.set_empty_object(count); }
  static void set_text(DynamicConfigValue& value, const char* text, u32 length) {
    value.set_string(text, length);
  }

  const char* _start;  // the cursor
  const char* _end;
  const char* _file;
  Vector<char> _scratch;
  u32 _depth;
  u32 _nesting_limit;
  char* _error;
  u32 _error_size;
  bool _failed;
  const char* _begin;

private:
  // The body of a quoted string after its opening quote: in place when it has no escape,
  // otherwise decoded into the scratch buffer. Leaves the cursor after the closing quote.
  void read_quoted(const char** text, u32* length);
};

}  // namespace tundra
