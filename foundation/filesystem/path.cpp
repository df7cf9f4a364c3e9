/*
 * Cuts path texts at their last separator or last point and puts pieces together, working on the
 * text alone without asking the file system. Two backward searches find the cut, or give -1 when
 * there is none, and the pieces go to one helper that builds the result apart before assigning it.
 * That lets an output be the very string it is cut from, but the output needs an allocator.
 */
#include "foundation/filesystem/path.h"

#include <cstring>

#include "foundation/error/error.h"

namespace tundra::path {

namespace {

// res = the three pieces back to back, built apart first so that a piece may be res's own text.
void assign(String& res, const char* a, u32 na, const char* b = nullptr, u32 nb = 0,
            const char* c = nullptr, u32 nc = 0) {
  XASSERT(res.is_dynamic());
  String text(*res.allocator());
  text.resize(na + nb + nc);
  memcpy(text.data(), a, na);
  if (nb)
    memcpy(text.data() + na, b, nb);
  if (nc)
    memcpy(text.data() + na + nb, c, nc);
  res = text;
}

// Index of the last separator, or -1.
i32 last_separator(const char* text, u32 n) {
  for (i32 i = i32(n) - 1; i >= 0; --i)
    if (text[i] == '/' || text[i] == '\\')
      return i;
  return -1;
}

i32 last_point(const char* text, u32 n) {
  for (i32 i = i32(n) - 1; i >= 0; --i)
    if (text[i] == '.')
      return i;
  return -1;
}

}  // namespace

void join(const String& p1, const String& p2, String& res) {
  XASSERT(&res != &p2);
  if (p1.empty())
    res = p2;
  else if (p2.empty())
    res = p1;
  else
    assign(res, p1.c_str(), p1.size(), "\\", 1, p2.c_str(), p2.size());
}

bool has_extension(const String& p) { return strchr(p.c_str(), '.') != nullptr; }

void directory(const String& p, String& res) {
  const i32 i = last_separator(p.c_str(), p.size());
  assign(res, p.c_str(), i < 0 ? 0 : u32(i));
}

void filename(const String& p, String& res) {
  const u32 n = p.size();
  const i32 i = last_separator(p.c_str(), n);
  // Without a separator i is -1, so the piece starts at 0 and is n long: the whole text. For
  // "a/bc" i is 1, and the 2 bytes from index 2 are taken.
  assign(res, p.c_str() + (i + 1), n - u32(i + 1));
}

void extension(const String& p, String& res) {
  const u32 n = p.size();
  const i32 i = last_point(p.c_str(), n);
  if (i < 0)
    assign(res, "", 0);
  else
    assign(res, p.c_str() + i + 1, n - u32(i + 1));
}

void strip_extension(const String& p, String& res) {
  const u32 n = p.size();
  const i32 i = last_point(p.c_str(), n);
  assign(res, p.c_str(), i < 0 ? n : u32(i));
}

void change_extension(const String& p, const String& ext, String& res) {
  const u32 n = p.size();
  const i32 i = last_point(p.c_str(), n);
  assign(res, p.c_str(), i < 0 ? n : u32(i), ".", 1, ext.c_str(), ext.size());
}

void split(const String& p, Vector<String>& parts) {
  parts.clear();
  const char* text = p.c_str();
  u32 n = p.size();
  while (n > 0) {
    // Components come off the end and go in at the front, which keeps their order. "a/b/" gives an
    // empty part (i is 3), then "b" (1), then "a" (-1). For "/a" i is 0, so n becomes 0 and no
    // empty part is made for the front.
    const i32 i = last_separator(text, n);
    String* part = parts.insert(parts.begin());
    assign(*part, text + (i + 1), n - u32(i + 1));
    n = i < 0 ? 0 : u32(i);
  }
}

void join_all(const String& directory, const Vector<String>& names, Vector<String>& out) {
  for (const String& name : names) {
    out.resize(out.size() + 1);
    join(directory, name, out.back());
  }
}

}  // namespace tundra::path
