#pragma once

namespace tundra {

template <class Entry>
BTreeNode<Entry>::BTreeNode(Allocator& a, u32 reserve) : _parent(nullptr), _entries(a), _children(a) {
  if (reserve) {
    _entries.set_capacity(reserve);
    _children.set_capacity(reserve + 1);
  }
}

template <class Entry, class Traits> BTree<Entry, Traits>::Spares::~Spares() {
  while (count)
    allocator->make_delete(take());
}

template <class Entry, class Traits>
typename BTree<Entry, Traits>::iterator& BTree<Entry, Traits>::iterator::operator++() {
  if (!_node->is_leaf()) {
    _node = _node->_children[_index + 1];
    while (!_node->is_leaf())
      _node = _node->_children[0];
    _index = 0;
  } else {
    ++_index;
    ascend();
  }
  return *this;
}

template <class Entry, class Traits> void BTree<Entry, Traits>::iterator::ascend() {
  while (_index >= _node->_entries.size() && _node->_parent) {
    _index = child_index(_node->_parent, _node);
    _node = _node->_parent;
  }
}

template <class Entry, class Traits>
BTree<Entry, Traits>::BTree(Allocator& a)
    : _root(a.make_new<Node>(a, 0u)), _order(ORDER), _size(0), _allocator(&a) {}

template <class Entry, class Traits>
BTree<Entry, Traits>::BTree(const BTree& other)
    : _root(other._allocator->template make_new<Node>(*other._allocator, 0u)),
      _order(other._order),
      _size(0),
      _allocator(other._allocator) {
  try {
    copy_entries(other);
  } catch (...) {
    // No destructor runs for a constructor that throws.
    clear();
    _allocator->make_delete(_root);
    throw;
  }
}

template <class Entry, class Traits> BTree<Entry, Traits>::~BTree() {
  clear();
  _allocator->make_delete(_root);
}

template <class Entry, class Traits>
BTree<Entry, Traits>& BTree<Entry, Traits>::operator=(const BTree& other) {
  if (this != &other) {
    clear();
    copy_entries(other);
  }
  return *this;
}

template <class Entry, class Traits> void BTree<Entry, Traits>::copy_entries(const BTree& other) {
  for (iterator it = other.begin(); it != other.end(); ++it)
    *insert(Traits::key(*it)) = *it;
}

template <class Entry, class Traits>
typename BTree<Entry, Traits>::iterator BTree<Entry, Traits>::begin() const {
  Node* node = _root;
  while (!node->is_leaf())
    node = node->_children[0];
  return iterator(node, 0);
}

template <class Entry, class Traits>
typename BTree<Entry, Traits>::iterator BTree<Entry, Traits>::descend(const Key& key, bool* found) const {
  Node* node = _root;
  for (;;) {
    const u32 n = node->_entries.size();
    u32 i = 0;
    while (i < n && Traits::key(node->_entries[i]) < key)
      ++i;
    if (i < n && !(key < Traits::key(node->_entries[i]))) {
      *found = true;
      return iterator(node, i);
    }
    if (node->is_leaf()) {
      *found = false;
      return iterator(node, i);
    }
    node = node->_children[i];
  }
}

template <class Entry, class Traits>
typename BTree<Entry, Traits>::iterator BTree<Entry, Traits>::find(const Key& key) const {
  bool found;
  const iterator it = descend(key, &found);
  return found ? it : end();
}

template <class Entry, class Traits>
typename BTree<Entry, Traits>::iterator BTree<Entry, Traits>::insert(const Key& key) {
  bool found;
  const iterator it = descend(key, &found);
  if (found)
    return it;
  return insert_in_leaf(it.node(), it.index(), key);
}

template <class Entry, class Traits>
typename BTree<Entry, Traits>::iterator BTree<Entry, Traits>::insert_in_leaf(Node* leaf, u32 i,
                                                                            const Key& key) {
  // Everything that can fail comes first: the new entry, the nodes of every split the insertion
  // causes, and room in each node that receives an entry.
  Entry entry = make_element<Entry>(*_allocator);
  Traits::key(entry) = key;

  Spares spares(*_allocator);
  u32 needed = 0;
  Node* receiver = leaf;
  for (;;) {
    Vector<Entry>& entries = receiver->_entries;
    if (entries.capacity() < entries.size() + 1)
      entries.grow(entries.size() + 1);
    if (receiver != leaf && receiver->_children.capacity() < receiver->_children.size() + 1)
      receiver->_children.grow(receiver->_children.size() + 1);
    if (entries.size() + 1 < _order)
      break;
    // It splits: one new node, and one more when the root moves its contents down.
    needed += receiver->_parent ? 1 : 2;
    if (!receiver->_parent)
      break;
    receiver = receiver->_parent;
  }
  XASSERT(needed <= Spares::MAX);
  while (spares.count < needed)
    spares.nodes[spares.count++] = _allocator->template make_new<Node>(*_allocator, _order);

  // From here on nothing allocates.
  ++_size;
  swap_bytes(*leaf->_entries.insert(leaf->_entries.begin() + i), entry);
  if (leaf->_entries.size() < _order)
    return iterator(leaf, i);
  split(leaf, spares);
  return find(key);  // the entry has moved
}

// Entered with exactly _order entries: the first half stays, the entry in the middle goes up and
// the rest moves to a new node on its right.
template <class Entry, class Traits> void BTree<Entry, Traits>::split(Node* node, Spares& spares) {
  Node* right = spares.take();
  right->_parent = node->_parent;
  const u32 b = _order >> 1;

  const u32 moved = node->_entries.size() - (b + 1);
  right->_entries.resize(moved);
  for (u32 k = 0; k < moved; ++k)
    swap_bytes(right->_entries[k], node->_entries[b + 1 + k]);
  if (!node->is_leaf()) {
    const u32 moved_children = node->_children.size() - (b + 1);
    right->_children.resize(moved_children);
    for (u32 k = 0; k < moved_children; ++k) {
      right->_children[k] = node->_children[b + 1 + k];
      right->_children[k]->_parent = right;
    }
    node->_children.resize(b + 1);
  }

  if (node->_parent) {
    insert_in_parent(node->_parent, node, node->_entries[b], right, spares);
    node->_entries.resize(b);
    return;
  }

  // The root stays where it is: its first half moves down into a new node.
  Node* left = spares.take();
  swap_bytes(left->_entries, node->_entries);
  swap_bytes(left->_children, node->_children);
  left->_parent = node;
  right->_parent = node;
  for (Node* child : left->_children)
    child->_parent = left;
  swap_bytes(*node->_entries.insert(node->_entries.end()), left->_entries[b]);
  left->_entries.resize(b);
  node->_children.push_back(left);
  node->_children.push_back(right);
}

// Moves `entry` into the parent between `left` and `right`, leaving a default entry in its place.
template <class Entry, class Traits>
void BTree<Entry, Traits>::insert_in_parent(Node* parent, Node* left, Entry& entry, Node* right,
                                            Spares& spares) {
  const u32 j = child_index(parent, left);
  swap_bytes(*parent->_entries.insert(parent->_entries.begin() + j), entry);
  parent->_children.insert(parent->_children.begin() + j + 1, right);
  if (parent->_entries.size() == _order)
    split(parent, spares);
}

template <class Entry, class Traits>
u32 BTree<Entry, Traits>::child_index(const Node* parent, const Node* child) {
  for (u32 j = 0; j < parent->_children.size(); ++j) {
    if (parent->_children[j] == child)
      return j;
  }
  Traits::child_index_failed();
  return 0;
}

template <class Entry, class Traits> bool BTree<Entry, Traits>::erase(const Key& key) {
  bool found;
  const iterator it = descend(key, &found);
  if (!found)
    return false;
  Node* node = it.node();
  u32 i = it.index();
  if (!node->is_leaf()) {
    // An inner entry trades places with its in-order predecessor, the last entry of a leaf.
    Node* leaf = node->_children[i];
    while (!leaf->is_leaf())
      leaf = leaf->_children.back();
    swap_bytes(node->_entries[i], leaf->_entries.back());
    node = leaf;
    i = leaf->_entries.size() - 1;
  }
  node->_entries.erase(node->_entries.begin() + i);
  --_size;
  rebalance(node);
  return true;
}

template <class Entry, class Traits> void BTree<Entry, Traits>::rebalance(Node* node) {
  const u32 minimum = (_order >> 1) - 1;
  while (node != _root && node->_entries.size() < minimum) {
    Node* parent = node->_parent;
    const u32 j = child_index(parent, node);
    Node* left = j > 0 ? parent->_children[j - 1] : nullptr;
    Node* right = j + 1 < parent->_children.size() ? parent->_children[j + 1] : nullptr;
    if (left && left->_entries.size() > minimum) {
      // The separator comes down in front, the left sibling's last entry goes up.
      swap_bytes(*node->_entries.insert(node->_entries.begin()), parent->_entries[j - 1]);
      swap_bytes(parent->_entries[j - 1], left->_entries.back());
      left->_entries.erase(&left->_entries.back());
      if (!left->is_leaf()) {
        Node* child = left->_children.back();
        left->_children.erase(&left->_children.back());
        *node->_children.insert(node->_children.begin()) = child;
        child->_parent = node;
      }
      return;
    }
    if (right && right->_entries.size() > minimum) {
      swap_bytes(*node->_entries.insert(node->_entries.end()), parent->_entries[j]);
      swap_bytes(parent->_entries[j], right->_entries[0]);
      right->_entries.erase(right->_entries.begin());
      if (!right->is_leaf()) {
        Node* child = right->_children[0];
        right->_children.erase(right->_children.begin());
        node->_children.push_back(child);
        child->_parent = node;
      }
      return;
    }
    merge_children(parent, left ? j - 1 : j);
    node = parent;
  }
  if (node == _root && _root->_entries.empty() && !_root->is_leaf()) {
    // The root keeps its place: its only child's contents move up into it.
    Node* child = _root->_children[0];
    swap_bytes(_root->_entries, child->_entries);
    swap_bytes(_root->_children, child->_children);
    for (Node* grandchild : _root->_children)
      grandchild->_parent = _root;
    child->_children.resize(0);
    _allocator->make_delete(child);
  }
}

template <class Entry, class Traits> void BTree<Entry, Traits>::merge_children(Node* parent, u32 k) {
  Node* left = parent->_children[k];
  Node* right = parent->_children[k + 1];
  swap_bytes(*left->_entries.insert(left->_entries.end()), parent->_entries[k]);
  for (Entry& entry : right->_entries)
    swap_bytes(*left->_entries.insert(left->_entries.end()), entry);
  for (Node* child : right->_children) {
    left->_children.push_back(child);
    child->_parent = left;
  }
  right->_children.resize(0);
  parent->_entries.erase(parent->_entries.begin() + k);
  parent->_children.erase(parent->_children.begin() + k + 1);
  _allocator->make_delete(right);
}

template <class Entry, class Traits> void BTree<Entry, Traits>::clear() {
  destroy_children(_root);
  _root->_entries.resize(0);
  _size = 0;
}

template <class Entry, class Traits> void BTree<Entry, Traits>::destroy_children(Node* node) {
  for (Node* child : node->_children) {
    destroy_children(child);
    _allocator->make_delete(child);
  }
  node->_children.resize(0);
}

template <class Entry, class Traits> void BTree<Entry, Traits>::verify() const {
  u32 leaf_depth = ~0u;
  u32 count = 0;
  verify_node(_root, nullptr, nullptr, nullptr, 0, &leaf_depth, &count);
  XASSERT(count == _size);
}

template <class Entry, class Traits>
void BTree<Entry, Traits>::verify_node(const Node* node, const Node* parent, const Key* low,
                                       const Key* high, u32 depth, u32* leaf_depth,
                                       u32* count) const {
  XASSERT(node->_parent == parent);
  const u32 n = node->_entries.size();
  XASSERT(n < _order);
  if (node != _root)
    XASSERT(n >= (_order >> 1) - 1);
  for (u32 i = 0; i < n; ++i) {
    const Key& key = Traits::key(node->_entries[i]);
    XASSERT(!low || *low < key);
    XASSERT(!high || key < *high);
    XASSERT(i == 0 || Traits::key(node->_entries[i - 1]) < key);
  }
  *count += n;
  if (node->is_leaf()) {
    if (*leaf_depth == ~0u)
      *leaf_depth = depth;
    XASSERT(depth == *leaf_depth);
    return;
  }
  XASSERT(node->_children.size() == n + 1);
  for (u32 i = 0; i <= n; ++i) {
    const Key* child_low = i > 0 ? &Traits::key(node->_entries[i - 1]) : low;
    const Key* child_high = i < n ? &Traits::key(node->_entries[i]) : high;
    verify_node(node->_children[i], node, child_low, child_high, depth + 1, leaf_depth, count);
  }
}

}  // namespace tundra
