/*
 * Pins down the mutable config value: how nil becomes an object or array on first use, what the
 * readers convert or refuse, and what happens to memory when a value changes type or is copied.
 * Non-const lookups create what they name, while const lookups and has never do. A tree lives on
 * the allocator its root was given, and assignment copies into that allocator instead of taking
 * over the source's. The tests use separate TraceAllocators to count blocks, and ReturningErrors
 * to see what comes back after a misuse that is reported but not fatal.
 */
#include "foundation/config/dynamic_config_value.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/memory/trace_allocator.h"
#include "tests/foundation/config/config_test_support.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

class DynamicConfigValueTest : public test::TracedTest {};

TEST_F(DynamicConfigValueTest, NilTurnsIntoWhatItIsUsedAs) {
  DynamicConfigValue object(allocator);
  // The lookup alone turns the nil value into an object and adds "a" as a nil member; the second
  // lookup must find that member and not add another.
  DynamicConfigValue& a = object["a"];
  EXPECT_TRUE(object.is_object());
  EXPECT_TRUE(a.is_nil());
  EXPECT_EQ(&object["a"], &a);
  EXPECT_EQ(object.to_object().size(), 1u);

  DynamicConfigValue array(allocator);
  // Indexing past the end grows the array up to that index, so 5 makes six elements, the new ones
  // nil.
  DynamicConfigValue& last = array[5];
  ASSERT_TRUE(array.is_array());
  EXPECT_EQ(array.size(), 6u);
  EXPECT_EQ(&last, &array[5]);
  EXPECT_TRUE(array[0].is_nil());

  DynamicConfigValue pushed(allocator);
  pushed.push_back().set_integer(3);
  ASSERT_EQ(pushed.size(), 1u);
  // The suffix matters: a plain 0 is also a null pointer constant, so it would fit the index and
  // the key overload equally well and not compile.
  EXPECT_EQ(pushed[0u].to_integer(), 3);
}

TEST_F(DynamicConfigValueTest, Readers) {
  DynamicConfigValue v(allocator);
  v.set_integer(3);
  // An integer is converted. The argument of to_float is a fallback that counts only when the
  // value is not a number, so 7 wins over 2.5 while a text or nil gives 2.5.
  EXPECT_EQ(v.to_float(), 3.0f);
  v.set_integer(7);
  EXPECT_EQ(v.to_float(2.5f), 7.0f);
  v.set_float(1.25f);
  EXPECT_EQ(v.to_float(), 1.25f);
  v.set_string("text");
  EXPECT_EQ(v.to_float(2.5f), 2.5f);
  EXPECT_STREQ(v.to_string().c_str(), "text");
  DynamicConfigValue nil(allocator);
  EXPECT_EQ(nil.to_float(2.5f), 2.5f);
  // The length is passed explicitly and the NUL in the middle is kept, so data is not treated as a
  // C string.
  v.set_data("a\0b", 3);
  ASSERT_EQ(v.data().size(), 3u);
  EXPECT_EQ(v.data()[1], 0);
  v.set_bool(true);
  EXPECT_TRUE(v.to_bool());
}

TEST_F(DynamicConfigValueTest, HasTellsMembersOfObjectsOnly) {
  DynamicConfigValue object(allocator), empty(allocator), nil(allocator), number(allocator),
      array(allocator), text(allocator);
  object["a"].set_integer(1);
  object["nil member"];  // present although nil
  empty.set_empty_object();
  number.set_integer(1);
  array.push_back().set_string("a");
  text.set_string("a");
  // The rows refer to the values themselves, so the checks after the loop can tell whether asking
  // changed them.
  const struct {
    const DynamicConfigValue& value;
    const char* key;
    bool has;
  } cases[] = {{object, "a", true},    {object, "nil member", true}, {object, "b", false},
               {object, "", false},    {empty, "a", false},          {nil, "a", false},
               {number, "a", false},   {array, "a", false},          {text, "a", false}};
  for (const auto& c : cases)
    EXPECT_EQ(c.value.has(c.key), c.has) << c.key << " in a value of type " << c.value.type();
  EXPECT_TRUE(nil.is_nil());  // asking changes nothing
  EXPECT_EQ(object.to_object().size(), 2u);
}

TEST_F(DynamicConfigValueTest, Misuse) {
  DynamicConfigValue integer(allocator);
  integer.set_integer(1);
  DynamicConfigValue text(allocator);
  text.set_string("x");
  DynamicConfigValue array(allocator);
  array.make_array();
  DynamicConfigValue object(allocator);
  object.set_empty_object();
  // Going through a const reference picks the const operator[], which cannot create a member or
  // element and reports a miss instead. The non-const one would add "x" or grow the array.
  const DynamicConfigValue& const_object = object;
  const DynamicConfigValue& const_array = array;

  EXPECT_FATAL(integer["a"], "Assertion failed: is_nil()\n");
  EXPECT_FATAL(integer[0u], "Assertion failed: is_nil()\n");
  EXPECT_FATAL(integer.push_back(), "Assertion failed: is_nil()\n");
  // Without a fallback, to_float treats whatever is not a float as an integer, which is why the
  // message names is_integer().
  EXPECT_FATAL(text.to_float(), "Assertion failed: is_integer()\n");
  EXPECT_FATAL(text.to_integer(), "Assertion failed: is_integer()\n");
  EXPECT_FATAL(integer.to_bool(), "Assertion failed: is_bool()\n");
  EXPECT_FATAL(integer.to_string(), "Assertion failed: is_string()\n");
  EXPECT_FATAL(integer.data(), "Assertion failed: is_data()\n");
  EXPECT_FATAL(integer.to_object(), "Assertion failed: is_object()\n");
  EXPECT_FATAL(integer.size(), "Assertion failed: is_array()\n");
  EXPECT_FATAL(array.begin(), "Assertion failed: is_object() || is_nil()\n");
  EXPECT_FATAL(const_object["x"], "Assertion failed: is_object() && _object.has(s)\n");
  EXPECT_FATAL(const_array[0u], "Assertion failed: is_array() && i < size()\n");
}

// A value holds only what its current type needs: changing the type gives back at once what the
// old type held, from every kind of holder into every other, and the value stays on its allocator.
TEST_F(DynamicConfigValueTest, ChangingTheTypeFreesWhatTheOldTypeHeld) {
  // Counts only the blocks of the values below. They are destroyed with the inner scope, so the
  // count at the end must be back to zero.
  TraceAllocator own("own", allocator);
  {
    using Make = void (*)(DynamicConfigValue&);
    const struct {
      const char* name;
      Make make;
    } kinds[] = {
        {"nil", [](DynamicConfigValue&) {}},
        {"bool", [](DynamicConfigValue& v) { v.set_bool(true); }},
        {"float", [](DynamicConfigValue& v) { v.set_float(0.5f); }},
        {"string", [](DynamicConfigValue& v) { v.set_string("a text long enough to allocate"); }},
        {"data", [](DynamicConfigValue& v) { v.set_data("bytes", 5); }},
        {"array", [](DynamicConfigValue& v) { v.make_array(); v.push_back().set_string("element"); }},
        {"object", [](DynamicConfigValue& v) { v.set_empty_object(); v["key"].set_string("member"); }},
    };
    // Pairs of the same kind are included: making an array or an empty object again must drop the
    // old contents, or the result would have an element too many.
    for (const auto& from : kinds) {
      for (const auto& to : kinds) {
        if (&to == &kinds[0])
          continue;  // no setter turns a value back into nil
        DynamicConfigValue expected(own);
        to.make(expected);
        // The freshly made value shows how many blocks the target type needs. After v has changed
        // type the total must be exactly twice that: if a string takes one block, 2 is right and 3
        // means something of the old type is still held.
        const u32 blocks_of_type = own.allocations();
        DynamicConfigValue v(own);
        from.make(v);
        to.make(v);
        EXPECT_EQ(test::config_difference(v, expected), "") << from.name << " to " << to.name;
        EXPECT_EQ(own.allocations(), 2 * blocks_of_type) << from.name << " to " << to.name;
        EXPECT_EQ(&v.allocator(), &own) << from.name << " to " << to.name;
      }
    }
  }
  EXPECT_EQ(own.allocations(), 0u);
}

// Where the reporter returns (the runtime's error mode), a reader of the wrong type hands back an
// empty value of the type asked for, never the bytes of another type.
TEST_F(DynamicConfigValueTest, MisreadValuesAreEmptyWhenTheReportReturns) {
  DynamicConfigValue text(allocator);
  text.set_string("x");
  DynamicConfigValue array(allocator);
  array.push_back().set_integer(1);
  test::ReturningErrors returning;
  EXPECT_STREQ(array.to_string().c_str(), "");
  EXPECT_EQ(text.data().size(), 0u);
  EXPECT_EQ(text.to_object().size(), 0u);
  EXPECT_EQ(text.size(), 0u);
  EXPECT_EQ(text.to_integer(), 0);
  EXPECT_FALSE(text.has("x"));
  // The cast selects the const lookup. The non-const one is the path that creates elements and
  // would not test a pure read.
  EXPECT_TRUE(static_cast<const DynamicConfigValue&>(text)[0u].is_nil());
  EXPECT_TRUE(static_cast<const DynamicConfigValue&>(array)["x"].is_nil());
}

TEST_F(DynamicConfigValueTest, MembersIterateInByteOrder) {
  DynamicConfigValue v(allocator);
  // Nil can be iterated like an empty object, so callers need no check before a loop.
  EXPECT_EQ(v.begin(), v.end());
  v.set_empty_object();
  EXPECT_EQ(v.begin(), v.end());
  v["b"].set_integer(1);
  v["a"].set_integer(2);
  v["B"].set_integer(3);
  std::string keys;
  for (const auto& member : v)
    keys += member.key.c_str();
  // Capitals come first, since 'B' is 0x42 and 'a' is 0x61; the order of insertion b, a, B plays
  // no part.
  EXPECT_EQ(keys, "Bab");
}

TEST_F(DynamicConfigValueTest, CopiesAreDeepAndAssignmentKeepsTheTargetsAllocator) {
  TraceAllocator other("other", allocator);
  {
    DynamicConfigValue source(allocator);
    // Index 2 also creates two nil elements in front, so the copies must reproduce nil entries
    // too.
    source["list"][2u].set_string("two");
    source["name"].set_string("box");
    source["blob"].set_data("xyz", 3);
    source["empty"].set_empty_object();

    DynamicConfigValue copy(source);
    EXPECT_EQ(&copy.allocator(), &source.allocator());
    EXPECT_EQ(test::config_difference(copy, source), "");
    EXPECT_EQ(copy["empty"].begin(), copy["empty"].end());
    // Changing the copy must leave the source alone, which would fail if both shared the text.
    copy["name"].set_string("changed");
    EXPECT_STREQ(source["name"].to_string().c_str(), "box");

    DynamicConfigValue target(other);
    target["old"].set_integer(1);
    target = source;
    // The allocator stays with the target at every depth: the nested list element must live on
    // other as well, although the source's tree uses the fixture's allocator.
    EXPECT_EQ(&target.allocator(), &other);
    EXPECT_EQ(&target["list"][2u].allocator(), &other);
    EXPECT_EQ(test::config_difference(target, source), "");
    // Assignment replaces the whole tree; members that only the target had are not merged in.
    EXPECT_FALSE(target.to_object().has("old"));

    // Self-assignment: releasing the old tree before copying would destroy the very source being
    // read.
    const DynamicConfigValue& same = target;
    target = same;
    EXPECT_EQ(test::config_difference(target, source), "");
    // Assigning a value its own member releases the old tree only after the copy.
    target = target["list"];
    ASSERT_TRUE(target.is_array());
    EXPECT_STREQ(target[2u].to_string().c_str(), "two");
  }
  // All values that used other are gone by now, so a block left here is one that an assignment
  // failed to release.
  EXPECT_EQ(other.allocations(), 0u);
}

}  // namespace
}  // namespace tundra
