// Running statistics of one telemetry counter: count, mean, population
// variance, minimum and maximum of the finite samples fed to it, plus a count
// of rejected non-finite samples. Plain C++, no interpreter involved.
//
// Rules of use:
// - A record starts empty (`reset`); `add_sample` folds in one sample in
//   constant time and never fails; `summarize` reads the figures.
// - Nothing here is safe for concurrent use: the owner of a record keeps
//   each call on it one atomic step (the aggregator: its critical section).
// - `RecordArray<Memory>` owns a fixed number of records in one block taken
//   from `Memory` (static `allocate(bytes)`, null on failure, and
//   `deallocate(pointer)`, which takes null).
// - The mean and variance come from sums of the samples' distances to the
//   first accepted sample (`shift`), so data far from zero with a small
//   spread (1e9 plus noise) keep their digits. A running (Welford-style) mean
//   and variance are kept beside them and take over when the sums overflow.
// - Both counts saturate at 2**64 - 1 instead of wrapping to zero.
// - The arithmetic is written to be reproduced operation for operation by a
//   model in IEEE doubles; the module is built without floating-point
//   contraction so that no multiply-add is fused behind its back.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace vantrel::telemetry {

inline constexpr double positive_infinity = std::numeric_limits<double>::infinity();

// Field order and widths are fixed: eight bytes each, in this order.
struct CounterRecord {
    std::uint64_t count;       // finite samples accepted
    std::uint64_t dropped;     // non-finite samples rejected
    double shift;              // first accepted sample since construction or reset
    double shifted_sum;        // sum of (x - shift)
    double shifted_sum_sq;     // sum of (x - shift)**2
    double running_mean;
    double running_variance;   // population variance
    double min;
    double max;
};

static_assert(std::is_standard_layout_v<CounterRecord> && std::is_trivially_copyable_v<CounterRecord>);
static_assert(sizeof(CounterRecord) == 72, "nine eight-byte fields, no padding");

inline void reset(CounterRecord& record) noexcept {
    record = CounterRecord{0, 0, 0.0, 0.0, 0.0, 0.0, 0.0, positive_infinity, -positive_infinity};
}

inline bool has_observed(const CounterRecord& record) noexcept { return record.count > 0 || record.dropped > 0; }

namespace detail {

inline std::uint64_t saturating_increment(std::uint64_t value) noexcept {
    return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
}

}  // namespace detail

inline void add_sample(CounterRecord& record, double x) noexcept {
    if (!std::isfinite(x)) {
        record.dropped = detail::saturating_increment(record.dropped);
        return;
    }
    const std::uint64_t k = record.count;
    if (k == 0) record.shift = x;
    const double d = x - record.shift;
    record.shifted_sum += d;
    record.shifted_sum_sq += d * d;
    record.count = detail::saturating_increment(k);

    // k + 1 in double: exact below 2**53 and, unlike the integer, it cannot
    // wrap to zero when the count is saturated.
    const double old_count = static_cast<double>(k);
    const double inv = 1.0 / (old_count + 1.0);
    const double old_mean = record.running_mean;
    const double new_mean = old_mean * (inv * old_count) + x * inv;
    record.running_mean = new_mean;
    if (k > 0) {
        const double spread = inv * (x - old_mean);
        record.running_variance = record.running_variance * (1.0 - inv) + spread * (x - new_mean);
    } else {
        record.running_variance = 0.0;
    }
    if (x < record.min) record.min = x;
    if (x > record.max) record.max = x;
}

// The figures reported for a record.
struct Summary {
    std::uint64_t count;
    std::uint64_t dropped;
    double mean;
    double variance;
    double std;
    double min;
    double max;
};

inline Summary summarize(const CounterRecord& record) noexcept {
    if (record.count == 0) {
        return {0, record.dropped, 0.0, 0.0, 0.0, positive_infinity, -positive_infinity};
    }
    const double n = static_cast<double>(record.count);
    double mean = record.shift + record.shifted_sum / n;
    if (!std::isfinite(mean)) mean = record.running_mean;

    double variance;
    if (std::isinf(record.shifted_sum_sq)) {
        variance = record.running_variance;
        if (!std::isfinite(variance)) {
            variance = positive_infinity;
        } else if (variance < 0.0) {
            variance = 0.0;
        }
    } else {
        variance = (record.shifted_sum_sq - record.shifted_sum * (record.shifted_sum / n)) / n;
        if (!(variance >= 0.0)) variance = 0.0;
    }
    // sqrt(-0.0) is -0.0; the reported deviation is never negative.
    const double deviation = std::fabs(std::sqrt(variance));
    return {record.count, record.dropped, mean, variance, deviation, record.min, record.max};
}

// A fixed number of records, owned; empty until `allocate`. The pointer to
// the records is the first field, which compiled tests rely on to read them
// in place.
template <class Memory>
class RecordArray {
public:
    RecordArray() noexcept = default;
    ~RecordArray() { Memory::deallocate(records_); }
    RecordArray(const RecordArray&) = delete;
    RecordArray& operator=(const RecordArray&) = delete;

    // Makes `count` empty records in an array that has none yet; false, with
    // nothing changed, when the memory is not there.
    [[nodiscard]] bool allocate(std::int32_t count) noexcept {
        if (count <= 0) return true;
        void* memory = Memory::allocate(static_cast<std::size_t>(count) * sizeof(CounterRecord));
        if (memory == nullptr) return false;
        records_ = static_cast<CounterRecord*>(memory);
        count_ = count;
        for (std::int32_t i = 0; i < count_; ++i) reset(records_[i]);
        return true;
    }

    std::int32_t size() const noexcept { return count_; }
    CounterRecord& operator[](std::size_t index) noexcept { return records_[index]; }
    const CounterRecord& operator[](std::size_t index) const noexcept { return records_[index]; }

private:
    CounterRecord* records_ = nullptr;
    std::int32_t count_ = 0;
};

}  // namespace vantrel::telemetry
