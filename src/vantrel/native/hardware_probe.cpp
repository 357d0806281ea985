// vantrel.native.hardware_probe: what the machine and the interpreter offer
// (usable CPUs, NUMA nodes, GPU backends, interpreter version and
// subinterpreters), answered quickly and without raising for an ordinary
// failure, and gathered into one capability report.
//
// Rules of this file:
// - The system is reached through the module's own `os`, `sys` and `time`
//   attributes, read at each call, and the report calls the detectors it finds
//   in the module namespace at that moment: a caller (or a test) that replaces
//   any of them is honoured.
// - A detector's guard catches `Exception` and nothing else; KeyboardInterrupt,
//   SystemExit and the like pass through unchanged.
// - The optional imports (ctypes, subprocess, the package's backend registry,
//   the subinterpreter module) happen inside the call that needs them.
// - Without the GIL a call is as atomic as the Python code it stands for:
//   the module writes no state after import (the state's names, constants
//   and report templates are only read; a template is copied, never handed
//   out), module globals are read as strong references (state.global), and
//   every report is a new dict of the call's own.
#include <climits>
#include <cstdio>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <span>
#include <utility>

#include <vantrel/call.hpp>
#include <vantrel/dict.hpp>
#include <vantrel/except.hpp>
#include <vantrel/module.hpp>
#include <vantrel/relative_import.hpp>
#include <vantrel/state.hpp>
#include <vantrel/text.hpp>
#include <vantrel/tuple.hpp>
#include <vantrel/unpack.hpp>

#include "probe_rules.hpp"

namespace vantrel::hardware_probe {
namespace {

// ===========================================================================
// Constants and tables

constexpr const char* module_doc =
    "Fast detection of hardware and interpreter capabilities.\n"
    "\n"
    "detect_physical_cores, detect_numa_nodes, detect_gpu_backends and\n"
    "detect_python_version never raise for an ordinary Exception and fall back\n"
    "to a conservative answer; detect_capabilities gathers them into one dict.";

// ===========================================================================
// State

// Objects made once at import and used on every call.
struct State {
    // The module, borrowed: the module object lives for the rest of the
    // process (its record holds it).
    PyObject* module = nullptr;
    // Globals of the module, read at each call.
    Interned sys{"sys"};
    Interned os{"os"};
    Interned time{"time"};
    Interned detect_physical_cores{"detect_physical_cores"};
    Interned detect_numa_nodes{"detect_numa_nodes"};
    Interned detect_gpu_backends{"detect_gpu_backends"};
    Interned detect_python_version{"detect_python_version"};
    // Attribute, method and module names.
    Interned sched_getaffinity{"sched_getaffinity"};
    Interned cpu_count{"cpu_count"};
    Interned path{"path"};
    Interned exists{"exists"};
    Interned listdir{"listdir"};
    Interned platform{"platform"};  // also a key of the capability report
    Interned startswith{"startswith"};
    Interned isdigit{"isdigit"};
    Interned ctypes{"ctypes"};
    Interned win_dll{"WinDLL"};
    Interned get_numa_highest_node_number{"GetNumaHighestNodeNumber"};
    Interned restype{"restype"};
    Interned argtypes{"argtypes"};
    Interned bool_type{"BOOL"};
    Interned pointer{"POINTER"};
    Interned c_ulong{"c_ulong"};
    Interned byref{"byref"};
    Interned value{"value"};
    Interned use_last_error{"use_last_error"};
    Interned registry_module{"vantrel.gpu.backend_registry"};
    Interned registry_class{"GPUBackendRegistry"};
    Interned kind_class{"GPUBackendKind"};
    Interned detect_available_backends{"detect_available_backends"};
    Interned get_best_available{"get_best_available"};
    Interned cuda{"CUDA"};
    Interned rocm{"ROCm"};
    Interned oneapi{"oneAPI"};
    Interned info{"info"};
    Interned kind{"kind"};
    Interned version{"version"};
    Interned device_count{"device_count"};
    Interned memory_gb{"memory_gb"};
    Interned subprocess{"subprocess"};
    Interned run{"run"};
    Interned capture_output{"capture_output"};
    Interned timeout{"timeout"};
    Interned check{"check"};
    Interned returncode{"returncode"};
    Interned stdout_{"stdout"};
    Interned decode{"decode"};
    Interned errors{"errors"};
    Interned strip{"strip"};
    Interned split{"split"};
    Interned version_info{"version_info"};
    Interned major{"major"};
    Interned minor{"minor"};
    Interned micro{"micro"};
    Interned subinterpreters{"_xxsubinterpreters"};
    Interned subinterpreters_renamed{"_interpreters"};  // its name from 3.13 on
    Interned perf_counter{"perf_counter"};
    // Keys of the two reports (and "platform" above).
    Interned physical_cores{"physical_cores"};
    Interned numa_nodes{"numa_nodes"};
    Interned has_gpu{"has_gpu"};
    Interned gpu_count{"gpu_count"};
    Interned gpu_memory_mb{"gpu_memory_mb"};
    Interned cuda_available{"cuda_available"};
    Interned rocm_available{"rocm_available"};
    Interned oneapi_available{"oneapi_available"};
    Interned active_backend{"active_backend"};
    Interned backend_version{"backend_version"};
    Interned python_version{"python_version"};
    Interned subinterpreter_support{"subinterpreter_support"};
    Interned detected_at{"detected_at"};
    Interned detector{"detector"};
    Interned error{"error"};
    Interned detection_time_ms{"detection_time_ms"};
    // Values.
    Number zero{0};
    Number one{1};
    Number mib_per_gib{1024};
    Interned empty{""};
    Interned cpu{"cpu"};
    Interned linux_platform{"linux"};
    Interned windows_platform{"win32"};
    Interned node_directory{"/sys/devices/system/node"};
    Interned node_prefix{"node"};
    Interned kernel32{"kernel32"};
    Interned nvidia_smi{"nvidia-smi"};
    Interned query_gpu_name{"--query-gpu=name"};
    Interned csv_without_header{"--format=csv,noheader"};
    Interned utf_8{"utf-8"};
    Interned ignore{"ignore"};
    Interned newline{"\n"};
    Interned native{"native"};
    Interned native_fallback{"native_fallback"};
    PyObject* after_node_prefix = nullptr;      // slice(4, None)
    PyObject* subinterpreters_since = nullptr;  // (3, 12)
    PyObject* run_timeout = nullptr;            // 0.5 seconds
    // The GPU report before any detection, and the capability report's keys
    // in order (dict_template): a new report starts as a copy.
    PyObject* gpu_report_template = nullptr;
    PyObject* capability_report_template = nullptr;
};
ModuleState<State> state;

// The keys of the GPU report, which the capability report copies in order.
constexpr Interned State::*gpu_keys[] = {&State::has_gpu,          &State::gpu_count,      &State::gpu_memory_mb,
                                         &State::cuda_available,   &State::rocm_available, &State::oneapi_available,
                                         &State::active_backend,   &State::backend_version};

void set_item(PyObject* dict, PyObject* key, PyObject* value) { check(PyDict_SetItem(dict, key, value)); }

// Sets the GPU keys of `report` to their values before any detection.
void set_gpu_defaults(PyObject* report) {
    const State& s = *state;
    PyObject* defaults[] = {Py_False, s.zero, s.zero, Py_False, Py_False, Py_False, s.cpu, s.empty};
    static_assert(std::size(defaults) == std::size(gpu_keys));
    for (std::size_t i = 0; i < std::size(defaults); ++i) set_item(report, s.*gpu_keys[i], defaults[i]);
}

void create_state(PyObject* module) {
    State& s = state.create(module);
    s.module = module;
    Ref prefix_length = Ref::steal(PyLong_FromSize_t(node_prefix.size()));
    s.after_node_prefix = Ref::steal(PySlice_New(prefix_length.get(), nullptr, nullptr)).release();
    s.subinterpreters_since = tuple_of(3, 12).release();
    s.run_timeout = Ref::steal(PyFloat_FromDouble(0.5)).release();
    Ref gpu_template = Ref::steal(PyDict_New());
    set_gpu_defaults(gpu_template.get());
    s.gpu_report_template = gpu_template.release();
    s.capability_report_template =
        dict_template({s.physical_cores, s.numa_nodes, s.has_gpu, s.gpu_count, s.gpu_memory_mb, s.cuda_available,
                       s.rocm_available, s.oneapi_available, s.active_backend, s.backend_version, s.python_version,
                       s.subinterpreter_support, s.platform, s.detected_at, s.detector, s.detection_time_ms})
            .release();
}

// ===========================================================================
// Helpers

Ref attribute(PyObject* object, PyObject* name) { return Ref::steal(PyObject_GetAttr(object, name)); }

// `getattr(object, name)` when the attribute exists, an empty handle when
// looking it up raises AttributeError (as hasattr decides); other errors
// propagate.
Ref attribute_if_present(PyObject* object, PyObject* name) {
    PyObject* value = PyObject_GetAttr(object, name);
    if (value == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError{};
        PyErr_Clear();
    }
    return Ref::steal_or_null(value);
}

Ref call(PyObject* callable) { return Ref::steal(PyObject_CallNoArgs(callable)); }
Ref call(PyObject* callable, PyObject* argument) { return Ref::steal(PyObject_CallOneArg(callable, argument)); }

// `a == b` and `a != b` as Python evaluates them (the result's truth value).
bool compare(PyObject* a, PyObject* b, int op) {
    Ref result = Ref::steal(PyObject_RichCompare(a, b, op));
    return to_truth(result.get());
}

Ref float_object(double value) { return Ref::steal(PyFloat_FromDouble(value)); }

// `import name` at the top level, resolved like the statement in this module.
Ref import_absolute(PyObject* name) {
    return Ref::steal(PyImport_ImportModuleLevelObject(name, state.globals(), nullptr, nullptr, 0));
}

// Runs `body` inside `try: ... except Exception:`. Returns its result, or
// nothing when it raised an Exception (which is then cleared); any other
// exception propagates.
template <class Body>
auto guarded(Body&& body) -> std::optional<decltype(body())> {
    try {
        return body();
    } catch (const PythonError&) {
        catch_exception(PyExc_Exception);
        return std::nullopt;
    }
}

// `count or 1` for a count returned by Python code, as a C int.
int count_or_one(PyObject* count) {
    if (!to_truth(count)) return 1;
    return to_int32(count);
}

// `os.cpu_count() or 1`, as a C int.
int cpu_count_or_one(PyObject* os) { return count_or_one(call(attribute(os, state->cpu_count).get()).get()); }

// ===========================================================================
// Functions: the detectors

int detect_physical_cores() {
    const std::optional<int> cores = guarded([] {
        Ref os = state.global(state->os);
        if (Ref affinity = attribute_if_present(os.get(), state->sched_getaffinity)) {
            Ref cpus = call(affinity.get(), state->zero);
            const Py_ssize_t count = PyObject_Size(cpus.get());
            if (count < 0) throw PythonError{};
            if (count > INT_MAX) raise(PyExc_OverflowError, "value too large to convert to int");
            return at_least_one(static_cast<int>(count));
        }
        return at_least_one(cpu_count_or_one(os.get()));
    });
    if (cores) return *cores;
    return at_least_one(cpu_count_or_one(state.global(state->os).get()));
}
constexpr auto detect_physical_cores_decl = declare<&detect_physical_cores>(
    "detect_physical_cores", "int",
    "Number of logical CPUs this process may run on (its CPU affinity where the\n"
    "system reports one, else os.cpu_count()); at least 1, never raises for an\n"
    "Exception of the system queries.");

// Whether a directory entry names a NUMA node. An exact str is read directly;
// anything else answers through its own methods, as in Python code.
bool is_node_entry_object(PyObject* entry) {
    if (PyUnicode_CheckExact(entry)) {
        return with_units(code_units(entry), [](const auto* units, std::size_t length) {
            return is_node_entry(std::span(units, length), [](char32_t c) { return Py_UNICODE_ISDIGIT(c) != 0; });
        });
    }
    if (!to_truth(call_method(entry, state->startswith, state->node_prefix).get())) return false;
    Ref rest = Ref::steal(PyObject_GetItem(entry, state->after_node_prefix));
    return to_truth(call_method(rest.get(), state->isdigit).get());
}

int linux_numa_nodes(PyObject* os) {
    Ref path = attribute(os, state->path);
    if (!to_truth(call_method(path.get(), state->exists, state->node_directory).get())) return 1;
    Ref entries = call_method(os, state->listdir, state->node_directory);
    Ref iterator = Ref::steal(PyObject_GetIter(entries.get()));
    int count = 0;
    while (Ref entry = Ref::steal_or_null(PyIter_Next(iterator.get()))) {
        if (is_node_entry_object(entry.get()) && count < INT_MAX) ++count;
    }
    if (PyErr_Occurred()) throw PythonError{};
    return at_least_one(count);
}

// GetNumaHighestNodeNumber of kernel32 through ctypes; 1 on any failure.
int windows_numa_nodes() {
    return guarded([] {
               Ref ctypes = import_absolute(state->ctypes);
               Ref wintypes = import_from(state->module, 0, "ctypes", "wintypes");
               Ref kernel32 = call_with_keywords(attribute(ctypes.get(), state->win_dll).get(), {state->kernel32},
                                                 {{state->use_last_error, Py_True}});
               Ref function = attribute(kernel32.get(), state->get_numa_highest_node_number);
               check(PyObject_SetAttr(function.get(), state->restype,
                                      attribute(wintypes.get(), state->bool_type).get()));
               Ref c_ulong = attribute(ctypes.get(), state->c_ulong);
               Ref pointer_type = call(attribute(ctypes.get(), state->pointer).get(), c_ulong.get());
               Ref argtypes = Ref::steal(PyList_New(1));
               PyList_SET_ITEM(argtypes.get(), 0, pointer_type.release());
               check(PyObject_SetAttr(function.get(), state->argtypes, argtypes.get()));
               Ref highest_node = call(c_ulong.get());
               Ref reference = call(attribute(ctypes.get(), state->byref).get(), highest_node.get());
               if (!to_truth(call(function.get(), reference.get()).get())) return 1;
               // The kernel reports the highest node number, counted from 0.
               Ref value = attribute(highest_node.get(), state->value);
               Ref nodes = Ref::steal(PyNumber_Add(value.get(), state->one));
               return at_least_one(to_int32(nodes.get()));
           })
        .value_or(1);
}

int detect_numa_nodes() {
    return guarded([] {
               Ref platform = attribute(state.global(state->sys).get(), state->platform);
               if (compare(platform.get(), state->linux_platform, Py_EQ)) {
                   return linux_numa_nodes(state.global(state->os).get());
               }
               if (compare(platform.get(), state->windows_platform, Py_EQ)) return windows_numa_nodes();
               return 1;
           })
        .value_or(1);
}
constexpr auto detect_numa_nodes_decl = declare<&detect_numa_nodes>(
    "detect_numa_nodes", "int",
    "Number of NUMA nodes: the node entries of /sys/devices/system/node on\n"
    "Linux, GetNumaHighestNodeNumber() + 1 on Windows, 1 elsewhere or on any\n"
    "failure.");

Ref new_gpu_report() { return Ref::steal(PyDict_Copy(state->gpu_report_template)); }

// The first attempt: the package's backend registry. Values written before a
// failure stay in the report.
void gpu_from_registry(PyObject* report) {
    PyObject* const wanted[] = {state->registry_class, state->kind_class};
    Ref imported[2];
    import_names_from(state.globals(), state->registry_module, wanted, imported);
    const Ref& registry = imported[0];
    const Ref& kinds = imported[1];
    Ref backends = call_method(registry.get(), state->detect_available_backends);
    const std::pair<PyObject*, PyObject*> flags[] = {{state->cuda, state->cuda_available},
                                                     {state->rocm, state->rocm_available},
                                                     {state->oneapi, state->oneapi_available}};
    for (const auto& [kind_name, key] : flags) {
        Ref kind = attribute(kinds.get(), kind_name);
        const bool available = check(PySequence_Contains(backends.get(), kind.get())) != 0;
        set_item(report, key, available ? Py_True : Py_False);
    }
    Ref best = call_method(registry.get(), state->get_best_available);
    Ref active = attribute(attribute(attribute(best.get(), state->info).get(), state->kind).get(), state->value);
    set_item(report, state->active_backend, active.get());
    set_item(report, state->backend_version,
             attribute(attribute(best.get(), state->info).get(), state->version).get());
    Ref has_gpu = Ref::steal(PyObject_RichCompare(active.get(), state->cpu, Py_NE));
    set_item(report, state->has_gpu, has_gpu.get());
    if (!to_truth(has_gpu.get())) return;
    Ref best_kind = attribute(attribute(best.get(), state->info).get(), state->kind);
    if (!check(PySequence_Contains(backends.get(), best_kind.get()))) return;
    Ref backend_info = Ref::steal(PyObject_GetItem(backends.get(), best_kind.get()));
    set_item(report, state->gpu_count, attribute(backend_info.get(), state->device_count).get());
    Ref memory_gb = attribute(backend_info.get(), state->memory_gb);
    Ref memory_mib = Ref::steal(PyNumber_Multiply(memory_gb.get(), state->mib_per_gib));
    set_item(report, state->gpu_memory_mb, Ref::steal(PyNumber_Long(memory_mib.get())).get());
}

// The second attempt: `nvidia-smi`, with a 0.5-second time-out. Only
// "has_gpu" and "gpu_count" can change here.
void gpu_from_nvidia_smi(PyObject* report) {
    Ref subprocess = import_absolute(state->subprocess);
    Ref command = Ref::steal(PyList_New(3));
    PyObject* words[] = {state->nvidia_smi, state->query_gpu_name, state->csv_without_header};
    for (Py_ssize_t i = 0; i < 3; ++i) PyList_SET_ITEM(command.get(), i, Py_NewRef(words[i]));
    Ref completed = call_with_keywords(
        attribute(subprocess.get(), state->run).get(), {command.get()},
        {{state->capture_output, Py_True}, {state->timeout, state->run_timeout}, {state->check, Py_False}});
    if (!compare(attribute(completed.get(), state->returncode).get(), state->zero, Py_EQ)) return;
    Ref output = attribute(completed.get(), state->stdout_);
    if (!to_truth(output.get())) return;
    set_item(report, state->has_gpu, Py_True);
    Ref text = call_with_keywords(attribute(output.get(), state->decode).get(), {state->utf_8},
                                  {{state->errors, state->ignore}});
    Ref lines = call_method(call_method(text.get(), state->strip).get(), state->split, state->newline);
    Ref iterator = Ref::steal(PyObject_GetIter(lines.get()));
    Py_ssize_t count = 0;
    while (Ref line = Ref::steal_or_null(PyIter_Next(iterator.get()))) {
        if (to_truth(call_method(line.get(), state->strip).get())) ++count;
    }
    if (PyErr_Occurred()) throw PythonError{};
    set_item(report, state->gpu_count, Ref::steal(PyLong_FromSsize_t(count)).get());
}

Ref detect_gpu_backends() {
    Ref report = new_gpu_report();
    const bool registry_answered = guarded([&] {
                                       gpu_from_registry(report.get());
                                       return true;
                                   }).has_value();
    if (!registry_answered) {
        guarded([&] {
            gpu_from_nvidia_smi(report.get());
            return true;
        });
    }
    return report;
}
constexpr auto detect_gpu_backends_decl = declare<&detect_gpu_backends>(
    "detect_gpu_backends", "dict",
    "GPU backends from the package's backend registry, or from nvidia-smi (0.5 s\n"
    "time-out) when the registry fails: a dict with has_gpu, gpu_count,\n"
    "gpu_memory_mb, cuda_available, rocm_available, oneapi_available,\n"
    "active_backend and backend_version.");

// Whether `import name` succeeds; an ImportError means no, any other error
// propagates.
bool importable(PyObject* name) {
    Ref imported = Ref::steal_or_null(
        PyImport_ImportModuleLevelObject(name, state.globals(), nullptr, nullptr, 0));
    if (imported) return true;
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw PythonError{};
    PyErr_Clear();
    return false;
}

// The components' decimal texts (str() of each) joined with ".".
Ref version_text(std::initializer_list<PyObject*> components) {
    char buffer[64];
    std::size_t used = 0;
    for (PyObject* component : components) {
        int overflow = 0;
        const long value = PyLong_CheckExact(component) ? PyLong_AsLongAndOverflow(component, &overflow) : -1;
        if (value < 0 || overflow != 0 || used + 24 > sizeof buffer) {
            used = sizeof buffer;  // not a plain number: let str() speak
            break;
        }
        used += static_cast<std::size_t>(
            std::snprintf(buffer + used, sizeof buffer - used, used == 0 ? "%ld" : ".%ld", value));
    }
    if (used < sizeof buffer) return ascii_str({buffer, used});
    Ref dot = ascii_str(".");
    Ref parts = Ref::steal(PyList_New(0));
    for (PyObject* component : components) check(PyList_Append(parts.get(), Ref::steal(PyObject_Str(component)).get()));
    return Ref::steal(PyUnicode_Join(dot.get(), parts.get()));
}

Ref detect_python_version() {
    Ref version_info = attribute(state.global(state->sys).get(), state->version_info);
    Ref major = attribute(version_info.get(), state->major);
    Ref minor = attribute(version_info.get(), state->minor);
    Ref micro = attribute(version_info.get(), state->micro);
    Ref text = version_text({major.get(), minor.get(), micro.get()});
    // The subinterpreter module took its present name in 3.13; either name
    // means the interpreter offers subinterpreters. The running interpreter's
    // own name is tried first, so that the answer costs one cached import
    // rather than a failing one on every call.
    PyObject* first = Py_Version >= 0x030D0000 ? state->subinterpreters_renamed : state->subinterpreters;
    PyObject* second = first == state->subinterpreters ? state->subinterpreters_renamed : state->subinterpreters;
    const bool has_subinterpreters = compare(version_info.get(), state->subinterpreters_since, Py_GE) &&
                                     (importable(first) || importable(second));
    return tuple_of(std::move(text), has_subinterpreters);
}
constexpr auto detect_python_version_decl = declare<&detect_python_version>(
    "detect_python_version", "tuple",
    "(version, has_subinterpreters): the interpreter's major.minor.micro and\n"
    "whether it offers subinterpreters (3.12 and later).");

// ===========================================================================
// Functions: the capability report

double perf_counter() {
    return to_double(call(attribute(state.global(state->time).get(), state->perf_counter).get()).get());
}

Ref wall_clock() { return call(attribute(state.global(state->time).get(), state->time).get()); }

Ref elapsed_ms(double start) { return float_object((perf_counter() - start) * 1000); }

Ref capability_report(double start) {
    const State& s = *state;
    DictBuilder report(s.capability_report_template);
    report.set(s.physical_cores, call(state.global(s.detect_physical_cores).get()));
    report.set(s.numa_nodes, call(state.global(s.detect_numa_nodes).get()));
    Ref gpu = call(state.global(s.detect_gpu_backends).get());
    for (auto key : gpu_keys) report.set(s.*key, Ref::steal(PyObject_GetItem(gpu.get(), s.*key)));
    auto [version, subinterpreters] = unpack_exactly<2, UnpackWording::python_code>(
        call(state.global(s.detect_python_version).get()).get());
    report.set(s.python_version, version).set(s.subinterpreter_support, subinterpreters);
    report.set(s.platform, attribute(state.global(s.sys).get(), s.platform));
    report.set(s.detected_at, wall_clock());
    report.set(s.detector, s.native.get());
    report.set(s.detection_time_ms, elapsed_ms(start));
    return std::move(report).build();
}

// Safe defaults naming `error`; the values are evaluated in key order.
Ref fallback_report(double start, PyObject* error) {
    const State& s = *state;
    DictBuilder report;
    Ref cores = call(attribute(state.global(s.os).get(), s.cpu_count).get());
    report.set(s.physical_cores, to_truth(cores.get()) ? cores.get() : s.one.get());
    report.set(s.numa_nodes, s.one.get());
    set_gpu_defaults(report.get());
    Ref version_info = attribute(state.global(s.sys).get(), s.version_info);
    Ref major = attribute(version_info.get(), s.major);
    Ref minor = attribute(version_info.get(), s.minor);
    report.set(s.python_version, version_text({major.get(), minor.get()}));
    report.set(s.subinterpreter_support, false);
    report.set(s.platform, attribute(state.global(s.sys).get(), s.platform));
    report.set(s.detected_at, wall_clock());
    report.set(s.detector, s.native_fallback.get());
    report.set(s.error, Ref::steal(PyObject_Str(error)));
    report.set(s.detection_time_ms, elapsed_ms(start));
    return std::move(report).build();
}

Ref detect_capabilities() {
    const double start = perf_counter();
    try {
        return capability_report(start);
    } catch (const PythonError&) {
        Ref error = catch_exception(PyExc_Exception);
        // As in an `except` block: an error raised while the fallback is built
        // carries the original one as its __context__.
        Handling handling(error.get());
        return fallback_report(start, error.get());
    }
}
constexpr auto detect_capabilities_decl = declare<&detect_capabilities>(
    "detect_capabilities", "dict",
    "Run the four detectors found in this module now and gather their answers,\n"
    "the platform, a time stamp and the time taken into one dict. On an\n"
    "Exception, a dict of safe defaults with detector 'native_fallback' and the\n"
    "error's text under 'error'.");

// ===========================================================================
// Module definition

void module_body(PyObject* module) {
    create_state(module);
    import_module(module, "sys");
    import_module(module, "os");
    import_module(module, "time");
    add_functions(module, detect_physical_cores_decl, detect_numa_nodes_decl, detect_gpu_backends_decl,
                  detect_python_version_decl, detect_capabilities_decl);
}

const ModuleDef module_def{"vantrel.native.hardware_probe", module_doc, &module_body, Gil::not_used};

}  // namespace
}  // namespace vantrel::hardware_probe

VANTREL_MODULE(hardware_probe, vantrel::hardware_probe::module_def)
