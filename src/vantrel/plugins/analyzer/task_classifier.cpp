// vantrel.plugins.analyzer.task_classifier: static scoring of Python source
// text and the decision table that classes a function's workload.
//
// The keyword tables, the one-pass keyword scanner, the framework matcher and
// the score arithmetic live in the plain C++ headers beside this file. Here
// the texts are handed to them as the interpreter stores them, with
// str.lower() asked for only where the scan needs it (text with characters
// of two or four bytes), and the results are built from objects made once at
// import.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include <vantrel/module.hpp>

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

// A count's score for each count a table can give, made once; counts outside
// [0, size] score 0.0 below and 1.0 above.
template <std::size_t Size>
struct ScoreObjects {
    PyObject* by_count[Size + 1];  // strong, for the life of the process

    void make(double reciprocal) {
        for (std::size_t k = 0; k <= Size; ++k) {
            by_count[k] = Ref::steal(PyFloat_FromDouble(scaled_count(static_cast<std::int64_t>(k), reciprocal)))
                              .release();
        }
    }
    PyObject* get(std::int64_t count) const {
        if (count < 0) count = 0;
        // A count above the size scales past 1.0 and is clamped to it.
        if (count > static_cast<std::int64_t>(Size)) return one();
        return by_count[count];
    }
    static PyObject* one();
};

// Objects made once at import and used on every call. The module object lives
// for the rest of the process (the module record holds it), and so do these.
struct State {
    PyObject* lower;    // method names, interned
    PyObject* findall;
    PyObject* framework_keys[framework_count];      // interned
    PyObject* framework_patterns[framework_count];  // the compiled patterns, strong
    PyObject* zero;  // 0.0 and 1.0
    PyObject* one;
    ScoreObjects<15> cpu;
    ScoreObjects<10> memory;
    ScoreObjects<11> parallel;
    ScoreObjects<36> gpu_operation;
    ScoreObjects<13> large_data;
    ScoreObjects<25> numpy;
    ScoreObjects<18> pandas;
    ScoreObjects<18> sklearn;
    ScoreObjects<10> matches;  // quick_framework_score: a tenth per match
    std::optional<FrameworkMatcher> matcher;
};
State state;

template <std::size_t Size>
PyObject* ScoreObjects<Size>::one() {
    return state.one;
}

// Whether `re` counts a character as a word character in a str pattern.
bool is_word_character(std::uint32_t c) { return c == '_' || Py_UNICODE_ISALNUM(static_cast<Py_UCS4>(c)); }

// ===========================================================================
// Text access

// Strings made through the old wide-character API are filled in on first use
// before 3.12; later versions have no such strings.
void make_ready([[maybe_unused]] PyObject* text) {
#if !VANTREL_PY312_PLUS
    check(PyUnicode_READY(text));
#endif
}

// Calls `visit` with a str's code units and their count.
template <class Visit>
auto with_units(PyObject* text, Visit&& visit) {
    const void* data = PyUnicode_DATA(text);
    const auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text));
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND: return visit(static_cast<const Py_UCS1*>(data), length);
        case PyUnicode_2BYTE_KIND: return visit(static_cast<const Py_UCS2*>(data), length);
        default: return visit(static_cast<const Py_UCS4*>(data), length);
    }
}

// A str as the keyword scan reads it: the scan folds ASCII case itself, and
// lower-casing a character below 256 never makes ASCII of one that was not,
// so text of one-byte units is read as it is. Wider text is lower-cased by
// str.lower(), whose full rules can turn one character into several (U+0130)
// or a character beyond ASCII into an ASCII letter (U+212A).
class ScanText {
public:
    explicit ScanText(PyObject* text) {
        make_ready(text);
        if (PyUnicode_KIND(text) == PyUnicode_1BYTE_KIND) {
            text_ = text;
            return;
        }
        lowered_ = Ref::steal(PyObject_CallMethodNoArgs(text, state.lower));
        text_ = lowered_.get();
    }
    PyObject* get() const { return text_; }

private:
    Ref lowered_;
    PyObject* text_;  // borrowed from the caller, or `lowered_`
};

template <class Scanner>
typename Scanner::Found keywords_in(const Scanner& scanner, PyObject* text) {
    const ScanText scan_text(text);
    return with_units(scan_text.get(), [&](const auto* units, std::size_t length) {
        return scanner.scan(units, length);
    });
}

// None passes the str parameters' type test but has no text to scan.
void require_code(PyObject* code, const char* function) {
    if (code == Py_None) raise_format(PyExc_TypeError, "%s() argument 'code' must be str, not None", function);
}

// ===========================================================================
// Functions: indicator scoring

Ref score_indicators(Str code, Str function_name) {
    require_code(code.object, "score_indicators");
    using Found = decltype(indicator_scanner)::Found;
    const Found in_code = keywords_in(indicator_scanner, code.object);
    Found in_name{};
    if (function_name.object != Py_None && PyUnicode_GET_LENGTH(function_name.object) != 0) {
        in_name = keywords_in(indicator_scanner, function_name.object);
    }
    Ref result = Ref::steal(PyTuple_New(indicator_count));
    for (std::size_t t = 0; t < indicator_count; ++t) {
        const int count = indicator_scanner.count(searched_in_name[t] ? in_code | in_name : in_code, t);
        PyTuple_SET_ITEM(result.get(), t, Ref::steal(PyLong_FromLong(count)).release());
    }
    return result;
}

Ref normalize_scores(std::int32_t cpu_score, std::int32_t memory_score, std::int32_t parallel_score,
                     std::int32_t gpu_op_score, std::int32_t large_data_score) {
    PyObject* scores[normalized_count] = {state.cpu.get(cpu_score), state.memory.get(memory_score),
                                          state.parallel.get(parallel_score),
                                          state.gpu_operation.get(gpu_op_score),
                                          state.large_data.get(large_data_score)};
    Ref result = Ref::steal(PyTuple_New(normalized_count));
    for (std::size_t k = 0; k < normalized_count; ++k) PyTuple_SET_ITEM(result.get(), k, Py_NewRef(scores[k]));
    return result;
}

// ===========================================================================
// Functions: framework scoring

// The position of `framework` among the pattern keys (an exact,
// case-sensitive comparison), or nothing.
std::optional<std::size_t> framework_index(PyObject* framework) {
    if (framework == Py_None) return std::nullopt;
    for (std::size_t f = 0; f < framework_count; ++f) {
        PyObject* key = state.framework_keys[f];
        if (framework == key) return f;
    }
    make_ready(framework);
    if (!PyUnicode_IS_ASCII(framework)) return std::nullopt;
    const std::string_view name{static_cast<const char*>(PyUnicode_DATA(framework)),
                                static_cast<std::size_t>(PyUnicode_GET_LENGTH(framework))};
    for (std::size_t f = 0; f < framework_count; ++f) {
        if (name == framework_keys[f]) return f;
    }
    return std::nullopt;
}

Ref quick_framework_score(Str code, Str framework) {
    const std::optional<std::size_t> f = framework_index(framework.object);
    if (!f) return Ref::borrow(state.zero);
    if (code.object == Py_None) {
        // The compiled pattern raises the interpreter's own error for a
        // search of something that is not text.
        Ref found = Ref::steal(PyObject_CallMethodOneArg(state.framework_patterns[*f], state.findall, Py_None));
        return Ref::borrow(state.matches.get(check(static_cast<int>(PyObject_Length(found.get())))));
    }
    make_ready(code.object);
    const std::size_t matches = with_units(code.object, [&](const auto* units, std::size_t length) {
        return state.matcher->count(*f, units, length, is_word_character);
    });
    return Ref::borrow(state.matches.get(static_cast<std::int64_t>(matches)));
}

Ref score_framework_patterns(Str code) {
    require_code(code.object, "score_framework_patterns");
    const auto found = keywords_in(framework_scanner, code.object);
    PyObject* scores[] = {state.numpy.get(framework_scanner.count(found, 0)),
                          state.pandas.get(framework_scanner.count(found, 1)),
                          state.sklearn.get(framework_scanner.count(found, 2))};
    Ref result = Ref::steal(PyTuple_New(std::size(scores)));
    for (std::size_t k = 0; k < std::size(scores); ++k) PyTuple_SET_ITEM(result.get(), k, Py_NewRef(scores[k]));
    return result;
}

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

// The major version of a compute capability such as "8.6": the text before
// the first "." read by the interpreter's int() of a str, or nothing when
// that raises ValueError. A value outside 32 bits raises OverflowError.
std::optional<std::int32_t> capability_major(PyObject* capability) {
    make_ready(capability);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(capability);
    const Py_ssize_t dot = PyUnicode_FindChar(capability, '.', 0, length, 1);
    if (dot == -2) throw PythonError{};
    const Py_ssize_t end = dot < 0 ? length : dot;
    // Plain decimal digits, the usual case, are read here.
    if (PyUnicode_KIND(capability) == PyUnicode_1BYTE_KIND && end > 0 && end <= 9) {
        const Py_UCS1* digits = PyUnicode_1BYTE_DATA(capability);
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
    if (capability != Py_None && PyUnicode_GET_LENGTH(capability) != 0) {
        if (const std::optional<std::int32_t> major = capability_major(capability)) factor = capability_factor(*major);
    }
    return gpu_suitability(gpu_operation_score, gpu_data_size_score, cpu_intensity, factor);
}

double estimate_gpu_speedup(double gpu_operation_score, double gpu_data_size_score, bool gpu_available) {
    return gpu_speedup(gpu_operation_score, gpu_data_size_score, gpu_available);
}

double calculate_parallelization_potential(double base_parallel_score, double embarrassing_bonus,
                                           double sequential_penalty, double loop_chunking_potential) {
    return parallelization_potential(base_parallel_score, embarrassing_bonus, sequential_penalty,
                                     loop_chunking_potential);
}

double update_adaptive_threshold(double current_threshold, double success_rate, double learning_rate,
                                 double min_threshold, double max_threshold) {
    return adaptive_threshold(current_threshold, success_rate, learning_rate, min_threshold, max_threshold);
}

// ===========================================================================
// Function descriptions

constexpr Param indicator_params[] = {{"code", "str"}, {"function_name", "Optional[str]"}};
constexpr Param normalize_params[] = {{"cpu_score", "int"},
                                      {"memory_score", "int"},
                                      {"parallel_score", "int"},
                                      {"gpu_op_score", "int"},
                                      {"large_data_score", "int"}};
constexpr Param quick_params[] = {{"code", "str"}, {"framework", "Optional[str]"}};
constexpr Param framework_params[] = {{"code", "str"}};
constexpr Param workload_params[] = {{"cpu_intensity", "float"},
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
                                     {"gpu_available", "bool"}};
constexpr Param suitability_params[] = {{"gpu_operation_score", "float"},
                                        {"gpu_data_size_score", "float"},
                                        {"cpu_intensity", "float"},
                                        {"gpu_available", "bool"},
                                        {"compute_capability", "Optional[str]"}};
constexpr Param speedup_params[] = {
    {"gpu_operation_score", "float"}, {"gpu_data_size_score", "float"}, {"gpu_available", "bool"}};
constexpr Param parallelization_params[] = {{"base_parallel_score", "float"},
                                            {"embarrassing_bonus", "float"},
                                            {"sequential_penalty", "float"},
                                            {"loop_chunking_potential", "float"}};
constexpr Param threshold_params[] = {{"current_threshold", "float"},
                                      {"success_rate", "float"},
                                      {"learning_rate", "float"},
                                      {"min_threshold", "float"},
                                      {"max_threshold", "float"}};

const FunctionDef quick_framework_score_def{
    "quick_framework_score", nullptr,
    "Score of one framework (\"numpy\", \"pandas\" or \"sklearn\") in `code`: a tenth\n"
    "per match of its regular expression (case ignored, whole words), at most 1.0;\n"
    "0.0 for any other framework name.",
    quick_params, "float", bind<&quick_framework_score>()};
const FunctionDef calculate_gpu_suitability_def{
    "calculate_gpu_suitability", nullptr,
    "GPU suitability in [0.0, 1.0] from the operation, data-size and CPU scores,\n"
    "scaled by the major version of `compute_capability` (such as \"8.6\");\n"
    "0.0 without a GPU.",
    suitability_params, "float", bind<&calculate_gpu_suitability>()};
const FunctionDef estimate_gpu_speedup_def{
    "estimate_gpu_speedup", nullptr,
    "Expected speed-up on a GPU for the operation and data-size scores; 1.0 when\n"
    "no GPU is available or the operation score is 0.0.",
    speedup_params, "float", bind<&estimate_gpu_speedup>()};
const FunctionDef calculate_parallelization_potential_def{
    "calculate_parallelization_potential", nullptr,
    "Parallelisation score in [0.0, 1.0]: the base score plus a capped bonus and\n"
    "the loop-chunking potential, less a capped penalty.",
    parallelization_params, "float", bind<&calculate_parallelization_potential>()};
const FunctionDef score_indicators_def{
    "score_indicators", nullptr,
    "Counts of the distinct keywords of the seven indicator tables found in the\n"
    "lower-cased `code` (the GPU-operation and embarrassingly parallel tables are\n"
    "also searched in `function_name`): (cpu, memory, parallel, gpu_op,\n"
    "large_data, embarrassing, sequential).",
    indicator_params, "tuple", bind<&score_indicators>()};
const FunctionDef normalize_scores_def{
    "normalize_scores", nullptr,
    "The first five indicator counts as scores in [0.0, 1.0], each divided by\n"
    "the size of its keyword table.",
    normalize_params, "tuple", bind<&normalize_scores>()};
const FunctionDef score_framework_patterns_def{
    "score_framework_patterns", nullptr,
    "(numpy, pandas, sklearn) scores in [0.0, 1.0]: the share of each framework's\n"
    "keywords found in the lower-cased `code`.",
    framework_params, "tuple", bind<&score_framework_patterns>()};
const FunctionDef determine_workload_pattern_def{
    "determine_workload_pattern", nullptr,
    "The workload-pattern code (0 to 13) of the first decision rule that holds:\n"
    "framework thresholds, then GPU, parallel, CPU, memory and sequential rules.",
    workload_params, "int", bind<&determine_workload_pattern>()};
const FunctionDef update_adaptive_threshold_def{
    "update_adaptive_threshold", nullptr,
    "One feedback step: raise the threshold by `learning_rate` on a success rate\n"
    "above 0.8, lower it below 0.4, and keep it within [min_threshold,\n"
    "max_threshold].",
    threshold_params, "float", bind<&update_adaptive_threshold>()};

// ===========================================================================
// Module definition

void make_state() {
    state.lower = interned("lower");
    state.findall = interned("findall");
    state.zero = Ref::steal(PyFloat_FromDouble(0.0)).release();
    state.one = Ref::steal(PyFloat_FromDouble(1.0)).release();
    state.cpu.make(indicator_reciprocals[0]);
    state.memory.make(indicator_reciprocals[1]);
    state.parallel.make(indicator_reciprocals[2]);
    state.gpu_operation.make(indicator_reciprocals[3]);
    state.large_data.make(indicator_reciprocals[4]);
    state.numpy.make(framework_reciprocals[0]);
    state.pandas.make(framework_reciprocals[1]);
    state.sklearn.make(framework_reciprocals[2]);
    state.matches.make(0.1);
    state.matcher.emplace(is_word_character);
}

// Step 2 of the import: re.compile(pattern, re.IGNORECASE) for each key, in
// order, into the module's private table.
void compile_patterns(PyObject* re) {
    Ref compile = Ref::steal(PyObject_GetAttrString(re, "compile"));
    Ref ignorecase = Ref::steal(PyObject_GetAttrString(re, "IGNORECASE"));
    for (std::size_t f = 0; f < framework_count; ++f) {
        const std::string_view pattern = framework_patterns[f];
        Ref text = Ref::steal(PyUnicode_FromStringAndSize(pattern.data(), static_cast<Py_ssize_t>(pattern.size())));
        PyObject* args[] = {text.get(), ignorecase.get()};
        Ref compiled = Ref::steal(PyObject_Vectorcall(compile.get(), args, 2, nullptr));
        state.framework_keys[f] = interned(framework_keys[f].data());  // literals: NUL-terminated
        state.framework_patterns[f] = compiled.release();
    }
}

void module_body(PyObject* module) {
    make_state();
    Ref re = import_module(module, "re");
    compile_patterns(re.get());
    for (const FunctionDef* def :
         {&quick_framework_score_def, &calculate_gpu_suitability_def, &estimate_gpu_speedup_def,
          &calculate_parallelization_potential_def, &score_indicators_def, &normalize_scores_def,
          &score_framework_patterns_def, &determine_workload_pattern_def, &update_adaptive_threshold_def}) {
        add_function(module, *def);
    }
    log_banner(module, banner);
}

const ModuleDef module_def{"vantrel.plugins.analyzer.task_classifier", module_doc, &module_body};

}  // namespace
}  // namespace vantrel::task_classifier

VANTREL_MODULE(task_classifier, vantrel::task_classifier::module_def)
