/*
 * Tests reading JSON text into a DynamicConfigValue and writing it back, in compact and indented
 * form. Tables of inputs go through the fixture's parse and write helpers, and the larger tests
 * compare whole trees after a round trip. One shared error table serves both entry points:
 * parse_json, which reports a failure, and try_parse_json, which returns it in a buffer. The
 * reader accepts more than strict JSON, while the compact writer escapes control bytes and broken
 * UTF-8 in strings.
 */
#include "foundation/config/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "tests/foundation/config/config_test_support.h"
#include "tests/support/log_capture.h"

namespace tundra {
namespace {

class JsonTest : public test::TracedTest {
protected:
  void parse(const std::string& text, DynamicConfigValue& out) { test::parse_exact(parse_json, text, out); }
  std::string write(const DynamicConfigValue& v, bool compact) {
    Vector<char> out(allocator);
    write_json(v, out, compact);
    // Built from the range and not from a C string, so NUL bytes written for data survive into the
    // comparison.
    return std::string(out.begin(), out.end());
  }
};

TEST_F(JsonTest, Numbers) {
  struct Case {
    const char* text;
    u32 type;
    // An f64 holds every i32 and f32 exactly, so one column can serve both types and be cast back
    // without loss.
    f64 value;
  };
  // The reader takes the first value and ignores what follows it. A fraction of zeros still gives
  // an integer (3.0, -7.00), but an exponent gives a float even for a whole number (1e3). 1e39 is
  // beyond the range of a 32-bit float and becomes infinity, and -1e-50 is too small and becomes
  // zero.
  const Case cases[] = {
      {"  42\n", DynamicConfigValue::INTEGER, 42},
      {"42 and more words", DynamicConfigValue::INTEGER, 42},
      {"0.5", DynamicConfigValue::FLOAT, 0.5},
      {"-0.5", DynamicConfigValue::FLOAT, -0.5},
      {"-1.5", DynamicConfigValue::FLOAT, -1.5},
      {"1e3", DynamicConfigValue::FLOAT, 1000},
      {"1E+2", DynamicConfigValue::FLOAT, 100},
      {"25e-2", DynamicConfigValue::FLOAT, 0.25},
      {"2.50", DynamicConfigValue::FLOAT, 2.5},
      {"3.0", DynamicConfigValue::INTEGER, 3},
      {"1.000", DynamicConfigValue::INTEGER, 1},
      {"-0", DynamicConfigValue::INTEGER, 0},
      {"-7.00", DynamicConfigValue::INTEGER, -7},
      {"0.1", DynamicConfigValue::FLOAT, f64(0.1f)},
      {"3.14159274", DynamicConfigValue::FLOAT, f64(3.14159274f)},
      {"2147483647", DynamicConfigValue::INTEGER, 2147483647},
      {"-2147483648", DynamicConfigValue::INTEGER, -2147483648.0},
      // Integers beyond 32 bits keep their value as the nearest float instead of wrapping.
      {"2147483648", DynamicConfigValue::FLOAT, 2147483648.0},
      {"-99999999999", DynamicConfigValue::FLOAT, f64(-99999999999.0f)},
      {"1e39", DynamicConfigValue::FLOAT, HUGE_VAL},
      {"-1e-50", DynamicConfigValue::FLOAT, -0.0},
  };
  for (const Case& c : cases) {
    DynamicConfigValue v(allocator);
    parse(c.text, v);
    // Stops here on a wrong type, because the reader chosen below depends on it and to_integer
    // reports a fatal error on a float.
    ASSERT_EQ(v.type(), c.type) << c.text;
    if (c.type == DynamicConfigValue::INTEGER)
      EXPECT_EQ(v.to_integer(), i32(c.value)) << c.text;
    else
      EXPECT_EQ(v.to_float(), f32(c.value)) << c.text;
  }
}

TEST_F(JsonTest, Strings) {
  struct Case {
    const char* text;
    const char* value;
  };
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9")", "\xC3\xA9"},
      {R"("a\u0000b")", "ab"},
      {R"("\u20ACx")", "\xE2\x82\xAC" "x"},
      {R"("\uD83D")", "\xED\xA0\xBD"},  // a surrogate half is a character of its own
      {R"("\u41zzz")", "Az"},            // four characters, hex as far as they go
      {R"("\uzzzz")", ""},
      {"\"raw\nline\tand \x01 \xFF\"", "raw\nline\tand \x01 \xFF"},
  };
  for (const Case& c : cases) {
    DynamicConfigValue v(allocator);
    parse(c.text, v);
    ASSERT_TRUE(v.is_string()) << c.text;
    EXPECT_STREQ(v.to_string().c_str(), c.value) << c.text;
  }
}

TEST_F(JsonTest, ObjectsAndArrays) {
  DynamicConfigValue v(allocator);
  parse(R"({"a" : 1, "b":[true,false , null], "a":{"x":2}, "c": 1, "c": null})", v);
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.to_object().size(), 3u);
  EXPECT_TRUE(v["c"].is_nil());  // a later null replaces the earlier value too
  EXPECT_EQ(v["a"]["x"].to_integer(), 2);  // the later member wins whole
  ASSERT_EQ(v["b"].size(), 3u);
  EXPECT_TRUE(v["b"][0u].to_bool());
  EXPECT_FALSE(v["b"][1u].to_bool());
  EXPECT_TRUE(v["b"][2u].is_nil());

  // v still holds the tree from the previous parse, so this also shows that a parse replaces the
  // old value, whatever its type.
  for (const char* empty : {"{}", "{ \n}"}) {
    parse(empty, v);
    EXPECT_TRUE(v.is_object()) << empty;
    EXPECT_EQ(v.to_object().size(), 0u);
  }
  for (const char* empty : {"[]", "[\t]"}) {
    parse(empty, v);
    ASSERT_TRUE(v.is_array()) << empty;
    EXPECT_EQ(v.size(), 0u);
  }
  parse("null", v);
  EXPECT_TRUE(v.is_nil());
  EXPECT_EQ(v.begin(), v.end());
}

// One bracket more than the limit allows. It has to be defined before ERRORS, which copies it,
// because objects at namespace scope in one source file are initialised in order of definition.
const std::string DEEP_ARRAY(CONFIG_NESTING_LIMIT + 1, '[');

// A message ends with the input left at the point of failure. In "[1e05]" that is "05]", since an
// exponent may not start with 0; in "[01]" the number ends after the 0, so "1]" is left where a
// comma or bracket was due. DEEP_ARRAY leaves only its 257th bracket.
const std::vector<test::ParseErrorCase> ERRORS = {
    {"", "End of string while skipping whitespace : "},
    {"[1, 2", "End of string while skipping whitespace : "},
    {"@", "Unexpected character : @"},
    {"[1,]", "Unexpected character : ]"},
    {"[1e05]", "Assertion failed: *_start >= '1' && *_start <= '9'\nExpected number between 1 and 9 : 05]"},
    {"[01]", "Assertion failed: *_start == c\nCharacter did not match expectation : 1]"},
    {"-x", "Assertion failed: *_start >= '1' && *_start <= '9'\nExpected number between 1 and 9 : x"},
    {"[1.]", "Assertion failed: _start < _end && *_start >= '0' && *_start <= '9'\nExpected number between 1 and 9 : ]"},
    {"1.", "Assertion failed: _start < _end && *_start >= '0' && *_start <= '9'\nExpected number between 1 and 9 : "},
    {"-", "Assertion failed: _start < _end\nReached end of string while parsing : "},
    {"1e", "Assertion failed: _start < _end\nReached end of string while parsing : "},
    {"\"abc", "Assertion failed: _start < _end\nReached end of string while parsing : "},
    {"\"abc\\", "Assertion failed: _start < _end\nReached end of string while parsing : "},
    {"\"\\u12", "Assertion failed: _start < _end\nReached end of string while parsing : "},
    {"\"a\\x\"", "Unknown escape character : x\""},
    {"tru", "Assertion failed: _start < _end\nReached end while looking for character : "},
    {"nul!", "Assertion failed: *_start == c\nCharacter did not match expectation : !"},
    {"{a:1}", "Assertion failed: *_start == c\nCharacter did not match expectation : a:1}"},
    {"{\"a\" 1}", "Assertion failed: *_start == c\nCharacter did not match expectation : 1}"},
    {"{\"a\":1 \"b\":2}", "Assertion failed: *_start == c\nCharacter did not match expectation : \"b\":2}"},
    {DEEP_ARRAY, "Arrays and objects nested deeper than 256 levels : ["},
};

TEST_F(JsonTest, ErrorsNameTheRestOfTheInput) {
  test::expect_parse_errors(parse_json, ERRORS, allocator);
  test::ReturningErrors returning;
  DynamicConfigValue v(allocator);
  parse("[1, 2, x, 4]", v);
  ASSERT_TRUE(v.is_array());
  // The three are 1, 2 and the element whose reading failed at x; the 4 is never reached.
  EXPECT_EQ(v.size(), 3u);  // what was built before the error stays

  // Nested: every open array and object keeps what it had read, the member being read included.
  parse(R"({"z": 0, "a": [1, {"b": [true, 2], "c": {"d": x}}], "y": 1})", v);
  DynamicConfigValue expected(allocator);
  expected["z"].set_integer(0);
  expected["a"][0u].set_integer(1);
  expected["a"][1u]["b"][0u].set_bool(true);
  expected["a"][1u]["b"][1u].set_integer(2);
  // The lookup alone creates "d" as nil, matching the member whose value could not be read. "y"
  // comes after the error and must be absent.
  expected["a"][1u]["c"]["d"];
  EXPECT_EQ(test::config_difference(v, expected), "");
}

// Text from outside: the same failures, returned instead of reported, and a nesting limit of the
// caller's.
TEST_F(JsonTest, TryParseReturnsFailures) {
  test::LogCapture capture;
  // Shorter than many of the messages on purpose of the check below: what does not fit is cut to
  // 63 characters and a NUL.
  char error[64];
  for (const test::ParseErrorCase& c : ERRORS) {
    DynamicConfigValue v(allocator);
    std::unique_ptr<char[]> copy(new char[c.text.size() + 1]);
    // No terminator is written after the text, so the reader has to go by the end pointer.
    memcpy(copy.get(), c.text.data(), c.text.size());
    EXPECT_FALSE(try_parse_json(copy.get(), copy.get() + c.text.size(), v, CONFIG_NESTING_LIMIT, error, sizeof error));
    EXPECT_EQ(std::string(error), c.message.substr(0, sizeof error - 1)) << c.text;
  }
  // Failures are returned to the caller only; nothing may reach the log.
  EXPECT_EQ(capture.text(), "");

  const std::string three = "[[[1]]]";
  DynamicConfigValue v(allocator);
  // Three levels pass with a limit of 3, and success leaves an empty message. With a limit of 2
  // the third bracket is refused, so the message ends in "[1]]]".
  EXPECT_TRUE(try_parse_json(three.data(), three.data() + three.size(), v, 3, error, sizeof error));
  EXPECT_EQ(std::string(error), "");
  EXPECT_FALSE(try_parse_json(three.data(), three.data() + three.size(), v, 2, error, sizeof error));
  EXPECT_EQ(std::string(error), "Arrays and objects nested deeper than 2 levels : [1]]]");
}

TEST_F(JsonTest, WriterForms) {
  DynamicConfigValue v(allocator);
  v["a"].set_integer(1);
  v["b"].push_back().set_bool(true);
  v["b"].push_back();
  EXPECT_EQ(write(v, true), R"({ "a" : 1, "b" : [ true, null]})");
  EXPECT_EQ(write(v, false), "{\n\t\"a\" : 1,\n\t\"b\" : [\n\t\ttrue,\n\t\tnull\n\t]\n}");

  DynamicConfigValue empty(allocator);
  // "o" is set before "l" but written after it, as members come out in key order.
  empty["o"].set_empty_object();
  empty["l"].make_array();
  EXPECT_EQ(write(empty, true), R"({ "l" : [], "o" : {}})");
  EXPECT_EQ(write(empty, false), "{\n\t\"l\" : [\n\t],\n\t\"o\" : {\n\t}\n}");

  DynamicConfigValue s(allocator);
  s.set_string("say \"hi\"\\\n\r\tx");
  // Compact, a text is one line of strict JSON: every control byte is escaped.
  EXPECT_EQ(write(s, true), "\"say \\\"hi\\\"\\\\\\n\\r\\tx\"");
  // The indented form escapes quotes and backslashes only; newline, carriage return and tab stay
  // as raw bytes, which the reader accepts inside a string.
  EXPECT_EQ(write(s, false), "\"say \\\"hi\\\"\\\\\n\r\tx\"");
  // Data keeps its bytes: tools read them back as they are.
  s.set_data("a\0\"", 3);
  // Six bytes: two enclosing quotes, a, NUL, and the inner quote with its backslash. The length is
  // given because the literal would otherwise end at the NUL.
  EXPECT_EQ(write(s, true), std::string("\"a\0\\\"\"", 6));
  // 0x7F stays as it is: only bytes below 0x20 are escaped, and the valid two-byte sequence is
  // kept.
  s.set_string("\x01\x1f\x7f\xc3\xa9");
  EXPECT_EQ(write(s, true), "\"\\u0001\\u001f\x7f\xc3\xa9\"");
  // Compact, UTF-8 that is not well formed becomes one replacement character per byte; sequences
  // of every length that are well formed stay.
  const struct {
    const char* text;
    const char* written;
  } utf8[] = {
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"},
      {"a\x80" "b", "a\\ufffdb"},                    // a stray continuation byte
      {"\xc0\xaf", "\\ufffd\\ufffd"},                   // an overlong form
      {"\xe0\x80\xaf", "\\ufffd\\ufffd\\ufffd"},          // an overlong form of three bytes
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},          // a surrogate
      {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // past U+10FFFF
      {"\xe2\x82", "\\ufffd\\ufffd"},                   // cut short by the end
      {"\xe2\x82x", "\\ufffd\\ufffdx"},                // cut short by another character
      {"\xff", "\\ufffd"},
  };
  for (const auto& c : utf8) {
    s.set_string(c.text);
    EXPECT_EQ(write(s, true), std::string("\"") + c.written + "\"") << c.text;
  }
}

TEST_F(JsonTest, WriterNumbers) {
  struct Case {
    f32 value;
    const char* text;
  };
  // Floats are written with six decimals and no exponent; 1e20f shows the exact value of the
  // nearest float. JSON has no form for NaN or infinity, so these become null and do not read back
  // as floats.
  const Case cases[] = {
      {1.5f, "1.500000"},
      {-0.25f, "-0.250000"},
      {1e20f, "100000002004087734272.000000"},
      {NAN, "null"},
      {INFINITY, "null"},
      {-INFINITY, "null"},
  };
  for (const Case& c : cases) {
    DynamicConfigValue v(allocator);
    v.set_float(c.value);
    EXPECT_EQ(write(v, true), c.text) << c.value;
  }
  DynamicConfigValue v(allocator);
  // Written as a subtraction because 2147483648 does not fit an int, so the plain negated literal
  // would have another type.
  v.set_integer(-2147483647 - 1);
  EXPECT_EQ(write(v, true), "-2147483648");
}

// Arrays and objects of every size the reader builds in one piece, nested in each other, with
// more members than one node of the member map holds and keys repeated at every level.
TEST_F(JsonTest, LargeDocumentsReadWhole) {
  DynamicConfigValue source(allocator);
  for (u32 i = 0; i < 60; ++i) {
    // 37 and 60 share no factor, so i * 37 % 60 gives each of the 60 keys once in scrambled order:
    // 0, 37, 14, 51 and so on. Members are therefore not inserted in key order.
    const std::string key = "member " + std::to_string(i * 37 % 60);
    DynamicConfigValue& member = source[key.c_str()];
    // Member i gets i elements, taking turns between an integer, an object holding an array, and
    // an empty array. For i = 0 nothing is pushed, so that member stays nil.
    for (u32 j = 0; j < i; ++j) {
      DynamicConfigValue& element = member.push_back();
      if (j % 3 == 0)
        element.set_integer(i32(j));
      else if (j % 3 == 1)
        element[("key " + std::string(1, char('a' + j % 26))).c_str()][j % 4].set_string(key.c_str());
      else
        element.make_array();
    }
  }
  std::string text = write(source, true);
  // The same member again at the end: the later value wins.
  text.insert(text.size() - 1, R"(, "member 5" : [[1, 2], {"x" : [], "x" : [3]}])");
  // Resets the member to nil first. It already has five elements, and the first is an integer, so
  // indexing into it below would be a fatal error.
  source["member 5"] = DynamicConfigValue(allocator);
  source["member 5"][0u][0u].set_integer(1);
  source["member 5"][0u][1u].set_integer(2);
  // Only the second "x" counts, so the empty array before it leaves no trace.
  source["member 5"][1u]["x"][0u].set_integer(3);
  DynamicConfigValue back(allocator);
  parse(text, back);
  EXPECT_EQ(test::config_difference(source, back), "");
}

TEST_F(JsonTest, RoundTrip) {
  DynamicConfigValue source(allocator);
  source["name"].set_string("unit \"box\"\nline two \xC3\xA9");
  source["count"].set_integer(-12);
  // 0.125 and -2.5 are exact in the writer's six decimals, so the floats come back identical.
  source["scale"].set_float(0.125f);
  source["flags"].push_back().set_bool(false);
  source["flags"].push_back();
  // Index 3 puts three nil elements in front, which have to survive as null.
  source["nested"]["deeper"][3u]["x"].set_float(-2.5f);
  source["nested"]["empty"].set_empty_object();
  // The name holds a newline, which is escaped in the compact form and raw in the indented one;
  // both must read back as the same text.
  for (bool compact : {true, false}) {
    const std::string text = write(source, compact);
    DynamicConfigValue back(allocator);
    parse(text, back);
    EXPECT_EQ(test::config_difference(source, back), "") << text;
  }
}

}  // namespace
}  // namespace tundra
