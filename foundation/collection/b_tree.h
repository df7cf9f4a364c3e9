#pragma once

#include "foundation/collection/vector.h"

namespace tundra {

// A node of the ordered trees (Map, Set): its entries in ascending key order and, unless it is a
// leaf, one more child than entries, child i holding the keys between entry i - 1 and entry i.
template <class Entry> struct BTreeNode {
  // A node made by a split reserves `reserve` entries and one more child, so filling it never
  // reallocates; the root reserves nothing.
  BTreeNode(Allocator& a, u32 reserve);
  BTreeNode(const BTreeNode&) = delete;
  BTreeNode& operator=(const BTreeNode&) = delete;

  bool is_leaf() const { return _children.empty(); }

  BTreeNode* _parent;
  Vector<Entry> _entries;
  Vector<BTreeNode*> _children;
};

// The B-tree of order 20 behind Map and Set: a tree that grows one key at a time, stays ordered
// and is searched linearly within a node.
//
// Traits supply the key type, the key of an entry (`key(entry)`) and the fatal report of a node
// missing from its parent (`child_index_failed()`, reported in the container's own file). Keys are
// compared with their type's less-than; two keys are equal when neither is less.
//
// Entries follow the element contract of Vector (they move as raw bytes). Insertion makes every
// block it needs before it changes the tree, so a failed allocation leaves the tree as it was; it
// relies on default entries being made without allocating, which holds for every element kind.
//
// The root node is never replaced: when it splits, its contents move into a new node and the root
// becomes the parent of two nodes. The root lives on the allocator, so the tree itself may move.
template <class Entry, class Traits> class BTree {
public:
  using Node = BTreeNode<Entry>;
  using Key = typename Traits::Key;
  static constexpr u32 ORDER = 20;

  // {node, index}: designates node->_entries[index]. end() is {root, entries of the root}.
  class iterator {
  public:
    iterator(Node* node, u32 index) : _node(node), _index(index) {}
    Entry& operator*() const { return _node->_entries[_index]; }
    Entry* operator->() const { return &_node->_entries[_index]; }
    // The in-order successor.
    iterator& operator++();
    bool operator==(const iterator& o) const { return _node == o._node && _index == o._index; }
    bool operator!=(const iterator& o) const { return !(*this == o); }

    Node* node() const { return _node; }
    u32 index() const { return _index; }

  private:
    // Climbs while the index is past the node's entries, to the parent entry that follows.
    void ascend();

    Node* _node;
    u32 _index;
  };

  explicit BTree(Allocator& a);
  // A new tree on the source's allocator holding copies of its entries, inserted in key order.
  BTree(const BTree& other);
  ~BTree();
  // Keeps this tree's allocator; the entries become copies of the source's.
  BTree& operator=(const BTree& other);

  u32 size() const { return _size; }
  bool empty() const { return _size == 0; }
  Allocator& allocator() const { return *_allocator; }

  iterator begin() const;
  iterator end() const { return iterator(_root, _root->_entries.size()); }

  // The entry with an equal key, or end().
  iterator find(const Key& key) const;
  bool has(const Key& key) const { return find(key) != end(); }
  // The entry with an equal key; made with a default value when there is none.
  iterator insert(const Key& key);

  // Removes the entry with an equal key; false when there is none. Iterators into the tree are
  // invalid afterwards. Erasing never allocates: every node has room for what a rebalance moves
  // into it, so it cannot fail.
  bool erase(const Key& key);

  // Frees every node but the root; the tree is empty and usable again.
  void clear();

  // Room in the root of an empty tree for n entries, when one node holds that many, so that the
  // first n insertions make no storage for entries. Nothing changes otherwise.
  void reserve(u32 n) {
    if (_size == 0 && n < _order && _root->_entries.capacity() < n)
      _root->_entries.set_capacity(n);
  }

  // Debug check of the whole tree, fatal on the first broken invariant: parents, key order within
  // and between nodes, fill of every node, all leaves at one depth, and the entry count.
  void verify() const;

protected:
  // Nodes made before an insertion changes the tree, one per split it will cause; whatever is not
  // taken is freed.
  struct Spares {
    static constexpr u32 MAX = 16;  // a tree of order 20 is at most 10 levels deep
    explicit Spares(Allocator& a) : allocator(&a), count(0) {}
    ~Spares();
    Node* take() { return nodes[--count]; }
    Allocator* allocator;
    Node* nodes[MAX];
    u32 count;
  };

  // The insertion point in a leaf; `found` tells whether the key is there already.
  iterator descend(const Key& key, bool* found) const;
  iterator insert_in_leaf(Node* leaf, u32 i, const Key& key);
  void split(Node* node, Spares& spares);
  void insert_in_parent(Node* parent, Node* left, Entry& entry, Node* right, Spares& spares);
  static u32 child_index(const Node* parent, const Node* child);
  // Brings a node left with too few entries back to the minimum, from a sibling or by merging
  // with one, up the tree as far as merges reach.
  void rebalance(Node* node);
  // Merges the parent's entry k and the child after it into the child before it.
  void merge_children(Node* parent, u32 k);
  void destroy_children(Node* node);
  void copy_entries(const BTree& other);
  void verify_node(const Node* node, const Node* parent, const Key* low, const Key* high, u32 depth,
                   u32* leaf_depth, u32* count) const;

  Node* _root;
  u32 _order;
  u32 _size;
  Allocator* _allocator;
};

}  // namespace tundra

#include "foundation/collection/b_tree.inl"
