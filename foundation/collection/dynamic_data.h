#pragma once

#include "foundation/collection/vector.h"
#include "foundation/memory/mini_memory.h"

namespace tundra {

// A tree of keyed, typed values in one relocatable byte buffer, addressed by byte offsets (units
// keep their script data in one). Pointers into the buffer last only until the next allocation,
// which may move it; offsets last as long as the node.
//
// A link is a 32-bit word holding the offset of a node, or -1 for none. A node is
//   key (u32) | next link (i32) | type (i32) | payload size (u32) | payload
// and a table is a singly linked list of nodes whose head link is either the root link (offset
// ROOT) or the 4-byte payload of a node of TABLE_TYPE. Any other type code is the user's and is
// stored unchanged. Nodes are not aligned; their words are unaligned little-endian.
//
// The object keeps a pointer to its own buffer (in _memory): it is neither copied nor moved as
// raw bytes.
class DynamicData {
public:
  static constexpr i32 TABLE_TYPE = -1;
  // The root table's head link.
  static constexpr u32 ROOT = 0;
  static constexpr u32 NODE_HEADER_SIZE = 16;

  // An 8-byte root block {-1, 0}: the root head link, empty, and an unused zero word.
  explicit DynamicData(Allocator& a);
  DynamicData(const DynamicData&) = delete;
  DynamicData& operator=(const DynamicData&) = delete;

  // Replaces the tree with a stored image of one (the bytes buffer() held). An image shorter than
  // the root block, with a link or node outside it, a table node whose payload is not one link or
  // a table that leads back into itself is refused: false, and the tree is left empty.
  bool assign(const void* image, u32 size);

  // The offset of the key's node in the table starting at link, or -1. found_link is the offset
  // of the link word pointing at the node or, when absent, of the link word ending the table.
  i32 find(u32 link, u32 key, u32& found_link) const;
  // Appends a new node and stores its offset in the link word.
  void add(u32 link, u32 key, i32 type, u32 size, const void* bytes);
  // Sets the key's value: in place when the size is unchanged, otherwise the old node is freed and
  // the key moves to the end of its table.
  void set(u32 link, u32 key, i32 type, u32 size, const void* bytes);
  // Sets the key to an empty table and returns the offset of that table's head link.
  u32 add_table(u32 link, u32 key);
  // The offset of the head link of the key's child table; fatal unless the key is a table.
  u32 table(u32 link, u32 key) const;
  // Unlinks and frees the key's node; nothing when absent.
  void remove(u32 link, u32 key);
  // Appends the payload address of every node of the type, descending into child tables where
  // they stand. The addresses last until the next allocation.
  void collect(u32 link, i32 type, Vector<void*>& out);

  // Fields of a node found by find.
  i32 node_type(u32 node) const { return i32(_memory.read(node + 8)); }
  u32 node_size(u32 node) const { return _memory.read(node + 12); }
  const void* node_payload(u32 node) const { return _data.data() + node + NODE_HEADER_SIZE; }
  void* node_payload(u32 node) { return _data.data() + node + NODE_HEADER_SIZE; }

  const Vector<char>& buffer() const { return _data; }
  const MiniMemory& memory() const { return _memory; }

private:
  Vector<char> _data;
  MiniMemory _memory;
};

}  // namespace tundra
