/*
 * Stores nested key-value tables as linked lists of nodes inside one byte buffer, with offsets in
 * place of pointers so that the buffer can move or be saved as it is. Every operation starts from
 * the offset of a table's head link; find walks the list and also yields the link word where it
 * stopped, which set, add and remove then rewrite. _memory hands out blocks within _data, so both
 * must change together, as assign does when it takes in a stored image.
 */
#include "foundation/collection/dynamic_data.h"

#include <cstring>

#include "foundation/error/error.h"

namespace tundra {

namespace {
constexpr u32 NONE = 0xFFFFFFFFu;
}

DynamicData::DynamicData(Allocator& a) : _data(a), _memory(_data) {
  _memory.allocate(8);
  // The empty tree's image is {-1, 0}: the root head link, then an unused word that stays zero
  // (the buffer reaches compiled data, so its bytes must not depend on how it was built).
  _memory.write(ROOT, NONE);
  _memory.write(ROOT + 4, 0);
}

bool DynamicData::assign(const void* image, u32 size) {
  const auto read = [image](u32 offset) {
    u32 v;
    memcpy(&v, static_cast<const char*>(image) + offset, 4);
    return v;
  };
  bool whole = size >= 8;
  // Every node is visited once in a tree; more visits than nodes fit in the image is a loop.
  u32 visits = 0;
  // Head links of tables still to be walked; a list instead of recursion, so deep nesting in an
  // image cannot exhaust the stack.
  Vector<u32> links(_data.allocator());
  if (whole)
    links.push_back(ROOT);
  while (whole && !links.empty()) {
    const u32 link = links.back();
    links.pop_back();
    for (u32 node = read(link); node != NONE; node = read(node + 4)) {
      // The order matters: the first test keeps size - 16 from wrapping, and the node's offset is
      // bounded before its header is read. In a 28-byte image a node at 8 passes (8 <= 12) with a
      // payload of up to 28 - 16 - 8 = 4 bytes.
      if (size < NODE_HEADER_SIZE || node < 8 || node > size - NODE_HEADER_SIZE ||
          read(node + 12) > size - NODE_HEADER_SIZE - node || ++visits > size / NODE_HEADER_SIZE) {
        whole = false;
        break;
      }
      if (i32(read(node + 8)) == TABLE_TYPE) {
        if (read(node + 12) != 4) {
          whole = false;
          break;
        }
        links.push_back(node + NODE_HEADER_SIZE);
      }
    }
  }
  // The old tree is given up only now that the image has been walked, whether it was accepted or
  // not.
  _memory = MiniMemory(_data);
  _data.clear();
  if (!whole) {
    _memory.allocate(8);
    _memory.write(ROOT, NONE);
    _memory.write(ROOT + 4, 0);
    return false;
  }
  _data.resize(size);
  memcpy(_data.data(), image, size);
  return true;
}

i32 DynamicData::find(u32 link, u32 key, u32& found_link) const {
  u32 node = _memory.read(link);
  while (node != NONE) {
    if (_memory.read(node) == key) {
      found_link = link;
      return i32(node);
    }
    link = node + 4;
    node = _memory.read(link);
  }
  // The word that ends the list, or the table's own head link when it is empty; storing a node's
  // offset there appends it.
  found_link = link;
  return -1;
}

void DynamicData::add(u32 link, u32 key, i32 type, u32 size, const void* bytes) {
  // The bytes may lie in this buffer, which the allocation can move.
  const char* source = static_cast<const char*>(bytes);
  // An offset survives the move of the buffer where the pointer would not.
  const bool inside = source >= _data.begin() && source < _data.end();
  const u32 source_offset = inside ? u32(source - _data.begin()) : 0;
  const u32 node = _memory.allocate(size + NODE_HEADER_SIZE);
  if (inside)
    source = _data.begin() + source_offset;
  _memory.write(node, key);
  // The new node ends its list, so `link` must be a word holding NONE; any nodes it led to would
  // be cut off.
  _memory.write(node + 4, NONE);
  _memory.write(node + 8, u32(type));
  _memory.write(node + 12, size);
  if (size)
    memmove(_data.begin() + node + NODE_HEADER_SIZE, source, size);
  _memory.write(link, node);
}

void DynamicData::set(u32 link, u32 key, i32 type, u32 size, const void* bytes) {
  u32 found_link;
  const i32 found = find(link, key, found_link);
  if (found < 0) {
    add(found_link, key, type, size, bytes);
    return;
  }
  const u32 node = u32(found);
  if (node_size(node) == size) {
    _memory.write(node + 8, u32(type));
    if (size)
      memmove(_data.begin() + node + NODE_HEADER_SIZE, bytes, size);
    return;
  }
  // Unlinks the node before its block is freed. Resizing B in a table A, B, C makes A lead to C,
  // and the walk below then ends at C's link, giving A, C, B.
  _memory.write(found_link, _memory.read(node + 4));
  _memory.free(node, node_size(node) + NODE_HEADER_SIZE);
  u32 end_link = found_link;
  for (u32 n = _memory.read(end_link); n != NONE; n = _memory.read(end_link))
    end_link = n + 4;
  add(end_link, key, type, size, bytes);
}

u32 DynamicData::add_table(u32 link, u32 key) {
  const u32 empty = NONE;
  set(link, key, TABLE_TYPE, 4, &empty);
  // Looked up again because set may have put the node at another offset.
  return table(link, key);
}

u32 DynamicData::table(u32 link, u32 key) const {
  u32 found_link;
  const i32 node = find(link, key, found_link);
  const char* p = node >= 0 ? _data.begin() + node : NULL;
  const i32 type = p ? node_type(u32(node)) : 0;
  XASSERT(type == TABLE_TYPE && p != NULL);
  if (!p || type != TABLE_TYPE)
    return link;  // where the reporter returns: the table asked in, so the tree stays well formed
  return u32(node) + NODE_HEADER_SIZE;
}

void DynamicData::remove(u32 link, u32 key) {
  u32 found_link;
  const i32 found = find(link, key, found_link);
  if (found < 0)
    return;
  const u32 node = u32(found);
  _memory.write(found_link, _memory.read(node + 4));
  _memory.free(node, node_size(node) + NODE_HEADER_SIZE);
}

void DynamicData::collect(u32 link, i32 type, Vector<void*>& out) {
  for (u32 node = _memory.read(link); node != NONE; node = _memory.read(node + 4)) {
    const i32 node_type_code = node_type(node);
    // Tables are tested first, so they are entered but never listed, even when TABLE_TYPE is the
    // type asked for.
    if (node_type_code == TABLE_TYPE)
      collect(node + NODE_HEADER_SIZE, type, out);
    else if (node_type_code == type)
      out.push_back(node_payload(node));
  }
}

}  // namespace tundra
