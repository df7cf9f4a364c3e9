/*
 * Turns the allocator registry into an indented text tree. The registry is first inverted: an
 * allocator names the allocators it draws on, and the map built from that leads from a parent to
 * its children, with null as the parent of those that name none. Printing walks down from null, so
 * an allocator appears only if a chain of parents connects it to that root.
 */
#include "foundation/memory/memory_report.h"

#include <algorithm>
#include <charconv>
#include <iomanip>

#include "foundation/collection/map.h"
#include "foundation/collection/set.h"
#include "foundation/collection/string_stream.h"
#include "foundation/collection/vector.h"
#include "foundation/error/log.h"
#include "foundation/memory/allocator_registry.h"
#include "foundation/memory/temp_allocator.h"
#include "foundation/utility/tab_stream.h"

namespace tundra {

namespace {

constexpr int SIZE_COLUMN = 60;

// Childless allocators of one name are merged; an allocator with children is a group of its own.
struct Group {
  // Compared by pointer, so equal text merges only when it is the same string in memory.
  const char* name;
  u32 count;
  u32 total;
  // The allocator itself when it has children, null for a merged group.
  Allocator* node;
};

using Children = Map<Allocator*, Vector<Allocator*>>;

// A child allocator with the total it had when its parent's children were sorted.
struct Child {
  Allocator* allocator;
  u32 total;
};

class Report {
public:
  Report(TabStream& out, Allocator& a) : _out(out), _allocator(a), _children(a), _printed(a) {}

  // Indexes run from 0 until the registry returns null. An allocator with two backing allocators
  // is filed under both, which is how print_tree can meet it twice.
  void collect(AllocatorRegistry& registry) {
    for (int i = 0;; ++i) {
      Allocator* a = registry.get(i);
      if (!a)
        break;
      Vector<Allocator*> parents(_allocator);
      a->add_backing_allocators(parents);
      if (parents.empty())
        _children.insert(nullptr)->value.push_back(a);
      for (Allocator* parent : parents)
        _children.insert(parent)->value.push_back(a);
    }
  }

  // Repeats are written while the children are scanned, so their bracketed lines come before the
  // groups of the same level. Children are marked in _printed before the recursion, so one met
  // again deeper down is not expanded twice.
  void print_tree(Allocator* parent, int depth) {
    Children::iterator it = _children.find(parent);
    if (it == _children.end())
      return;
    // Other threads allocate while the report runs: each child's total is read once, so the sort
    // compares fixed numbers (a comparison that changes its mind mid-sort lets the sort step
    // outside the array).
    Vector<Child> children(_allocator);
    for (Allocator* c : it->value)
      children.push_back(Child{c, c->total_allocated()});
    std::stable_sort(children.begin(), children.end(),
                     [](const Child& a, const Child& b) { return a.total > b.total; });
    Vector<Group> groups(_allocator);
    for (const Child& child : children) {
      Allocator* c = child.allocator;
      if (_printed.has(c)) {
        _out.indent_to(4 * depth);
        _out << "(" << c->name() << ")" << std::endl;
      } else {
        Allocator* node = _children.has(c) ? c : nullptr;
        Group* group = nullptr;
        for (Group& g : groups) {
          if (g.name == c->name() && g.node == node)
            group = &g;
        }
        if (!group)
          group = &groups.push_back(Group{c->name(), 0, 0, node});
        group->count += 1;
        group->total += child.total;
      }
      _printed.insert(c);
    }
    std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) { return a.total > b.total; });
    for (const Group& g : groups) {
      // The cut applies to the summed group: three childless allocators of 400 bytes with one name
      // total 1200 and print as 1 K, though alone they would be left out.
      if (g.total < 1024)
        continue;
      _out.indent_to(4 * depth);
      _out << g.name;
      if (g.count > 1)
        _out << " * " << g.count;
      _out.indent_to(SIZE_COLUMN);
      _out << std::setw(7) << group_digits(g.total >> 10) << " K" << std::endl;
      if (g.node)
        print_tree(g.node, depth + 1);
    }
  }

private:
  TabStream& _out;
  Allocator& _allocator;
  Children _children;
  Set<Allocator*> _printed;
};

char* append_number(char* at, char* end, u32 value, bool three_digits) {
  if (three_digits) {
    *at++ = char('0' + value / 100);
    *at++ = char('0' + value / 10 % 10);
    *at++ = char('0' + value % 10);
    return at;
  }
  return std::to_chars(at, end, value).ptr;
}

}  // namespace

// Groups after the first are padded, so 1002003 becomes "1 002 003". The longest u32, "4 294 967
// 295", takes 13 characters and a terminator.
const char* group_digits(u32 value) {
  thread_local char buffer[32];
  char* end = buffer + sizeof buffer - 1;
  char* at = buffer;
  if (value >= 1000000) {
    at = append_number(at, end, value / 1000000, false);
    *at++ = ' ';
    at = append_number(at, end, value / 1000 % 1000, true);
    *at++ = ' ';
    at = append_number(at, end, value % 1000, true);
  } else if (value >= 1000) {
    at = append_number(at, end, value / 1000, false);
    *at++ = ' ';
    at = append_number(at, end, value % 1000, true);
  } else {
    at = append_number(at, end, value, false);
  }
  *at = 0;
  return buffer;
}

void print_memory_report(std::ostream& os) {
  TabStream out(os);
  AllocatorRegistry* registry = allocator_registry();
  if (!registry)
    return;
  ScopedLock lock(&registry->lock());
  // Declared between lock and report: the containers are destroyed first, then their temp memory,
  // and the lock is released last.
  TempAllocator ta;
  Report report(out, ta);
  report.collect(*registry);
  report.print_tree(nullptr, 0);
}

void log_memory_report() {
  TempAllocator ta;
  StringStream text(ta);
  print_memory_report(text);
  // The pointer is passed on without a length, so the text needs a terminator.
  text.buffer().push_back('\0');
  log_command_text(text.buffer().data());
}

}  // namespace tundra
