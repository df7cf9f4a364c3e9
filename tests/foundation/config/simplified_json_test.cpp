/*
 * Runs text through the simplified JSON reader and trees through its writer, then checks the
 * values, the exact output and the fatal messages. The fixture's two helpers cover both
 * directions: one fills a DynamicConfigValue from text, the other turns one back into text. The
 * round-trip tests chain them and compare the two trees instead of the text, so an empty
 * difference means nothing was lost. The test of unclosed brackets and strings also drives the
 * plain JSON reader, and needs an error context stack on its thread while it runs.
 */
#include "foundation/config/simplified_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "foundation/config/json.h"
#include "foundation/error/error_context.h"
#include "tests/foundation/config/config_test_support.h"
#include "tests/support/log_capture.h"

namespace tundra {
namespace simplified_json_test {
namespace {

class SimplifiedJsonTest : public test::TracedTest {
protected:
  void parse(const std::string& text, DynamicConfigValue& out) { test::parse_exact(parse_simplified_json, text, out); }
  std::string write(const DynamicConfigValue& v) {
    StringStream out(allocator);
    write_simplified_json(v, out);
    const std::string text(out.buffer().begin(), out.buffer().end());
    // The byte-vector form appends the same text after what the vector holds.
    Vector<char> bytes(allocator);
    // The mark in front makes the comparison below fail if this form clears or overwrites the
    // vector instead of appending to it.
    bytes.push_back('>');
    write_simplified_json(v, bytes);
    // Every test that writes a value checks here that both forms agree; a mismatch is recorded,
    // but the text is still returned.
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), ">" + text);
    return text;
  }
};

TEST_F(SimplifiedJsonTest, FillerAndComments) {
  struct Case {
    const char* text;
    u32 members;
  };
  // A comma is filler like a space, so a text of filler alone still gives an empty object, and a
  // comment left open simply runs to the end. In "a=1b=2" the number stops at the first character
  // that cannot continue it, so b starts the next key with no separator.
  const Case cases[] = {
      {"", 0},
      {" \t\r\n, // only a comment", 0},
      {"/* unterminated", 0},
      {"/*/ a = 1", 1},  // "/*/" is a whole comment: the search for "*/" starts at its asterisk
      {"/** a = 1 **/ b = 2", 1},
      {"a = 1 // a line comment at the very end", 1},
      {"a = 1 /**/ b = 2", 2},
      {"a=1b=2", 2},
      {"a = 1, b = 2", 2},
      {"a = 1\r\nb = 2\r\n", 2},
  };
  for (const Case& c : cases) {
    DynamicConfigValue v(allocator);
    parse(c.text, v);
    ASSERT_TRUE(v.is_object()) << c.text;
    EXPECT_EQ(v.to_object().size(), c.members) << c.text;
  }
}

TEST_F(SimplifiedJsonTest, Values) {
  DynamicConfigValue v(allocator);
  // The trailing comma in size adds no element, and a line feed separates the elements of lines as
  // well as a comma would. The key tail follows the closing quotes on their own line, so a value
  // need not end its line.
  parse(R"(
    name = "box" // the unit
    "quoted key" = -1.5
    size = [1, 2,]
    lines = [1
             2]
    nested = { x = true, y = null z = { } }
    text = """first "line"
second \n line
""" tail = 3.0
    twice = 1
    twice = [false]
    cleared = 1
    cleared = null
  )", v);
  EXPECT_STREQ(v["name"].to_string().c_str(), "box");
  EXPECT_EQ(v["quoted key"].to_float(), -1.5f);
  EXPECT_EQ(v["size"].size(), 2u);
  EXPECT_EQ(v["lines"][1u].to_integer(), 2);
  EXPECT_TRUE(v["nested"]["x"].to_bool());
  EXPECT_TRUE(v["nested"]["y"].is_nil());
  EXPECT_TRUE(v["nested"]["z"].is_object());
  // Triple quotes keep their content as written: the backslash and n of the second line stay two
  // characters, while the real line breaks become line feeds.
  EXPECT_STREQ(v["text"].to_string().c_str(), "first \"line\"\nsecond \\n line\n");
  EXPECT_EQ(v["tail"].to_integer(), 3);
  // The second value of a repeated key wins even when its type differs: twice ends as [false],
  // with nothing left of the 1.
  ASSERT_TRUE(v["twice"].is_array());
  EXPECT_FALSE(v["twice"][0u].to_bool());
  EXPECT_TRUE(v["cleared"].is_nil());  // a later null replaces the earlier value too
  // An unquoted key runs to the first space, tab, line feed or equals sign.
  parse("a:b,c\r=1", v);
  // The comma counts as filler only between members; inside a key already begun it belongs to the
  // name, as the colon and the carriage return do.
  EXPECT_EQ(v["a:b,c\r"].to_integer(), 1);
}

// The root object takes the first level, so this many brackets go exactly one level too deep and
// the last one is reported. Must stay above ERRORS, which uses it: globals of one file are
// initialized in the order they are defined.
const std::string DEEP_ARRAY = "a = " + std::string(CONFIG_NESTING_LIMIT, '[');

// Each message ends with the input left at the point of failure, so the tail shows how far the
// reader came. In the triple-quoted "abc" the search for the end looks three characters ahead: it
// passes a, then has just "bc" left and stops there. An exponent has to start with 1 to 9, which
// is why 1e05 fails at its zero.
const std::vector<test::ParseErrorCase> ERRORS = {
    {"a: 1", "Assertion failed: *_start == c\nCharacter 1 did not match expectation = at 1"},
    {"a = tx", "Assertion failed: *_start == c\nCharacter x did not match expectation r at x"},
    {"a = tru", "Assertion failed: _start < _end\nReached end while looking for character e in "},
    {"a = /x", "Bad comment : /x"},
    {"a = 1 /", "Bad comment : /"},
    {"a = ", "End of string while skipping whitespace : "},
    {"a = [1 ", "End of string while skipping whitespace : "},
    {"a = { b = 1 // open", "End of string while skipping whitespace : "},
    {"a = @", "Unexpected character : @"},
    {"a", "Assertion failed: _start < _end\nReached end of string while parsing : "},
    {"a = \"open", "Assertion failed: _start < _end\nReached end of string while parsing : "},
    {"a = \"\\u1", "Assertion failed: _start < _end\nReached end of string while parsing : "},
    {"a = -", "Assertion failed: _start < _end\nReached end of string while parsing : "},
    {"a = \"\\q\"", "Unknown escape character : q\""},
    {"a = \"\"\"abc", "Assertion failed: _start + 2 < _end\nReached end of data while parsing : bc"},
    {"a = \"\"\"", "Assertion failed: _start + 2 < _end\nReached end of data while parsing : "},
    {"a = [1e05]", "Assertion failed: *_start >= '1' && *_start <= '9'\nExpected number between 1 and 9 : 05]"},
    {"a = 1.x", "Assertion failed: _start < _end && *_start >= '0' && *_start <= '9'\nExpected number between 1 and 9 : x"},
    {DEEP_ARRAY, "Arrays and objects nested deeper than 256 levels : ["},  // the root object is the first level
};

TEST_F(SimplifiedJsonTest, ErrorsNameTheRestOfTheInput) {
  test::expect_parse_errors(parse_simplified_json, ERRORS, allocator);
}

// A report names the line of the input where it went wrong; a text that ends inside an array, an
// object or a string went wrong where that opened, so the report names that line and column. Both
// readers share the rule.
TEST_F(SimplifiedJsonTest, ATextEndingInsideABracketOrAStringIsReportedWhereItOpened) {
  // Columns count from 1, and the innermost opening that is still unclosed is the one named: "a =
  // [[" has brackets at columns 5 and 6, and 6 is reported. Brackets closed earlier no longer
  // count, so "a = {b = [1 2] c" names the brace at column 5. An escaped quote does not close a
  // string.
  const struct {
    test::ConfigParser parser;
    const char* text;
    const char* where;
  } cases[] = {
      {parse_simplified_json, "a = [[\n1\n2\n\n", "Unclosed '[' at line: 1, column 6"},
      {parse_simplified_json, "a = {\n  b = [1 2]\n  c = 3\n", "Unclosed '{' at line: 1, column 5"},
      {parse_simplified_json, "a = 1\nb = [\n  {c = 1}\n  {d = \n", "Unclosed '{' at line: 4, column 3"},
      {parse_simplified_json, "a = {b = [1 2] c", "Unclosed '{' at line: 1, column 5"},
      {parse_simplified_json, "a = 1\nb = \"text\n\n", "Unclosed '\"' at line: 2, column 5"},
      {parse_simplified_json, "a = 1\nb = [\"x\\\"\n", "Unclosed '\"' at line: 2, column 6"},
      {parse_simplified_json, "a = \"\"\"abc\n\ndef", "Unclosed '\"' at line: 1, column 5"},
      {parse_json, "{\"a\": [1,\n 2,\n", "Unclosed '[' at line: 1, column 7"},
      // Outside any bracket, or where the text goes wrong before its end: that line.
      {parse_simplified_json, "a = 1\nb", "At line: 2"},
      {parse_simplified_json, "a = [\n1 x]\n", "At line: 2"},
      {parse_simplified_json, "a = [\n\"\\q\"\n", "At line: 2"},
  };
  // A thread without a stack ignores error contexts, so it is created before the first parse.
  // Creating a second one, or destroying one that is absent, is itself fatal, hence one pair
  // around the whole loop.
  ErrorContext::create_thread_stack(allocator);
  for (const auto& c : cases) {
    // A fresh capture for each case keeps the report of one from satisfying the search of the
    // next.
    test::LogCapture log;
    DynamicConfigValue v(allocator);
    EXPECT_NE(test::fatal_message([&] { test::parse_exact(c.parser, c.text, v); }), "no fatal error") << c.text;
    // The closing line feed makes the match exact: without it, "column 5" would also be found in
    // "column 52".
    EXPECT_NE(log.text().find(std::string("error [Crash] ") + c.where + "\n"), std::string::npos)
        << c.text << "\n" << log.text();
  }
  ErrorContext::destroy_thread_stack(allocator);
}

TEST_F(SimplifiedJsonTest, WriterLayout) {
  DynamicConfigValue v(allocator);
  v["x"].set_integer(1);
  EXPECT_EQ(write(v), "\nx = 1\n");

  DynamicConfigValue box(allocator);
  box["name"].set_string("box");
  box["size"].push_back().set_integer(1);
  box["size"].push_back().set_integer(2);
  box["empty"].make_array();
  box["object"]["inner"].set_bool(false);
  // Members come out sorted by name, not in the order they were set above, and an empty array
  // still takes two lines.
  EXPECT_EQ(write(box),
            "\nempty = [\n]\nname = \"box\"\nobject = {\n\tinner = false\n}\nsize = [\n\t1\n\t2\n]\n");

  DynamicConfigValue s(allocator);
  s["s"].set_string("a \"quote\", a \\ and\na line feed");
  // Quotes and backslashes are escaped, but the line feed goes out raw; reading the text back
  // below shows that the reader accepts one inside a plain string.
  EXPECT_EQ(write(s), "\ns = \"a \\\"quote\\\", a \\\\ and\na line feed\"\n");
  DynamicConfigValue back(allocator);
  parse(write(s), back);
  EXPECT_EQ(test::config_difference(s, back), "");

  DynamicConfigValue nil(allocator);
  EXPECT_FATAL(write(nil), "Assertion failed: root.is_object()\n");
}

TEST_F(SimplifiedJsonTest, WriterNumbersAndKeysReadBack) {
  struct Case {
    f32 value;
    const char* text;
  };
  // Exponents are written without a leading zero, 1e-5 and not 1e-05, because the reader refuses
  // the latter. NAN and infinity have no spelling as numbers and become null.
  const Case cases[] = {
      {0.5f, "0.5"},         {-1.5f, "-1.5"},    {3.14159274f, "3.14159"}, {1e20f, "1e+20"},
      {0.00001f, "1e-5"},    {1e-30f, "1e-30"},  {NAN, "null"},            {-INFINITY, "null"},
  };
  for (const Case& c : cases) {
    DynamicConfigValue v(allocator);
    v["f"].set_float(c.value);
    EXPECT_EQ(write(v), std::string("\nf = ") + c.text + "\n");
    // Only reading is checked here, not equality: 3.14159274f went out as 3.14159, and NAN comes
    // back as null.
    DynamicConfigValue back(allocator);
    parse(write(v), back);  // every number the writer makes reads back
  }

  // Keys that would not read back bare are quoted; the rest go out unchanged.
  DynamicConfigValue keys(allocator);
  // Bare, a space, tab or equals sign would end the key early, and a leading quote, comma, slash
  // or closing brace would be taken as syntax. A colon does neither, so plain:key needs no quotes.
  for (const char* key : {"", "two words", "a=b", "\"q", ",x", "/x", "}x", "tab\there", "plain:key"})
    keys[key].set_integer(1);
  const std::string text = write(keys);
  EXPECT_NE(text.find("\nplain:key = 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n\"two words\" = 1\n"), std::string::npos) << text;
  DynamicConfigValue back(allocator);
  parse(text, back);
  EXPECT_EQ(test::config_difference(keys, back), "") << text;
}

TEST_F(SimplifiedJsonTest, RoundTrip) {
  DynamicConfigValue source(allocator);
  source["name"].set_string("unit \"box\"\nline two");
  source["count"].set_integer(-12);
  // This value and the -2.5 below are exact in binary and short in decimal, so the written text
  // loses nothing and the trees can be compared for equality.
  source["scale"].set_float(0.125f);
  source["flags"].push_back().set_bool(false);
  // An element pushed and never set stays null, and has to come back as one.
  source["flags"].push_back();
  source["nested"]["deeper"][3u]["x"].set_float(-2.5f);
  source["nested"]["empty"].set_empty_object();
  DynamicConfigValue back(allocator);
  parse(write(source), back);
  EXPECT_EQ(test::config_difference(source, back), "") << write(source);
}

}  // namespace
}  // namespace simplified_json_test
}  // namespace tundra
