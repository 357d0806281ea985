// Keyword tables of the task classifier and the scanner that finds every
// keyword of a group of tables in one pass over a text.
//
// Rules of use:
// - Keywords are lower-case ASCII. A scanner is an Aho-Corasick automaton
//   built at compile time from its tables; `scan` walks the text once and
//   reports which distinct keywords occur in it as contiguous substrings.
// - Texts are given as the interpreter stores strings: code units of 1, 2 or
//   4 bytes. The scan folds ASCII upper case to lower case; every other code
//   unit outside the keywords' alphabet interrupts a match. So a text must
//   come as its lower-case form would read to the keywords: text of one-byte
//   units may come as it is (lower-casing a character below 256 never yields
//   ASCII from non-ASCII), wider text must come through str.lower().
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vantrel::task_classifier {

using KeywordTable = std::span<const std::string_view>;

// ---------------------------------------------------------------------------
// Indicator tables, in the order of score_indicators' result.

inline constexpr std::string_view cpu_indicators[] = {
    "for", "while", "range", "numpy", "scipy", "math", "calculation", "compute",
    "algorithm", "sum", "prod", "dot", "matmul", "fft", "linalg",
};
inline constexpr std::string_view memory_indicators[] = {
    "array", "list", "dict", "pandas", "dataframe", "allocate", "buffer", "cache", "append", "extend",
};
inline constexpr std::string_view parallel_indicators[] = {
    "multiprocessing", "threading", "concurrent", "async", "parallel", "pool",
    "worker", "chunk", "batch", "processpoolexecutor", "threadpoolexecutor",
};
inline constexpr std::string_view gpu_operation_indicators[] = {
    "matmul", "dot", "tensordot", "@", "fft", "ifft", "rfft", "convolve", "correlate",
    "sum", "mean", "std", "var", "sin", "cos", "exp", "log", "sqrt", "power", "**",
    "add", "subtract", "multiply", "divide", "/", "*", "+", "-", "linalg",
    "linear_algebra", "array", "asarray", "zeros", "ones", "empty", "full",
};
inline constexpr std::string_view large_data_indicators[] = {
    "reshape", "resize", "huge", "large", "gigabyte", "gb", "million",
    "billion", "1e6", "1e9", "1024", "megabyte", "mb",
};
inline constexpr std::string_view embarrassing_indicators[] = {
    "workload", "benchmark", "intensive", "chunk_workload", "map", "apply", "vectorize", "broadcast",
};
inline constexpr std::string_view sequential_indicators[] = {
    "global", "nonlocal", "lock", "mutex", "synchronized", "sequential", "ordered", "dependencies",
};

inline constexpr KeywordTable indicator_tables[] = {
    cpu_indicators,         memory_indicators,       parallel_indicators,   gpu_operation_indicators,
    large_data_indicators, embarrassing_indicators, sequential_indicators,
};

// The tables whose keywords are also looked for in the function's name.
inline constexpr bool searched_in_name[] = {false, false, false, true, false, true, false};

// ---------------------------------------------------------------------------
// Framework keyword tables, in the order of score_framework_patterns' result.

inline constexpr std::string_view numpy_keywords[] = {
    "numpy", "np.", "ndarray", "array", "matrix", "vectorize", "broadcast", "ufunc", "dot",
    "matmul", "linalg", "fft", "sum", "mean", "std", "var", "min", "max", "argmax", "argmin",
    "reshape", "transpose", "concatenate", "stack", "split",
};
inline constexpr std::string_view pandas_keywords[] = {
    "pandas", "pd.", "dataframe", "series", "groupby", "apply", "agg", "transform", "merge",
    "join", "concat", "pivot", "melt", "query", "eval", "rolling", "resample", "sort_values",
};
inline constexpr std::string_view sklearn_keywords[] = {
    "sklearn", "fit", "predict", "transform", "score", "cross_val", "gridsearchcv",
    "randomizedsearchcv", "pipeline", "featureunion", "train_test_split", "classification",
    "regression", "clustering", "preprocessing", "model_selection", "metrics", "ensemble",
};

inline constexpr KeywordTable framework_tables[] = {numpy_keywords, pandas_keywords, sklearn_keywords};

// ---------------------------------------------------------------------------
// The automaton.

namespace detail {

template <std::size_t N>
constexpr std::size_t keyword_count(const KeywordTable (&tables)[N]) {
    std::size_t count = 0;
    for (KeywordTable table : tables) count += table.size();
    return count;
}

// One more than the characters of all keywords: enough states for the trie.
template <std::size_t N>
constexpr std::size_t state_bound(const KeywordTable (&tables)[N]) {
    std::size_t count = 1;
    for (KeywordTable table : tables) {
        for (std::string_view keyword : table) count += keyword.size();
    }
    return count;
}

// Class 0 stands for every code unit that occurs in no keyword; the others
// are numbered in order of first appearance.
template <std::size_t N>
constexpr std::array<std::uint8_t, 128> ascii_classes(const KeywordTable (&tables)[N]) {
    std::array<std::uint8_t, 128> classes{};
    std::uint8_t next = 1;
    for (KeywordTable table : tables) {
        for (std::string_view keyword : table) {
            for (char ch : keyword) {
                const auto c = static_cast<unsigned char>(ch);
                // Not a constant expression: a keyword that is not lower-case
                // ASCII stops the build.
                if (c >= 128 || (c >= 'A' && c <= 'Z')) throw "keywords are lower-case ASCII";
                if (classes[c] == 0) classes[c] = next++;
            }
        }
    }
    for (unsigned c = 'A'; c <= 'Z'; ++c) classes[c] = classes[c + ('a' - 'A')];
    return classes;
}

template <std::size_t N>
constexpr std::size_t class_count(const KeywordTable (&tables)[N]) {
    std::size_t count = 0;
    for (std::uint8_t c : ascii_classes(tables)) count = c > count ? c : count;
    return count + 1;
}

}  // namespace detail

// Keywords found in a text, one bit per distinct keyword of the scanner.
template <std::size_t Words>
using KeywordSet = std::array<std::uint64_t, Words>;

template <std::size_t Words>
constexpr KeywordSet<Words> operator|(const KeywordSet<Words>& a, const KeywordSet<Words>& b) {
    KeywordSet<Words> result{};
    for (std::size_t w = 0; w < Words; ++w) result[w] = a[w] | b[w];
    return result;
}

// `Tables` tables of `Keywords` keywords in all, `States` trie states at
// most, `Classes` character classes. States are numbered so that those where
// some keyword ends come last: the scan tests one comparison per character.
template <std::size_t Tables, std::size_t Keywords, std::size_t States, std::size_t Classes>
class KeywordScanner {
public:
    static constexpr std::size_t words = (Keywords + 63) / 64;
    using Found = KeywordSet<words>;

    constexpr explicit KeywordScanner(const KeywordTable (&tables)[Tables]) {
        const std::array<std::uint8_t, 128> ascii = detail::ascii_classes(tables);
        for (std::size_t c = 0; c < 256; ++c) class_of_[c] = c < 128 ? ascii[c] : 0;

        // Distinct keywords and the set of each table.
        std::string_view distinct[Keywords]{};
        std::size_t distinct_count = 0;
        for (std::size_t t = 0; t < Tables; ++t) {
            for (std::string_view keyword : tables[t]) {
                longest_ = keyword.size() > longest_ ? keyword.size() : longest_;
                std::size_t id = 0;
                while (id < distinct_count && distinct[id] != keyword) ++id;
                if (id == distinct_count) distinct[distinct_count++] = keyword;
                table_sets_[t][id / 64] |= std::uint64_t{1} << (id % 64);
            }
        }

        // The trie, with each state's own keyword.
        int child[States][Classes]{};
        Found output[States]{};
        std::size_t state_count = 1;
        for (std::size_t id = 0; id < distinct_count; ++id) {
            std::size_t s = 0;
            for (char ch : distinct[id]) {
                const std::uint8_t k = ascii[static_cast<unsigned char>(ch)];
                if (child[s][k] == 0) child[s][k] = static_cast<int>(state_count++);
                s = static_cast<std::size_t>(child[s][k]);
            }
            output[s][id / 64] |= std::uint64_t{1} << (id % 64);
        }

        // Breadth first: failure links turn the trie into a complete
        // transition table, and each state inherits the keywords that end
        // at its failure state.
        std::size_t fail[States]{};
        std::size_t next[States][Classes]{};
        std::size_t queue[States]{};
        std::size_t head = 0, tail = 0;
        for (std::size_t k = 1; k < Classes; ++k) {
            if (child[0][k] != 0) {
                const auto s = static_cast<std::size_t>(child[0][k]);
                next[0][k] = s;
                queue[tail++] = s;
            }
        }
        while (head < tail) {
            const std::size_t s = queue[head++];
            output[s] = output[s] | output[fail[s]];
            for (std::size_t k = 0; k < Classes; ++k) {
                if (k != 0 && child[s][k] != 0) {
                    const auto t = static_cast<std::size_t>(child[s][k]);
                    fail[t] = next[fail[s]][k];
                    next[s][k] = t;
                    queue[tail++] = t;
                } else {
                    next[s][k] = next[fail[s]][k];
                }
            }
        }

        // Renumber: states without keywords first (the root stays 0).
        std::size_t number[States]{};
        std::size_t n = 0;
        for (std::size_t pass = 0; pass < 2; ++pass) {
            for (std::size_t s = 0; s < state_count; ++s) {
                if (empty(output[s]) == (pass == 0)) number[s] = n++;
            }
            if (pass == 0) first_output_state_ = static_cast<std::uint16_t>(n);
        }
        for (std::size_t s = 0; s < state_count; ++s) {
            for (std::size_t k = 0; k < Classes; ++k) {
                next_[number[s]][k] = static_cast<std::uint16_t>(number[next[s][k]]);
            }
            if (number[s] >= first_output_state_) found_at_[number[s] - first_output_state_] = output[s];
        }
    }

    // The distinct keywords occurring in `text`.
    //
    // Each step of the automaton waits for the one before, so a text is read
    // as up to eight parts side by side, one state each, interleaved so the
    // processor overlaps their steps. A part starts reading as many
    // characters early as the longest keyword has, less one: every keyword
    // that ends inside a part is then seen whole by that part's state. A
    // text is split only where each part is several such overlaps long.
    template <class Unit>
    Found scan(const Unit* text, std::size_t length) const {
        const std::size_t overlap = longest_ - 1;
        if (length >= 8 * 4 * overlap) return scan_parts<8>(text, length);
        if (length >= 4 * 4 * overlap) return scan_parts<4>(text, length);
        if (length >= 2 * 4 * overlap) return scan_parts<2>(text, length);
        Found found{};
        scan_rest(text, text + length, 0, found);
        return found;
    }

    // How many keywords of table `t` are in `found`.
    int count(const Found& found, std::size_t t) const {
        int total = 0;
        for (std::size_t w = 0; w < words; ++w) total += std::popcount(found[w] & table_sets_[t][w]);
        return total;
    }

private:
    template <std::size_t Lanes, class Unit>
    Found scan_parts(const Unit* text, std::size_t length) const {
        const std::size_t overlap = longest_ - 1;
        const std::size_t part = length / Lanes;
        const Unit* begin[Lanes];
        std::uint16_t state[Lanes] = {};
        for (std::size_t k = 0; k < Lanes; ++k) begin[k] = text + (k == 0 ? 0 : k * part - overlap);
        Found found{};
        for (std::size_t i = 0; i < part; ++i) {
            for (std::size_t k = 0; k < Lanes; ++k) {
                const std::uint16_t s = next_[state[k]][class_of(begin[k][i])];
                state[k] = s;
                if (s >= first_output_state_) add(found, s);
            }
        }
        // What is left of each part: the overlap, and the remainder of the
        // division in the last part.
        for (std::size_t k = 0; k < Lanes; ++k) {
            scan_rest(begin[k] + part, k + 1 == Lanes ? text + length : text + (k + 1) * part, state[k], found);
        }
        return found;
    }

    template <class Unit>
    void scan_rest(const Unit* at, const Unit* end, std::uint16_t s, Found& found) const {
        for (; at < end; ++at) {
            s = next_[s][class_of(*at)];
            if (s >= first_output_state_) add(found, s);
        }
    }

    void add(Found& found, std::uint16_t s) const {
        const Found& more = found_at_[s - first_output_state_];
        for (std::size_t w = 0; w < words; ++w) found[w] |= more[w];
    }

    static constexpr bool empty(const Found& set) {
        for (std::uint64_t word : set) {
            if (word != 0) return false;
        }
        return true;
    }

    template <class Unit>
    std::uint8_t class_of(Unit c) const {
        if constexpr (sizeof(Unit) == 1) {
            return class_of_[c];
        } else {
            return c < 256 ? class_of_[c] : 0;
        }
    }

    std::uint8_t class_of_[256]{};
    std::uint16_t next_[States][Classes]{};
    std::uint16_t first_output_state_ = 0;
    std::size_t longest_ = 0;  // characters of the longest keyword
    Found found_at_[States]{};
    Found table_sets_[Tables]{};
};

template <std::size_t N, const KeywordTable (&Tables)[N]>
using ScannerFor = KeywordScanner<N, detail::keyword_count(Tables), detail::state_bound(Tables),
                                  detail::class_count(Tables)>;

inline constexpr ScannerFor<std::size(indicator_tables), indicator_tables> indicator_scanner{indicator_tables};
inline constexpr ScannerFor<std::size(framework_tables), framework_tables> framework_scanner{framework_tables};

}  // namespace vantrel::task_classifier
