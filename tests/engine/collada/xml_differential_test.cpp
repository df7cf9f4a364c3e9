// Generated documents read by the engine's parser and by pugixml: where both accept, the trees
// agree, each element's text being its character data runs without their leading white space,
// CDATA as written, concatenated in document order.

#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/collada/xml_document.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

class Generator {
public:
  explicit Generator(u32 seed) : _random(seed) {}

  std::string document() {
    std::string out;
    if (chance(4))
      out += "\xEF\xBB\xBF";
    if (chance(2))
      out += "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
    out += white();
    if (chance(3))
      out += "<!-- before -->" + white();
    element(out, 0);
    out += white();
    return out;
  }

private:
  u32 pick(u32 n) { return std::uniform_int_distribution<u32>(0, n - 1)(_random); }
  bool chance(u32 n) { return pick(n) == 0; }

  std::string white() {
    static const char WHITE[] = {' ', '\t', '\n', '\r'};
    std::string s;
    for (u32 n = pick(4); n > 0; --n)
      s += WHITE[pick(4)];
    return s;
  }

  std::string name() {
    static const char FIRST[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_";
    static const char REST[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";
    std::string s(1, FIRST[pick(sizeof FIRST - 1)]);
    for (u32 n = pick(8); n > 0; --n)
      s += REST[pick(sizeof REST - 1)];
    return s;
  }

  // Character data with entities and references; `quote` is excluded when it is set.
  std::string characters(char quote) {
    static const char* const PIECES[] = {"a", "Z", "0", " ", "  ", "\t", "\n", "x y", "&lt;", "&gt;", "&amp;",
                                         "&apos;", "&quot;", "&#65;", "&#x41;", "&#xe9;", "&#233;",
                                         "&#x1F600;", "&#x10FFFF;", "\xC3\xA9", ">", "]", "?", "/", "=",
                                         "\r", "\r\n"};
    // White space written as references: an attribute value keeps it as it is, where a literal
    // tab or line break reads as a space. (Text drops only the leading white space written as
    // such, which the oracle below does not tell from references.)
    static const char* const REFERENCES[] = {"&#10;", "&#xD;", "&#9;", "&#xA;"};
    std::string s;
    for (u32 n = pick(6); n > 0; --n) {
      const char* piece = quote && chance(4) ? REFERENCES[pick(sizeof REFERENCES / sizeof *REFERENCES)]
                                             : PIECES[pick(sizeof PIECES / sizeof *PIECES)];
      if (quote && strchr(piece, quote))
        continue;
      s += piece;
    }
    return s;
  }

  void element(std::string& out, u32 depth) {
    const std::string n = name();
    out += "<" + n;
    std::vector<std::string> used;
    for (u32 count = pick(4); count > 0; --count) {
      const std::string a = name();
      if (std::find(used.begin(), used.end(), a) != used.end())
        continue;  // pugixml keeps duplicates too, but their lookup order is not defined
      used.push_back(a);
      const char quote = chance(2) ? '"' : '\'';
      out += (chance(2) ? " " : "\n\t") + a + white() + "=" + white() + quote + characters(quote) + quote;
    }
    out += white();
    if (depth > 5 || chance(4)) {
      out += "/>";
      return;
    }
    out += ">";
    for (u32 parts = pick(6); parts > 0; --parts) {
      switch (pick(6)) {
      case 0:
        element(out, depth + 1);
        break;
      case 1:
        out += "<![CDATA[" + std::string(chance(2) ? "<&>" : " raw ]] x ") + "]]>";
        break;
      case 2:
        out += "<!--" + std::string(chance(2) ? " note " : "-") + "-->";
        break;
      case 3:
        out += "<?pi some data?>";
        break;
      default:
        out += characters(0);
        break;
      }
    }
    out += "</" + n + ">";
  }

  std::mt19937 _random;
};

std::string expected_text(const pugi::xml_node& n) {
  std::string text;
  for (const pugi::xml_node& c : n.children()) {
    if (c.type() == pugi::node_cdata) {
      text += c.value();
    } else if (c.type() == pugi::node_pcdata) {
      const char* v = c.value();
      while (*v == ' ' || *v == '\t' || *v == '\n' || *v == '\r')
        ++v;
      text += v;
    }
  }
  return text;
}

void expect_same(const XmlNode& ours, const pugi::xml_node& theirs, const std::string& path) {
  const std::string here = path + "/" + theirs.name();
  EXPECT_STREQ(ours.name().c_str(), theirs.name()) << here;
  std::vector<std::pair<std::string, std::string>> a, b;
  for (const auto& e : ours.attributes())
    a.emplace_back(e.key.c_str(), e.value.c_str());
  for (const pugi::xml_attribute& attribute : theirs.attributes())
    b.emplace_back(attribute.name(), attribute.value());
  std::sort(b.begin(), b.end());
  EXPECT_EQ(a, b) << here;  // ours are sorted by name already
  EXPECT_EQ(std::string(ours.text().c_str()), expected_text(theirs)) << here;
  std::vector<pugi::xml_node> elements;
  for (const pugi::xml_node& c : theirs.children()) {
    if (c.type() == pugi::node_element)
      elements.push_back(c);
  }
  ASSERT_EQ(ours.size(), elements.size()) << here;
  for (u32 i = 0; i < ours.size(); ++i)
    expect_same(ours(i), elements[i], here);
}

class XmlDifferentialTest : public test::TracedTest {};

TEST_F(XmlDifferentialTest, TreesAgreeWithPugixmlOnGeneratedDocuments) {
  const unsigned options = pugi::parse_minimal | pugi::parse_escapes | pugi::parse_cdata | pugi::parse_ws_pcdata |
                           pugi::parse_wconv_attribute;
  for (u32 seed = 1; seed <= 300; ++seed) {
    const std::string text = Generator(seed).document();
    SCOPED_TRACE("seed " + std::to_string(seed) + ": " + text);
    pugi::xml_document theirs;
    const pugi::xml_parse_result result = theirs.load_buffer(text.data(), text.size(), options, pugi::encoding_utf8);
    ASSERT_TRUE(result) << result.description();
    XmlDocument ours(text.c_str(), u32(text.size()), allocator, "generated.xml");
    ASSERT_TRUE(ours.ok());
    expect_same(ours.root(), theirs.document_element(), "");
  }
}

}  // namespace
}  // namespace tundra
