// Fixed-size records carved from slabs, one arena per kind of record, so that
// records used together sit densely in memory. Plain C++: no interpreter types.
//
// Rules of use:
// - The arena synchronises nothing; its owner serialises every call.
// - Slab memory comes from Policy::allocate / Policy::deallocate (the block
//   index passes the interpreter's allocator, so tracemalloc and allocator
//   hooks see every slab). `allocate` returns null when memory is exhausted
//   and then has changed nothing.
// - Slabs grow with the arena: a new slab holds about a sixteenth of the
//   records the arena already has room for, between `first_slab_records` and
//   `largest_slab_records`, so the room never used stays a small part of the
//   whole while a large arena needs few slabs.
// - A freed record goes to the front of its slab's free list and its slab to
//   the front of the slabs with room: the record freed last is the next one
//   handed out, while its cache lines are still warm.
// - A slab goes back to the allocator as soon as its last record is freed;
//   `release_all` returns every slab at once, without visiting records, and so
//   does the destructor. An empty arena holds no memory at all.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <utility>

namespace vantrel::memory {

template <typename Policy, std::size_t RecordBytes>
class SlabArena {
    static_assert(RecordBytes >= sizeof(void*) && RecordBytes % alignof(std::max_align_t) == 0,
                  "records hold the free-list link and keep the allocator's alignment");

public:
    static constexpr std::uint32_t first_slab_records = 4;
    static constexpr std::uint32_t largest_slab_records = 16384;

    SlabArena() noexcept = default;
    SlabArena(const SlabArena&) = delete;
    SlabArena& operator=(const SlabArena&) = delete;
    ~SlabArena() { release_all(); }

    void swap(SlabArena& other) noexcept {
        std::swap(slabs_, other.slabs_);
        std::swap(slab_count_, other.slab_count_);
        std::swap(directory_room_, other.directory_room_);
        std::swap(open_, other.open_);
        std::swap(records_room_, other.records_room_);
    }

    // Memory for one record (uninitialised), or null when none can be had.
    void* allocate() noexcept {
        Slab* slab = open_;
        if (slab == nullptr) {
            slab = add_slab();
            if (slab == nullptr) return nullptr;
        }
        void* record;
        if (slab->free != nullptr) {
            record = slab->free;
            slab->free = *static_cast<void**>(record);
        } else {
            record = slab->records() + std::size_t{slab->carved} * RecordBytes;
            ++slab->carved;
        }
        ++slab->live;
        if (slab->free == nullptr && slab->carved == slab->capacity) unlink_open(slab);
        return record;
    }

    // Gives back a record obtained from this arena's `allocate`.
    void deallocate(void* record) noexcept {
        Slab* slab = slab_of(record);
        if (--slab->live == 0) {
            drop_slab(slab);
            return;
        }
        *static_cast<void**>(record) = slab->free;
        slab->free = record;
        if (open_ != slab) {
            if (slab->is_open) unlink_open(slab);
            push_open(slab);
        }
    }

    // Returns every slab; records handed out earlier become invalid.
    void release_all() noexcept {
        for (std::size_t i = 0; i < slab_count_; ++i) Policy::deallocate(slabs_[i]);
        if (slabs_ != nullptr) Policy::deallocate(slabs_);
        slabs_ = nullptr;
        slab_count_ = directory_room_ = 0;
        open_ = nullptr;
        records_room_ = 0;
    }

    std::size_t slab_count() const noexcept { return slab_count_; }

private:
    // The head of a slab; its records follow it.
    struct Slab {
        Slab* previous_open;
        Slab* next_open;
        void* free;              // freed records, last freed first
        std::uint32_t capacity;  // records
        std::uint32_t live;      // records handed out and not freed
        std::uint32_t carved;    // records handed out at least once
        bool is_open;            // in the list of slabs with room

        unsigned char* records() noexcept { return reinterpret_cast<unsigned char*>(this) + header_bytes; }
    };
    static constexpr std::size_t header_bytes =
        (sizeof(Slab) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);

    Slab** slabs_ = nullptr;  // every slab, by address
    std::size_t slab_count_ = 0;
    std::size_t directory_room_ = 0;
    Slab* open_ = nullptr;  // slabs with room, the one freed into last first
    std::size_t records_room_ = 0;

    void push_open(Slab* slab) noexcept {
        slab->previous_open = nullptr;
        slab->next_open = open_;
        if (open_ != nullptr) open_->previous_open = slab;
        open_ = slab;
        slab->is_open = true;
    }

    void unlink_open(Slab* slab) noexcept {
        if (slab->previous_open != nullptr) {
            slab->previous_open->next_open = slab->next_open;
        } else {
            open_ = slab->next_open;
        }
        if (slab->next_open != nullptr) slab->next_open->previous_open = slab->previous_open;
        slab->is_open = false;
    }

    // The slab holding `record`: the last slab that starts at or below it.
    Slab* slab_of(const void* record) const noexcept {
        const auto address = reinterpret_cast<std::uintptr_t>(record);
        std::size_t low = 0;
        std::size_t count = slab_count_;
        while (count > 1) {
            const std::size_t half = count / 2;
            if (reinterpret_cast<std::uintptr_t>(slabs_[low + half]) <= address) low += half;
            count -= half;
        }
        return slabs_[low];
    }

    Slab* add_slab() noexcept {
        if (slab_count_ == directory_room_ && !grow_directory()) return nullptr;
        const std::size_t wanted = records_room_ / 16;
        const auto capacity = static_cast<std::uint32_t>(std::clamp<std::size_t>(
            (wanted + first_slab_records - 1) / first_slab_records * first_slab_records, first_slab_records,
            largest_slab_records));
        void* memory = Policy::allocate(header_bytes + std::size_t{capacity} * RecordBytes);
        if (memory == nullptr) {
            if (slab_count_ == 0) release_all();  // keep an empty arena free of memory
            return nullptr;
        }
        Slab* slab = new (memory) Slab{nullptr, nullptr, nullptr, capacity, 0, 0, false};
        Slab** position = std::upper_bound(slabs_, slabs_ + slab_count_, slab, std::less<Slab*>{});
        std::memmove(position + 1, position, (slabs_ + slab_count_ - position) * sizeof(Slab*));
        *position = slab;
        ++slab_count_;
        records_room_ += capacity;
        push_open(slab);
        return slab;
    }

    bool grow_directory() noexcept {
        const std::size_t room = directory_room_ == 0 ? 4 : directory_room_ * 2;
        auto** grown = static_cast<Slab**>(Policy::allocate(room * sizeof(Slab*)));
        if (grown == nullptr) return false;
        if (slab_count_ != 0) std::memcpy(grown, slabs_, slab_count_ * sizeof(Slab*));
        if (slabs_ != nullptr) Policy::deallocate(slabs_);
        slabs_ = grown;
        directory_room_ = room;
        return true;
    }

    void drop_slab(Slab* slab) noexcept {
        if (slab->is_open) unlink_open(slab);
        Slab** position = std::lower_bound(slabs_, slabs_ + slab_count_, slab, std::less<Slab*>{});
        std::memmove(position, position + 1, (slabs_ + slab_count_ - position - 1) * sizeof(Slab*));
        --slab_count_;
        records_room_ -= slab->capacity;
        Policy::deallocate(slab);
        if (slab_count_ == 0) release_all();
    }
};

}  // namespace vantrel::memory
