#include "engine/collada/xml_document.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "foundation/collection/element.h"
#include "foundation/error/error.h"
#include "foundation/utility/utf8.h"

namespace tundra {

namespace {

// Thrown after an error was reported and the reporter returned: it unwinds the parse to the
// document's constructor, so nothing more is read.
struct ParseAbort {};

struct ByteClasses {
  bool white[256] = {};
  bool name[256] = {};
  constexpr ByteClasses() {
    white[u8(' ')] = white[u8('\t')] = white[u8('\n')] = white[u8('\r')] = true;
    for (int c = 0; c < 256; ++c)
      name[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
};
constexpr ByteClasses BYTES;

bool starts_with(const char* p, const char* literal) { return strncmp(p, literal, strlen(literal)) == 0; }

}  // namespace

// Ends the parse with the report of Parser::fail at `at` unless the condition holds; the condition
// is the report's rule.
#define XML_CHECK(condition, at, format, ...)                                                   \
  do {                                                                                          \
    if (!(condition)) [[unlikely]]                                                              \
      fail(__LINE__, at, ::tundra::Rule::of_condition(#condition), format, ##__VA_ARGS__);     \
  } while (0)

// The one pass over the text. Every position it reads lies in [begin, end]; end holds the NUL.
struct XmlDocument::Parser {
  XmlDocument& doc;
  Allocator& a;
  const char* begin;
  const char* end;

  // Reports the file and the place of `at` ("scene/coin.dae:93:3"), the words, and the rule that
  // broke (empty: none), then ends the parse.
  [[noreturn]] __attribute__((format(printf, 5, 6))) void fail(i32 source_line, const char* at, Rule rule,
                                                               const char* format, ...) const {
    u32 line = 1;
    const char* line_start = begin;
    for (const char* q = begin; q < at; ++q) {
      if (*q == '\n') {
        ++line;
        line_start = q + 1;
      }
    }
    char place[320], words[512];
    snprintf(place, sizeof place, "%s:%u:%u", doc._file, line, u32(at - line_start) + 1);
    va_list args;
    va_start(args, format);
    vsnprintf(words, sizeof words, format, args);
    va_end(args);
    report({.place = place, .words = words, .rule = rule, .file = __FILE__, .line = source_line});
    throw ParseAbort{};
  }

  // What stands at p, for the words: the character, or the end of the file.
  static const char* found(const char* p, char* out, size_t size) {
    if (*p == 0)
      return "the end of the file";
    if (u8(*p) < 0x20 || u8(*p) >= 0x7F)
      snprintf(out, size, "the byte 0x%02X", u8(*p));
    else
      snprintf(out, size, "\"%c\"", *p);
    return out;
  }

  const char* skip_white(const char* p) const {
    while (BYTES.white[u8(*p)])
      ++p;
    return p;
  }

  const char* expect(const char* p, const char* literal) const {
    for (; *literal; ++literal, ++p) {
      char at[32];
      XML_CHECK(*p == *literal, p, "\"%c\" is expected, where the file has %s", *literal, found(p, at, sizeof at));
    }
    return p;
  }

  const char* skip_past(const char* p, const char* literal) const {
    const char* close = strstr(p, literal);
    XML_CHECK(close != nullptr, end, "The file ends before the \"%s\" that closes what it opened", literal);
    return close + strlen(literal);
  }

  // A name is its first byte, whatever it is, and the run of letters, digits and underscores
  // after it; only the terminating NUL cannot begin one.
  const char* parse_name(const char* p, String& out) const {
    XML_CHECK(*p != 0, p, "The file ends where a name is expected");
    const char* q = p + 1;
    while (BYTES.name[u8(*q)])
      ++q;
    // Bytes that XML allows in names but this reader does not read: a namespace prefix (xmlns:xsi,
    // xsi:type), a hyphen or point (max-version, x.y), a letter outside ASCII. They would fail at
    // the next expected byte with nothing to say why.
    XML_CHECK(*q != ':' && *q != '-' && *q != '.', q, "Attribute or element names with '%c' are not read", *q);
    XML_CHECK(u8(*q) < 0x80, q, "Attribute or element names with letters outside ASCII are not read");
    out.resize(u32(q - p));
    memcpy(out.data(), p, q - p);
    return q;
  }

  // Appends [p, stop) to out with entities and character references decoded. In an attribute
  // value each tab, line feed and carriage return written as such, and each carriage return and
  // line feed pair, becomes one space, as XML normalises attribute values; a character reference
  // (&#10;) keeps its character. Decoding never lengthens the text, so the string is enlarged by
  // the raw length once and cut to what was written.
  void append_decoded(const char* p, const char* stop, String& out, bool attribute_value = false) const {
    const u32 old_size = out.size();
    const u32 raw = u32(stop - p);
    out.resize(old_size + raw);
    char* w = out.data() + old_size;
    const char* amp = static_cast<const char*>(memchr(p, '&', raw));
    if (!amp && !attribute_value) {
      memcpy(w, p, raw);
      return;
    }
    while (p < stop) {
      if (*p != '&') {
        if (attribute_value && (*p == '\t' || *p == '\n' || *p == '\r')) {
          if (*p == '\r' && p + 1 < stop && p[1] == '\n')
            ++p;
          *w++ = ' ';
          ++p;
          continue;
        }
        *w++ = *p++;
        continue;
      }
      if (p[1] == '#') {
        const bool hex = p[2] == 'x';
        const char* digits = p + (hex ? 3 : 2);
        const char* semicolon = static_cast<const char*>(memchr(digits, ';', stop - digits));
        XML_CHECK(semicolon != nullptr, p, "A character reference without its closing ';'");
        if (semicolon == digits)
          fail(__LINE__, p, Rule(), "Character reference without digits");
        u32 code_point = 0;
        for (const char* q = digits; q < semicolon; ++q) {
          u32 d;
          if (*q >= '0' && *q <= '9')
            d = u32(*q - '0');
          else if (hex && *q >= 'a' && *q <= 'f')
            d = u32(*q - 'a' + 10);
          else if (hex && *q >= 'A' && *q <= 'F')
            d = u32(*q - 'A' + 10);
          else
            fail(__LINE__, q, Rule(), "Invalid digit in a character reference");
          code_point = code_point * (hex ? 16 : 10) + d;
          if (code_point > 0x10FFFF)
            fail(__LINE__, p, Rule(), "Cannot encode character");
        }
        if (code_point == 0)
          fail(__LINE__, p, Rule(), "Character reference to U+0000");
        w = encode_utf8(i32(code_point), w);
        p = semicolon + 1;
        continue;
      }
      // The stop byte ('<' or the quote) occurs in none of the entities, so a match never reaches
      // past it.
      static constexpr struct {
        const char* text;
        char c;
      } ENTITIES[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&apos;", '\''}, {"&quot;", '"'}, {"&amp;", '&'}};
      bool known = false;
      for (const auto& e : ENTITIES) {
        if (starts_with(p, e.text)) {
          *w++ = e.c;
          p += strlen(e.text);
          known = true;
          break;
        }
      }
      if (!known)
        fail(__LINE__, p, Rule(), "Unknown entity");
    }
    const u32 written = u32(w - out.data());
    if (written != old_size + raw)
      out.resize(written);
  }

  void append_raw(const char* p, const char* stop, String& out) const {
    const u32 old_size = out.size();
    out.resize(old_size + u32(stop - p));
    memcpy(out.data() + old_size, p, stop - p);
  }

  void document(XmlNode& root) const {
    bool seen_root = false;
    const char* p = begin;
    // A UTF-8 byte order mark, which editors and exporters write, is no text.
    if (starts_with(p, "\xEF\xBB\xBF"))
      p += 3;
    for (;;) {
      p = skip_white(p);
      if (p == end)
        break;
      if (starts_with(p, "<?")) {
        p = skip_past(p + 2, "?>");
      } else if (starts_with(p, "<!--")) {
        p = skip_past(p + 4, "-->");
      } else if (starts_with(p, "<!")) {
        p = skip_past(p + 2, ">");
      } else if (*p == '<') {
        XML_CHECK(!seen_root, p, "A second document element: the file holds one");
        p = element(root, p, 1);
        seen_root = true;
      } else {
        fail(__LINE__, p, Rule(), "Text outside the document element");
      }
    }
    XML_CHECK(seen_root, p, "The file holds no document element");
  }

  const char* element(XmlNode& node, const char* p, u32 depth) const {
    p = expect(p, "<");
    p = parse_name(p, node._name);
    for (;;) {
      p = skip_white(p);
      if (*p == '/' || *p == '>')
        break;
      String name(a);
      String value(a);
      p = parse_name(p, name);
      p = expect(skip_white(p), "=");
      p = skip_white(p);
      const char quote = *p;
      char at[32];
      XML_CHECK(quote == '"' || quote == '\'', p, "The value of attribute \"%s\" must be quoted, where the file has %s",
                name.c_str(), found(p, at, sizeof at));
      ++p;
      const char* close = static_cast<const char*>(memchr(p, quote, end - p));
      if (!close)
        close = end;
      append_decoded(p, close, value, true);
      p = expect(close, quote == '"' ? "\"" : "'");
      // The pair moves into the map as bytes: no copy of either text.
      node._attributes.insert(String(), String());
      auto& entry = node._attributes.entry(node._attributes.size() - 1);
      swap_bytes(entry.key, name);
      swap_bytes(entry.value, value);
    }
    node._attributes.sort();
    if (*p == '/')
      return expect(p, "/>");
    p = expect(p, ">");
    p = content(node, p, depth);
    p = expect(p, "</");
    XML_CHECK(strncmp(p, node._name.c_str(), node._name.size()) == 0, p,
              "Element \"%s\" must close here, with \"</%s>\"", node._name.c_str(), node._name.c_str());
    p += node._name.size();
    return expect(p, ">");
  }

  const char* content(XmlNode& node, const char* p, u32 depth) const {
    for (;;) {
      p = skip_white(p);
      const char* tag = static_cast<const char*>(memchr(p, '<', end - p));
      XML_CHECK(tag != nullptr, end, "The file ends inside element \"%s\", before its \"</%s>\"", node._name.c_str(),
                node._name.c_str());
      if (tag != p)
        append_decoded(p, tag, node._text);
      p = tag;
      if (starts_with(p, "<?")) {
        p = skip_past(p + 2, "?>");
      } else if (starts_with(p, "<![CDATA[")) {
        const char* close = strstr(p + 9, "]]>");
        XML_CHECK(close != nullptr, end, "The file ends inside a CDATA section, before its \"]]>\"");
        append_raw(p + 9, close, node._text);
        p = close + 3;
      } else if (starts_with(p, "<!--")) {
        p = skip_past(p + 4, "-->");
      } else if (starts_with(p, "<!")) {
        p = skip_past(p + 2, ">");
      } else if (p[1] == '/') {
        return p;
      } else {
        if (depth >= MAX_DEPTH)
          fail(__LINE__, p, Rule(), "Elements nested deeper than 1024");
        // The child joins the tree before it is read, so a parse that ends inside it frees it
        // with the tree.
        XmlNode* child = a.make_new<XmlNode>(doc, &node);
        node._children.push_back(child);
        p = element(*child, p, depth + 1);
      }
    }
  }
};

XmlNode::XmlNode(XmlDocument& document, XmlNode* parent)
    : _document(&document),
      _parent(parent),
      _name(document.allocator()),
      _attributes(document.allocator()),
      _text(document.allocator()),
      _children(document.allocator()) {}

XmlNode::~XmlNode() {
  for (XmlNode* child : _children)
    _document->allocator().make_delete(child);
}

bool XmlNode::exists() const { return this != _document->_null; }

const XmlNode& XmlNode::child(const char* name) const {
  for (const XmlNode* c : _children) {
    if (strcmp(c->_name.c_str(), name) == 0)
      return *c;
  }
  return *_document->_null;
}

const XmlNode& XmlNode::child(const char* name, const char* attribute, const char* value) const {
  for (const XmlNode* c : _children) {
    if (strcmp(c->_name.c_str(), name) == 0 && strcmp(c->attribute(attribute), value) == 0)
      return *c;
  }
  return *_document->_null;
}

const char* XmlNode::attribute(const char* name, const char* fallback) const {
  const auto* entry = _attributes.find(String(name));
  return entry != _attributes.end() ? entry->value.c_str() : fallback;
}

XmlDocument::XmlDocument(const char* text, u32 size, Allocator& allocator, const char* name)
    : _allocator(&allocator), _file(name), _root(nullptr), _null(nullptr), _ok(false) {
  XASSERT(text[size] == 0);
  _null = allocator.make_new<XmlNode>(*this, nullptr);
  _root = allocator.make_new<XmlNode>(*this, nullptr);
  const Parser parser{*this, allocator, text, text + size};
  try {
    if (const char* nul = static_cast<const char*>(memchr(text, 0, size)))
      parser.fail(__LINE__, nul, Rule(), "NUL byte in the text");
    parser.document(*_root);
    _ok = true;
  } catch (const ParseAbort&) {
    // A start tag left half read has an unsorted attribute map: sort every map, so lookups on
    // what was read stay valid.
    Vector<XmlNode*> stack(allocator);
    stack.push_back(_root);
    while (!stack.empty()) {
      XmlNode* node = stack.back();
      stack.pop_back();
      node->_attributes.sort();
      for (XmlNode* child : node->_children)
        stack.push_back(child);
    }
  } catch (...) {
    allocator.make_delete(_root);
    allocator.make_delete(_null);
    throw;
  }
}

XmlDocument::~XmlDocument() {
  _allocator->make_delete(_root);
  _allocator->make_delete(_null);
}

XmlDocument* parse_xml::parse(const char* text, Allocator& allocator, const char* name) {
  return allocator.make_new<XmlDocument>(text, u32(strlen(text)), allocator, name);
}

}  // namespace tundra
