// Operation classification of the device planning module: the two operation
// name tables and the out-of-memory keyword rules.
//
// Rules of use: names are compared as exact, case-sensitive ASCII. Texts are
// given as the interpreter stores strings, code units of 1, 2 or 4 bytes;
// text that is not all ASCII must come lower-cased by the full Unicode rules
// (str.lower()), ASCII text may come as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "keyword_search.hpp"

namespace vantrel::device_planning {

// Operations whose output can be produced chunk by chunk: array creation and
// random generation.
constexpr std::string_view chunkable_operations[] = {
    "zeros", "ones", "empty", "full", "random.randn", "random.rand", "random.random",
    "random.standard_normal", "random.uniform", "arange", "linspace",
};

// Compute operations that need the whole array at once: linear algebra,
// transforms, sorting.
constexpr std::string_view non_chunkable_operations[] = {
    "matmul", "dot", "fft", "ifft", "fft2", "ifft2", "svd", "eig", "eigvals", "solve", "inv", "sort", "argsort",
};

enum class OperationKind { chunkable, non_chunkable, unlisted };

inline OperationKind classify_operation(std::string_view name) {
    for (std::string_view listed : chunkable_operations) {
        if (listed == name) return OperationKind::chunkable;
    }
    for (std::string_view listed : non_chunkable_operations) {
        if (listed == name) return OperationKind::non_chunkable;
    }
    return OperationKind::unlisted;
}

// Suitability factor of an operation: chunkable work suits the GPU best.
inline constexpr double operation_factor(OperationKind kind) {
    switch (kind) {
        case OperationKind::chunkable: return 0.9;
        case OperationKind::non_chunkable: return 0.7;
        case OperationKind::unlisted: break;
    }
    return 0.5;
}

// ---------------------------------------------------------------------------
// Out-of-memory keywords.

constexpr KeywordPattern kw_out_of_memory = keyword("out of memory");
constexpr KeywordPattern kw_out_of_memory_error = keyword("outofmemoryerror");
constexpr KeywordPattern kw_cuda = keyword("cuda");
constexpr KeywordPattern kw_memory = keyword("memory");
constexpr KeywordPattern kw_allocat = keyword("allocat");  // allocate, allocation, allocating
constexpr KeywordPattern kw_failed = keyword("failed");
constexpr KeywordPattern kw_insufficient = keyword("insufficient");
constexpr KeywordPattern kw_gpu = keyword("gpu");

// The rules, in their order; the first that holds makes the error an
// out-of-memory error. Only the second looks at the type name. Messages that
// report running out of memory usually say so early, so the first rule
// searches directly.
inline bool looks_out_of_memory(const KeywordSearch& message, const KeywordSearch& type_name) {
    if (message.search(kw_out_of_memory)) return true;
    if (type_name.contains(kw_out_of_memory_error)) return true;
    const bool memory = message.contains(kw_memory);
    if (memory && message.contains(kw_cuda)) return true;
    if (message.contains(kw_allocat) && message.contains(kw_failed)) return true;
    if (memory && message.contains(kw_insufficient)) return true;
    return memory && message.contains(kw_gpu);
}

}  // namespace vantrel::device_planning
