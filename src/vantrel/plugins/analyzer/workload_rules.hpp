// Score arithmetic and the workload decision table of the task classifier.
//
// Rules of use: every function is pure and takes converted values. Clamping
// is written as two comparisons (upper bound first), so a NaN passes through
// unchanged; NaN and infinite inputs have no meaning to the callers.
#pragma once

#include <cstdint>

namespace vantrel::task_classifier {

inline constexpr double clamp_unit(double value) {
    value = value > 1.0 ? 1.0 : value;
    return value < 0.0 ? 0.0 : value;
}

inline constexpr double limit(double value, double high) {
    value = value > high ? high : value;
    return value < 0.0 ? 0.0 : value;
}

// ---------------------------------------------------------------------------
// Count scaling: a count times the double nearest to the reciprocal of its
// table's size, clamped to [0, 1].

inline constexpr double indicator_reciprocals[] = {
    0.06666666666666667, 0.1, 0.09090909090909091, 0.027777777777777776, 0.07692307692307693,
};
inline constexpr double framework_reciprocals[] = {0.04, 0.05555555555555555, 0.05555555555555555};

inline constexpr double scaled_count(std::int64_t count, double reciprocal) {
    return clamp_unit(static_cast<double>(count) * reciprocal);
}

// ---------------------------------------------------------------------------
// Workload-pattern codes.

enum class WorkloadPattern : int {
    mixed = 0,
    cpu_intensive = 1,
    memory_intensive = 2,
    parallel_friendly = 3,
    sequential = 4,
    gpu_suitable = 5,
    gpu_compute_intensive = 6,
    gpu_memory_bound = 7,
    numpy_vectorized = 8,
    numpy_linalg = 9,
    pandas_dataframe = 10,
    pandas_groupby = 11,
    sklearn_training = 12,
    sklearn_inference = 13,
};

struct WorkloadScores {
    double cpu_intensity;
    double memory_intensity;
    double parallelization_potential;
    double gpu_suitability;
    double gpu_operation_score;
    double numpy_score;
    double pandas_score;
    double sklearn_score;
    std::int32_t sequential_count;
    std::int32_t embarrassing_count;
};

struct WorkloadThresholds {
    double cpu;
    double memory;
    double gpu;
    double numpy;
    double pandas;
    double sklearn;
};

// The first rule that holds, in order; every comparison is strict. The
// framework rules come first, so a function over a framework threshold is
// never classed by its other scores.
inline constexpr WorkloadPattern decide_workload(const WorkloadScores& s, const WorkloadThresholds& t,
                                                 bool gpu_available) {
    using enum WorkloadPattern;
    if (s.sklearn_score > t.sklearn) return sklearn_training;
    if (s.pandas_score > t.pandas) return pandas_dataframe;
    if (s.numpy_score > t.numpy) return numpy_vectorized;
    if (gpu_available && s.gpu_suitability > t.gpu) {
        if (s.gpu_operation_score > 0.7 && s.cpu_intensity > 0.6) return gpu_compute_intensive;
        if (s.memory_intensity > 0.5) return gpu_memory_bound;
        return gpu_suitable;
    }
    if (s.embarrassing_count > 0 || s.parallelization_potential > 0.6) return parallel_friendly;
    if (s.cpu_intensity > t.cpu) return cpu_intensive;
    if (s.memory_intensity > t.memory) return memory_intensive;
    if (s.sequential_count > 2) return sequential;
    return mixed;
}

// ---------------------------------------------------------------------------
// GPU estimates.

// Scale of a GPU's suitability by the major version of its compute
// capability.
inline constexpr double capability_factor(std::int32_t major) {
    if (major > 7) return 1.2;
    if (major == 7) return 1.1;
    if (major == 6) return 1.0;
    return 0.8;
}

inline constexpr double gpu_suitability(double gpu_operation_score, double gpu_data_size_score,
                                        double cpu_intensity, double factor) {
    const double cpu_term = limit(0.3 * cpu_intensity, 0.3);
    const double raw = 0.6 * gpu_operation_score + 0.4 * gpu_data_size_score + cpu_term;
    return clamp_unit(factor * raw);
}

inline constexpr double gpu_speedup(double gpu_operation_score, double gpu_data_size_score, bool gpu_available) {
    if (!gpu_available || gpu_operation_score == 0.0) return 1.0;
    double base = 2.0;
    if (gpu_operation_score > 0.8) base = 15.0;
    else if (gpu_operation_score > 0.6) base = 8.0;
    else if (gpu_operation_score > 0.3) base = 4.0;
    return base + base * (0.5 * gpu_data_size_score);
}

// ---------------------------------------------------------------------------
// Parallelisation and threshold feedback.

inline constexpr double parallelization_potential(double base_parallel_score, double embarrassing_bonus,
                                                  double sequential_penalty, double loop_chunking_potential) {
    const double bonus = limit(0.3 * embarrassing_bonus, 0.7);
    const double penalty = limit(0.2 * sequential_penalty, 0.5);
    return clamp_unit(bonus + base_parallel_score - penalty + 0.4 * loop_chunking_potential);
}

inline constexpr double adaptive_threshold(double current_threshold, double success_rate, double learning_rate,
                                           double min_threshold, double max_threshold) {
    double t = current_threshold;
    if (success_rate > 0.8) t = t + learning_rate;
    else if (success_rate < 0.4) t = t - learning_rate;
    if (t < min_threshold) return min_threshold;
    if (t > max_threshold) return max_threshold;
    return t;
}

}  // namespace vantrel::task_classifier
