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
  // lies on, so that a report says where in its file the text went wrong. A text that ends inside
  // an array, an object or a string went wrong where that opened: given `opened` (the bracket or
  // quote), the context names its line and column instead.
  class InputLine {
  public:
    InputLine(const char* begin, const char* at, const char* opened = nullptr);
    // The place as a report's words say it: "at line 4", "unclosed '[' at line 1, column 19".
    const char* words() const { return _words; }

  private:
    static const char* name(const char* opened);
    const char* format(const char* begin, const char* at, bool column);
    char _text[32];
    char _words[64];
    ErrorContext _context;
  };

  // Reports the words (printf format) of a failure at the place, with the rule that broke (empty:
  // none): a text read into a named source tree (SourceName) has the file and the place put before
  // the words ("scene/buoy.unit: at line 4: ...").
  void report_at(i32 line, const InputLine& where, Rule rule, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  // The file of the named source tree the text is read into; null when it is not named.
  const char* _source = nullptr;

  // `file` names the reader in reports; the scratch text lives on the allocator.
  ConfigTextReader(const char* begin, const char* end, const char* file, Allocator& a);
  virtual ~ConfigTextReader() = default;

  // Reports "<format>" followed by the rest of the input from `at` (the format ends in %.*s),
  // then stops the parse.
  [[noreturn]] void fail(i32 line, const char* format, const char* at);
  // The same with the rule that broke (empty: none), through READER_REQUIRE. `opened`: the bracket
  // or quote of what the text ended inside, where that is not found from `at` (see unclosed).
  [[noreturn]] void fail_with_rule(i32 line, Rule rule, const char* format, const char* at,
                                   const char* opened = nullptr);

  // For text from outside the process, whose faults the process lives with: a failure is written
  // into error (cut to error_size, NUL-ended) instead of being reported, and the parse stops there;
  // arrays and objects may nest only nesting_limit deep.
  void report_into(char* error, u32 error_size, u32 nesting_limit);
  bool failed() const { return _failed; }

  // Opens an array or object at the cursor (bracket: the cursor is on its bracket, which a report
  // of a text ending inside it names); deeper than the nesting limit (CONFIG_NESTING_LIMIT unless
  // given) is refused as "Unexpected character".
  void enter(bool bracket = true);
  void leave() {
    --_depth;
    _open.pop_back();
  }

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
  // The bracket of every array and object still open, innermost last (null for one without).
  Vector<const char*> _open;
  // The opening quote of the string being read, null between strings.
  const char* _open_quote;

  // What a failure at `at` is reported as having opened: at the end of the text, the string or
  // the innermost array or object being read; elsewhere nothing.
  const char* unclosed(const char* at) const;

private:
  // A quoted string, the cursor on its opening quote (the open string's while it is read): its
  // body in place when it has no escape, otherwise decoded into the scratch buffer. Leaves the
  // cursor after the closing quote.
  void read_quoted(const char** text, u32* length);
  void read_quoted_body(const char** text, u32* length);
};

}  // namespace tundra

// In a reader's member: stops the parse with fail_with_rule (the format, then `at` and, where
// given, `opened`) unless the condition holds; the condition is the report's rule.
#define READER_REQUIRE(condition, format, ...)                                                           \
  do {                                                                                                   \
    if (!(condition)) [[unlikely]]                                                                       \
      fail_with_rule(__LINE__, ::tundra::Rule::of_condition(#condition), format, __VA_ARGS__);           \
  } while (0)
