#pragma once

#include "foundation/collection/sort_map.h"
#include "foundation/collection/string.h"
#include "foundation/collection/vector.h"

namespace tundra {

class XmlDocument;

// One element of an XmlDocument: its name, its attributes sorted by name, its text and its child
// elements, all on the document's allocator. A failed lookup returns the document's null element,
// so lookups chain (`root.child("a").child("b")`) and are tested once at the end with exists().
class XmlNode {
public:
  XmlNode(XmlDocument& document, XmlNode* parent);
  // Destroys the children first, each returned to the document's allocator.
  ~XmlNode();
  XmlNode(const XmlNode&) = delete;
  XmlNode& operator=(const XmlNode&) = delete;

  // False for the document's null element.
  bool exists() const;
  // The first child element named `name`, or the null element.
  const XmlNode& child(const char* name) const;
  // The first child element named `name` whose attribute `attribute` equals `value` (an absent
  // attribute reads as empty), or the null element.
  const XmlNode& child(const char* name, const char* attribute, const char* value) const;

  const String& name() const { return _name; }
  // All character data of the element in document order: each run without its leading white
  // space, entities decoded; CDATA sections as written.
  const String& text() const { return _text; }
  u32 size() const { return _children.size(); }
  const XmlNode& operator()(u32 i) const { return *_children[i]; }
  const XmlNode* parent() const { return _parent; }
  XmlDocument& document() const { return *_document; }

  const SortMap<String, String>& attributes() const { return _attributes; }
  bool has(const char* attribute) const { return _attributes.has(String(attribute)); }
  // The value of an attribute, or `fallback` when the element has none of that name.
  const char* attribute(const char* name, const char* fallback = "") const;

private:
  friend class XmlDocument;

  XmlDocument* _document;
  XmlNode* _parent;
  String _name;
  SortMap<String, String> _attributes;
  String _text;
  Vector<XmlNode*> _children;
};

// A small strict XML parser: one forward pass over a NUL-terminated text into a tree of XmlNode
// records, every name, value and text copied onto the allocator the caller gives (the text itself
// is only read, and only during the constructor). It knows no DTD, namespaces or encodings: bytes
// are bytes (a UTF-8 byte order mark at the start is skipped), and only the five predefined
// entities and numeric character references (written as UTF-8) are decoded. Attribute values are
// normalised as XML does: each literal tab, line feed, carriage return or CR LF pair in them reads
// as one space. Element and attribute names are a first byte followed by letters, digits and
// underscores, so '-' and '.' end a name; a name followed by ':' (a namespace prefix such as
// xmlns:xsi) is refused as such.
//
// Every malformed construct is a fatal error naming the document, the line and the column. Where
// the reporter returns, the parse ends at the first error, reads nothing more and ok() is false;
// the tree holds what was read until then.
class XmlDocument {
public:
  // Nesting deeper than this many elements is refused.
  static constexpr u32 MAX_DEPTH = 1024;

  // `text` holds `size` bytes followed by a NUL; `name` (the file) is kept for error reports only
  // and must outlive the document.
  XmlDocument(const char* text, u32 size, Allocator& allocator, const char* name);
  ~XmlDocument();
  XmlDocument(const XmlDocument&) = delete;
  XmlDocument& operator=(const XmlDocument&) = delete;

  // True when the whole text was read without an error.
  bool ok() const { return _ok; }
  // The document element (the null element's twin when the parse ended before it).
  const XmlNode& root() const { return *_root; }
  const XmlNode& null_element() const { return *_null; }
  Allocator& allocator() const { return *_allocator; }
  const char* name() const { return _file; }

private:
  friend class XmlNode;
  struct Parser;

  Allocator* _allocator;
  const char* _file;
  XmlNode* _root;
  XmlNode* _null;
  bool _ok;
};

namespace parse_xml {

// Parses a NUL-terminated text into a document made on `allocator`; the caller destroys it with
// allocator.make_delete. `name` names the text in error reports and must outlive the document.
XmlDocument* parse(const char* text, Allocator& allocator, const char* name);

}  // namespace parse_xml

}  // namespace tundra
