// vantrel.plugins.analyzer.adaptation_policy: the rules by which the
// orchestrator adapts its worker pools. Five functions analyse histories
// (performance, workload characteristics, pattern names, allocations) and six
// decide whether, and how urgently, to switch pools.
//
// The rules live in the plain C++ headers beside this file (history_scans.hpp,
// decision_rules.hpp); here the arguments are converted, history entries are
// read into doubles and fed to the scans, and the results are built. Every
// function is pure and may be called from any number of threads.
//
// Without the GIL each call stays one atomic step wherever the GIL made it
// one. The module keeps no state written after import; the callers' objects
// are what other threads may change meanwhile:
// - a caller's list is read in place under its critical section
//   (ListItems), so its size and items cannot change while the reading runs
//   no Python code;
// - an item whose reading can run Python code (an entry that is not an
//   exact tuple or list of two plain numbers, a value without an exact
//   type) is held by a strong reference, the list let go while it is read,
//   and the list read again afterwards: the point where the GIL, too, let
//   other code in;
// - a history entry that is a list may be changed by another thread, so it
//   is read under its own critical section, nested in the history's
//   (scan_list_entries). Should taking it have to wait, the history's section
//   is suspended meanwhile, as a blocking call suspends it: that reading is
//   then atomic entry by entry only;
// - dict values are read as strong references (dict_item).
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include <vantrel/module.hpp>
#include <vantrel/sync.hpp>
#include <vantrel/text.hpp>
#include <vantrel/tuple.hpp>
#include <vantrel/unpack.hpp>

#include "decision_rules.hpp"
#include "history_scans.hpp"

namespace vantrel::adaptation_policy {
namespace {

// ===========================================================================
// Constants and tables

constexpr const char* module_doc =
    "Adaptation policy: analysis of performance, workload and allocation\n"
    "histories, and the rules that decide whether, and how urgently, to switch\n"
    "worker pools.\n"
    "\n"
    "Every function is pure: it keeps no state and may be called from any\n"
    "number of threads.";

constexpr const char* banner = "Vantrel Adaptation Policy Kiln module loaded - IP protected";
constexpr const char* build_token = "m5-int-widening-2026-06-09";

// ===========================================================================
// State

// Objects made once at import and used on every call.
struct State {
    Interned mixed{"mixed"};  // the name when no pattern dominates
    Interned parallelization_potential{"parallelization_potential"};  // dict keys
    Interned cpu_intensity{"cpu_intensity"};
    Interned memory_intensity{"memory_intensity"};
    Number zero{0};  // the index of a timestamp in an entry
    // Fixed results, made once by the module body; tuples are immutable, so
    // every call may hand out the same one.
    PyObject* no_change = nullptr;      // (False, 0.0, 0.0, 0.0)
    PyObject* no_prediction = nullptr;  // (0, 0, 0.0)

    std::array<PyObject*, 3> characteristics() const {
        return {parallelization_potential, cpu_intensity, memory_intensity};
    }
};
ModuleState<State> state;

void make_fixed_results() {
    state->no_change = tuple_of(false, 0.0, 0.0, 0.0).release();
    state->no_prediction = tuple_of(0, 0, 0.0).release();
}

// Equality of two names that are exact str objects or None; runs no Python
// code and cannot fail. Equal ready strings share their storage kind, so
// their lengths, kinds and code units are compared directly.
bool same_name(PyObject* a, PyObject* b) {
    if (a == b) return true;
    if (a == Py_None || b == Py_None) return false;
    if (!compat::str_is_ready(a) || !compat::str_is_ready(b)) return PyUnicode_Compare(a, b) == 0;
    const Py_ssize_t length = PyUnicode_GET_LENGTH(a);
    if (length != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<std::size_t>(length) * PyUnicode_KIND(a)) ==
           0;
}

[[noreturn]] void raise_no_len() { raise(PyExc_TypeError, "object of type 'NoneType' has no len()"); }

// ===========================================================================
// History entries

struct Pair {
    double first;
    double second;
};

// An item of an entry as a double: exact numbers in place (no object made),
// anything else through the interpreter's float conversion.
double item_value(PyObject* item) {
    double value = 0.0;
    if (read_exact_real(item, value)) return value;
    return to_double(item);
}

// An entry that `scan_plain_entries` did not take: unpacked into exactly two
// items, both converted. The caller holds the entry (reading it can run
// Python code that changes the list it came from) and holds no list's
// critical section.
[[gnu::noinline]] Pair read_pair(PyObject* entry) {
    const std::array<Ref, 2> items = unpack_exactly<2>(entry);
    const double first = item_value(items[0].get());
    return {first, item_value(items[1].get())};
}

// The two items of an entry that is an exact tuple of length two, or null.
// With the GIL an exact list of length two is read in place as well;
// without it another thread may change such a list while the history is
// read, so `scan_list_entries` reads it under its own critical section.
inline PyObject* const* two_items(PyObject* entry) noexcept {
    if (PyTuple_CheckExact(entry)) [[likely]] {
        return PyTuple_GET_SIZE(entry) == 2 ? &PyTuple_GET_ITEM(entry, 0) : nullptr;
    }
    if constexpr (!VANTREL_FREE_THREADED) {
        if (PyList_CheckExact(entry) && PyList_GET_SIZE(entry) == 2) return &PyList_GET_ITEM(entry, 0);
    }
    return nullptr;
}

// Feeds entries from `begin` on to `scan` while `two_items` takes them and
// both items are exact floats or ints the interpreter stores in one piece,
// and returns the index of the first entry that is not (or `end`). The
// caller holds the list's critical section; reading such entries runs no
// Python code, so nothing can change the list meanwhile. Nothing here calls
// out of the loop, so the scan's accumulators stay in registers; it works on
// a copy for that reason.
template <class Scan>
[[gnu::noinline]] Py_ssize_t scan_plain_entries(PyObject* const* entries, Py_ssize_t begin, Py_ssize_t end,
                                                Scan& scan) noexcept {
    Scan local = scan;
    Py_ssize_t i = begin;
    // While the history fits the caches the loop is bound by its own
    // instructions; unrolling it takes about a sixth off each entry.
#pragma GCC unroll 8
    for (; i < end; ++i) {
        PyObject* const* items = two_items(entries[i]);
        if (items == nullptr) break;
        double first, second;
        if (!read_small_real(items[0], first) || !read_small_real(items[1], second)) break;
        local.add(first, second);
    }
    scan = local;
    return i;
}

// The entry `scan_plain_entries` stopped at, when `two_items` takes it and
// its items are exact floats or ints that fit 64 bits (an int too wide to be
// read in place, such as a timestamp in seconds from 3.12 on). Runs no Python
// code.
[[gnu::noinline]] bool read_plain_pair(PyObject* entry, Pair& pair) noexcept {
    PyObject* const* items = two_items(entry);
    return items != nullptr && read_plain_real(items[0], pair.first) && read_plain_real(items[1], pair.second);
}

// Without the GIL: feeds entries from `begin` on to `scan` while they are
// exact lists (other than the history itself) of two plain numbers, each
// read under its own critical section nested in the history's (read in
// place as `list`), and returns the index of the first entry it did not
// feed. Taking an entry's section may wait, and a thread that waits has its
// other sections suspended: another thread may then change the history,
// even drop the entry. So each entry is held meanwhile, the history's size
// and items are read again for the next one, and the reference is let go
// here only while the history still holds the entry where it was. Else it
// is handed over in `held` (empty on entry), to be let go once the history
// is: fed already when `fed` says so, or for `read_pair` to read.
template <class Scan>
[[maybe_unused]] Py_ssize_t scan_list_entries(PyObject* history, const ListItems& list, Py_ssize_t begin,
                                              Scan& scan, Ref& held, bool& fed) {
    Scan local = scan;
    Py_ssize_t i = begin;
    for (; i < list.size(); ++i) {
        PyObject* const item = list[i];
        if (!PyList_CheckExact(item) || item == history) break;
        Ref entry = Ref::borrow(item);
        Pair pair;
        bool plain;
        {
            const ListItems items(item);
            plain = items.size() == 2 && read_plain_real(items[0], pair.first) &&
                    read_plain_real(items[1], pair.second);
        }
        if (plain) local.add(pair.first, pair.second);
        if (!plain || i >= list.size() || list[i] != item) {
            held = std::move(entry);
            fed = plain;
            break;
        }
    }
    scan = local;
    return i;
}

// Feeds every entry of `history` (an exact list), in order, to
// `scan.add(first, second)`. The plain entries are read in place under the
// list's critical section, and without the GIL so are list entries of plain
// numbers, through `scan_list_entries`. An entry for `read_pair` is held and
// the list let go while it is read, as that can run code that changes the
// list; the list is then read again, from the next index.
template <class Scan>
void scan_pairs(PyObject* history, Scan& scan) {
    Py_ssize_t i = 0;
    while (true) {
        Ref entry;  // held while the history is let go
        bool fed = false;
        {
            const ListItems list(history);
            while (true) {
                i = scan_plain_entries(list.items(), i, list.size(), scan);
                Pair pair;
                if (i < list.size() && read_plain_pair(list[i], pair)) {
                    scan.add(pair.first, pair.second);
                    ++i;
                    continue;
                }
                if constexpr (VANTREL_FREE_THREADED) {
                    const Py_ssize_t stop = scan_list_entries(history, list, i, scan, entry, fed);
                    const bool progressed = stop != i;
                    i = stop;
                    if (entry) break;
                    if (progressed) continue;
                }
                if (i >= list.size()) return;
                entry = Ref::borrow(list[i]);
                break;
            }
        }
        if (!fed) {
            const Pair pair = read_pair(entry.get());
            scan.add(pair.first, pair.second);
        }
        ++i;
    }
}

// entry[0] as a double; the caller holds `entry`.
double first_item(PyObject* entry) {
    const Ref item = Ref::steal(PyObject_GetItem(entry, state->zero));
    return to_double(item.get());
}

// ===========================================================================
// Functions: history analysis

bool detect_performance_degradation(List performance_history, double baseline_performance, double threshold,
                                    double window_start_time) {
    PyObject* history = performance_history.object;
    if (history == Py_None || PyList_GET_SIZE(history) == 0) return false;
    if (!(baseline_performance > 0.0)) return false;
    if (PyList_GET_SIZE(history) < static_cast<Py_ssize_t>(degradation_min_entries)) return false;
    WindowMean window(window_start_time);
    scan_pairs(history, window);
    return window.degraded(baseline_performance, threshold);
}

constexpr auto detect_performance_degradation_decl = declare<&detect_performance_degradation>(
    "detect_performance_degradation",
    {{"performance_history", "list"},
     {"baseline_performance", "float"},
     {"threshold", "float"},
     {"window_start_time", "float"}},
    "bool",
    "Whether the mean metric of the (timestamp, metric) entries at or after\n"
    "`window_start_time` lies more than `threshold` (relative) below a\n"
    "positive `baseline_performance`. Needs five entries in the window.");

double calculate_performance_trend(List performance_history, double window_start_time) {
    PyObject* history = performance_history.object;
    if (history == Py_None || PyList_GET_SIZE(history) < static_cast<Py_ssize_t>(trend_min_entries)) return 0.0;
    WindowTrend window(window_start_time);
    scan_pairs(history, window);
    return window.trend();
}

constexpr auto calculate_performance_trend_decl = declare<&calculate_performance_trend>(
    "calculate_performance_trend",
    {{"performance_history", "list"}, {"window_start_time", "float"}},
    "float",
    "Least-squares slope of the metric over time inside the window, divided\n"
    "by the mean metric and clamped to [-1.0, 1.0]; 0.0 with fewer than three\n"
    "entries in the window, no spread of timestamps or a zero mean metric.");

// `sum` + `value` as a Python addition, read back as a double. An exact float
// or int is added in place. The caller holds `value`.
double add_characteristic(double sum, PyObject* value) {
    double number = 0.0;
    if (read_exact_real(value, number)) return sum + number;
    const Ref partial = Ref::steal(PyFloat_FromDouble(sum));
    const Ref total = Ref::steal(PyNumber_Add(partial.get(), value));
    return to_double(total.get());
}

Characteristics characteristic_sums(const Ref* entries) {
    Characteristics sums;
    double* fields[] = {&sums.parallel, &sums.cpu, &sums.memory};
    const std::array<PyObject*, 3> characteristics = state->characteristics();
    for (std::size_t e = 0; e < 3; ++e) {
        for (std::size_t k = 0; k < 3; ++k) {
            PyObject* key = characteristics[k];
            // Held: another thread, or the Python code of an addition, may
            // replace the value in the dict meanwhile.
            const Ref value = dict_item(entries[e].get(), key);
            if (!value) {
                PyErr_SetObject(PyExc_KeyError, key);
                throw PythonError{};
            }
            *fields[k] = add_characteristic(*fields[k], value.get());
        }
    }
    return sums;
}

Ref detect_workload_characteristics_change(List pattern_history, double change_threshold) {
    PyObject* history = pattern_history.object;
    if (history == Py_None) raise_no_len();
    // The last six entries, oldest first, taken in one step with the length
    // and held: a key lookup can run Python code (a key's __eq__) that
    // changes the list.
    std::array<Ref, 6> examined;
    {
        const ListItems list(history);
        const Py_ssize_t length = list.size();
        if (length > 5) {
            for (Py_ssize_t k = 0; k < 6; ++k) examined[k] = Ref::borrow(list[length - 6 + k]);
        }
    }
    if (!examined[0]) return Ref::borrow(state->no_change);
    for (const Ref& entry : examined) {
        PyObject* observation = entry.get();
        if (observation == Py_None) raise(PyExc_TypeError, "'NoneType' object is not iterable");
        if (!PyDict_CheckExact(observation)) raise_expected_type("dict", observation);
        for (PyObject* key : state->characteristics()) {
            if (check(PyDict_Contains(observation, key)) == 0) return Ref::borrow(state->no_change);
        }
    }
    const Characteristics recent = characteristic_sums(examined.data() + 3);
    const Characteristics older = characteristic_sums(examined.data());
    const CharacteristicsChange result = characteristics_change(recent, older, change_threshold);
    return tuple_of(result.changed, result.change.parallel, result.change.cpu, result.change.memory);
}

constexpr auto detect_workload_characteristics_change_decl = declare<&detect_workload_characteristics_change>(
    "detect_workload_characteristics_change",
    {{"pattern_history", "list"}, {"change_threshold", "float", 0.3}},
    "tuple",
    "Compare the mean characteristics of the last three observations with\n"
    "those of the three before; returns (changed, parallel change, CPU\n"
    "change, memory change), changed when any exceeds `change_threshold`.");

// Pattern names are exact str objects or None: hashing and comparing them
// runs no Python code and cannot fail.
struct NameHash {
    std::size_t operator()(PyObject* name) const { return static_cast<std::size_t>(PyObject_Hash(name)); }
};
struct NameEqual {
    bool operator()(PyObject* a, PyObject* b) const { return same_name(a, b); }
};

Ref detect_dominant_pattern(List patterns, std::int32_t window_size) {
    PyObject* names = patterns.object;
    if (names == Py_None) raise_no_len();
    Ref result;
    Ref not_a_name;  // the first item of the window that is neither a str nor None
    {
        // No Python code runs in this scope, so the names are read in place
        // under the list's critical section; the result is held before the
        // list is let go.
        const ListItems list(names);
        const Py_ssize_t length = list.size();
        if (length == 0) return Ref::borrow(state->mixed);
        const Py_ssize_t start = window_start_index(length, window_size);
        FirstSeenTally<PyObject*, NameHash, NameEqual> tally(static_cast<std::size_t>(length - start), NameHash{},
                                                             NameEqual{});
        for (Py_ssize_t i = start; i < length; ++i) {
            PyObject* name = list[i];
            if (name != Py_None && !PyUnicode_CheckExact(name)) {
                not_a_name = Ref::borrow(name);
                break;
            }
            tally.add(name);
        }
        if (!not_a_name) {
            const std::optional<PyObject*> best = tally.most_frequent();
            result = Ref::borrow(best ? *best : state->mixed);
        }
    }
    if (not_a_name) raise_expected_type("str", not_a_name.get());
    return result;
}

constexpr auto detect_dominant_pattern_decl = declare<&detect_dominant_pattern>(
    "detect_dominant_pattern",
    {{"patterns", "list"}, {"window_size", "int", 5}},
    "str",
    "The most frequent name among the last `window_size` patterns (ties go\n"
    "to the name seen first); \"mixed\" for an empty list or window.");

Ref predict_resource_requirements(List allocation_history, double prediction_horizon_seconds) {
    PyObject* history = allocation_history.object;
    if (history == Py_None) raise_no_len();
    // The first and the last entry, each held and taken in one step with the
    // length it is checked against: reading a timestamp can run Python code,
    // and another thread may change the list at any time.
    Ref first_entry;
    {
        const ListItems list(history);
        if (list.size() >= static_cast<Py_ssize_t>(prediction_min_history)) first_entry = Ref::borrow(list[0]);
    }
    if (!first_entry) return Ref::borrow(state->no_prediction);
    const double first = first_item(first_entry.get());
    Ref last_entry;
    {
        const ListItems list(history);
        if (list.size() > 0) last_entry = Ref::borrow(list[list.size() - 1]);
    }
    if (!last_entry) raise(PyExc_IndexError, "list index out of range");
    const double last = first_item(last_entry.get());
    const double span = last - first;
    if (!(span > 0.0)) return Ref::borrow(state->no_prediction);
    SizeTotal total;
    scan_pairs(history, total);
    const ResourcePrediction prediction = total.predict(prediction_horizon_seconds, span);
    return tuple_of(prediction.allocations, prediction.bytes, prediction.confidence);
}

constexpr auto predict_resource_requirements_decl = declare<&predict_resource_requirements>(
    "predict_resource_requirements",
    {{"allocation_history", "list"}, {"prediction_horizon_seconds", "float"}},
    "tuple",
    "Predict (allocations, bytes, confidence) over the coming\n"
    "`prediction_horizon_seconds` from (timestamp, size) entries; (0, 0, 0.0)\n"
    "with nine entries or fewer or no positive time span. The two counts are\n"
    "truncated toward zero and clamped to the signed 64-bit range\n"
    "[-2**63, 2**63 - 1]; a NaN count gives 0.");

// ===========================================================================
// Functions: adaptation decisions

bool is_adaptation_beneficial(PyObject* current_pool, PyObject* recommended_pool, double recommendation_score,
                              double recommendation_confidence, double current_performance_estimate,
                              std::int32_t trigger_code, double min_improvement_ratio, double min_confidence) {
    exact_or_none(current_pool, &PyUnicode_Type, "current_pool");
    exact_or_none(recommended_pool, &PyUnicode_Type, "recommended_pool");
    return adaptation_beneficial(same_name(current_pool, recommended_pool), recommendation_score,
                                 recommendation_confidence, current_performance_estimate, trigger_code,
                                 min_improvement_ratio, min_confidence);
}

constexpr auto is_adaptation_beneficial_decl = declare<&is_adaptation_beneficial>(
    "is_adaptation_beneficial",
    {{"current_pool", "str"},
     {"recommended_pool", "str"},
     {"recommendation_score", "float"},
     {"recommendation_confidence", "float"},
     {"current_performance_estimate", "float"},
     {"trigger_code", "int"},
     {"min_improvement_ratio", "float", 1.1},
     {"min_confidence", "float", 0.6}},
    "bool",
    "Whether switching from `current_pool` to `recommended_pool` is worth it:\n"
    "confident enough, and a score above 0.5 (trigger code 0), above\n"
    "`min_improvement_ratio` times a positive estimate, or else above 0.6.");

bool should_skip_adaptation(double last_adaptation_time, double current_time, double min_interval) {
    return skip_adaptation(last_adaptation_time, current_time, min_interval);
}

constexpr auto should_skip_adaptation_decl = declare<&should_skip_adaptation>(
    "should_skip_adaptation",
    {{"last_adaptation_time", "float"}, {"current_time", "float"}, {"min_interval", "float"}},
    "bool",
    "Whether less than `min_interval` seconds passed since the last adaptation.");

bool detect_memory_pressure(double current_usage, double peak_usage, double pressure_threshold) {
    return memory_pressure(current_usage, peak_usage, pressure_threshold);
}

constexpr auto detect_memory_pressure_decl = declare<&detect_memory_pressure>(
    "detect_memory_pressure",
    {{"current_usage", "float"}, {"peak_usage", "float"}, {"pressure_threshold", "float", 0.8}},
    "bool",
    "Whether `current_usage` / `peak_usage` exceeds `pressure_threshold`\n"
    "(False for a peak of 0 or less or a negative usage).");

bool detect_fragmentation_threshold(double fragmentation_ratio, double threshold) {
    return fragmentation_over(fragmentation_ratio, threshold);
}

constexpr auto detect_fragmentation_threshold_decl = declare<&detect_fragmentation_threshold>(
    "detect_fragmentation_threshold",
    {{"fragmentation_ratio", "float"}, {"threshold", "float", 0.3}},
    "bool",
    "Whether a non-negative `fragmentation_ratio` exceeds `threshold`.");

double calculate_adaptation_urgency(double performance_degradation, double memory_pressure,
                                    double fragmentation_ratio, bool workload_changed) {
    return adaptation_urgency(performance_degradation, memory_pressure, fragmentation_ratio, workload_changed);
}

constexpr auto calculate_adaptation_urgency_decl = declare<&calculate_adaptation_urgency>(
    "calculate_adaptation_urgency",
    {{"performance_degradation", "float"},
     {"memory_pressure", "float"},
     {"fragmentation_ratio", "float"},
     {"workload_changed", "bool"}},
    "float",
    "Urgency from 0.0 to 1.0: 0.4 x degradation + 0.3 x memory pressure +\n"
    "0.15 x fragmentation (each clipped to [0, 1]), plus 0.15 when the\n"
    "workload changed.");

double score_pool_recommendation(double workload_fit, double memory_fit, double thread_count_fit,
                                 double historical_success_rate) {
    return pool_score(workload_fit, memory_fit, thread_count_fit, historical_success_rate);
}

constexpr auto score_pool_recommendation_decl = declare<&score_pool_recommendation>(
    "score_pool_recommendation",
    {{"workload_fit", "float"},
     {"memory_fit", "float"},
     {"thread_count_fit", "float"},
     {"historical_success_rate", "float"}},
    "float",
    "Score of a candidate pool from 0.0 to 1.0: 0.35 x workload fit + 0.3 x\n"
    "memory fit + 0.2 x thread-count fit + 0.15 x historical success rate,\n"
    "each clipped to [0, 1].");

// ===========================================================================
// Module definition

void module_body(PyObject* module) {
    state.create();
    make_fixed_results();
    add_functions(module, detect_performance_degradation_decl, calculate_performance_trend_decl,
                  detect_workload_characteristics_change_decl, detect_dominant_pattern_decl,
                  is_adaptation_beneficial_decl, should_skip_adaptation_decl, detect_memory_pressure_decl,
                  detect_fragmentation_threshold_decl, calculate_adaptation_urgency_decl,
                  score_pool_recommendation_decl, predict_resource_requirements_decl);
    log_banner(module, banner);
    set_attribute(module, "__build_token__", ascii_str(build_token));
}

const ModuleDef module_def{"vantrel.plugins.analyzer.adaptation_policy", module_doc, &module_body, Gil::not_used};

}  // namespace
}  // namespace vantrel::adaptation_policy

VANTREL_MODULE(adaptation_policy, vantrel::adaptation_policy::module_def)
