/*
 * Checks the JSON reader, the simplified JSON reader and the const config blob code against
 * arbitrary input. The two text targets parse the input into a tree, write it out, parse that text
 * and compare the trees with same_tree; the simplified one also copies the tree and builds a const
 * blob from it. The blob target verifies raw bytes and walks them only when they are accepted.
 * Each body runs once per error mode with its own tracing allocator, and handles the errors it
 * expects itself; round trips are judged only in the throwing mode, where a parse that returns met
 * no fatal error.
 */
#include "fuzz/foundation/config/config_fuzz_targets.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <stdexcept>
#include <vector>

#include "foundation/config/const_config.h"
#include "foundation/config/json.h"
#include "foundation/config/simplified_json.h"
#include "foundation/error/error.h"
#include "fuzz/support/fuzz_support.h"
#include "fuzz/support/text_errors.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/system_allocator.h"
#include "foundation/memory/trace_allocator.h"
#include "foundation/utility/utf8.h"

namespace tundra {

namespace {

using namespace fuzz;

const std::initializer_list<const char*> TEXT_ERRORS = {TUNDRA_FUZZ_TEXT_ERRORS};
// These messages contain the source text of the failed check, so renaming a variable in such an
// assertion means changing this list as well.
const std::initializer_list<const char*> BUILD_ERRORS = {
    "Assertion failed: type == const_type(v[i])\n",
    "Assertion failed: size < 1024\nsize too big",
};
const std::initializer_list<const char*> CHECK_ERRORS = {
    "unknown type",
    "Assertion failed: _size <= _max_size\nsize overflow",
    "Assertion failed: offset + size <= _max_size\nsize overflow",
    "Assertion failed: depth <= CONFIG_NESTING_LIMIT\nsize overflow",
    "Assertion failed: i64(offset) <= _last_zero\nsize overflow",
};

// Runs body(trace allocator, throwing) in both error modes; what the body leaves allocated is a
// finding.
template <class Body> void in_both_modes(Body&& body) {
  if (!default_allocator())
    memory_globals_init();
  for (const i32 mode : {i32(ERROR_MODE_THROW), RETURNING_MODE}) {
    ErrorModeScope scope(mode);
    TraceAllocator* trace = new TraceAllocator(nullptr, backing(), false);
    // Everything the body allocates must be released by the time it returns, early returns
    // included, since the count is taken straight after. An exception the body lets through skips
    // that check.
    body(*trace, mode == ERROR_MODE_THROW);
    if (trace->allocations() != 0)
      finding("leak", "blocks not returned");
    delete trace;
  }
}

// Equal trees. Through text a float only has to come back as a number (text keeps six digits and
// drops a zero fraction), or as nil when it was not finite; copies keep floats exactly.
bool same_tree(const DynamicConfigValue& a, const DynamicConfigValue& b, bool through_text = true) {
  // Comparing bits makes a NaN equal to its own copy and tells 0.0 from -0.0, neither of which ==
  // would do.
  if (a.is_float() && !through_text)
    return b.is_float() && std::bit_cast<u32>(a.to_float()) == std::bit_cast<u32>(b.to_float());
  if (a.is_float()) {
    if (!std::isfinite(a.to_float()))
      return b.is_nil();
    return b.is_float() || b.is_integer();
  }
  if (a.type() != b.type())
    return false;
  switch (a.type()) {
  case DynamicConfigValue::BOOL: return a.to_bool() == b.to_bool();
  case DynamicConfigValue::INTEGER: return a.to_integer() == b.to_integer();
  case DynamicConfigValue::STRING: return a.to_string() == b.to_string();
  case DynamicConfigValue::ARRAY:
    if (a.size() != b.size())
      return false;
    for (u32 i = 0; i < a.size(); ++i) {
      if (!same_tree(a[i], b[i], through_text))
        return false;
    }
    return true;
  case DynamicConfigValue::OBJECT:
    if (a.to_object().size() != b.to_object().size())
      return false;
    // With equal member counts and unique keys, finding each key of a in b is enough to show that
    // both hold the same keys. Member order is not compared.
    for (const auto& member : a) {
      if (!b.to_object().has(member.key) || !same_tree(member.value, b[member.key], through_text))
        return false;
    }
    return true;
  // Nil is what remains here: the types are already equal and floats were dealt with above.
  default:
    return true;
  }
}

// Text with each byte of malformed UTF-8 replaced by U+FFFD.
std::string replace_malformed_utf8(const String& text) {
  std::string out;
  const char* end = text.c_str() + text.size();
  for (const char* p = text.c_str(); p < end;) {
    const u32 length = well_formed_utf8_length(p, end);
    // A length of zero marks a malformed byte. The append then adds nothing and the step is one
    // byte, so the loop always advances: the bytes 61 FF 62 become "a", U+FFFD, "b".
    if (length == 0)
      out += "\xEF\xBF\xBD";
    out.append(p, length);
    p += length ? length : 1;
  }
  return out;
}

// The tree that compact text gives back: compact JSON is strict, so each byte of malformed UTF-8
// in a text or a key comes back as the replacement character, and of two keys that thus become
// one the later member is kept, as the reader keeps it.
void with_malformed_utf8_replaced(const DynamicConfigValue& v, DynamicConfigValue& out) {
  switch (v.type()) {
  case DynamicConfigValue::STRING: out.set_string(replace_malformed_utf8(v.to_string()).c_str()); return;
  case DynamicConfigValue::ARRAY:
    out.make_array();
    for (u32 i = 0; i < v.size(); ++i)
      with_malformed_utf8_replaced(v[i], out.push_back());
    return;
  case DynamicConfigValue::OBJECT:
    out.set_empty_object();
    for (const auto& member : v) {
      DynamicConfigValue& value = out[String(out.allocator(), replace_malformed_utf8(member.key).c_str())];
      // Two keys can become one, as FE and FF both turn into U+FFFD. The entry may then already
      // hold the earlier member's value, so it is reset before the later one is written into it.
      value = DynamicConfigValue(out.allocator());
      with_malformed_utf8_replaced(member.value, value);
    }
    return;
  default: out = v; return;
  }
}

// The const view reads what the tree holds.
bool same_const(const ConstConfigValue& c, const DynamicConfigValue& v) {
  switch (v.type()) {
  case DynamicConfigValue::NIL: return c.is_nil();
  case DynamicConfigValue::BOOL: return c.is_bool() && c.to_bool() == v.to_bool();
  case DynamicConfigValue::INTEGER: return c.is_integer() && c.to_integer() == v.to_integer();
  case DynamicConfigValue::FLOAT: return c.is_float() && c.value() == std::bit_cast<u32>(v.to_float());
  case DynamicConfigValue::STRING: return c.is_string() && strcmp(c.to_string(), v.to_string().c_str()) == 0;
  case DynamicConfigValue::ARRAY:
    if (!c.is_array() || c.size() != v.size())
      return false;
    for (u32 i = 0; i < v.size(); ++i) {
      if (!same_const(c[i32(i)], v[i]))
        return false;
    }
    return true;
  case DynamicConfigValue::OBJECT: {
    if (!c.is_object() || c.member_count() != v.to_object().size())
      return false;
    u32 i = 0;
    for (const auto& member : v) {
      // Checks two ways of access at once: the key at position i must match, so members have to
      // keep the tree's order, and the value is fetched by name, so the look-up has to find it.
      if (strcmp(c.member_key(i++), member.key.c_str()) != 0 || !same_const(c[member.key.c_str()], member.value))
        return false;
    }
    return true;
  }
  default:
    return false;
  }
}

// Reads every part of a checked blob.
u64 walk(const ConstConfigValue& c) {
  // The sum has no meaning of its own; it makes the result depend on everything read. Call this
  // only on a blob that verify accepted, since it follows the blob's contents without checks.
  u64 sum = c.type();
  if (c.is_string())
    sum += strlen(c.to_string());
  if (c.is_array()) {
    for (u32 i = 0; i < c.size(); ++i)
      sum += walk(c[i32(i)]);
  }
  if (c.is_object()) {
    for (u32 i = 0; i < c.member_count(); ++i) {
      sum += strlen(c.member_key(i)) + walk(c.member_value(i));
      // Looks the member up by name as well, a different path from the access by position above.
      sum += c[c.member_key(i)].type();
    }
  }
  return sum;
}

void check_const_config(const DynamicConfigValue& v, Allocator& a, bool throwing) {
  u32 size = 0;
  void* blob = nullptr;
  try {
    blob = make_const_config(v, size, a);
  } catch (const std::runtime_error& e) {
    expect_known(e.what(), BUILD_ERRORS);
    return;
  }
  if (!blob)
    return;
  // Stands outside the try block: the known build errors do not excuse an error raised while
  // checking a blob that was just built.
  if (!const_config::verify(blob, size))
    finding("const config", "a built blob fails its check");
  // In the throwing mode a build that returned met no fatal error, so its blob must match the tree
  // exactly.
  if (throwing && !same_const(ConstConfigValue(blob), v))
    finding("const config", "a built blob reads differently");
  a.deallocate(blob);
}

}  // namespace

int fuzz_json_reader(const uint8_t* data, size_t size) {
  const char* begin = reinterpret_cast<const char*>(data);
  in_both_modes([&](Allocator& a, bool throwing) {
    DynamicConfigValue v(a);
    try {
      parse_json(begin, begin + size, v);
    } catch (const std::runtime_error& e) {
      expect_known(e.what(), TEXT_ERRORS);
      return;
    }
    if (!throwing)
      return;  // whether a report returned is not known here
    for (const bool compact : {true, false}) {
      Vector<char> text(a);
      write_json(v, text, compact);
      DynamicConfigValue back(a);
      try {
        // The text comes from the writer, so no error is acceptable here, not even one of the
        // known ones.
        parse_json(text.begin(), text.end(), back);
      } catch (const std::runtime_error& e) {
        finding("written JSON does not read back", e.what());
      }
      DynamicConfigValue expected(a);
      if (compact)
        with_malformed_utf8_replaced(v, expected);
      // Pretty text is compared with the tree itself, so malformed UTF-8 has to survive it
      // unchanged; only compact text is held to the replaced form.
      const bool same = same_tree(compact ? expected : v, back);
      if (!same)
        finding("written JSON reads back different", compact ? "compact" : "pretty");
    }
  });
  return 0;
}

int fuzz_simplified_json_reader(const uint8_t* data, size_t size) {
  const char* begin = reinterpret_cast<const char*>(data);
  in_both_modes([&](Allocator& a, bool throwing) {
    DynamicConfigValue v(a);
    try {
      parse_simplified_json(begin, begin + size, v);
    } catch (const std::runtime_error& e) {
      expect_known(e.what(), TEXT_ERRORS);
      return;
    }
    if (!throwing)
      return;
    StringStream text(a);
    write_simplified_json(v, text);
    DynamicConfigValue back(a);
    try {
      parse_simplified_json(text.buffer().begin(), text.buffer().end(), back);
    } catch (const std::runtime_error& e) {
      finding("written simplified JSON does not read back", e.what());
    }
    if (!same_tree(v, back))
      finding("written simplified JSON reads back different", "");
    const DynamicConfigValue copy(v);
    // Assigns over a tree that is already filled, unlike the copy construction above, so the old
    // contents must be released; the leak count shows it if they are not.
    back = v;
    if (!same_tree(v, copy, false) || !same_tree(v, back, false))
      finding("copies differ", "");
    check_const_config(v, a, throwing);
  });
  return 0;
}

int fuzz_const_config_reader(const uint8_t* data, size_t size) {
  // Loaders read blobs into blocks of alignment 4.
  std::vector<u32> blob((size + 3) / 4 + 1);
  // The block is rounded up to whole words plus one: 5 bytes get 3 words, and an empty input still
  // has one. The words start as zero, and verify is told the true size, not the rounded one.
  memcpy(blob.data(), data, size);
  in_both_modes([&](Allocator&, bool) {
    bool valid;
    try {
      valid = const_config::verify(blob.data(), u32(size));
    } catch (const std::runtime_error& e) {
      expect_known(e.what(), CHECK_ERRORS);
      return;
    }
    if (valid) {
      // The volatile store keeps the compiler from dropping the walk, whose purpose is the reads
      // themselves: an offset that verify wrongly let through shows up as a bad access.
      volatile u64 sum = walk(ConstConfigValue(blob.data()));
      (void)sum;
    }
  });
  return 0;
}

}  // namespace tundra
