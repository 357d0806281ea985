// The adaptation policy's history scans on their own, over random histories:
// the window mean and the size total against sums formed in history order
// (bit for bit), the trend against a two-pass least-squares slope in long
// double, the first-seen tally against a plain list of counts (with a hash
// that collides on purpose), and the integer helpers at their edges.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core_check.hpp"
#include "vantrel/plugins/analyzer/history_scans.hpp"

namespace {

namespace ap = vantrel::adaptation_policy;

// One history point: a time and the value seen then.
struct Entry {
    double time;
    double value;
};

// Builds 0 to 39 entries. Times start between 1000 and 1999 and grow by steps in [0, 5), so they
// never decrease. Values follow a line, level plus slope times the time since 1000, with noise in
// [-1, 1).
std::vector<Entry> random_history(std::mt19937_64& random) {
    std::vector<Entry> history;
    const std::size_t length = random() % 40;
    double time = 1000.0 + static_cast<double>(random() % 1000);
    const double level = std::uniform_real_distribution<double>(0.5, 500.0)(random);
    const double slope = std::uniform_real_distribution<double>(-2.0, 2.0)(random);
    for (std::size_t i = 0; i < length; ++i) {
        time += std::uniform_real_distribution<double>(0.0, 5.0)(random);
        const double noise = std::uniform_real_distribution<double>(-1.0, 1.0)(random);
        history.push_back({time, level + slope * (time - 1000.0) + noise});
    }
    return history;
}

// The reference sums the values at or after start in double, in history order, the same order the
// scan sees them, so the comparison can be exact. Degradation is the relative drop below the
// baseline. Example: baseline 100 and window mean 80 give 0.2, degraded for threshold 0.15.
// Thresholds can be negative: baseline 100 and mean 110 give -0.1, which still exceeds -0.2.
void check_window_mean(const std::vector<Entry>& history, double start, double baseline, double threshold) {
    ap::WindowMean scan(start);
    double sum = 0.0;
    std::size_t count = 0;
    for (const Entry& e : history) {
        scan.add(e.time, e.value);
        if (e.time >= start) {
            sum += e.value;
            ++count;
        }
    }
    const bool expected =
        count >= ap::degradation_min_entries && (baseline - sum / static_cast<double>(count)) / baseline > threshold;
    CHECK(scan.degraded(baseline, threshold) == expected);
}

// The reference is the least-squares slope over entries at or after start, divided by their mean
// value, clamped to [-1, 1]. Fewer than trend_min_entries must yield 0.
void check_trend(const std::vector<Entry>& history, double start) {
    ap::WindowTrend scan(start);
    std::vector<Entry> inside;
    for (const Entry& e : history) {
        scan.add(e.time, e.value);
        if (e.time >= start) inside.push_back(e);
    }
    const double trend = scan.trend();
    if (inside.size() < ap::trend_min_entries) {
        CHECK(trend == 0.0);
        return;
    }
    long double mean_x = 0, mean_y = 0;
    for (const Entry& e : inside) {
        // Times are measured from the first entry in the window, so x values stay small next to
        // times above 1000, which limits cancellation.
        mean_x += e.time - inside[0].time;
        mean_y += e.value;
    }
    mean_x /= inside.size();
    mean_y /= inside.size();
    long double sxx = 0, sxy = 0;
    for (const Entry& e : inside) {
        const long double dx = e.time - inside[0].time - mean_x;
        sxx += dx * dx;
        sxy += dx * (e.value - mean_y);
    }
    // Near zero spread in time or near zero mean value, the scan's own cut-offs may decide
    // differently, so no comparison is made.
    if (sxx < 1e-6L || std::fabs(mean_y) < 1e-6L) return;  // too close to the cut-offs to compare
    // Example: values 100 and 102 at relative times 0 and 1 give sxx 0.5, sxy 1 and slope 2,
    // divided by mean 101, about 0.0198.
    long double expected = sxy / (mean_y * sxx);
    expected = std::max(-1.0L, std::min(1.0L, expected));
    CHECK_THAT(std::fabs(trend - expected) <= 1e-9L * (1 + std::fabs(expected)),
               "trend " + std::to_string(trend) + ", expected " + std::to_string(static_cast<double>(expected)));
}

// The prediction scales the entry rate to the horizon: allocations = horizon * n / span, and bytes
// = total * allocations / n. Confidence grows by 0.008 per entry and is capped at 0.8 from 100
// entries on. Example: n 10, span 20, horizon 100 give 50 allocations; total 300 gives 1500 bytes;
// confidence is 0.08.
void check_prediction(const std::vector<Entry>& history, double horizon) {
    if (history.size() < 2) return;
    ap::SizeTotal scan;
    double total = 0.0;
    for (const Entry& e : history) {
        scan.add(e.time, e.value);
        total += e.value;
    }
    const double span = history.back().time - history.front().time;
    // Written as a negated comparison so that a NaN span is skipped as well as zero.
    if (!(span > 0)) return;
    const auto n = static_cast<double>(history.size());
    const ap::ResourcePrediction p = scan.predict(horizon, span);
    CHECK(p.allocations == ap::saturating_int64((horizon * n) / span));
    CHECK(p.bytes == ap::saturating_int64((total * static_cast<double>(p.allocations)) / n));
    CHECK(p.confidence == (n < 100 ? n * 0.008 : 0.8));
}

// Keys that collide in groups of eight, so the probing and the growth of the
// table are exercised.
struct CollidingHash {
    // Integer division truncates toward zero, so keys -7 to 7 all hash to 0, and other buckets
    // take runs of eight.
    std::size_t operator()(int key) const { return static_cast<std::size_t>(key / 8); }
};
struct SameKey {
    bool operator()(int a, int b) const { return a == b; }
};

void check_tally(std::mt19937_64& random) {
    const std::size_t keys = 1 + random() % 300;
    const int distinct = 1 + static_cast<int>(random() % 120);
    // The tally is constructed with the number of keys about to be added.
    ap::FirstSeenTally<int, CollidingHash, SameKey> tally(keys, CollidingHash{}, SameKey{});
    std::vector<std::pair<int, std::size_t>> counts;  // first-seen order
    for (std::size_t i = 0; i < keys; ++i) {
        // Keys are -50, -47, -44 and so on, negative and positive, so neighbouring keys share hash
        // values.
        const int key = static_cast<int>(random() % distinct) * 3 - 50;
        tally.add(key);
        auto it = counts.begin();
        while (it != counts.end() && it->first != key) ++it;
        if (it == counts.end()) {
            counts.emplace_back(key, 1);
        } else {
            ++it->second;
        }
    }
    // The list is never empty, because at least one key is added.
    std::pair<int, std::size_t> best = counts.front();
    for (const auto& entry : counts) {
        // Strict comparison keeps the earlier-seen key on a tie, so the tally must break ties by
        // first appearance.
        if (entry.second > best.second) best = entry;
    }
    const std::optional<int> got = tally.most_frequent();
    CHECK(got.has_value() && *got == best.first);
}

void check_integer_edges() {
    core_check::current_operation = "integer edges";
    constexpr auto lowest = std::numeric_limits<std::int64_t>::min();
    constexpr auto highest = std::numeric_limits<std::int64_t>::max();
    const double inf = std::numeric_limits<double>::infinity();
    CHECK(ap::saturating_int64(std::nan("")) == 0);
    CHECK(ap::saturating_int64(inf) == highest && ap::saturating_int64(-inf) == lowest);
    // 2^63 lies just outside int64 and must clamp. 9223372036854774784 is the largest double below
    // 2^63 and must convert exactly.
    CHECK(ap::saturating_int64(9223372036854775808.0) == highest);
    CHECK(ap::saturating_int64(-9223372036854775808.0) == lowest);
    CHECK(ap::saturating_int64(9223372036854774784.0) == 9223372036854774784);
    // Fractions are truncated toward zero.
    CHECK(ap::saturating_int64(-2.9) == -2 && ap::saturating_int64(2.9) == 2);
    const std::int32_t sizes[] = {std::numeric_limits<std::int32_t>::min(), -1, 0, 1, 5, 100,
                                  std::numeric_limits<std::int32_t>::max()};
    for (std::int64_t length : {std::int64_t{0}, std::int64_t{3}, std::int64_t{100}, highest}) {
        for (std::int32_t size : sizes) {
            const std::int64_t start = ap::window_start_index(length, size);
            // A size of zero or less leaves an empty window starting at length; a size at or above
            // length covers everything; otherwise, for length 100 and size 5, the window starts at
            // 95. Length int64 max checks that nothing overflows.
            const std::int64_t expected = size <= 0 ? length : size >= length ? 0 : length - size;
            CHECK_THAT(start == expected, std::to_string(length) + ", " + std::to_string(size));
        }
    }
    // A tally that was given no keys has no most frequent key.
    ap::FirstSeenTally<int, CollidingHash, SameKey> empty(0, CollidingHash{}, SameKey{});
    CHECK(!empty.most_frequent().has_value());
}

void check_characteristics(std::mt19937_64& random) {
    std::uniform_real_distribution<double> value(0.0, 3.0);
    const ap::Characteristics recent{value(random), value(random), value(random)};
    const ap::Characteristics older{value(random), value(random), value(random)};
    const double threshold = std::uniform_real_distribution<double>(0.0, 0.5)(random);
    const ap::CharacteristicsChange result = ap::characteristics_change(recent, older, threshold);
    const double third = 1.0 / 3.0;
    // Each change is the absolute difference times one third, formed in exactly this order so the
    // comparison can be exact. Example: cpu 2.4 against 0.9 gives 0.5, which exceeds any threshold
    // drawn from [0, 0.5).
    const double expected[] = {std::fabs((recent.parallel - older.parallel) * third),
                               std::fabs((recent.cpu - older.cpu) * third),
                               std::fabs((recent.memory - older.memory) * third)};
    CHECK(result.change.parallel == expected[0] && result.change.cpu == expected[1] &&
          result.change.memory == expected[2]);
    CHECK(result.changed == (expected[0] > threshold || expected[1] > threshold || expected[2] > threshold));
}

}  // namespace

int main(int argc, char** argv) {
    const core_check::Run run = core_check::parse(argc, argv, 20000);
    core_check::current_core = "history_scans";
    core_check::current_seed = run.seed;
    std::mt19937_64 random(run.seed);
    // Run once before the loop, so a failure here reports step 0.
    check_integer_edges();
    for (std::uint64_t step = 0; step < run.operations; ++step) {
        core_check::current_step = step;
        const std::vector<Entry> history = random_history(random);
        // Start is an existing entry's time or that time minus 1, so the window boundary falls
        // exactly on an entry or just before it.
        const double start = history.empty() ? 0.0 : history[random() % history.size()].time - (random() % 2);
        core_check::current_operation = "history of " + std::to_string(history.size()) + " from " + std::to_string(start);
        const double baseline = std::uniform_real_distribution<double>(1.0, 600.0)(random);
        check_window_mean(history, start, baseline, std::uniform_real_distribution<double>(-0.2, 0.5)(random));
        check_trend(history, start);
        check_prediction(history, std::uniform_real_distribution<double>(0.0, 1e6)(random));
        // The tally and characteristics checks draw their own data, independent of the history.
        core_check::current_operation = "tally";
        check_tally(random);
        core_check::current_operation = "characteristics";
        check_characteristics(random);
    }
    std::printf("history_scans: %llu histories and tallies (seed %llu): ok\n",
                static_cast<unsigned long long>(run.operations), static_cast<unsigned long long>(run.seed));
    return 0;
}
