// The red-black store on its own, against two oracles: a std::multimap that
// knows the stored blocks in chain order, and a plainly written textbook
// red-black tree that knows the shape the store must keep (its pre-order of
// sizes and its height). After every step the store's own structural check
// (check_invariants) must pass and every block handed in must be held
// exactly once or have been handed back exactly once.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <vector>

#include "core_check.hpp"
#include "vantrel/memory/red_black_store.hpp"

namespace {

using core_check::current_operation;

// Blocks are numbers; the policy counts releases per block and can be told to
// refuse node memory.
std::vector<int> released;
// While set, the policy's allocate hands back null; link raises it only around the one store call
// it tests.
bool refuse_memory = false;
// Node allocations not yet freed; clear expects this back at zero once the detached store is gone.
long long live_allocations = 0;

// Static hooks the store calls: node memory comes from malloc and is counted, and release records
// each block the store gives up, indexed by block number.
struct CountingPolicy {
    static void* allocate(std::size_t bytes) noexcept {
        if (refuse_memory) return nullptr;
        ++live_allocations;
        return std::malloc(bytes);
    }
    static void deallocate(void* memory) noexcept {
        --live_allocations;
        std::free(memory);
    }
    // at() throws for a block number never handed out by new_block, so a stray release cannot go
    // unnoticed.
    static void release(std::uint64_t block) noexcept { ++released.at(block); }
};

using Store = vantrel::memory::RedBlackStore<std::uint64_t, CountingPolicy>;
using Node = Store::Node;

// The algorithm as it is usually written: a rotation each way, each fix-up
// case and its mirror image spelled out, no shortcuts. It counts blocks per
// size; a size's node goes when its count reaches zero.
class TextbookTree {
public:
    TextbookTree() = default;
    TextbookTree(const TextbookTree&) = delete;
    TextbookTree& operator=(const TextbookTree&) = delete;
    ~TextbookTree() { free_subtree(root_); }

    void insert(std::uint64_t size) {
        N* parent = nullptr;
        // A size already present stops the descent, so equal sizes never form separate nodes;
        // smaller sizes go left, the rest right.
        for (N* node = root_; node != nullptr; node = size < node->size ? node->left : node->right) {
            if (node->size == size) {
                ++node->count;
                return;
            }
            parent = node;
        }
        // New nodes start red with a count of one, from N's member defaults.
        N* z = new N{size, parent};
        if (parent == nullptr) {
            root_ = z;
        } else if (size < parent->size) {
            parent->left = z;
        } else {
            parent->right = z;
        }
        fixup_insert(z);
    }

    // Callers pass only sizes the tree holds; the descent has no null test.
    void remove_one(std::uint64_t size) {
        N* z = root_;
        while (z->size != size) z = size < z->size ? z->left : z->right;
        // The node goes only when its last block does, as the store drops a size's node when its
        // chain empties.
        if (--z->count == 0) delete_node(z);
    }

    void clear() {
        free_subtree(root_);
        root_ = nullptr;
    }

    // Pairs of size and block count in root, left, right order, the same form store_preorder
    // builds.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> preorder() const {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
        walk(root_, out);
        return out;
    }
    // Counts nodes on the longest root-to-leaf path; an empty tree has height 0.
    int height() const { return height_of(root_); }

private:
    struct N {
        std::uint64_t size;
        N* parent;
        N* left = nullptr;
        N* right = nullptr;
        bool red = true;
        std::uint64_t count = 1;
    };
    N* root_ = nullptr;

    // Null children count as black leaves.
    static bool red(const N* n) { return n != nullptr && n->red; }
    static void free_subtree(N* n) {
        if (n == nullptr) return;
        free_subtree(n->left);
        free_subtree(n->right);
        delete n;
    }
    static void walk(const N* n, std::vector<std::pair<std::uint64_t, std::uint64_t>>& out) {
        if (n == nullptr) return;
        out.emplace_back(n->size, n->count);
        walk(n->left, out);
        walk(n->right, out);
    }
    static int height_of(const N* n) { return n == nullptr ? 0 : 1 + std::max(height_of(n->left), height_of(n->right)); }

    // Only the slot in u's parent (or the root) is repointed; v's parent pointer is left to the
    // caller.
    void replace(N* u, N* v) {
        if (u->parent == nullptr) {
            root_ = v;
        } else if (u == u->parent->left) {
            u->parent->left = v;
        } else {
            u->parent->right = v;
        }
    }
    // y, x's right child, takes x's place and x becomes its left child; y's old left subtree moves
    // across to be x's right. y->parent is set before replace, which still reads x->parent.
    void rotate_left(N* x) {
        N* y = x->right;
        x->right = y->left;
        if (y->left != nullptr) y->left->parent = x;
        y->parent = x->parent;
        replace(x, y);
        y->left = x;
        x->parent = y;
    }
    void rotate_right(N* x) {
        N* y = x->left;
        x->left = y->right;
        if (y->right != nullptr) y->right->parent = x;
        y->parent = x->parent;
        replace(x, y);
        y->right = x;
        x->parent = y;
    }
    // The loop runs only while z's parent is red; a red parent is never the root, so the
    // grandparent g exists.
    void fixup_insert(N* z) {
        while (z->parent != nullptr && z->parent->red) {
            N* p = z->parent;
            N* g = p->parent;
            if (p == g->left) {
                N* u = g->right;
                // Red uncle: recolouring moves the red-red conflict two levels up to g, and the
                // loop tests again from there.
                if (red(u)) {
                    p->red = u->red = false;
                    g->red = true;
                    z = g;
                    continue;
                }
                // Inner grandchild: a rotation at p turns it into the outer case handled just
                // below.
                if (z == p->right) {
                    z = p;
                    rotate_left(z);
                }
                // Outer case: after the recolour and the rotation at the grandparent, z's parent
                // is black, so the loop ends.
                z->parent->red = false;
                z->parent->parent->red = true;
                rotate_right(z->parent->parent);
            } else {
                N* u = g->left;
                if (red(u)) {
                    p->red = u->red = false;
                    g->red = true;
                    z = g;
                    continue;
                }
                if (z == p->left) {
                    z = p;
                    rotate_right(z);
                }
                z->parent->red = false;
                z->parent->parent->red = true;
                rotate_left(z->parent->parent);
            }
        }
        // Recolouring can leave the root red; making it black restores the rule and adds one black
        // level to every path.
        root_->red = false;
    }
    void transplant(N* u, N* v) {
        replace(u, v);
        if (v != nullptr) v->parent = u->parent;
    }
    // x is the node that moves into the vacated place and may be null, so its parent is tracked
    // apart in x_parent.
    void delete_node(N* z) {
        bool removed_red = z->red;
        N* x;
        N* x_parent;
        if (z->left == nullptr) {
            x = z->right;
            x_parent = z->parent;
            transplant(z, z->right);
        } else if (z->right == nullptr) {
            x = z->left;
            x_parent = z->parent;
            transplant(z, z->left);
        } else {
            // With two children, the successor y is the minimum of z's right subtree, so it has no
            // left child.
            N* y = z->right;
            while (y->left != nullptr) y = y->left;
            removed_red = y->red;
            x = y->right;
            // When y is z's own right child, x stays under y and only its parent link needs
            // setting.
            if (y->parent == z) {
                x_parent = y;
                if (x != nullptr) x->parent = y;
            } else {
                x_parent = y->parent;
                transplant(y, y->right);
                y->right = z->right;
                y->right->parent = y;
            }
            transplant(z, y);
            y->left = z->left;
            y->left->parent = y;
            // y takes z's colour, so the colour that actually leaves the tree is y's original one.
            y->red = z->red;
        }
        delete z;
        // A removed black node leaves the paths through x one black short; a red removal changes
        // no black height.
        if (!removed_red) fixup_delete(x, x_parent);
    }
    // x carries an extra black; the loop moves it upward until it reaches a red node or the root.
    void fixup_delete(N* x, N* x_parent) {
        while (x != root_ && !red(x)) {
            if (x == x_parent->left) {
                N* w = x_parent->right;
                // Red sibling: a rotation at the parent gives x a black sibling, which the cases
                // below need.
                if (red(w)) {
                    w->red = false;
                    x_parent->red = true;
                    rotate_left(x_parent);
                    w = x_parent->right;
                }
                // A null or black sibling with two black children turns red, and the missing black
                // moves up to the parent.
                if (w == nullptr || (!red(w->left) && !red(w->right))) {
                    if (w != nullptr) w->red = true;
                    x = x_parent;
                    x_parent = x->parent;
                    continue;
                }
                // Far child black, near child red: a rotation at w makes the far child red for the
                // final case.
                if (!red(w->right)) {
                    w->left->red = false;
                    w->red = true;
                    rotate_right(w);
                    w = x_parent->right;
                }
                // The final rotation at the parent supplies the missing black on x's side; setting
                // x to the root then ends the loop.
                w->red = x_parent->red;
                x_parent->red = false;
                if (w->right != nullptr) w->right->red = false;
                rotate_left(x_parent);
            } else {
                N* w = x_parent->left;
                if (red(w)) {
                    w->red = false;
                    x_parent->red = true;
                    rotate_right(x_parent);
                    w = x_parent->left;
                }
                if (w == nullptr || (!red(w->left) && !red(w->right))) {
                    if (w != nullptr) w->red = true;
                    x = x_parent;
                    x_parent = x->parent;
                    continue;
                }
                if (!red(w->left)) {
                    w->right->red = false;
                    w->red = true;
                    rotate_left(w);
                    w = x_parent->left;
                }
                w->red = x_parent->red;
                x_parent->red = false;
                if (w->left != nullptr) w->left->red = false;
                rotate_right(x_parent);
            }
            x = root_;
        }
        // A red x absorbs the extra black by turning black.
        if (x != nullptr) x->red = false;
    }
};

// The multimap keeps each size's blocks in chain order: a new block goes
// right behind the first (the head), a head removal erases the first.
using Oracle = std::multimap<std::uint64_t, std::uint64_t>;

// Follows next links from the head; a null head gives an empty list, which matches oracle_chain
// for a size not held.
std::vector<std::uint64_t> chain_of(const Node* head) {
    std::vector<std::uint64_t> blocks;
    for (const Node* node = head; node != nullptr; node = node->next) blocks.push_back(node->block);
    return blocks;
}

// equal_range lists a size's blocks in multimap order, kept equal to the store's chain order by
// link.
std::vector<std::uint64_t> oracle_chain(const Oracle& oracle, std::uint64_t size) {
    std::vector<std::uint64_t> blocks;
    auto [first, last] = oracle.equal_range(size);
    for (; first != last; ++first) blocks.push_back(first->second);
    return blocks;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> store_preorder(const Store& store) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    store.visit_sizes_preorder([&](std::uint64_t size, std::uint64_t count) { out.emplace_back(size, count); });
    return out;
}

// No fault from check_invariants gives an empty message.
std::string fault_text(const char* fault) { return fault == nullptr ? std::string() : fault; }

struct Harness {
    Store store;
    Oracle oracle;
    TextbookTree textbook;

    // Block numbers run on across harnesses: they index `released`.
    static std::uint64_t new_block() {
        // Each block number is its index in released, with a count starting at zero.
        released.push_back(0);
        return released.size() - 1;
    }

    void check_structure() {
        // The store is checked against the number of blocks the oracle says it should hold.
        const char* fault = store.check_invariants(oracle.size());
        CHECK_THAT(fault == nullptr, fault_text(fault));
    }

    void check_shape() {
        // Same pre-order of sizes and counts, and same height, as the textbook algorithm run on
        // the same steps.
        CHECK(store_preorder(store) == textbook.preorder());
        CHECK(store.height() == textbook.height());
    }

    void link(std::uint64_t size, bool short_of_memory) {
        const std::uint64_t block = new_block();
        refuse_memory = short_of_memory;
        const bool linked = store.link(size, block);
        // Cleared at once so that later store work never meets a refusal meant for this link.
        refuse_memory = false;
        // A refused link must leave oracle and textbook untouched; the check_structure after the
        // step confirms the store is unchanged too.
        if (!linked) {
            CHECK(short_of_memory);
            return;
        }
        auto head = oracle.lower_bound(size);
        if (head != oracle.end() && head->first == size) {
            // The hint just past the head puts the new block second. Linking a, b, c to one size
            // gives a; a, b; a, c, b.
            oracle.emplace_hint(std::next(head), size, block);
        } else {
            oracle.emplace(size, block);
        }
        textbook.insert(size);
    }

    void remove_best_fit(std::uint64_t size, bool prefetching) {
        // Both lookups must pick the same node: the smallest size not below the request.
        Node* node = prefetching ? store.find_best_fit_node_to_remove(size) : store.find_best_fit_node(size);
        const auto expected = oracle.lower_bound(size);
        if (expected == oracle.end()) {
            CHECK(node == nullptr);
            return;
        }
        CHECK(node != nullptr && node->size == expected->first);
        const std::uint64_t found_size = node->size;
        // The head block goes back to the caller, so it must not have been released as well.
        const std::uint64_t block = store.remove_head(node);
        CHECK(block == expected->second);
        oracle.erase(expected);
        textbook.remove_one(found_size);
        CHECK(released.at(block) == 0);
    }

    // Removes the block at `position` of its size's chain, as delete does.
    void remove_from_chain(std::uint64_t size, std::size_t position) {
        Node* head = store.find_node(size);
        CHECK(head != nullptr);
        Node* before = nullptr;
        // Position 2 walks head, then head->next, and unlink_after takes the third block; position
        // 0 leaves before null and takes the head.
        for (std::size_t i = 0; i < position; ++i) before = before == nullptr ? head : before->next;
        const std::uint64_t block = before == nullptr ? store.remove_head(head) : store.unlink_after(before);
        auto it = oracle.lower_bound(size);
        // The oracle holds the same order, so the same position names the same block.
        std::advance(it, static_cast<std::ptrdiff_t>(position));
        CHECK(block == it->second);
        oracle.erase(it);
        textbook.remove_one(size);
    }

    void look_up(std::uint64_t size) {
        const Node* exact = store.find_node(size);
        CHECK(chain_of(exact) == oracle_chain(oracle, size));
        const Node* best = store.find_best_fit_node(size);
        const auto expected = oracle.lower_bound(size);
        CHECK((best == nullptr) == (expected == oracle.end()));
        if (best != nullptr) CHECK(best->size == expected->first && best->block == expected->second);
    }

    // Drops everything the way the block index clears: swap into a local
    // store and let that one go.
    void clear() {
        {
            // The swap leaves the harness store empty and without slabs; the detached store
            // releases every block when the scope ends.
            Store detached;
            detached.swap(store);
            CHECK(store.empty() && store.tree_slabs() == 0 && store.chain_slabs() == 0);
        }
        // Each block still held must have been released exactly once by that teardown.
        for (const auto& [size, block] : oracle) CHECK(released.at(block) == 1);
        oracle.clear();
        textbook.clear();
        // Every node allocation has been freed.
        CHECK(live_allocations == 0);
    }
};

// A span of 0 draws from all 64-bit values.
std::uint64_t draw_size(std::mt19937_64& random, std::uint64_t span) {
    return span == 0 ? random() : random() % span;
}

// The cases worked out by hand.
void check_known_shapes() {
    core_check::current_operation = "known shapes";
    {
        Harness h;
        // A red-black tree of 1000 nodes has a height of at most 2·log2(1001), about 19.9; this
        // order of links pins the store at 17.
        for (std::uint64_t size = 1; size <= 1000; ++size) h.link(size, false);
        h.check_structure();
        CHECK(h.store.height() == 17);
        h.clear();
    }
    {
        Harness h;
        // Blocks 10 and 20 leave 20 as a red right child, so 30 makes a straight red line and the
        // grandparent 10 rotates: 20 is a black root with red 10 and 30. Block 40 then finds a red
        // uncle (10), so 10 and 30 turn black and 20 turns red and back to black as root, leaving
        // 40 as the only red node.
        for (std::uint64_t size : {10, 20, 30, 40}) h.link(size, false);
        using Sizes = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
        CHECK(store_preorder(h.store) == (Sizes{{20, 1}, {10, 1}, {30, 1}, {40, 1}}));
        CHECK(h.store.height() == 3);
        const auto colour = [&](std::uint64_t size) { return h.store.find_node(size)->colour(); };
        CHECK(colour(20) == Store::black && colour(10) == Store::black && colour(30) == Store::black &&
              colour(40) == Store::red);
        // The best fit for 5 is 10, a black leaf. Its sibling 30 is black with a red far child 40,
        // so one left rotation at 20 makes 30 the root with black 20 and 40.
        h.remove_best_fit(5, false);
        h.check_structure();
        CHECK(store_preorder(h.store) == (Sizes{{30, 1}, {20, 1}, {40, 1}}));
        CHECK(h.store.height() == 2);
        CHECK(colour(30) == Store::black && colour(20) == Store::black && colour(40) == Store::black);
        h.clear();
    }
    {
        Harness h;
        // a is the next block number new_block will hand out.
        const std::uint64_t a = released.size();  // blocks a, b = a + 1, c = a + 2, linked in that order
        for (int i = 0; i < 3; ++i) h.link(100, false);
        CHECK(chain_of(h.store.find_node(100)) == (std::vector<std::uint64_t>{a, a + 2, a + 1}));
        // Removing the head each time empties the chain in chain order.
        for (std::uint64_t expected : {a, a + 2, a + 1}) {
            CHECK(h.store.remove_head(h.store.find_node(100)) == expected);
        }
        CHECK(h.store.empty());
    }
    {
        Harness h;
        CHECK(h.store.height() == 0 && store_preorder(h.store).empty());
        // Repeated sizes only raise counts, so three nodes remain: 64 ×3 at the root, 32 ×1 and
        // 128 ×2 below.
        for (std::uint64_t size : {64, 32, 128, 64, 64, 128}) h.link(size, false);
        using Sizes = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
        CHECK(store_preorder(h.store) == (Sizes{{64, 3}, {32, 1}, {128, 2}}));
        // 129 is above every size held, so there is no fit; 0 fits the smallest size, 32.
        CHECK(h.store.find_best_fit_node(129) == nullptr);
        CHECK(h.store.find_best_fit_node(0)->size == 32);
        CHECK(h.store.find_best_fit_node(64)->size == 64);
        h.clear();
    }
}

}  // namespace

int main(int argc, char** argv) {
    // 200000 is the operation count used when none is given.
    const core_check::Run run = core_check::parse(argc, argv, 200000);
    core_check::current_core = "red_black_store";
    core_check::current_seed = run.seed;
    check_known_shapes();

    // Seeded from the run, so a failing seed replays the same steps.
    std::mt19937_64 random(run.seed);
    Harness h;
    // Phases alternate between growing and shrinking the store, over spans of
    // sizes from a handful (long chains, a small tree) to all 64-bit values
    // (no chains, a deep tree).
    constexpr std::uint64_t spans[] = {8, 64, 1000, 100000, 0};
    constexpr std::uint64_t phase_length = 5000;
    std::uint64_t span = spans[0];
    double insert_share = 0.6;
    for (std::uint64_t step = 0; step < run.operations; ++step) {
        core_check::current_step = step;
        if (step % phase_length == 0) {
            // Step 12000 is phase 2: span 1000 with an insert share of 0.62; odd phases use 0.38,
            // so the store shrinks.
            span = spans[(step / phase_length) % std::size(spans)];
            insert_share = (step / phase_length) % 2 == 0 ? 0.62 : 0.38;
        }
        const std::uint64_t size = draw_size(random, span);
        const double roll = std::uniform_real_distribution<double>(0.0, 1.0)(random);
        // The roll splits into link below insert_share, chain delete for the next 0.15, best-fit
        // removal up to 0.97, look-up up to 0.9995, and clear for the rest.
        if (roll < insert_share) {
            // About one link in 64 is run with node memory refused.
            const bool short_of_memory = random() % 64 == 0;
            current_operation = "link " + std::to_string(size) + (short_of_memory ? " (memory refused)" : "");
            h.link(size, short_of_memory);
        } else if (roll < insert_share + 0.15) {
            current_operation = "delete a stored block near " + std::to_string(size);
            const auto near = h.oracle.lower_bound(size);
            if (near != h.oracle.end()) {
                const std::uint64_t stored = near->first;
                const std::size_t chain = h.oracle.count(stored);
                // Any position in the chain, head included, is picked uniformly.
                h.remove_from_chain(stored, static_cast<std::size_t>(random() % chain));
            }
        } else if (roll < 0.97) {
            const bool prefetching = random() % 2 == 0;
            current_operation = "remove best fit for " + std::to_string(size);
            h.remove_best_fit(size, prefetching);
        } else if (roll < 0.9995) {
            current_operation = "look up " + std::to_string(size);
            h.look_up(size);
        } else {
            current_operation = "clear";
            h.clear();
        }
        h.check_structure();
        h.check_shape();
    }
    // Counted before the final clear empties the oracle.
    const std::size_t remaining = h.oracle.size();
    current_operation = "final clear";
    h.clear();
    // Blocks handed back by removal stay at 0 and the ones torn down are at 1; none may have been
    // released twice.
    for (int count : released) CHECK(count <= 1);
    std::printf("red_black_store: %llu operations (seed %llu), %llu blocks, %zu left at the end: ok\n",
                static_cast<unsigned long long>(run.operations), static_cast<unsigned long long>(run.seed),
                static_cast<unsigned long long>(released.size()), remaining);
    return 0;
}
