// The telemetry counter record on its own: random sample streams against a
// two-pass computation in long double. Counts, minimum and maximum must be
// exact; mean and variance close, also for data far from zero with a small
// spread; non-finite samples only counted; counts saturate.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core_check.hpp"
#include "vantrel/monitoring/counter_record.hpp"

namespace {

using vantrel::telemetry::CounterRecord;

// Reference results the record's summary is compared against. Mean and variance are kept in long
// double so their own rounding stays far below the tolerance. Min and max start at +infinity and
// -infinity so the first finite sample replaces both; with no finite sample they stay there, and
// the test then requires the record to report the same two values.
struct Expected {
    std::uint64_t count = 0;
    std::uint64_t dropped = 0;
    long double mean = 0;
    long double variance = 0;
    double min = std::numeric_limits<double>::infinity();
    double max = -std::numeric_limits<double>::infinity();
};

// The first pass counts finite samples, sums them in long double and tracks the extremes; NaN and
// ±infinity are only counted as dropped. The second pass sums squared deviations from the finished
// mean and divides by count, giving the population variance. Example: 1, 3, NaN gives count 2,
// dropped 1, mean 2, squares 1 + 1 = 2, variance 1.
Expected two_pass(const std::vector<double>& samples) {
    Expected e;
    long double sum = 0;
    for (double x : samples) {
        if (!std::isfinite(x)) {
            ++e.dropped;
            continue;
        }
        ++e.count;
        sum += x;
        e.min = std::min(e.min, x);
        e.max = std::max(e.max, x);
    }
    // With no finite sample, mean and variance stay 0 rather than dividing by zero.
    if (e.count == 0) return e;
    e.mean = sum / e.count;
    long double squares = 0;
    for (double x : samples) {
        if (std::isfinite(x)) squares += (x - e.mean) * (x - e.mean);
    }
    e.variance = squares / e.count;
    return e;
}

// Absolute tolerance proportional to the scale: with scale 1e9 an error up to 1 passes.
bool close(long double got, long double want, long double scale) {
    return std::fabs(got - want) <= 1e-9L * scale;
}

std::string describe(double got, long double want) {
    return "got " + std::to_string(got) + ", expected " + std::to_string(static_cast<double>(want));
}

}  // namespace

int main(int argc, char** argv) {
    const core_check::Run run = core_check::parse(argc, argv, 2000);
    core_check::current_core = "counter_record";
    core_check::current_seed = run.seed;
    // One generator drives the stream choices, lengths, non-finite rolls and the normal noise, so
    // a seed and step reproduce a failing stream.
    std::mt19937_64 random(run.seed);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();

    // Streams: centres from zero to far away, spreads small to large, with
    // non-finite samples mixed in now and then.
    constexpr double centres[] = {0.0, 1.0, -250.0, 1e9, -3e12};
    constexpr double spreads[] = {1e-3, 1.0, 1e4};
    std::uint64_t samples_fed = 0;
    for (std::uint64_t stream = 0; stream < run.operations; ++stream) {
        core_check::current_step = stream;
        const double centre = centres[random() % std::size(centres)];
        const double spread = spreads[random() % std::size(spreads)];
        core_check::current_operation = "stream around " + std::to_string(centre) + " spread " + std::to_string(spread);
        std::normal_distribution<double> noise(centre, spread);
        CounterRecord record;
        vantrel::telemetry::reset(record);
        CHECK(!vantrel::telemetry::has_observed(record));
        std::vector<double> samples;
        // Lengths run from 0 to 199, so empty streams also exercise the record's empty case.
        const std::size_t length = random() % 200;
        for (std::size_t i = 0; i < length; ++i) {
            // Rolls 0, 1 and 2 out of 50 give NaN, +infinity and -infinity, about 6% of samples.
            const std::uint64_t roll = random() % 50;
            const double x = roll == 0 ? nan : roll == 1 ? inf : roll == 2 ? -inf : noise(random);
            samples.push_back(x);
            vantrel::telemetry::add_sample(record, x);
        }
        samples_fed += length;
        const Expected e = two_pass(samples);
        const auto s = vantrel::telemetry::summarize(record);
        CHECK(s.count == e.count && s.dropped == e.dropped);
        CHECK(vantrel::telemetry::has_observed(record) == !samples.empty());
        CHECK(s.min == e.min && s.max == e.max);
        if (e.count == 0) {
            CHECK(s.mean == 0.0 && s.variance == 0.0 && s.std == 0.0);
            continue;
        }
        // Rounding of each sample is of the size of the centre; the
        // variance's error of the size of the spread times the centre's ulp.
        const long double scale = std::fabs(centre) + spread;
        CHECK_THAT(close(s.mean, e.mean, scale), describe(s.mean, e.mean));
        // Example: centre -3e12, spread 1 gives 1 + 3e12 * 1e-6, about 3e6, times 1e-9, so the
        // variance may be off by about 3e-3.
        CHECK_THAT(close(s.variance, e.variance, spread * spread + spread * scale * 1e-6L),
                   describe(s.variance, e.variance));
        // The standard deviation must be exactly the square root of the variance and must not be
        // negative zero.
        CHECK(s.variance >= 0.0 && s.std == std::sqrt(s.variance) && !std::signbit(s.std));
    }

    core_check::current_operation = "sums that overflow";
    {
        CounterRecord record;
        vantrel::telemetry::reset(record);
        // Alternating signs give a true mean of 0, but each deviation is 1e300 and its square lies
        // outside the double range.
        for (double x : {1e300, -1e300, 1e300, -1e300}) vantrel::telemetry::add_sample(record, x);
        const auto s = vantrel::telemetry::summarize(record);
        CHECK(std::isfinite(s.mean) && std::fabs(s.mean) < 1e290);
        CHECK(s.variance == inf && s.std == inf);  // the true variance, 1e600, has no double
        // A NaN standard deviation would also fail here, since NaN compares false.
        CHECK(s.std >= 0.0);
    }

    core_check::current_operation = "saturated counts";
    {
        constexpr auto top = std::numeric_limits<std::uint64_t>::max();
        CounterRecord record;
        vantrel::telemetry::reset(record);
        // One real sample first, so min and max are 5 before the counts are forced near the top.
        vantrel::telemetry::add_sample(record, 5.0);
        // Count and dropped are written directly, as public fields.
        record.count = top - 1;
        record.dropped = top - 1;
        // Three more of each would carry top - 1 past the maximum; the check below requires both
        // counts to stop at top.
        for (int i = 0; i < 3; ++i) {
            vantrel::telemetry::add_sample(record, 5.0);
            vantrel::telemetry::add_sample(record, nan);
        }
        CHECK(record.count == top && record.dropped == top);
        const auto s = vantrel::telemetry::summarize(record);
        CHECK(s.count == top && s.min == 5.0 && s.max == 5.0);
        // Reset must clear both counts and the observed state, even from saturation.
        vantrel::telemetry::reset(record);
        CHECK(record.count == 0 && record.dropped == 0 && !vantrel::telemetry::has_observed(record));
    }
    std::printf("counter_record: %llu streams, %llu samples (seed %llu): ok\n",
                static_cast<unsigned long long>(run.operations), static_cast<unsigned long long>(samples_fed),
                static_cast<unsigned long long>(run.seed));
    return 0;
}
