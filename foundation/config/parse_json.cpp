#include "foundation/config/config_text_reader.h"
#include "foundation/config/json.h"

namespace tundra {

namespace {

class JsonReader : public ConfigTextReader {
public:
  JsonReader(const char* begin, const char* end, Allocator& a) : ConfigTextReader(begin, end, __FILE__, a) {}
  using ConfigTextReader::failed;
  using ConfigTextReader::report_into;

  void parse(DynamicConfigValue& out) {
    if (!out.is_nil())
      reset(out);
    try {
      value(out);
    } catch (const Stop&) {
    }
  }

private:
  bool is_whitespace(char c) const { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  // A value always follows, so running into the end is an error.
  void skip_whitespace() {
    while (_start < _end && is_whitespace(*_start))
      ++_start;
    if (_start >= _end)
      fail(__LINE__, "End of string while skipping whitespace : %.*s", _start);
  }

  void expect(char c) override {
    if (_start >= _end)
      fail_assertion(__LINE__, "start < end", "Reached end while looking for character : %.*s", _start);
    if (*_start != c)
      fail_assertion(__LINE__, "*start == c", "Character did not match expectation : %.*s", _start);
    ++_start;
  }

  void value(DynamicConfigValue& out) {
    skip_whitespace();
    switch (*_start) {
    case '{': object(out); return;
    case '[': array(out); return;
    case '"': read_string(out); return;
    default: read_word_or_number(out); return;
    }
  }

  void object(DynamicConfigValue& out) {
    enter();
    ++_start;
    out.set_empty_object();
    skip_whitespace();
    if (*_start == '}') {
      ++_start;
      leave();
      return;
    }
    for (;;) {
      if (*_start != '"')
        expect('"');
      const char* key = read_quoted_key();
      skip_whitespace();
      expect(':');
      value(member(out, key));
      skip_whitespace();
      if (*_start == '}') {
        ++_start;
        break;
      }
      expect(',');
      skip_whitespace();
    }
    leave();
  }

  void array(DynamicConfigValue& out) {
    enter();
    ++_start;
    out.make_array();
    skip_whitespace();
    if (*_start == ']') {
      ++_start;
      leave();
      return;
    }
    for (;;) {
      value(out.push_back());
      skip_whitespace();
      if (*_start == ']') {
        ++_start;
        break;
      }
      expect(',');
    }
    leave();
  }
};

}  // namespace

void parse_json(const char* begin, const char* end, DynamicConfigValue& out) {
  JsonReader reader(begin, end, out.allocator());
  reader.parse(out);
}

bool try_parse_json(const char* begin, const char* end, DynamicConfigValue& out, u32 nesting_limit, char* error,
                    u32 error_size) {
  JsonReader reader(begin, end, out.allocator());
  reader.report_into(error, error_size, nesting_limit);
  reader.parse(out);
  return !reader.failed();
}

}  // namespace tundra
