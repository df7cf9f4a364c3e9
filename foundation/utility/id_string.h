#pragma once

#include "foundation/collection/string.h"

namespace tundra {

// A 64-bit hashed name: MurmurHash64A of the text with the initial value 0. Keeps a pointer to the text it was
// made from for diagnostics (not owned; null for an id read back from data). Equal when the ids
// are equal; the texts are not compared.
struct IdString64 {
  IdString64() : _id(0), _text("") {}
  explicit IdString64(u64 id) : _id(id), _text(nullptr) {}
  IdString64(const String& s);  // NOLINT: implicit, names stand for their ids
  IdString64(const char* s) : IdString64(String(s)) {}

  u64 id() const { return _id; }
  const char* text() const { return _text; }
  // "#ID[%s]" with the id in lower-case hexadecimal, in a per-thread ring that later calls
  // overwrite.
  const char* to_string() const;
  // What a report calls it: its text; without one, its name from the names file read back at
  // run time; without that (a name past the names table's size), to_string. As name_text.
  const char* report_name() const;
  // What a script or a person reads for it: its text; without one, its name from the names file;
  // without that, to_string.
  const char* name_text() const;

  bool operator==(const IdString64& o) const { return _id == o._id; }
  bool operator!=(const IdString64& o) const { return _id != o._id; }
  bool operator<(const IdString64& o) const { return _id < o._id; }

  u64 _id;
  const char* _text;
};

// A 32-bit hashed name: the high 32 bits of the 64-bit id of the same text.
struct IdString32 {
  IdString32() : _id(0), _text("") {}
  explicit IdString32(u32 id) : _id(id), _text(nullptr) {}
  IdString32(const String& s);  // NOLINT
  IdString32(const char* s) : IdString32(String(s)) {}

  u32 id() const { return _id; }
  const char* text() const { return _text; }
  const char* to_string() const;
  // As IdString64::report_name.
  const char* report_name() const;
  // As IdString64::name_text.
  const char* name_text() const;

  bool operator==(const IdString32& o) const { return _id == o._id; }
  bool operator!=(const IdString32& o) const { return _id != o._id; }
  bool operator<(const IdString32& o) const { return _id < o._id; }

  u32 _id;
  const char* _text;
};

// Records a hashed name in the compile run's string repository, when there is one.
void register_id_string(const String& text, u64 id);

}  // namespace tundra
