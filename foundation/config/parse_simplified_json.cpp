#include "foundation/config/config_text_reader.h"
#include "foundation/config/simplified_json.h"

#include <cstring>

#include "foundation/config/source_reading.h"
#include "foundation/error/error.h"

namespace tundra {

namespace {

class SimplifiedJsonReader : public ConfigTextReader {
public:
  SimplifiedJsonReader(const char* begin, const char* end, Allocator& a)
      : ConfigTextReader(begin, end, __FILE__, a) {}

  void parse(DynamicConfigValue& out) {
    _source = source_file_of(out);
    if (!out.is_nil())
      reset(out);
    out.set_empty_object();
    try {
      enter(false);
      skip_filler(false);
      while (_start < _end) {
        member_of(out);
        skip_filler(false);
      }
      leave();
    } catch (const Stop&) {
    }
  }

private:
  // Space, tab, line feed, carriage return, commas and comments. Inside a value, filler that
  // runs to the end of the text is an error; between root members the end ends the parse.
  void skip_filler(bool inside_value) {
    while (_start < _end) {
      const char c = *_start;
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',')
        ++_start;
      else if (c == '/')
        skip_comment();
      else
        return;
    }
    if (inside_value)
      fail(__LINE__, "End of string while skipping whitespace : %.*s", _start);
  }

  void skip_comment() {
    if (_start + 1 < _end && _start[1] == '/') {
      const char* line_feed = static_cast<const char*>(memchr(_start + 2, '\n', size_t(_end - _start - 2)));
      _start = line_feed ? line_feed + 1 : _end;
    } else if (_start + 1 < _end && _start[1] == '*') {
      // The search for the closing pair starts at the opening asterisk, so "/*/" is a comment.
      const char* p = _start + 1;
      while (p + 1 < _end && !(p[0] == '*' && p[1] == '/'))
        ++p;
      _start = p + 1 < _end ? p + 2 : _end;
    } else {
      fail(__LINE__, "Bad comment : %.*s", _start);
    }
  }

// Stops the parse unless the condition holds, reporting the words at the cursor (with what it ended
// inside, at the end of the text) and the condition as the rule.
#define EXPECTED_AT_START(condition, format, ...)                                                         \
  do {                                                                                                    \
    if (!(condition)) [[unlikely]] {                                                                      \
      const InputLine where(_begin, _start, unclosed(_start));                                            \
      report_at(__LINE__, where, ::tundra::Rule::of_condition(#condition), format, __VA_ARGS__);          \
      throw Stop();                                                                                       \
    }                                                                                                     \
  } while (0)

  void expect(char c) override {
    EXPECTED_AT_START(_start < _end, "Reached end while looking for character %c in %.*s", c, 0, _start);
    EXPECTED_AT_START(*_start == c, "Character %c did not match expectation %c at %.*s", *_start, c,
                      int(_end - _start), _start);
    ++_start;
  }

  const char* key() {
    if (*_start == '"')
      return read_quoted_key();
    const char* begin = _start;
    while (_start < _end && *_start != ' ' && *_start != '\t' && *_start != '\n' && *_start != '=')
      ++_start;
    READER_REQUIRE(_start < _end, "Reached end of string while parsing : %.*s", _start);
    _scratch.resize(0);
    _scratch.insert(_scratch.end(), begin, _start);
    _scratch.push_back(0);
    return _scratch.data();
  }

  // key, filler, '=', filler, value: the cursor is on the key.
  void member_of(DynamicConfigValue& object) {
    const char* k = key();
    skip_filler(true);
    expect('=');
    skip_filler(true);
    value(member(object, k));
  }

  void value(DynamicConfigValue& out) {
    switch (*_start) {
    case '{': object(out); return;
    case '[': array(out); return;
    case '"':
      if (_start + 2 < _end && _start[1] == '"' && _start[2] == '"')
        triple_quoted(out);
      else
        read_string(out);
      return;
    default: read_word_or_number(out); return;
    }
  }

  void object(DynamicConfigValue& out) {
    enter();
    ++_start;
    out.set_empty_object();
    skip_filler(true);
    while (*_start != '}') {
      member_of(out);
      skip_filler(true);
    }
    ++_start;
    leave();
  }

  void array(DynamicConfigValue& out) {
    enter();
    ++_start;
    out.make_array();
    skip_filler(true);
    while (*_start != ']') {
      value(out.push_back());
      skip_filler(true);
    }
    ++_start;
    leave();
  }

  // Every byte up to the first run of three quotes, unchanged.
  void triple_quoted(DynamicConfigValue& out) {
    const char* opened = _start;
    _start += 3;
    const char* body = _start;
    for (;;) {
      READER_REQUIRE(_start + 2 < _end, "Reached end of data while parsing : %.*s", _start, opened);
      if (_start[0] == '"' && _start[1] == '"' && _start[2] == '"')
        break;
      ++_start;
    }
    set_text(out, body, u32(_start - body));
    _start += 3;
  }
};

}  // namespace

void parse_simplified_json(const char* begin, const char* end, DynamicConfigValue& out) {
  SimplifiedJsonReader reader(begin, end, out.allocator());
  reader.parse(out);
}

}  // namespace tundra
