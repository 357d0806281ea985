// Adaptation decisions of the adaptation policy: whether a pool switch is
// worth making, the cool-down, the memory and fragmentation limits, and the
// weighted urgency and pool scores.
//
// Rules of use: every function is pure and total on doubles. Comparisons are
// written the way the rules state them ("strictly greater", "at or below"),
// so a NaN input fails every comparison it meets: a clip leaves it as it is,
// and a test it takes part in is false. Build with floating-point contraction
// off; the weighted sums are defined on separately rounded products.
#pragma once

#include <cstdint>

namespace vantrel::adaptation_policy {

// Score a switch must beat when the trigger code is 0, and when the current
// performance estimate is not positive.
inline constexpr double neutral_trigger_score = 0.5;
inline constexpr double unknown_estimate_score = 0.6;

inline constexpr double urgency_degradation_weight = 0.4;
inline constexpr double urgency_memory_weight = 0.3;
inline constexpr double urgency_fragmentation_weight = 0.15;
inline constexpr double urgency_workload_bonus = 0.15;

inline constexpr double pool_workload_weight = 0.35;
inline constexpr double pool_memory_weight = 0.3;
inline constexpr double pool_thread_weight = 0.2;
inline constexpr double pool_history_weight = 0.15;

// Values above 1.0 count as 1.0, values at or below 0.0 (-0.0 included) as
// 0.0.
inline double clip_unit(double value) {
    if (value > 1.0) return 1.0;
    if (value <= 0.0) return 0.0;
    return value;
}

// At most 1.0, then at least 0.0.
inline double clamp_unit(double value) {
    if (value > 1.0) value = 1.0;
    if (value < 0.0) value = 0.0;
    return value;
}

// The pools have already been compared: `same_pool` is their equality.
inline bool adaptation_beneficial(bool same_pool, double score, double confidence, double performance_estimate,
                                  std::int32_t trigger_code, double min_improvement_ratio, double min_confidence) {
    if (same_pool) return false;
    if (confidence < min_confidence) return false;
    double required = unknown_estimate_score;
    if (trigger_code == 0) {
        required = neutral_trigger_score;
    } else if (performance_estimate > 0.0) {
        required = min_improvement_ratio * performance_estimate;
    }
    return score > required;
}

// Whether the last adaptation lies less than `min_interval` in the past; a
// clock that went backwards skips whenever the interval is positive.
inline bool skip_adaptation(double last_adaptation_time, double current_time, double min_interval) {
    return current_time - last_adaptation_time < min_interval;
}

inline bool memory_pressure(double current_usage, double peak_usage, double threshold) {
    if (peak_usage <= 0.0) return false;
    if (current_usage < 0.0) return false;
    return current_usage / peak_usage > threshold;
}

inline bool fragmentation_over(double fragmentation_ratio, double threshold) {
    if (fragmentation_ratio < 0.0) return false;
    return fragmentation_ratio > threshold;
}

inline double adaptation_urgency(double degradation, double pressure, double fragmentation, bool workload_changed) {
    double urgency = urgency_degradation_weight * clip_unit(degradation) + urgency_memory_weight * clip_unit(pressure) +
                     urgency_fragmentation_weight * clip_unit(fragmentation);
    if (workload_changed) urgency += urgency_workload_bonus;
    return clamp_unit(urgency);
}

inline double pool_score(double workload_fit, double memory_fit, double thread_count_fit,
                         double historical_success_rate) {
    const double score = pool_workload_weight * clip_unit(workload_fit) + pool_memory_weight * clip_unit(memory_fit) +
                         pool_thread_weight * clip_unit(thread_count_fit) +
                         pool_history_weight * clip_unit(historical_success_rate);
    return clamp_unit(score);
}

}  // namespace vantrel::adaptation_policy
