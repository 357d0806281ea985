// The slab arena on its own: random allocations and frees against a record
// of the live records, each filled with its own pattern. Records must be
// aligned, never overlap, keep their contents while live, come back last
// freed first, and every slab must go back to the allocator once the arena
// is empty; a refused slab changes nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "core_check.hpp"
#include "vantrel/memory/slab_arena.hpp"

namespace {

bool refuse_memory = false;
std::map<const void*, std::size_t> outstanding;  // allocator blocks the arena holds, with their sizes

struct TrackingPolicy {
    static void* allocate(std::size_t bytes) noexcept {
        if (refuse_memory) return nullptr;
        void* memory = std::malloc(bytes);
        outstanding.emplace(memory, bytes);
        return memory;
    }
    static void deallocate(void* memory) noexcept {
        if (outstanding.erase(memory) != 1) {
            core_check::fail(__FILE__, __LINE__, "a block the arena never had went back", std::string());
        }
        std::free(memory);
    }
};

// Whether one of the slabs the arena holds contains `record`.
bool holding_slab(const void* record) {
    auto slab = outstanding.upper_bound(record);
    if (slab == outstanding.begin()) return false;
    --slab;
    return static_cast<const unsigned char*>(record) < static_cast<const unsigned char*>(slab->first) + slab->second;
}

template <std::size_t RecordBytes>
struct Live {
    void* record;
    std::uint64_t stamp;
};

template <std::size_t RecordBytes>
void fill(void* record, std::uint64_t stamp) {
    auto* words = static_cast<std::uint64_t*>(record);
    for (std::size_t i = 0; i < RecordBytes / 8; ++i) words[i] = stamp * 0x9E3779B97F4A7C15ull + i;
}

template <std::size_t RecordBytes>
bool intact(const void* record, std::uint64_t stamp) {
    const auto* words = static_cast<const std::uint64_t*>(record);
    for (std::size_t i = 0; i < RecordBytes / 8; ++i) {
        if (words[i] != stamp * 0x9E3779B97F4A7C15ull + i) return false;
    }
    return true;
}

template <std::size_t RecordBytes>
void run_arena(std::mt19937_64& random, std::uint64_t operations) {
    using Arena = vantrel::memory::SlabArena<TrackingPolicy, RecordBytes>;
    Arena arena;
    std::vector<Live<RecordBytes>> live;
    std::set<std::uintptr_t> starts;
    std::uint64_t stamp = 0;
    void* freed_last = nullptr;
    std::uint64_t peak = 0;
    double allocate_share = 0.6;

    for (std::uint64_t step = 0; step < operations; ++step) {
        core_check::current_step = step;
        if (step % 4000 == 0) allocate_share = (step / 4000) % 2 == 0 ? 0.65 : 0.35;
        if (std::uniform_real_distribution<double>(0.0, 1.0)(random) < allocate_share) {
            core_check::current_operation = "allocate";
            refuse_memory = random() % 32 == 0;
            const std::size_t slabs = arena.slab_count();
            const std::size_t held = outstanding.size();
            void* record = arena.allocate();
            refuse_memory = false;
            if (record == nullptr) {
                CHECK(arena.slab_count() == slabs && outstanding.size() == held);
                continue;
            }
            if (freed_last != nullptr) CHECK(record == freed_last);
            freed_last = nullptr;
            const auto address = reinterpret_cast<std::uintptr_t>(record);
            CHECK(address % alignof(std::max_align_t) == 0);
            // No overlap with the neighbours in address order.
            auto after = starts.lower_bound(address);
            CHECK(after == starts.end() || *after >= address + RecordBytes);
            if (after != starts.begin()) CHECK(*std::prev(after) + RecordBytes <= address);
            // Inside one of the slabs the arena holds.
            auto slab = outstanding.upper_bound(record);
            CHECK(slab != outstanding.begin());
            --slab;
            CHECK(address + RecordBytes <= reinterpret_cast<std::uintptr_t>(slab->first) + slab->second);
            starts.insert(address);
            fill<RecordBytes>(record, ++stamp);
            live.push_back({record, stamp});
            peak = std::max<std::uint64_t>(peak, live.size());
        } else if (!live.empty()) {
            core_check::current_operation = "deallocate";
            const std::size_t pick = random() % live.size();
            const Live<RecordBytes> gone = live[pick];
            CHECK(intact<RecordBytes>(gone.record, gone.stamp));
            live[pick] = live.back();
            live.pop_back();
            starts.erase(reinterpret_cast<std::uintptr_t>(gone.record));
            arena.deallocate(gone.record);
            // The record freed last comes back next, unless its slab went.
            freed_last = holding_slab(gone.record) ? gone.record : nullptr;
            if (live.empty()) {
                CHECK(arena.slab_count() == 0 && outstanding.empty());
            }
        }
        CHECK(arena.slab_count() <= outstanding.size());
        if (step % 1000 == 0) {
            for (const auto& entry : live) CHECK(intact<RecordBytes>(entry.record, entry.stamp));
        }
    }
    core_check::current_operation = "free everything";
    for (const auto& entry : live) {
        CHECK(intact<RecordBytes>(entry.record, entry.stamp));
        arena.deallocate(entry.record);
    }
    CHECK(arena.slab_count() == 0 && outstanding.empty());

    core_check::current_operation = "release_all";
    // Each new slab holds a sixteenth of the room so far (4 records at least),
    // so 300 000 records take about 150 slabs, not thousands.
    for (int i = 0; i < 300000; ++i) CHECK(arena.allocate() != nullptr);
    CHECK_THAT(arena.slab_count() > 1 && arena.slab_count() < 200, std::to_string(arena.slab_count()) + " slabs");
    arena.release_all();
    CHECK(arena.slab_count() == 0 && outstanding.empty());
    CHECK(arena.allocate() != nullptr);  // usable again after release_all

    core_check::current_operation = "swap";
    Arena other;
    other.swap(arena);
    CHECK(arena.slab_count() == 0 && other.slab_count() == 1);
    other.release_all();
    CHECK(outstanding.empty());
    std::printf("slab_arena<%zu>: %llu operations, at most %llu records live: ok\n", RecordBytes,
                static_cast<unsigned long long>(operations), static_cast<unsigned long long>(peak));
}

}  // namespace

int main(int argc, char** argv) {
    const core_check::Run run = core_check::parse(argc, argv, 100000);
    core_check::current_core = "slab_arena";
    core_check::current_seed = run.seed;
    std::mt19937_64 random(run.seed);
    run_arena<48>(random, run.operations);
    run_arena<16>(random, run.operations);
    {
        // The arena frees its slabs when it goes.
        vantrel::memory::SlabArena<TrackingPolicy, 32> arena;
        for (int i = 0; i < 100; ++i) CHECK(arena.allocate() != nullptr);
    }
    CHECK(outstanding.empty());
    return 0;
}
