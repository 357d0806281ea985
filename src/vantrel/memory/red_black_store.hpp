// Size-keyed red-black store of opaque blocks, the algorithm under the block
// index. Plain C++: no interpreter types appear here.
//
// Rules of use:
// - The store synchronises nothing. Its owner serialises every call (the block
//   index holds its tree lock); only destruction runs unguarded, when nothing
//   else can reach the store.
// - A block is an opaque value (a pointer to a reference-counted object in the
//   block index). `link` takes over the caller's reference only when it returns
//   true. Removals hand the block they detach back to the caller, who then owns
//   that reference: releasing it may run arbitrary code (a finaliser that
//   inserts into the same store), so the caller releases it after it has let
//   go of its lock. Only the destructor releases blocks itself, through
//   Policy::release; to release a whole tree outside a lock, swap it into a
//   local store under the lock and let the local one go after leaving it.
// - Node memory comes from two slab arenas per store (slab_arena.hpp), one for
//   tree nodes and one for chain members, so that the nodes a search walks
//   lie densely together. The slabs come from Policy::allocate and go back
//   through Policy::deallocate, so the owner decides which allocator sees
//   them; an empty store holds no node memory.
// - Blocks of one size share one tree node: the first block of a size lives in
//   the tree node, later ones hang behind it in a chain that reads
//   head, then the others from the most recently linked to the earliest linked.
// - The recursive walks (release, height, histogram) go no deeper than the tree
//   height, at most 2 * log2(distinct sizes + 1).
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "slab_arena.hpp"

namespace vantrel::memory {

// Node memory and block release for a RedBlackStore. `allocate` returns null
// on failure; neither `deallocate` nor `release` may fail. `release` may end
// the thread by unwinding its stack (the thread-exit unwinding of a runtime
// that ends threads at exit): the store then drops the blocks left and its
// node memory goes to `deallocate` during that unwinding.
template <typename Policy, typename Block>
concept RedBlackStorePolicy = requires(std::size_t bytes, void* memory, Block block) {
    { Policy::allocate(bytes) } noexcept -> std::same_as<void*>;
    { Policy::deallocate(memory) } noexcept;
    Policy::release(block);
};

template <typename Block, typename Policy>
    requires RedBlackStorePolicy<Policy, Block>
class RedBlackStore {
public:
    static constexpr std::uintptr_t red = 0;
    static constexpr std::uintptr_t black = 1;

    // One node per stored block, 48 bytes, the fields a search reads first
    // in front. The parent pointer and the colour share one word (nodes are
    // aligned, so the low bit of a node address is free); go through
    // parent()/colour() and their setters. A chain member keeps parent, left
    // and right null and its colour red; only `next`, `size` and `block` mean
    // anything there.
    struct Node {
        std::uint64_t size;
        Node* left;   // smaller sizes
        Node* right;  // larger sizes
        std::uintptr_t parent_and_colour;
        Block block;  // owned reference
        Node* next;   // next block of the same size

        Node* parent() const noexcept { return reinterpret_cast<Node*>(parent_and_colour & ~black); }
        std::uintptr_t colour() const noexcept { return parent_and_colour & black; }
        void set_parent(Node* parent) noexcept {
            parent_and_colour = reinterpret_cast<std::uintptr_t>(parent) | colour();
        }
        void set_colour(std::uintptr_t colour) noexcept { parent_and_colour = (parent_and_colour & ~black) | colour; }
    };
    static_assert(sizeof(Node) == 48, "one stored block costs one 48-byte node");

    RedBlackStore() noexcept = default;
    RedBlackStore(const RedBlackStore&) = delete;
    RedBlackStore& operator=(const RedBlackStore&) = delete;
    ~RedBlackStore() noexcept(false) { release_blocks(root_); }

    // Exchanges the whole contents, node memory included.
    void swap(RedBlackStore& other) noexcept {
        std::swap(root_, other.root_);
        std::swap(kept_head_, other.kept_head_);
        std::swap(vacated_, other.vacated_);
        tree_nodes_.swap(other.tree_nodes_);
        chain_members_.swap(other.chain_members_);
    }
    bool empty() const noexcept { return root_ == nullptr; }

    // Slabs held for tree nodes and for chain members.
    std::size_t tree_slabs() const noexcept { return tree_nodes_.slab_count(); }
    std::size_t chain_slabs() const noexcept { return chain_members_.slab_count(); }

    // The tree node of exactly `size` (the head of its chain), or null.
    Node* find_node(std::uint64_t size) const noexcept {
        Node* node = root_;
        while (node != nullptr) {
            if (size == node->size) return node;
            node = size < node->size ? node->left : node->right;
        }
        return nullptr;
    }

    // The tree node of the smallest stored size not below `size`, or null.
    // Sizes in the tree are distinct, so an exact match ends the walk. Every
    // node passed on the way down whose size is large enough is smaller than
    // the candidate before it (the walk turned left at that one), so the last
    // such node is the best fit. The turns are chosen without branches: on a
    // random path half of them would be mispredicted.
    Node* find_best_fit_node(std::uint64_t size) const noexcept { return best_fit<false>(size); }

    // The same search for a caller about to remove the head's block. In a
    // large tree most steps wait on memory, so each step asks for the nodes
    // two levels down (the children of both children, whose addresses are at
    // hand once the children have arrived) and for the children's chain
    // members, so that the wait for the next level overlaps the step before
    // it, and a best fit found one level down has its chain member (which
    // the head removal reads next) on the way already. A search that only
    // reads would pay for memory it never uses.
    Node* find_best_fit_node_to_remove(std::uint64_t size) const noexcept { return best_fit<true>(size); }

private:
    template <bool ahead>
    Node* best_fit(std::uint64_t size) const noexcept {
        Node* candidate = nullptr;
        for (Node* node = root_; node != nullptr;) {
            if constexpr (ahead) {
                prefetch_below(node->left);
                prefetch_below(node->right);
            }
            const std::uint64_t here = node->size;
            if (here == size) return node;
            const bool large_enough = here >= size;
            candidate = large_enough ? node : candidate;
            node = child(node, !large_enough);
        }
        return candidate;
    }

public:

    // Stores `block` under `size`, behind the tree node of that size when there
    // is one (no rebalancing), else as a new tree node. One walk finds either
    // that node or the empty slot for the new one; right after a head removal
    // that left its tree node in place, a block of the same size needs no walk,
    // nor right after the removal of a red leaf of that size: the walk would
    // end in the slot that leaf left, under a black parent, with nothing to
    // rebalance. Returns false, with the block not taken and nothing changed, when node
    // memory is exhausted.
    bool link(std::uint64_t size, Block block) noexcept {
        Node* parent = nullptr;
        Node** slot = &root_;
        if (kept_head_ != nullptr && kept_head_->size == size) {
            return link_behind(kept_head_, size, block);
        }
        if (vacated_.parent != nullptr && vacated_.size == size) {
            parent = vacated_.parent;
            slot = child_slot(parent, vacated_.right);
        } else {
            for (Node* node = root_; node != nullptr; node = *slot) {
                if (size == node->size) return link_behind(node, size, block);
                parent = node;
                slot = child_slot(node, size > node->size);
            }
        }
        Node* node = static_cast<Node*>(tree_nodes_.allocate());
        if (node == nullptr) return false;
        *node = Node{size, nullptr, nullptr, reinterpret_cast<std::uintptr_t>(parent) | red, block, nullptr};
        *slot = node;
        vacated_.parent = nullptr;
        fixup_insert(node);
        return true;
    }

    // Removes the head's own block from the tree node `head` and returns it.
    // The most recently linked chain member, if any, moves its block into the
    // head (shape and colours unchanged); otherwise the tree node goes.
    [[gnu::always_inline]] Block remove_head(Node* head) noexcept {
        Block removed = head->block;
        if (Node* replacement = head->next) {
            head->next = replacement->next;
            head->block = replacement->block;
            chain_members_.deallocate(replacement);
            kept_head_ = head;
        } else {
            delete_node(head);
        }
        return removed;
    }

    // Unlinks the chain member behind `prev` (a head or a chain member with a
    // successor) and returns its block.
    Block unlink_after(Node* prev) noexcept {
        Node* member = prev->next;
        prev->next = member->next;
        Block removed = member->block;
        chain_members_.deallocate(member);
        return removed;
    }

    // Number of tree nodes on the longest root-to-leaf path; chains do not count.
    std::int32_t height() const noexcept { return compute_height(root_); }

    // Calls visitor(size, blocks of that size) once per stored size, in
    // pre-order: a node, then its left subtree, then its right subtree. The
    // visitor may throw; the store is left as it was.
    template <typename Visitor>
    void visit_sizes_preorder(Visitor&& visitor) const {
        visit_preorder(root_, visitor);
    }

    // What is wrong with the store's structure, or null when nothing is:
    // search order, the red-black colouring (black root, no red node with a
    // red child, equal black heights), parent links, chain members (same size
    // as their head, unlinked from the tree, red), `blocks` stored blocks in
    // all, the height bound, and the state behind link's shortcuts (the kept
    // head is the tree node of its size; the vacated slot is where a walk for
    // its size ends). For tests and checks: it walks the whole tree, and
    // nothing on the normal path calls it.
    const char* check_invariants(std::uint64_t blocks) const noexcept {
        Audit audit;
        if (root_ != nullptr) {
            if (root_->parent() != nullptr) return "the root has a parent";
            if (root_->colour() != black) return "the root is red";
            if (const char* fault = audit_subtree(root_, nullptr, nullptr, audit)) return fault;
        }
        if (audit.blocks != blocks) return "the stored blocks differ from the count";
        if (exceeds_height_bound(compute_height(root_), audit.tree_nodes)) {
            return "the height exceeds twice the base-2 logarithm of (distinct sizes + 1)";
        }
        if (kept_head_ != nullptr && find_node(kept_head_->size) != kept_head_) {
            return "the kept head is not the tree node of its size";
        }
        if (vacated_.parent != nullptr) {
            const Node* parent = nullptr;
            bool right = false;
            for (const Node* node = root_; node != nullptr; node = child(node, right)) {
                if (node->size == vacated_.size) return "the vacated slot's size is stored";
                parent = node;
                right = vacated_.size > node->size;
            }
            if (parent != vacated_.parent || right != vacated_.right) {
                return "the vacated slot is not where a walk for its size ends";
            }
        }
        return nullptr;
    }

private:
    struct Audit {
        std::uint64_t blocks = 0;
        std::uint64_t tree_nodes = 0;
        int black_height = 0;  // of the subtree audited last, its empty slots counted
    };

    // Audits the subtree of `node`, whose sizes must lie strictly between the
    // sizes of `low` and `high` (null: unbounded).
    static const char* audit_subtree(const Node* node, const Node* low, const Node* high, Audit& audit) noexcept {
        if (node == nullptr) {
            audit.black_height = 1;
            return nullptr;
        }
        if ((low != nullptr && node->size <= low->size) || (high != nullptr && node->size >= high->size)) {
            return "a size is out of search order";
        }
        ++audit.tree_nodes;
        ++audit.blocks;
        for (const Node* member = node->next; member != nullptr; member = member->next) {
            if (member->size != node->size) return "a chain member's size differs from its head's";
            if (member->parent_and_colour != red || member->left != nullptr || member->right != nullptr) {
                return "a chain member is linked into the tree or not red";
            }
            ++audit.blocks;
        }
        for (const Node* below : {node->left, node->right}) {
            if (below == nullptr) continue;
            if (below->parent() != node) return "a child's parent link is wrong";
            if (node->colour() == red && below->colour() == red) return "a red node has a red child";
        }
        if (const char* fault = audit_subtree(node->left, low, node, audit)) return fault;
        const int left_black_height = audit.black_height;
        if (const char* fault = audit_subtree(node->right, node, high, audit)) return fault;
        if (audit.black_height != left_black_height) return "black heights differ";
        audit.black_height += node->colour() == black;
        return nullptr;
    }

private:
    struct NodeMemory {
        static void* allocate(std::size_t bytes) noexcept { return Policy::allocate(bytes); }
        static void deallocate(void* memory) noexcept { Policy::deallocate(memory); }
    };
    using Arena = SlabArena<NodeMemory, sizeof(Node)>;

    Node* root_ = nullptr;
    // The tree node whose block a head removal just replaced; it stays a tree
    // node of its size until delete_node frees it.
    Node* kept_head_ = nullptr;
    // The slot a red leaf left empty by the last change of the tree's shape,
    // while that change was its removal (null parent otherwise).
    struct Vacancy {
        Node* parent = nullptr;
        std::uint64_t size = 0;
        bool right = false;
    } vacated_;
    Arena tree_nodes_;
    Arena chain_members_;

    // Asks for the children and the chain member of `node` (null: nothing).
    static void prefetch_below(const Node* node) noexcept {
        if (node == nullptr) return;
        __builtin_prefetch(node->left);
        __builtin_prefetch(node->right);
        __builtin_prefetch(node->next);
    }

    static bool is_red(const Node* node) noexcept { return node != nullptr && node->colour() == red; }

    // The left (false) or right (true) child slot, chosen by address
    // arithmetic rather than a branch; `left` and `right` are adjacent.
    static Node** child_slot(Node* node, bool right) noexcept {
        static_assert(offsetof(Node, right) == offsetof(Node, left) + sizeof(Node*));
        return &node->left + static_cast<std::size_t>(right);
    }
    static Node* child(const Node* node, bool right) noexcept { return *child_slot(const_cast<Node*>(node), right); }

    bool link_behind(Node* head, std::uint64_t size, Block block) noexcept {
        Node* member = static_cast<Node*>(chain_members_.allocate());
        if (member == nullptr) return false;
        *member = Node{size, nullptr, nullptr, red, block, head->next};
        head->next = member;
        return true;
    }

    // Releases the blocks of a subtree: left, right, the chain, then the
    // node's own. Node memory goes with the arenas.
    static void release_blocks(Node* node) {
        while (node != nullptr) {
            release_blocks(node->left);
            for (Node* member = node->next; member != nullptr; member = member->next) Policy::release(member->block);
            Policy::release(node->block);
            node = node->right;
        }
    }

    // Whether height > 2 * log2(nodes + 1), that is 2^height > (nodes + 1)^2,
    // in integers (the floating-point log2 would tie the module to a newer C
    // library for one test-only check).
    static bool exceeds_height_bound(std::int32_t height, std::uint64_t nodes) noexcept {
        if (height >= 128) return true;
        const unsigned __int128 bound = static_cast<unsigned __int128>(nodes + 1) * (nodes + 1);
        return (static_cast<unsigned __int128>(1) << height) > bound;
    }
    static std::int32_t compute_height(const Node* node) noexcept {
        if (node == nullptr) return 0;
        return 1 + std::max(compute_height(node->left), compute_height(node->right));
    }

    template <typename Visitor>
    static void visit_preorder(const Node* node, Visitor& visitor) {
        if (node == nullptr) return;
        std::uint64_t count = 1;
        for (const Node* member = node->next; member != nullptr; member = member->next) ++count;
        visitor(node->size, count);
        visit_preorder(node->left, visitor);
        visit_preorder(node->right, visitor);
    }

    static Node* minimum(Node* node) noexcept {
        while (node->left != nullptr) node = node->left;
        return node;
    }

    // Puts `replacement` where `child` hangs under its parent (or at the root).
    void replace_child(Node* child, Node* replacement) noexcept {
        Node* parent = child->parent();
        if (parent == nullptr) {
            root_ = replacement;
        } else if (child == parent->left) {
            parent->left = replacement;
        } else {
            parent->right = replacement;
        }
    }

    // A child slot. The rebalancing steps name the side they work on `near`
    // and the other `far`, so one body serves a step and its mirror image.
    using Side = Node* Node::*;

    static Side other(Side side) noexcept { return side == &Node::left ? &Node::right : &Node::left; }

    // Rotates `x` down towards `near`; its `far` child takes its place.
    // rotate(x, &Node::left, &Node::right) is the left rotation.
    void rotate(Node* x, Side near, Side far) noexcept {
        Node* y = x->*far;
        x->*far = y->*near;
        if (y->*near != nullptr) (y->*near)->set_parent(x);
        y->set_parent(x->parent());
        replace_child(x, y);
        y->*near = x;
        x->set_parent(y);
    }

    void fixup_insert(Node* z) noexcept {
        while (z->parent() != nullptr && z->parent()->colour() == red) {
            Node* p = z->parent();
            Node* g = p->parent();
            const Side near = p == g->left ? &Node::left : &Node::right;  // where p hangs under g
            const Side far = other(near);
            Node* uncle = g->*far;
            if (is_red(uncle)) {
                p->set_colour(black);
                uncle->set_colour(black);
                g->set_colour(red);
                z = g;
                continue;
            }
            if (z == p->*far) {
                z = p;
                rotate(z, near, far);
            }
            z->parent()->set_colour(black);
            z->parent()->parent()->set_colour(red);
            rotate(z->parent()->parent(), far, near);
        }
        root_->set_colour(black);
    }

    void transplant(Node* u, Node* v) noexcept {
        replace_child(u, v);
        if (v != nullptr) v->set_parent(u->parent());
    }

    // Unlinks and frees the tree node `z`, whose chain is empty; its block has
    // already been handed to the caller.
    void delete_node(Node* z) noexcept {
        std::uintptr_t removed_colour = z->colour();
        vacated_.parent = nullptr;
        if (removed_colour == red && z->left == nullptr && z->right == nullptr) {
            vacated_ = {z->parent(), z->size, z == z->parent()->right};  // a red node is never the root
        }
        Node* x;
        Node* x_parent;
        if (z->left == nullptr) {
            x = z->right;
            x_parent = z->parent();
            transplant(z, z->right);
        } else if (z->right == nullptr) {
            x = z->left;
            x_parent = z->parent();
            transplant(z, z->left);
        } else {
            Node* y = minimum(z->right);
            removed_colour = y->colour();
            x = y->right;
            if (y->parent() == z) {
                x_parent = y;
                if (x != nullptr) x->set_parent(y);
            } else {
                x_parent = y->parent();
                transplant(y, y->right);
                y->right = z->right;
                y->right->set_parent(y);
            }
            transplant(z, y);
            y->left = z->left;
            y->left->set_parent(y);
            y->set_colour(z->colour());
        }
        if (removed_colour == black) fixup_delete(x, x_parent);
        if (kept_head_ == z) kept_head_ = nullptr;
        tree_nodes_.deallocate(z);
    }

    // Restores the colouring after a black node left the position now held by
    // `x` (possibly null) under `x_parent`. The null-sibling branches cannot be
    // reached while the tree is a red-black tree; they only keep the walk safe.
    void fixup_delete(Node* x, Node* x_parent) noexcept {
        while (x != root_ && !is_red(x)) {
            // A null x counts as the left child when x_parent's left slot is empty.
            const Side near = x == x_parent->left ? &Node::left : &Node::right;
            const Side far = other(near);
            Node* w = x_parent->*far;
            if (is_red(w)) {
                w->set_colour(black);
                x_parent->set_colour(red);
                rotate(x_parent, near, far);
                w = x_parent->*far;
            }
            if (w == nullptr) {
                x = x_parent;
                x_parent = x->parent();
                continue;
            }
            if (!is_red(w->left) && !is_red(w->right)) {
                w->set_colour(red);
                x = x_parent;
                x_parent = x->parent();
                continue;
            }
            if (!is_red(w->*far)) {
                (w->*near)->set_colour(black);
                w->set_colour(red);
                rotate(w, far, near);
                w = x_parent->*far;
            }
            w->set_colour(x_parent->colour());
            x_parent->set_colour(black);
            if (w->*far != nullptr) (w->*far)->set_colour(black);
            rotate(x_parent, near, far);
            x = root_;
        }
        if (x != nullptr) x->set_colour(black);
    }
};

}  // namespace vantrel::memory
