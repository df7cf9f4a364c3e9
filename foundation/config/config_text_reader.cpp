/*
 * Reads quoted strings, keys, numbers and the words true, false and null from a text between two
 * pointers. The reading methods share one cursor, _start, which stands on the first character of
 * an item before the call and just after the item on return. Quoted text is handed out in place or
 * decoded into the shared scratch buffer, so a result must be used before the next quoted item is
 * read. Open brackets and the open quote are recorded so that a report can name them before Stop
 * is thrown.
 */
#include "foundation/config/config_text_reader.h"

#include <charconv>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "foundation/error/error.h"
#include "foundation/utility/utf8.h"

namespace tundra {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

i32 hex_digit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

}  // namespace

namespace {

// A UTF-8 byte order mark, which editors write at the start of a text file, is no text: the
// reading and the places it reports (line 1, column 1) begin after it.
const char* after_byte_order_mark(const char* begin, const char* end) {
  return end - begin >= 3 && memcmp(begin, "\xEF\xBB\xBF", 3) == 0 ? begin + 3 : begin;
}

}  // namespace

// _begin copies _start, which is declared before it and so already points past the mark; line and
// column counts start there.
ConfigTextReader::ConfigTextReader(const char* begin, const char* end, const char* file, Allocator& a)
    : _start(after_byte_order_mark(begin, end)), _end(end), _file(file), _scratch(a), _depth(0),
      _nesting_limit(CONFIG_NESTING_LIMIT), _error(nullptr), _error_size(0), _failed(false), _begin(_start), _open(a),
      _open_quote(nullptr) {}

// format fills _text while _context is being initialised, and the body then builds _words from the
// same _text.
ConfigTextReader::InputLine::InputLine(const char* begin, const char* at, const char* opened)
    : _context(name(opened), String(format(begin, opened ? opened : at, opened != nullptr))) {
  if (!opened)
    snprintf(_words, sizeof _words, "at line %s", _text);
  else
    snprintf(_words, sizeof _words, "unclosed '%c' at line %s", *opened, _text);
}

void ConfigTextReader::report_at(i32 line, const InputLine& where, Rule rule, const char* format, ...) {
  char words[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(words, sizeof words, format, args);
  va_end(args);
  char place[512];
  if (_source)
    snprintf(place, sizeof place, "%s: %s", _source, where.words());
  report({.place = _source ? place : nullptr, .words = words, .rule = rule, .file = _file, .line = line});
}

const char* ConfigTextReader::InputLine::name(const char* opened) {
  if (!opened)
    return "At line:";
  return *opened == '[' ? "Unclosed '[' at line:" : *opened == '{' ? "Unclosed '{' at line:" : "Unclosed '\"' at line:";
}

// Counts the line feeds before at, and the column in bytes from the last of them: a '[' after one
// line feed and two spaces gives "2, column 3".
const char* ConfigTextReader::InputLine::format(const char* begin, const char* at, bool column) {
  u32 line = 1;
  const char* line_start = begin;
  for (const char* c = begin; c < at; ++c) {
    if (*c == '\n') {
      ++line;
      line_start = c + 1;
    }
  }
  if (column)
    snprintf(_text, sizeof _text, "%u, column %u", line, u32(at - line_start) + 1);
  else
    snprintf(_text, sizeof _text, "%u", line);
  return _text;
}

// The quote is looked at before the brackets because a string being read is the innermost open
// item.
const char* ConfigTextReader::unclosed(const char* at) const {
  if (at < _end)
    return nullptr;
  if (_open_quote)
    return _open_quote;
  return _open.empty() ? nullptr : _open.back();
}

// The limit can be lowered here but not raised above CONFIG_NESTING_LIMIT.
void ConfigTextReader::report_into(char* error, u32 error_size, u32 nesting_limit) {
  _error = error;
  _error_size = error_size;
  _nesting_limit = nesting_limit < CONFIG_NESTING_LIMIT ? nesting_limit : CONFIG_NESTING_LIMIT;
  if (_error_size)
    _error[0] = 0;
}

void ConfigTextReader::fail(i32 line, const char* format, const char* at) {
  fail_with_rule(line, Rule(), format, at, nullptr);
}

// _end - at is the precision for %.*s, which keeps the print inside a text that has no NUL at its
// end. Stop is thrown once the report returns or the message is in _error, so control never comes
// back to the failing line.
void ConfigTextReader::fail_with_rule(i32 line, Rule rule, const char* format, const char* at, const char* opened) {
  _failed = true;
  if (_error) {
    char words[1024];
    snprintf(words, sizeof words, format, int(_end - at), at);
    report_text({.words = words, .rule = rule}, _error, _error_size);
  } else {
    const InputLine where(_begin, at, opened ? opened : unclosed(at));
    report_at(line, where, rule, format, int(_end - at), at);
  }
  throw Stop();
}

void ConfigTextReader::enter(bool bracket) {
  // Tested before the count goes up: with a limit of 2, two levels open and the third is refused.
  if (_depth >= _nesting_limit) {
    // The limit is said, so that an author whose text is valid knows why it is refused.
    char format[96];
    // %%.*s comes out of this snprintf as %.*s, which fail then fills with the rest of the input.
    snprintf(format, sizeof format, "Arrays and objects nested deeper than %u levels : %%.*s", _nesting_limit);
    fail(__LINE__, format, _start);
  }
  ++_depth;
  // An entry goes in even without a bracket, because leave pops one each time.
  _open.push_back(bracket ? _start : nullptr);
}

// _open_quote stays set while the body is read, so a text that ends there is reported with this
// quote.
void ConfigTextReader::read_quoted(const char** text, u32* length) {
  _open_quote = _start;
  read_quoted_body(text, length);
  _open_quote = nullptr;
}

void ConfigTextReader::read_quoted_body(const char** text, u32* length) {
  ++_start;  // the opening quote
  const char* body = _start;
  const size_t rest = size_t(_end - _start);
  // The backslash is searched for only up to the first quote. In a\"b that quote is itself
  // escaped, but the backslash before it is found, so the text is decoded below. A text without a
  // quote also goes there and fails.
  const char* quote = static_cast<const char*>(memchr(_start, '"', rest));
  const char* backslash = static_cast<const char*>(memchr(_start, '\\', quote ? size_t(quote - _start) : rest));
  if (quote && !backslash) {
    *text = body;
    *length = u32(quote - body);
    _start = quote + 1;
    return;
  }

  _scratch.resize(0);
  for (;;) {
    // Copy the run up to the next quote or backslash at once.
    const char* run = _start;
    while (_start < _end && *_start != '"' && *_start != '\\')
      ++_start;
    if (_start > run)
      _scratch.insert(_scratch.end(), run, _start);
    READER_REQUIRE(_start < _end, "Reached end of string while parsing : %.*s", _start);
    if (*_start == '"') {
      ++_start;
      break;
    }
    ++_start;  // the backslash
    READER_REQUIRE(_start < _end, "Reached end of string while parsing : %.*s", _start);
    char c;
    switch (*_start) {
    case '"': c = '"'; break;
    case '\\': c = '\\'; break;
    case '/': c = '/'; break;
    case 'b': c = 0x08; break;
    case 'f': c = 0x0C; break;
    case 'n': c = 0x0A; break;
    case 'r': c = 0x0D; break;
    case 't': c = 0x09; break;
    case 'u': {
      // Four characters, read as hexadecimal as far as they are hex digits; fewer when the text
      // ends sooner.
      ++_start;
      const char* digits_end = _end - _start < 4 ? _end : _start + 4;
      i32 code_point = 0;
      bool digits = true;
      for (const char* d = _start; d < digits_end; ++d) {
        const i32 value = digits ? hex_digit(*d) : -1;
        if (value < 0) {
          digits = false;
          continue;
        }
        code_point = code_point * 16 + value;
      }
      _start = digits_end;
      if (code_point != 0) {
        char bytes[4];
        const char* bytes_end = encode_utf8(code_point, bytes);
        _scratch.insert(_scratch.end(), bytes, bytes_end);
      }
      // Goes on with the for loop, past the push_back and the step below: the cursor already
      // stands after the digits.
      continue;
    }
    default:
      fail(__LINE__, "Unknown escape character : %.*s", _start);
    }
    _scratch.push_back(c);
    ++_start;
  }
  *text = _scratch.data();
  *length = _scratch.size();
}

void ConfigTextReader::read_string(DynamicConfigValue& out) {
  const char* text;
  u32 length;
  read_quoted(&text, &length);
  out.set_string(text, length);
}

const char* ConfigTextReader::read_quoted_key() {
  const char* text;
  u32 length;
  read_quoted(&text, &length);
  // Text still in the input has to be copied, because the NUL cannot be written there; decoded
  // text is already in the scratch buffer.
  if (text != _scratch.data()) {
    _scratch.resize(0);
    _scratch.insert(_scratch.end(), text, text + length);
  }
  // Appending the NUL may move the storage, so the address is taken after it.
  _scratch.push_back(0);
  return _scratch.data();
}

// Keys lie one after another, so reading a and then bc gives a\0bc\0. keys must not be _scratch,
// because a vector cannot insert a range of its own.
void ConfigTextReader::append_quoted_key(Vector<char>& keys) {
  const char* text;
  u32 length;
  read_quoted(&text, &length);
  keys.insert(keys.end(), text, text + length);
  keys.push_back(0);
}

void ConfigTextReader::read_number(DynamicConfigValue& out) {
  const char* number = _start;
  const bool negative = *_start == '-';
  if (negative)
    ++_start;
  READER_REQUIRE(_start < _end, "Reached end of string while parsing : %.*s", _start);

  // The integer part, kept exactly while it can still fit 32 bits.
  u64 magnitude = 0;
  // A leading 0 is the whole integer part: 012 reads as 0 with the cursor left on the 1.
  if (*_start == '0') {
    ++_start;
  } else {
    READER_REQUIRE(*_start >= '1' && *_start <= '9', "Expected number between 1 and 9 : %.*s", _start);
    for (; _start < _end && is_digit(*_start); ++_start) {
      // Further digits are skipped once magnitude exceeds 2^31: it is already out of i32 range,
      // and a long number cannot overflow the u64.
      if (magnitude <= 0x80000000u)
        magnitude = magnitude * 10 + u64(*_start - '0');
    }
  }

  bool zero_fraction = true;
  if (_start < _end && *_start == '.') {
    ++_start;
    READER_REQUIRE(_start < _end && *_start >= '0' && *_start <= '9', "Expected number between 1 and 9 : %.*s",
                   _start);
    for (; _start < _end && is_digit(*_start); ++_start)
      zero_fraction = zero_fraction && *_start == '0';
  }

  bool exponent = false;
  bool negative_exponent = false;
  if (_start < _end && (*_start == 'e' || *_start == 'E')) {
    ++_start;
    if (_start < _end && (*_start == '+' || *_start == '-')) {
      negative_exponent = *_start == '-';
      ++_start;
    }
    READER_REQUIRE(_start < _end, "Reached end of string while parsing : %.*s", _start);
    // The first exponent digit may not be 0, so 1e-05 is refused while 1e-5 is read.
    READER_REQUIRE(*_start >= '1' && *_start <= '9', "Expected number between 1 and 9 : %.*s", _start);
    while (_start < _end && is_digit(*_start))
      ++_start;
    exponent = true;
  }

  // Without an exponent and with a zero fraction (or none) the number is an integer, as long as
  // it fits 32 bits; beyond that it is kept as the nearest float rather than wrapped.
  if (!exponent && zero_fraction) {
    // 2.0 becomes the integer 2, and -2147483648 still fits; 2147483648 does not and goes on as a
    // float.
    const i64 value = negative ? -i64(magnitude) : i64(magnitude);
    if (value >= INT32_MIN && value <= INT32_MAX) {
      out.set_integer(i32(value));
      return;
    }
  }

  // The float nearest to the text, independent of the process locale.
  f32 value;
  const std::from_chars_result result = std::from_chars(number, _start, value);
  if (result.ec != std::errc()) {
    // Beyond the float range: through double, which ends in an infinity or a zero of the sign.
    f64 wide = 0.0;
    // Where double is out of range as well, as for 1e400, the sign of the exponent picks infinity
    // or zero; the sign of the number is put on afterwards.
    if (std::from_chars(number, _start, wide).ec != std::errc())
      wide = negative_exponent ? 0.0 : HUGE_VAL;
    value = f32(negative ? -std::fabs(wide) : std::fabs(wide));
  }
  out.set_float(value);
}

void ConfigTextReader::read_word_or_number(DynamicConfigValue& out) {
  const char* word = nullptr;
  switch (*_start) {
  case 't': word = "true"; break;
  case 'f': word = "false"; break;
  case 'n': word = "null"; break;
  default:
    if (*_start == '-' || is_digit(*_start)) {
      read_number(out);
      return;
    }
    // fail does not return, so word is never null below.
    fail(__LINE__, "Unexpected character : %.*s", _start);
  }
  // Matched letter by letter, so a missing letter is reported where it is missing.
  for (const char* letter = word; *letter; ++letter)
    expect(*letter);
  if (*word != 'n')
    out.set_bool(*word == 't');
}

DynamicConfigValue& ConfigTextReader::member(DynamicConfigValue& object, const char* key) {
  DynamicConfigValue::Object& members = object.object();
  const u32 before = members.size();
  DynamicConfigValue& value = members.insert(String(key))->value;
  // An unchanged size means the key was there already; its old value is cleared so that nothing of
  // it mixes with the new one.
  if (members.size() == before)
    value.reset();
  return value;
}

}  // namespace tundra
