// History analysis of the adaptation policy on plain doubles: the scans over
// (timestamp, value) histories, the pattern-change test over two groups of
// three observations, and a first-seen frequency tally for pattern names.
//
// Rules of use:
// - The scans are accumulators fed one converted entry at a time, in history
//   order (`add(time, value)`), then asked for their result. Feeding them
//   inline, while the caller converts the entries, lets the conversion of one
//   entry overlap the floating-point chain of the previous ones; the sums are
//   formed in exactly the order the rules state, so results are the same, bit
//   for bit, as the same rule written in Python over the same floats.
// - Build with floating-point contraction off (no fused multiply-add): the
//   rules are defined on separately rounded products and sums.
// - Nothing here allocates except `FirstSeenTally`, whose storage grows with
//   the number of distinct keys.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace vantrel::adaptation_policy {

// Fewest entries (and fewest entries inside the window) the degradation test
// needs, and the same for the trend.
inline constexpr std::size_t degradation_min_entries = 5;
inline constexpr std::size_t trend_min_entries = 3;
// Allocation histories shorter than this give no prediction.
inline constexpr std::size_t prediction_min_history = 10;
// Below this magnitude a spread of timestamps or a mean metric counts as zero.
inline constexpr double trend_epsilon = 1e-10;

// A double truncated toward zero to a signed 64-bit integer, saturating at
// the ends of the range; NaN gives 0.
inline std::int64_t saturating_int64(double value) {
    constexpr double two_pow_63 = 9223372036854775808.0;
    if (std::isnan(value)) return 0;
    if (value >= two_pow_63) return std::numeric_limits<std::int64_t>::max();
    if (value < -two_pow_63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

// ---------------------------------------------------------------------------
// Performance degradation: the mean metric of the entries whose timestamp is
// at or after the window start, compared with a baseline.

class WindowMean {
public:
    explicit WindowMean(double window_start) : start_(window_start) {}

    void add(double time, double metric) {
        if (time >= start_) {
            ++count_;
            sum_ += metric;
        }
    }

    // Whether the window mean lies more than `threshold` (relative to the
    // positive baseline) below the baseline.
    bool degraded(double baseline, double threshold) const {
        if (count_ < degradation_min_entries) return false;
        const double mean = sum_ / static_cast<double>(count_);
        const double degradation = (baseline - mean) / baseline;
        return degradation > threshold;
    }

private:
    double start_;
    double sum_ = 0.0;
    std::size_t count_ = 0;
};

// ---------------------------------------------------------------------------
// Performance trend: the least-squares slope of the metric over time inside
// the window, divided by the mean metric, clamped to [-1.0, 1.0]. Times are
// taken relative to the first timestamp inside the window.

class WindowTrend {
public:
    explicit WindowTrend(double window_start) : start_(window_start) {}

    void add(double time, double metric) {
        if (!(time >= start_)) return;
        if (count_ == 0) origin_ = time;
        const double x = time - origin_;
        ++count_;
        sum_x_ += x;
        sum_y_ += metric;
        sum_xy_ += x * metric;
        sum_xx_ += x * x;
    }

    double trend() const {
        if (count_ < trend_min_entries) return 0.0;
        const double n = static_cast<double>(count_);
        const double mean_x = sum_x_ / n;
        const double mean_y = sum_y_ / n;
        const double sxx = sum_xx_ - (mean_x * n) * mean_x;
        const double sxy = sum_xy_ - mean_y * (mean_x * n);
        if (std::fabs(sxx) < trend_epsilon || std::fabs(mean_y) < trend_epsilon) return 0.0;
        double trend = sxy / (mean_y * sxx);
        // Comparisons rather than fmin/fmax: NaN passes through unchanged.
        if (trend > 1.0) trend = 1.0;
        if (trend < -1.0) trend = -1.0;
        return trend;
    }

private:
    double start_;
    double origin_ = 0.0;
    std::size_t count_ = 0;
    double sum_x_ = 0.0;
    double sum_y_ = 0.0;
    double sum_xy_ = 0.0;
    double sum_xx_ = 0.0;
};

// ---------------------------------------------------------------------------
// Resource prediction: allocations and bytes expected over a horizon, from
// the allocation rate over the history's time span and its mean size.

struct ResourcePrediction {
    std::int64_t allocations = 0;
    std::int64_t bytes = 0;
    double confidence = 0.0;
};

class SizeTotal {
public:
    void add(double /*time*/, double size) {
        total_ += size;
        ++count_;
    }

    // `span` is last timestamp minus first, already known to be positive.
    // The two counts are truncated toward zero and saturate at the ends of
    // the signed 64-bit range (NaN gives 0). No entries fed (a history
    // emptied while it was read) give no prediction, as a short history does.
    ResourcePrediction predict(double horizon, double span) const {
        ResourcePrediction result;
        if (count_ == 0) return result;
        const double n = static_cast<double>(count_);
        result.allocations = saturating_int64((horizon * n) / span);
        result.bytes = saturating_int64((total_ * static_cast<double>(result.allocations)) / n);
        result.confidence = n * 0.01 < 1.0 ? n * 0.008 : 0.8;
        return result;
    }

private:
    double total_ = 0.0;
    std::size_t count_ = 0;
};

// ---------------------------------------------------------------------------
// Workload characteristics: the mean of three observations against the mean
// of the three before, per characteristic.

struct Characteristics {
    double parallel = 0.0;
    double cpu = 0.0;
    double memory = 0.0;
};

struct CharacteristicsChange {
    bool changed;
    Characteristics change;
};

// `recent` and `older` are the sums over the three observations of each group.
inline CharacteristicsChange characteristics_change(const Characteristics& recent, const Characteristics& older,
                                                    double threshold) {
    constexpr double third = 1.0 / 3.0;
    const Characteristics change{std::fabs((recent.parallel - older.parallel) * third),
                                 std::fabs((recent.cpu - older.cpu) * third),
                                 std::fabs((recent.memory - older.memory) * third)};
    const bool changed = change.parallel > threshold || change.cpu > threshold || change.memory > threshold;
    return {changed, change};
}

// ---------------------------------------------------------------------------
// Dominant pattern: counts keys in the order they are first seen and picks
// the most frequent, ties going to the key seen first. `Hash` maps a key to a
// std::size_t and `Equal` compares two keys; neither may fail.

template <class Key, class Hash, class Equal>
class FirstSeenTally {
public:
    // `expected` is an upper bound on the number of keys to be added; it
    // sizes the table once.
    FirstSeenTally(std::size_t expected, Hash hash, Equal equal) : hash_(hash), equal_(equal) {
        std::size_t size = 8;
        while (size < 2 * expected) size *= 2;
        slots_.assign(size, empty);
        distinct_.reserve(expected < 16 ? expected : 16);
    }

    void add(Key key) {
        const std::size_t h = hash_(key);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = h & mask;; i = (i + 1) & mask) {
            const std::uint32_t slot = slots_[i];
            if (slot == empty) {
                slots_[i] = static_cast<std::uint32_t>(distinct_.size());
                distinct_.push_back({key, h, 1});
                if (2 * distinct_.size() > slots_.size()) grow();
                return;
            }
            Entry& entry = distinct_[slot];
            if (entry.hash == h && equal_(entry.key, key)) {
                ++entry.count;
                return;
            }
        }
    }

    // The first-seen key of the highest count, or nothing when no key was
    // added.
    std::optional<Key> most_frequent() const {
        std::optional<Key> best;
        std::size_t best_count = 0;
        for (const Entry& entry : distinct_) {
            if (entry.count > best_count) {
                best = entry.key;
                best_count = entry.count;
            }
        }
        return best;
    }

private:
    static constexpr std::uint32_t empty = std::numeric_limits<std::uint32_t>::max();

    struct Entry {
        Key key;
        std::size_t hash;
        std::size_t count;
    };

    void grow() {
        std::vector<std::uint32_t> slots(slots_.size() * 2, empty);
        const std::size_t mask = slots.size() - 1;
        for (std::size_t k = 0; k < distinct_.size(); ++k) {
            std::size_t i = distinct_[k].hash & mask;
            while (slots[i] != empty) i = (i + 1) & mask;
            slots[i] = static_cast<std::uint32_t>(k);
        }
        slots_.swap(slots);
    }

    Hash hash_;
    Equal equal_;
    std::vector<std::uint32_t> slots_;
    std::vector<Entry> distinct_;
};

// The first index of the window of the last `window_size` of `length`
// entries; `length` when the window is empty (a size of 0 or less). Computed
// in 64 bits and only for a positive size, so no length and no window size
// can overflow the subtraction.
inline std::int64_t window_start_index(std::int64_t length, std::int32_t window_size) {
    if (window_size <= 0) return length;
    const std::int64_t start = length - static_cast<std::int64_t>(window_size);
    if (start < 0) return 0;
    return start < length ? start : length;
}

}  // namespace vantrel::adaptation_policy
