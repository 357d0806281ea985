// What the core tests share: a seeded generator, a failure report that names
// the step, and the command line (seed, operation count).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace core_check {

struct Run {
    std::uint64_t seed = 1;
    std::uint64_t operations = 0;
};

// `program [seed [operations]]`; absent values keep the defaults.
inline Run parse(int argc, char** argv, std::uint64_t default_operations) {
    Run run;
    run.operations = default_operations;
    if (argc > 1) run.seed = std::strtoull(argv[1], nullptr, 10);
    if (argc > 2) run.operations = std::strtoull(argv[2], nullptr, 10);
    return run;
}

// Where the run is, for the failure report.
inline const char* current_core = "core";
inline std::uint64_t current_seed = 0;
inline std::uint64_t current_step = 0;
inline std::string current_operation;

[[noreturn]] inline void fail(const char* file, int line, const char* what, const std::string& detail) {
    std::fprintf(stderr, "%s:%d: %s: check failed: %s\n", file, line, current_core, what);
    if (!detail.empty()) std::fprintf(stderr, "  %s\n", detail.c_str());
    std::fprintf(stderr, "  seed %llu, step %llu, operation: %s\n", static_cast<unsigned long long>(current_seed),
                 static_cast<unsigned long long>(current_step), current_operation.c_str());
    std::exit(1);
}

}  // namespace core_check

#define CHECK(condition) \
    ((condition) ? static_cast<void>(0) : core_check::fail(__FILE__, __LINE__, #condition, std::string()))
#define CHECK_THAT(condition, detail) \
    ((condition) ? static_cast<void>(0) : core_check::fail(__FILE__, __LINE__, #condition, (detail)))
