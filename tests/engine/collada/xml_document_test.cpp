/*
 * Parses short literal documents with XmlDocument and checks the resulting tree, the decoded
 * strings, the exact error messages and the lookups. Accepted documents are made on the fixture's
 * allocator by parse and given back with make_delete before the test ends. Rejected ones mostly go
 * through error_of, which captures the fatal message. One test instead installs ReturningErrors,
 * so that a failed parse comes back and the partly read tree can be inspected.
 */
#include "engine/collada/xml_document.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/returning_errors.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

class XmlDocumentTest : public test::TracedTest {
protected:
  // The caller owns the result and must pass it to make_delete. The length is passed explicitly,
  // so a NUL byte inside the text reaches the parser as data. The name "t.xml" is what the
  // expected error positions begin with.
  XmlDocument* parse(const std::string& text) {
    return allocator.make_new<XmlDocument>(text.c_str(), u32(text.size()), allocator, "t.xml");
  }
  // The document is deleted inside the lambda, so text that is unexpectedly accepted does not also
  // leave an allocation behind.
  std::string error_of(const std::string& text) {
    return test::fatal_message([&] { allocator.make_delete(parse(text)); });
  }
};

// Keeps the iteration order of the attributes, which lets a test check that they are sorted by
// name and not kept as written.
std::vector<std::string> attribute_names(const XmlNode& n) {
  std::vector<std::string> names;
  for (const auto& e : n.attributes())
    names.push_back(e.key.c_str());
  return names;
}

TEST_F(XmlDocumentTest, ReadsElementsAttributesAndText) {
  // The declaration, the DOCTYPE, the comment and the line breaks around the element must leave no
  // trace in the tree.
  XmlDocument* empty = parse("<?xml version='1.0'?>\n<!DOCTYPE a>\n<!-- c --><a/>\n");
  EXPECT_TRUE(empty->ok());
  EXPECT_STREQ(empty->root().name().c_str(), "a");
  EXPECT_EQ(empty->root().attributes().size(), 0u);
  EXPECT_TRUE(empty->root().text().empty());
  EXPECT_EQ(empty->root().size(), 0u);
  EXPECT_EQ(empty->root().parent(), nullptr);
  allocator.make_delete(empty);

  // Written in the order y, x, z, with both kinds of quote, a tab as separator and spaces around
  // an equals sign.
  XmlDocument* quotes = parse("<a y='1' x=\"2\"\tz = \"\"/>");
  EXPECT_EQ(attribute_names(quotes->root()), (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_STREQ(quotes->root().attribute("y"), "1");
  EXPECT_STREQ(quotes->root().attribute("x"), "2");
  // An attribute with an empty value still counts as present. Only has tells it from an absent one
  // when the lookup gives no fallback.
  EXPECT_TRUE(quotes->root().has("z"));
  EXPECT_FALSE(quotes->root().has("w"));
  EXPECT_STREQ(quotes->root().attribute("w", "none"), "none");
  allocator.make_delete(quotes);

  // Leading white space of each run is dropped, trailing kept, runs joined without separator.
  XmlDocument* runs = parse("<a>  b  <c/>  d </a>");
  // The run before the child gives "b" and two spaces, the run after it gives "d" and one space;
  // the child itself adds nothing to its parent's text.
  EXPECT_STREQ(runs->root().text().c_str(), "b  d ");
  ASSERT_EQ(runs->root().size(), 1u);
  EXPECT_STREQ(runs->root()(0).name().c_str(), "c");
  EXPECT_EQ(runs->root()(0).parent(), &runs->root());
  allocator.make_delete(runs);

  // A UTF-8 byte order mark at the start is no text.
  for (const char* bom : {"\xEF\xBB\xBF<a/>", "\xEF\xBB\xBF<?xml version='1.0' encoding='utf-8'?>\n<a/>"}) {
    XmlDocument* d = parse(bom);
    EXPECT_TRUE(d->ok()) << bom;
    EXPECT_STREQ(d->root().name().c_str(), "a");
    allocator.make_delete(d);
  }
}

TEST_F(XmlDocumentTest, DecodesTextAndValues) {
  // CDATA is copied as written, so its leading space stays and its entity is not decoded. In the
  // last case "1 ", " &amp; " and "2" join to "1  &amp; 2". Comments, processing instructions and
  // a DOCTYPE split the text without adding to it.
  const struct {
    const char* xml;
    const char* text;
  } cases[] = {
      {"<a><![CDATA[<&>]]></a>", "<&>"},
      {"<a>&#65;&#x41;&amp;&#xE9;</a>", "A" "A&\xC3\xA9"},
      {"<a>&lt;&gt;&apos;&quot;&amp;</a>", "<>'\"&"},
      {"<a>&#x10FFFF;</a>", "\xF4\x8F\xBF\xBF"},
      {"<a>x<?pi a?>y<!-- c -->z<!DOCTYPE>w</a>", "xyzw"},
      {"<a>1 <![CDATA[ &amp; ]]> 2</a>", "1  &amp; 2"},
  };
  for (const auto& c : cases) {
    XmlDocument* d = parse(c.xml);
    EXPECT_STREQ(d->root().text().c_str(), c.text) << c.xml;
    allocator.make_delete(d);
  }
  // Attribute values are normalised: a tab, line feed, carriage return or CR LF pair written as
  // such reads as one space; written as a reference it keeps its character.
  const struct {
    // In the fourth case the line break characters group as CR, CR LF, tab, LF, LF, which makes
    // five spaces. In the fifth, a CR and LF written as references are not paired and stay two
    // characters.
    const char* xml;
    const char* value;
  } values[] = {
      {"<a v='&lt;&#x1F600;&quot;'/>", "<\xF0\x9F\x98\x80\""},
      {"<a v='1\n2'/>", "1 2"},
      {"<a v=\"1\r\n2\"/>", "1 2"},
      {"<a v='\r\r\n\t\n\n'/>", "     "},
      {"<a v='x&#10;&#13;&#9;&#xD;&#xA;y'/>", "x\n\r\t\r\ny"},
      {"<a v='1\r\n'/>", "1 "},
  };
  for (const auto& c : values) {
    XmlDocument* d = parse(c.xml);
    EXPECT_STREQ(d->root().attribute("v"), c.value) << c.xml;
    allocator.make_delete(d);
  }
  // Text keeps its line breaks.
  XmlDocument* text = parse("<a>1\n\t2</a>");
  EXPECT_STREQ(text->root().text().c_str(), "1\n\t2");
  allocator.make_delete(text);
}

TEST_F(XmlDocumentTest, ErrorsNameTheExpressionLineAndColumn) {
  std::string nested;
  // One level more than the limit. The elements are left open because the depth error must come
  // before the end of the text is reached. It is reported where the 1,025th tag starts: 1,024 tags
  // of 3 characters, plus 1, is column 3073.
  for (int i = 0; i < 1025; ++i)
    nested += "<a>";
  // Where a message starts with "Assertion failed", it quotes the parser's own condition, so
  // renaming a variable there changes the text expected here. Lines and columns count from 1, and
  // a leading byte order mark counts as three columns: a second mark is reported at column 4. A
  // bad digit is reported at the digit itself, an unknown entity at its ampersand.
  const struct {
    // A std::string, not a pointer, so that the case with an embedded NUL keeps all of its 8
    // bytes.
    std::string xml;
    const char* message;
  } cases[] = {
      {"<a></b>", "Assertion failed: strncmp(p, node._name.c_str(), node._name.size()) == 0\nt.xml:1:6: Element \"a\" must close here, with \"</a>\""},
      {"<a>", "Assertion failed: tag != nullptr\nt.xml:1:4: The file ends inside element \"a\", before its \"</a>\""},
      {"<a/><b/>", "Assertion failed: !seen_root\nt.xml:1:5: A second document element: the file holds one"},
      {"", "Assertion failed: seen_root\nt.xml:1:1: The file holds no document element"},
      {" <!-- c -->\n", "Assertion failed: seen_root\nt.xml:2:1: The file holds no document element"},
      {"<a xmlns:x='u'/>", "Assertion failed: *q != ':' && *q != '-' && *q != '.'\nt.xml:1:9: Attribute or element names with ':' are not read"},
      {"<a>\n <x:b/></a>", "Assertion failed: *q != ':' && *q != '-' && *q != '.'\nt.xml:2:4: Attribute or element names with ':' are not read"},
      {"<a x:y='1'/>", "Assertion failed: *q != ':' && *q != '-' && *q != '.'\nt.xml:1:5: Attribute or element names with ':' are not read"},
      {"<a max-version='1'/>", "Assertion failed: *q != ':' && *q != '-' && *q != '.'\nt.xml:1:7: Attribute or element names with '-' are not read"},
      {"<a>\n <b.c/></a>", "Assertion failed: *q != ':' && *q != '-' && *q != '.'\nt.xml:2:4: Attribute or element names with '.' are not read"},
      {"<a \xC3\xA9t\xC3\xA9='1'/>",
       "Assertion failed: u8(*q) < 0x80\nt.xml:1:5: Attribute or element names with letters outside ASCII are not read"},
      // Only at the start is a byte order mark not text.
      {" \xEF\xBB\xBF<a/>", "t.xml:1:2: Text outside the document element"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF<a/>", "t.xml:1:4: Text outside the document element"},
      {"<a></a >", "Assertion failed: *p == *literal\nt.xml:1:7: \">\" is expected, where the file has \" \""},
      {"<a x=1/>", "Assertion failed: quote == '\"' || quote == '\\''\nt.xml:1:6: The value of attribute \"x\" must be quoted, where the file has \"1\""},
      {"<a x='1/>", "Assertion failed: *p == *literal\nt.xml:1:10: \"'\" is expected, where the file has the end of the file"},
      {"<", "Assertion failed: *p != 0\nt.xml:1:2: The file ends where a name is expected"},
      {"<a x", "Assertion failed: *p == *literal\nt.xml:1:5: \"=\" is expected, where the file has the end of the file"},
      {"<a><", "Assertion failed: *p != 0\nt.xml:1:5: The file ends where a name is expected"},
      {"<!-- x", "Assertion failed: close != nullptr\nt.xml:1:7: The file ends before the \"-->\" that closes what it opened"},
      {"<?pi", "Assertion failed: close != nullptr\nt.xml:1:5: The file ends before the \"?>\" that closes what it opened"},
      {"<a><![CDATA[x</a>", "Assertion failed: close != nullptr\nt.xml:1:18: The file ends inside a CDATA section, before its \"]]>\""},
      {"<a>x</a>junk", "t.xml:1:9: Text outside the document element"},
      {std::string("<a>\0</a>", 8), "t.xml:1:4: NUL byte in the text"},
      {"<a>\n  <b>\n</a>", "Assertion failed: strncmp(p, node._name.c_str(), node._name.size()) == 0\nt.xml:3:3: Element \"b\" must close here, with \"</b>\""},
      {"<a>&#65</a>", "Assertion failed: semicolon != nullptr\nt.xml:1:4: A character reference without its closing ';'"},
      {"<a>&#;</a>", "t.xml:1:4: Character reference without digits"},
      {"<a>&#x;</a>", "t.xml:1:4: Character reference without digits"},
      {"<a>&#0;</a>", "t.xml:1:4: Character reference to U+0000"},
      {"<a>&#x110000;</a>", "t.xml:1:4: Cannot encode character"},
      {"<a>&#4294967361;</a>", "t.xml:1:4: Cannot encode character"},  // 2^32 + 65 must not wrap
      {"<a>&#12a;</a>", "t.xml:1:8: Invalid digit in a character reference"},
      {"<a>&#X41;</a>", "t.xml:1:6: Invalid digit in a character reference"},
      {"<a v='&nbsp;'/>", "t.xml:1:7: Unknown entity"},
      {"<a>a & b</a>", "t.xml:1:6: Unknown entity"},
      {nested, "t.xml:1:3073: Elements nested deeper than 1024"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(c.xml), c.message) << c.xml;

  // 1,024 levels are read.
  std::string limit;
  for (int i = 0; i < 1024; ++i)
    limit += "<a>";
  for (int i = 0; i < 1024; ++i)
    limit += "</a>";
  XmlDocument* d = parse(limit);
  EXPECT_TRUE(d->ok());
  allocator.make_delete(d);
}

TEST_F(XmlDocumentTest, WhereTheReporterReturnsTheParseEndsAtTheFirstError) {
  // While this object lives, a reported error returns to the parser, which must then stop by
  // itself.
  test::ReturningErrors returning;
  test::LogCapture log;
  // The first text holds two bad entities, so a parser that carried on after the first would
  // report twice.
  const char* texts[] = {"<a><b x='1'>&bad;&worse;</b><c/></a>", "<a x='1' y=z w='2'/>", "<", "<a>\n<b></c></a>"};
  for (const char* text : texts) {
    // The log gathers reports across parses, so it is emptied to count those of this text alone.
    log.clear();
    // A failed parse still yields a document, which has to be deleted like a good one.
    XmlDocument* d = parse(text);
    EXPECT_FALSE(d->ok()) << text;
    size_t reports = 0;
    for (size_t at = log.text().find("Error in"); at != std::string::npos; at = log.text().find("Error in", at + 1))
      ++reports;
    EXPECT_EQ(reports, 1u) << text;
    // What was read stays consistent and can be looked up.
    EXPECT_FALSE(d->root().child("c").exists());
    // Only the second text starts with "<a x": its x was read before the unquoted y stopped the
    // parse, so the value is kept. In the first text x belongs to the child b, so the root gives
    // the fallback, as do the last two.
    EXPECT_STREQ(d->root().attribute("x", "-"), std::string(text).rfind("<a x", 0) == 0 ? "1" : "-");
    allocator.make_delete(d);
  }
}

TEST_F(XmlDocumentTest, LookupsFallBackToTheNullElement) {
  XmlDocument* d = parse("<r><a id='1'/><b/><a id='2' k=''/><a/></r>");
  // Refers into the document, so it must not be used after the make_delete below.
  const XmlNode& r = d->root();
  EXPECT_TRUE(r.exists());
  EXPECT_STREQ(r.child("a").attribute("id"), "1");
  EXPECT_STREQ(r.child("a", "id", "2").attribute("id"), "2");
  // The first "a" has no k and still matches the empty value, ahead of the third child, which
  // really carries k=''.
  EXPECT_EQ(&r.child("a", "k", ""), &r(0));  // an absent attribute reads as empty
  EXPECT_EQ(&r.child("b", "id", ""), &r(1));
  EXPECT_FALSE(r.child("a", "id", "3").exists());
  const XmlNode& missing = r.child("c");
  EXPECT_FALSE(missing.exists());
  // Compared by address: a failed lookup gives the document's one null element, not a fresh empty
  // node. Lookups on it give the same element again, so chains need no check at each step.
  EXPECT_EQ(&missing, &d->null_element());
  EXPECT_EQ(&missing.child("a").child("b", "x", ""), &d->null_element());
  EXPECT_EQ(missing.size(), 0u);
  EXPECT_TRUE(missing.name().empty());
  allocator.make_delete(d);

  // The static helper also returns a document that the caller has to delete.
  XmlDocument* parsed = parse_xml::parse("<font size='12'/>", allocator, "f.xml");
  EXPECT_STREQ(parsed->root().attribute("size"), "12");
  allocator.make_delete(parsed);
}

}  // namespace
}  // namespace tundra
