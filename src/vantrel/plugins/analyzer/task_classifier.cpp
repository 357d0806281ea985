// vantrel.plugins.analyzer.task_classifier: static scoring of Python source
// text and the decision table that classes a function's workload.
//
// The keyword tables, the one-pass keyword scanner, the framework matcher and
// the score arithmetic live in the plain C++ headers beside this file. Here
// the texts are handed to them as the interpreter stores them, with
// str.lower() asked for only where the scan needs it (text beyond ASCII),
// and the results are built from objects made once at import.
//
// Without the GIL each call is one atomic step as it is: the module writes
// no state after import (the scanners and the matcher are constant tables,
// the score objects and compiled patterns are made by the module body and
// only read), and a call reads only its own arguments, immutable strs.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <vantrel/convert.hpp>
#include <vantrel/module.hpp>
#include <vantrel/text.hpp>

#include "framework_match.hpp"
#include "keyword_scan.hpp"
#include "workload_rules.hpp"

namespace vantrel::task_classifier {
namespace {

// ===========================================================================
// Constants and tables

constexpr const char* module_doc =
    "Static scoring of Python source text and workload classification: keyword\n"
    "indicator counts and their scores, framework scores by regular expression\n"
    "and by keyword, GPU suitability and speed-up estimates, and the decision\n"
    "table that maps scores to one of fourteen workload-pattern codes.\n"
    "\n"
    "Every function is pure: it keeps no state and may be called from any\n"
    "number of threads.";

constexpr const char* banner = "Vantrel Task Classifier Kiln module loaded - IP protected";

constexpr std::size_t indicator_count = std::size(indicator_tables);
constexpr std::size_t normalized_count = std::size(indicator_reciprocals);

// Whether `re` counts a character as a word character in a str pattern.
bool is_word_character(std::uint32_t c) { return c == '_' || Py_UNICODE_ISALNUM(static_cast<Py_UCS4>(c)); }

// ===========================================================================
// State

// The score of each count a table can give, made once. Callers of
// normalize_scores may pass any 32-bit count; those outside [0, size] are
// scored when asked.
template <std::size_t Size>
struct ScoreObjects {
    double reciprocal;
    PyObject* by_count[Size + 1];

    explicit ScoreObjects(double reciprocal_of_size) : reciprocal(reciprocal_of_size) {
        for (std::size_t k = 0; k <= Size; ++k) by_count[k] = score(static_cast<std::int64_t>(k)).release();
    }
    Ref score(std::int64_t count) const { return Ref::steal(PyFloat_FromDouble(scaled_count(count, reciprocal))); }
    Ref get(std::int64_t count) const {
        if (count < 0 || count > static_cast<std::int64_t>(Size)) return score(count);
        return Ref::borrow(by_count[count]);
    }
};

// Objects made once at import and used on every call.
struct State {
    Interned lower{"lower"};
    Interned findall{"findall"};
    Interned pattern_keys[framework_count]{  // the keys are string literals: NUL-terminated
        Interned{framework_keys[0].data()}, Interned{framework_keys[1].data()}, Interned{framework_keys[2].data()}};
    // The compiled patterns, filled in by the module body once `re` is
    // imported; the module's private table.
    PyObject* compiled_patterns[framework_count] = {};
    ScoreObjects<std::size(cpu_indicators)> cpu{indicator_reciprocals[0]};
    ScoreObjects<std::size(memory_indicators)> memory{indicator_reciprocals[1]};
    ScoreObjects<std::size(parallel_indicators)> parallel{indicator_reciprocals[2]};
    ScoreObjects<std::size(gpu_operation_indicators)> gpu_operation{indicator_reciprocals[3]};
    ScoreObjects<std::size(large_data_indicators)> large_data{indicator_reciprocals[4]};
    ScoreObjects<std::size(numpy_keywords)> numpy{framework_reciprocals[0]};
    ScoreObjects<std::size(pandas_keywords)> pandas{framework_reciprocals[1]};
    ScoreObjects<std::size(sklearn_keywords)> sklearn{framework_reciprocals[2]};
    ScoreObjects<10> matches{0.1};  // quick_framework_score: a tenth per match
    FrameworkMatcher matcher{is_word_character};
};
ModuleState<State> state;

// ===========================================================================
// Text access

// Whether a str (or None) holds at least one character.
bool has_text(PyObject* text) { return text != Py_None && code_units(text).length != 0; }

// The keywords of `scanner` in a str lower-cased as str.lower() does: the
// scan folds ASCII case itself, so ASCII text is read in place and only
// other text is lowered by the interpreter.
template <class Scanner>
typename Scanner::Found keywords_in(const Scanner& scanner, PyObject* text) {
    const LoweredText lowered(text, state->lower);
    return with_units(lowered.units(), [&](const auto* units, std::size_t length) {
        return scanner.scan(units, length);
    });
}

// ===========================================================================
// Functions: indicator scoring

Ref score_indicators(Str code, Str function_name) {
    require_str(code, "score_indicators", "code");
    using Found = decltype(indicator_scanner)::Found;
    const Found in_code = keywords_in(indicator_scanner, code.object);
    Found in_name{};
    if (has_text(function_name.object)) {
        in_name = keywords_in(indicator_scanner, function_name.object);
    }
    Ref result = Ref::steal(PyTuple_New(indicator_count));
    for (std::size_t t = 0; t < indicator_count; ++t) {
        const int count = indicator_scanner.count(searched_in_name[t] ? in_code | in_name : in_code, t);
        PyTuple_SET_ITEM(result.get(), t, Ref::steal(PyLong_FromLong(count)).release());
    }
    return result;
}

constexpr auto score_indicators_decl = declare<&score_indicators>(
    "score_indicators", {{"code", "str"}, {"function_name", "Optional[str]"}}, "tuple",
    "Counts of the distinct keywords of the seven indicator tables found in the\n"
    "lower-cased `code` (the GPU-operation and embarrassingly parallel tables are\n"
    "also searched in `function_name`): (cpu, memory, parallel, gpu_op,\n"
    "large_data, embarrassing, sequential).");

Ref normalize_scores(std::int32_t cpu_score, std::int32_t memory_score, std::int32_t parallel_score,
                     std::int32_t gpu_op_score, std::int32_t large_data_score) {
    Ref scores[normalized_count] = {state->cpu.get(cpu_score), state->memory.get(memory_score),
                                    state->parallel.get(parallel_score), state->gpu_operation.get(gpu_op_score),
                                    state->large_data.get(large_data_score)};
    Ref result = Ref::steal(PyTuple_New(normalized_count));
    for (std::size_t k = 0; k < normalized_count; ++k) PyTuple_SET_ITEM(result.get(), k, scores[k].release());
    return result;
}

constexpr auto normalize_scores_decl = declare<&normalize_scores>(
    "normalize_scores",
    {{"cpu_score", "int"},
     {"memory_score", "int"},
     {"parallel_score", "int"},
     {"gpu_op_score", "int"},
     {"large_data_score", "int"}},
    "tuple",
    "The first five indicator counts as scores in [0.0, 1.0], each divided by\n"
    "the size of its keyword table.");

// ===========================================================================
// Functions: framework scoring

// The position of `framework` among the pattern keys (an exact,
// case-sensitive comparison), or nothing.
std::optional<std::size_t> framework_index(PyObject* framework) {
    if (framework == Py_None) return std::nullopt;
    for (std::size_t f = 0; f < framework_count; ++f) {
        if (framework == state->pattern_keys[f].get()) return f;
    }
    const TextUnits units = code_units(framework);
    // One-byte units beyond ASCII never equal a key's.
    if (units.unit_size != 1) return std::nullopt;
    const std::string_view name{static_cast<const char*>(units.data), units.length};
    for (std::size_t f = 0; f < framework_count; ++f) {
        if (name == framework_keys[f]) return f;
    }
    return std::nullopt;
}

Ref quick_framework_score(Str code, Str framework) {
    const std::optional<std::size_t> f = framework_index(framework.object);
    if (!f) return state->matches.get(0);
    if (code.object == Py_None) {
        // The compiled pattern raises the interpreter's own error for a
        // search of something that is not text.
        Ref found = Ref::steal(PyObject_CallMethodOneArg(state->compiled_patterns[*f], state->findall, Py_None));
        const Py_ssize_t count = PyObject_Length(found.get());
        if (count < 0) throw PythonError{};
        return state->matches.get(count);
    }
    const std::size_t matches = with_units(code_units(code.object), [&](const auto* units, std::size_t length) {
        return state->matcher.count(*f, units, length, is_word_character);
    });
    return state->matches.get(static_cast<std::int64_t>(matches));
}

constexpr auto quick_framework_score_decl = declare<&quick_framework_score>(
    "quick_framework_score", {{"code", "str"}, {"framework", "Optional[str]"}}, "float",
    "Score of one framework (\"numpy\", \"pandas\" or \"sklearn\") in `code`: a tenth\n"
    "per match of its regular expression (case ignored, whole words), at most 1.0;\n"
    "0.0 for any other framework name.");

Ref score_framework_patterns(Str code) {
    require_str(code, "score_framework_patterns", "code");
    const auto found = keywords_in(framework_scanner, code.object);
    Ref scores[] = {state->numpy.get(framework_scanner.count(found, 0)),
                    state->pandas.get(framework_scanner.count(found, 1)),
                    state->sklearn.get(framework_scanner.count(found, 2))};
    Ref result = Ref::steal(PyTuple_New(std::size(scores)));
    for (std::size_t k = 0; k < std::size(scores); ++k) PyTuple_SET_ITEM(result.get(), k, scores[k].release());
    return result;
}

constexpr auto score_framework_patterns_decl = declare<&score_framework_patterns>(
    "score_framework_patterns", {{"code", "str"}}, "tuple",
    "(numpy, pandas, sklearn) scores in [0.0, 1.0]: the share of each framework's\n"
    "keywords found in the lower-cased `code`.");

// ===========================================================================
// Functions: workload decision

std::int32_t determine_workload_pattern(double cpu_intensity, double memory_intensity,
                                        double parallelization_potential, double gpu_suitability,
                                        double gpu_operation_score, double numpy_score, double pandas_score,
                                        double sklearn_score, std::int32_t sequential_count,
                                        std::int32_t embarrassing_count, double cpu_threshold,
                                        double memory_threshold, double gpu_threshold, double numpy_threshold,
                                        double pandas_threshold, double sklearn_threshold, bool gpu_available) {
    const WorkloadScores scores{cpu_intensity,       memory_intensity, parallelization_potential,
                                gpu_suitability,     gpu_operation_score, numpy_score,
                                pandas_score,        sklearn_score,    sequential_count,
                                embarrassing_count};
    const WorkloadThresholds thresholds{cpu_threshold,   memory_threshold, gpu_threshold,
                                        numpy_threshold, pandas_threshold, sklearn_threshold};
    return static_cast<std::int32_t>(decide_workload(scores, thresholds, gpu_available));
}

constexpr auto determine_workload_pattern_decl = declare<&determine_workload_pattern>(
    "determine_workload_pattern",
    {{"cpu_intensity", "float"},
     {"memory_intensity", "float"},
     {"parallelization_potential", "float"},
     {"gpu_suitability", "float"},
     {"gpu_operation_score", "float"},
     {"numpy_score", "float"},
     {"pandas_score", "float"},
     {"sklearn_score", "float"},
     {"sequential_count", "int"},
     {"embarrassing_count", "int"},
     {"cpu_threshold", "float"},
     {"memory_threshold", "float"},
     {"gpu_threshold", "float"},
     {"numpy_threshold", "float"},
     {"pandas_threshold", "float"},
     {"sklearn_threshold", "float"},
     {"gpu_available", "bool"}},
    "int",
    "The workload-pattern code (0 to 13) of the first decision rule that holds:\n"
    "framework thresholds, then GPU, parallel, CPU, memory and sequential rules.");

// The major version of a compute capability such as "8.6": the text before
// the first "." read by the interpreter's int() of a str, or nothing when
// that raises ValueError. A value outside 32 bits raises OverflowError.
// `capability` is a str of at least one character.
std::optional<std::int32_t> capability_major(PyObject* capability) {
    const TextUnits units = code_units(capability);
    const auto length = static_cast<Py_ssize_t>(units.length);
    const Py_ssize_t dot = PyUnicode_FindChar(capability, '.', 0, length, 1);
    if (dot == -2) throw PythonError{};
    const Py_ssize_t end = dot < 0 ? length : dot;
    // Plain decimal digits, the usual case, are read here.
    if (units.unit_size == 1 && end > 0 && end <= 9) {
        const auto* digits = static_cast<const unsigned char*>(units.data);
        std::int32_t value = 0;
        Py_ssize_t i = 0;
        while (i < end && digits[i] >= '0' && digits[i] <= '9') value = value * 10 + (digits[i++] - '0');
        if (i == end) return value;
    }
    Ref part = Ref::steal(PyUnicode_Substring(capability, 0, end));
    Ref major = Ref::steal_or_null(PyLong_FromUnicodeObject(part.get(), 10));
    if (!major) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw PythonError{};
        PyErr_Clear();
        return std::nullopt;
    }
    return to_int32(major.get());
}

double calculate_gpu_suitability(double gpu_operation_score, double gpu_data_size_score, double cpu_intensity,
                                 bool gpu_available, Str compute_capability) {
    if (!gpu_available) return 0.0;
    double factor = 1.0;
    PyObject* capability = compute_capability.object;
    if (has_text(capability)) {
        if (const std::optional<std::int32_t> major = capability_major(capability)) factor = capability_factor(*major);
    }
    return gpu_suitability(gpu_operation_score, gpu_data_size_score, cpu_intensity, factor);
}

constexpr auto calculate_gpu_suitability_decl = declare<&calculate_gpu_suitability>(
    "calculate_gpu_suitability",
    {{"gpu_operation_score", "float"},
     {"gpu_data_size_score", "float"},
     {"cpu_intensity", "float"},
     {"gpu_available", "bool"},
     {"compute_capability", "Optional[str]"}},
    "float",
    "GPU suitability in [0.0, 1.0] from the operation, data-size and CPU scores,\n"
    "scaled by the major version of `compute_capability` (such as \"8.6\");\n"
    "0.0 without a GPU.");

double estimate_gpu_speedup(double gpu_operation_score, double gpu_data_size_score, bool gpu_available) {
    return gpu_speedup(gpu_operation_score, gpu_data_size_score, gpu_available);
}

constexpr auto estimate_gpu_speedup_decl = declare<&estimate_gpu_speedup>(
    "estimate_gpu_speedup",
    {{"gpu_operation_score", "float"}, {"gpu_data_size_score", "float"}, {"gpu_available", "bool"}},
    "float",
    "Expected speed-up on a GPU for the operation and data-size scores; 1.0 when\n"
    "no GPU is available or the operation score is 0.0.");

double calculate_parallelization_potential(double base_parallel_score, double embarrassing_bonus,
                                           double sequential_penalty, double loop_chunking_potential) {
    return parallelization_potential(base_parallel_score, embarrassing_bonus, sequential_penalty,
                                     loop_chunking_potential);
}

constexpr auto calculate_parallelization_potential_decl = declare<&calculate_parallelization_potential>(
    "calculate_parallelization_potential",
    {{"base_parallel_score", "float"},
     {"embarrassing_bonus", "float"},
     {"sequential_penalty", "float"},
     {"loop_chunking_potential", "float"}},
    "float",
    "Parallelisation score in [0.0, 1.0]: the base score plus a capped bonus and\n"
    "the loop-chunking potential, less a capped penalty.");

double update_adaptive_threshold(double current_threshold, double success_rate, double learning_rate,
                                 double min_threshold, double max_threshold) {
    return adaptive_threshold(current_threshold, success_rate, learning_rate, min_threshold, max_threshold);
}

constexpr auto update_adaptive_threshold_decl = declare<&update_adaptive_threshold>(
    "update_adaptive_threshold",
    {{"current_threshold", "float"},
     {"success_rate", "float"},
     {"learning_rate", "float"},
     {"min_threshold", "float"},
     {"max_threshold", "float"}},
    "float",
    "One feedback step: raise the threshold by `learning_rate` on a success rate\n"
    "above 0.8, lower it below 0.4, and keep it within [min_threshold,\n"
    "max_threshold].");

// ===========================================================================
// Module definition

// The module's private pattern table: re.compile(pattern, re.IGNORECASE) for
// each key, in key order, through whatever `re.compile` is at import. A
// failure fails the import.
void compile_patterns(PyObject* re) {
    Ref compile = Ref::steal(PyObject_GetAttrString(re, "compile"));
    Ref ignorecase = Ref::steal(PyObject_GetAttrString(re, "IGNORECASE"));
    for (std::size_t f = 0; f < framework_count; ++f) {
        const std::string_view pattern = framework_patterns[f];
        Ref text = ascii_str(pattern);
        PyObject* args[] = {text.get(), ignorecase.get()};
        Ref compiled = Ref::steal(PyObject_Vectorcall(compile.get(), args, 2, nullptr));
        state->compiled_patterns[f] = compiled.release();
    }
}

void module_body(PyObject* module) {
    state.create();
    Ref re = import_module(module, "re");
    compile_patterns(re.get());
    add_functions(module, quick_framework_score_decl, calculate_gpu_suitability_decl, estimate_gpu_speedup_decl,
                  calculate_parallelization_potential_decl, score_indicators_decl, normalize_scores_decl,
                  score_framework_patterns_decl, determine_workload_pattern_decl, update_adaptive_threshold_decl);
    log_banner(module, banner);
}

const ModuleDef module_def{"vantrel.plugins.analyzer.task_classifier", module_doc, &module_body, Gil::not_used};

}  // namespace
}  // namespace vantrel::task_classifier

VANTREL_MODULE(task_classifier, vantrel::task_classifier::module_def)
