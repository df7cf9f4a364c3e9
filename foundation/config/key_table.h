#pragma once

#include <limits>

#include "foundation/config/dynamic_config_value.h"

// The keys of a source format, in one table: for each key its kind, its range or its names, its
// default and its words for the documents. The compiler checks every member of a source against
// the table of its format, the loader checks what it reads the same way, and the data formats
// document is tested to list the same keys. A member the table does not know is warned about,
// naming the file and the key (a misspelt key must not pass in silence); a value of another kind
// or out of its range is a fatal report in its author's words: the file, the place of the value
// and what was wanted ("settings.ini: console_port is the number 70000, where an integer from 0
// to 65535 is wanted"), then the rule on a line of its own.
namespace tundra::key_table {

// No bound on that side of a range.
constexpr f64 UNBOUNDED = std::numeric_limits<f64>::infinity();

enum class Kind : u8 {
  BOOL,
  INTEGER,   // an integer from `min` to `max`
  NUMBER,    // a finite number (integer or with a fraction) from `min` to `max`
  STRING,    // a string; one of `names` (separated by spaces) when they are given
  OBJECT,    // an object whose members `members` lists (null: any members)
  OBJECTS,   // an array of objects whose members `members` lists
  NAMED,     // an object of named entries, each an object whose members `members` lists
  STRINGS,   // an array of strings
  INTEGERS,  // an array of `count` integers (any count when 0), each from `min` to `max`
  NUMBERS,   // an array of `count` finite numbers (any count when 0), each from `min` to `max`
  NAMES,     // an object whose members are strings (a name to a name)
  ARRAY,     // an array, its elements read by the compiler of the format (a curve's points)
  // A number from `min` to `max`, or an array of at most `count` such numbers (any count when
  // 0); which one a source wants the compiler of the format tells by a sibling key.
  NUMBER_OR_NUMBERS,
};

struct Table;

// Whether each row of a table indexed by kind holds its own kind in `kind`: none out of place,
// and none left out (a row left out of an array sized by the kind count holds kind 0). Checked
// at compile time of the tables of types and of what the compiler keeps for each kind.
template <class Row, size_t N> constexpr bool in_kind_order(const Row (&rows)[N]) {
  for (size_t i = 0; i < N; ++i)
    if (rows[i].kind != i)
      return false;
  return true;
}

struct Key {
  const char* key;
  Kind kind;
  f64 min = 0, max = 0;
  const char* names = nullptr;
  u32 count = 0;
  const Table* members = nullptr;
  // The default in the document's words ("14030", "required", "the window's").
  const char* default_words = "";
  // What the key does, in the document's words.
  const char* meaning = "";
  // The value must lie above `min`, not at it (a size that cannot be 0).
  bool above_min = false;
};

struct Table {
  const char* format;  // what the document calls the format ("settings", "state machine")
  const Key* keys;
  u32 count;
  // Members the table does not list are let pass without a word (a free-form object).
  bool open = false;
  // An object whose members depend on the "type" it names (a particle initializer): the table of
  // each type, in the order of the kinds the compiler numbers. A type none of them is, or none
  // at all, is refused; the keys above are then unused.
  const Table* variants = nullptr;
  u32 variant_count = 0;
  // Of one of those: the name of its type. Its keys list "type" too, with that one name; a key
  // whose default is "required" that the object lacks is refused.
  const char* type = nullptr;
  // Of one of those: the kind the compiler numbers it, its place among the types.
  u32 kind = 0;
};

template <u32 N> constexpr Table table(const char* format, const Key (&keys)[N], bool open = false) {
  return Table{.format = format, .keys = keys, .count = N, .open = open};
}
// The table of the type `kind` of a typed object.
template <u32 N> constexpr Table variant(u32 kind, const char* format, const char* type, const Key (&keys)[N]) {
  return Table{.format = format, .keys = keys, .count = N, .type = type, .kind = kind};
}
template <u32 N> constexpr Table typed(const char* format, const Table (&variants)[N]) {
  return Table{.format = format, .variants = variants, .variant_count = N};
}

// The "type" key of the table of one type: a string, that type's name.
constexpr Key type_key(const char* type) {
  return Key{.key = "type", .kind = Kind::STRING, .names = type, .default_words = "required", .meaning = "the kind"};
}

// The table of the type the object names, or null when it names none of them.
const Table* variant_of(const DynamicConfigValue& object, const Table& typed);
// The index of the variant of that type name, or `typed.variant_count` when none is.
u32 variant_index(const Table& typed, const char* type);

// The key of the table, or null.
const Key* find(const Table& table, const char* key);

// What the key wants, as a report gives it ("an integer from 0 to 65535", "one of \"windows\",
// \"directx\"", "an array of 2 integers from 1 to 16384").
void wanted(const Key& key, char* out, size_t size);

// Whether a number lies in the range of a key of numbers.
bool number_fits(const Key& key, f64 value);

// Whether the value is what the key wants (its members unchecked).
bool fits(const Key& key, const DynamicConfigValue& value);

// Checks every member of the object (and of the objects below it the table describes) against
// the table: an unknown member is warned about on the log system `system` naming `file` and its
// place, a member that does not fit is a fatal report (returns when the reporter does). The value
// must lie in a tree named with SourceName for the report to name the file and the place; `place`
// is the object's own place in the file ("" for the root), for the warnings.
void check(const DynamicConfigValue& object, const Table& table, const char* file, const char* system,
           const char* place = "");

// Whether the value fits the table as check would let it pass (warnings aside).
bool fits(const DynamicConfigValue& object, const Table& table);

}  // namespace tundra::key_table
