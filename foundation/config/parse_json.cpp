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
    READER_REQUIRE(_start < _end, "Reached end while looking for character : %.*s", _start);
    READER_REQUIRE(*_start == c, "Character did not match expectation : %.*s", _start);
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

  // Members and elements wait on the reader's stacks until their object or array ends, which
  // then takes them all at once into storage of the right size: nothing is made for an array or
  // an object that grows as it is read. Every open object or array keeps its part of a stack from
  // a mark up; the part of one nested in it lies above and is gone by the time it ends.
  struct PendingMember {
    explicit PendingMember(Allocator& a) : key(0), value(a) {}
    u32 key;  // offset of its NUL-ended text in _keys
    DynamicConfigValue value;
  };

  void object(DynamicConfigValue& out) {
    enter();
    ++_start;
    skip_whitespace();
    if (*_start == '}') {
      ++_start;
      out.set_empty_object();
      leave();
      return;
    }
    const u32 mark = _members.size();
    const u32 keys_mark = _keys.size();
    DynamicConfigValue parsed(_members.allocator());
    u32 key = 0;
    bool pending = false;  // a key has been read, its member not yet stacked
    try {
      for (;;) {
        if (*_start != '"')
          expect('"');
        key = _keys.size();
        append_quoted_key(_keys);
        skip_whitespace();
        expect(':');
        pending = true;
        value(parsed);
        stack_member(key, parsed);
        pending = false;
        skip_whitespace();
        if (*_start == '}') {
          ++_start;
          break;
        }
        expect(',');
        skip_whitespace();
      }
    } catch (const Stop&) {
      // The value keeps what was read, as far as it was read.
      if (pending)
        stack_member(key, parsed);
      take_members(out, mark, keys_mark);
      throw;
    }
    take_members(out, mark, keys_mark);
    leave();
  }

  void array(DynamicConfigValue& out) {
    enter();
    ++_start;
    skip_whitespace();
    if (*_start == ']') {
      ++_start;
      out.make_array();
      leave();
      return;
    }
    const u32 mark = _elements.size();
    DynamicConfigValue parsed(_elements.allocator());
    bool pending = false;  // an element is being read
    try {
      for (;;) {
        pending = true;
        value(parsed);
        stack_element(parsed);
        pending = false;
        skip_whitespace();
        if (*_start == ']') {
          ++_start;
          break;
        }
        expect(',');
      }
    } catch (const Stop&) {
      if (pending)
        stack_element(parsed);
      take_elements(out, mark);
      throw;
    }
    take_elements(out, mark);
    leave();
  }

  // Moves the value onto the stack, leaving it nil.
  void stack_element(DynamicConfigValue& value) {
    _elements.resize(_elements.size() + 1);
    swap_bytes(_elements.back(), value);
  }

  void stack_member(u32 key, DynamicConfigValue& value) {
    _members.resize(_members.size() + 1);
    _members.back().key = key;
    swap_bytes(_members.back().value, value);
  }

  void take_elements(DynamicConfigValue& out, u32 mark) {
    ConfigTextReader::take_elements(out, _elements.data() + mark, _elements.size() - mark);
    _elements.resize(mark);
  }

  // Of two members with the same key the later wins.
  void take_members(DynamicConfigValue& out, u32 mark, u32 keys_mark) {
    set_empty_object(out, _members.size() - mark);
    for (u32 i = mark; i < _members.size(); ++i)
      swap_bytes(out[String(_keys.data() + _members[i].key)], _members[i].value);
    _members.resize(mark);
    _keys.resize(keys_mark);
  }

  Vector<DynamicConfigValue> _elements{_scratch.allocator()};
  Vector<PendingMember> _members{_scratch.allocator()};
  Vector<char> _keys{_scratch.allocator()};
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
