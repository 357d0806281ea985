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
#include <climits>
#include <cstdio>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <utility>

#include <vantrel/ascii_text.hpp>
#include <vantrel/call.hpp>
#include <vantrel/except.hpp>
#include <vantrel/module.hpp>
#include <vantrel/relative_import.hpp>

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

// Attribute and global names, interned once.
struct Names {
    PyObject* sys;
    PyObject* os;
    PyObject* time;
    PyObject* detect_physical_cores;
    PyObject* detect_numa_nodes;
    PyObject* detect_gpu_backends;
    PyObject* detect_python_version;
    PyObject* sched_getaffinity;
    PyObject* cpu_count;
    PyObject* path;
    PyObject* exists;
    PyObject* listdir;
    PyObject* platform;
    PyObject* startswith;
    PyObject* isdigit;
    PyObject* ctypes;
    PyObject* win_dll;
    PyObject* get_numa_highest_node_number;
    PyObject* restype;
    PyObject* argtypes;
    PyObject* bool_type;
    PyObject* pointer;
    PyObject* c_ulong;
    PyObject* byref;
    PyObject* value;
    PyObject* registry_module;
    PyObject* registry_names[2];  // GPUBackendRegistry, GPUBackendKind
    PyObject* detect_available_backends;
    PyObject* get_best_available;
    PyObject* cuda;
    PyObject* rocm;
    PyObject* oneapi;
    PyObject* info;
    PyObject* kind;
    PyObject* version;
    PyObject* device_count;
    PyObject* memory_gb;
    PyObject* subprocess;
    PyObject* run;
    PyObject* returncode;
    PyObject* stdout_;
    PyObject* decode;
    PyObject* strip;
    PyObject* split;
    PyObject* version_info;
    PyObject* major;
    PyObject* minor;
    PyObject* micro;
    PyObject* subinterpreters;         // _xxsubinterpreters
    PyObject* subinterpreters_renamed;  // _interpreters, its name from 3.13 on
    PyObject* perf_counter;
};
Names names;

// Keys of the two reports, in their insertion order.
struct Keys {
    PyObject* physical_cores;
    PyObject* numa_nodes;
    PyObject* has_gpu;
    PyObject* gpu_count;
    PyObject* gpu_memory_mb;
    PyObject* cuda_available;
    PyObject* rocm_available;
    PyObject* oneapi_available;
    PyObject* active_backend;
    PyObject* backend_version;
    PyObject* python_version;
    PyObject* subinterpreter_support;
    PyObject* platform;
    PyObject* detected_at;
    PyObject* detector;
    PyObject* error;
    PyObject* detection_time_ms;
};
Keys keys;

// The keys of the GPU report, which the capability report copies in order.
PyObject* const* gpu_keys[] = {&keys.has_gpu,        &keys.gpu_count,        &keys.gpu_memory_mb,
                               &keys.cuda_available, &keys.rocm_available,   &keys.oneapi_available,
                               &keys.active_backend, &keys.backend_version};

// Constant objects, made once. The module object lives for the rest of the
// process (the module record holds it), so it and its namespace are kept
// borrowed.
struct Constants {
    PyObject* module;
    PyObject* globals;
    PyObject* zero;
    PyObject* one;
    PyObject* mib_per_gib;
    PyObject* empty;
    PyObject* cpu;
    PyObject* linux_platform;
    PyObject* windows_platform;
    PyObject* node_directory;
    PyObject* node_prefix;
    PyObject* after_node_prefix;  // slice(4, None)
    PyObject* subinterpreters_since;  // (3, 12)
    PyObject* kernel32;
    PyObject* use_last_error_keyword;
    PyObject* nvidia_smi;
    PyObject* query_gpu_name;
    PyObject* csv_without_header;
    PyObject* run_keywords;  // capture_output, timeout, check
    PyObject* run_timeout;   // 0.5 seconds
    PyObject* utf_8;
    PyObject* errors_keyword;
    PyObject* ignore;
    PyObject* newline;
    PyObject* native;
    PyObject* native_fallback;
    // The GPU report before any detection, and the capability report's keys
    // in order (values None): a new report starts as a copy, which sizes its
    // table once and fixes the key order.
    PyObject* gpu_report_template;
    PyObject* capability_report_template;
};
Constants constants;

void set_item(PyObject* dict, PyObject* key, PyObject* value) { check(PyDict_SetItem(dict, key, value)); }

// Sets the GPU keys of `report` to their values before any detection.
void set_gpu_defaults(PyObject* report) {
    PyObject* defaults[] = {Py_False, constants.zero, constants.zero, Py_False,
                            Py_False, Py_False,       constants.cpu,  constants.empty};
    static_assert(std::size(defaults) == std::size(gpu_keys));
    for (std::size_t i = 0; i < std::size(defaults); ++i) set_item(report, *gpu_keys[i], defaults[i]);
}

void make_state(PyObject* module) {
    names = {interned("sys"),
             interned("os"),
             interned("time"),
             interned("detect_physical_cores"),
             interned("detect_numa_nodes"),
             interned("detect_gpu_backends"),
             interned("detect_python_version"),
             interned("sched_getaffinity"),
             interned("cpu_count"),
             interned("path"),
             interned("exists"),
             interned("listdir"),
             interned("platform"),
             interned("startswith"),
             interned("isdigit"),
             interned("ctypes"),
             interned("WinDLL"),
             interned("GetNumaHighestNodeNumber"),
             interned("restype"),
             interned("argtypes"),
             interned("BOOL"),
             interned("POINTER"),
             interned("c_ulong"),
             interned("byref"),
             interned("value"),
             interned("vantrel.gpu.backend_registry"),
             {interned("GPUBackendRegistry"), interned("GPUBackendKind")},
             interned("detect_available_backends"),
             interned("get_best_available"),
             interned("CUDA"),
             interned("ROCm"),
             interned("oneAPI"),
             interned("info"),
             interned("kind"),
             interned("version"),
             interned("device_count"),
             interned("memory_gb"),
             interned("subprocess"),
             interned("run"),
             interned("returncode"),
             interned("stdout"),
             interned("decode"),
             interned("strip"),
             interned("split"),
             interned("version_info"),
             interned("major"),
             interned("minor"),
             interned("micro"),
             interned("_xxsubinterpreters"),
             interned("_interpreters"),
             interned("perf_counter")};
    keys = {interned("physical_cores"),   interned("numa_nodes"),       interned("has_gpu"),
            interned("gpu_count"),        interned("gpu_memory_mb"),    interned("cuda_available"),
            interned("rocm_available"),   interned("oneapi_available"), interned("active_backend"),
            interned("backend_version"),  interned("python_version"),   interned("subinterpreter_support"),
            interned("platform"),         interned("detected_at"),      interned("detector"),
            interned("error"),            interned("detection_time_ms")};
    auto new_object = [](PyObject* object) { return Ref::steal(object).release(); };
    constants.module = module;
    constants.globals = PyModule_GetDict(module);
    constants.zero = new_object(PyLong_FromLong(0));
    constants.one = new_object(PyLong_FromLong(1));
    constants.mib_per_gib = new_object(PyLong_FromLong(1024));
    constants.empty = interned("");
    constants.cpu = interned("cpu");
    constants.linux_platform = interned("linux");
    constants.windows_platform = interned("win32");
    constants.node_directory = interned("/sys/devices/system/node");
    constants.node_prefix = interned("node");
    Ref four = Ref::steal(PyLong_FromLong(static_cast<long>(node_prefix.size())));
    constants.after_node_prefix = new_object(PySlice_New(four.get(), nullptr, nullptr));
    constants.subinterpreters_since = new_object(Py_BuildValue("(ii)", 3, 12));
    constants.kernel32 = interned("kernel32");
    constants.use_last_error_keyword = new_object(Py_BuildValue("(s)", "use_last_error"));
    constants.nvidia_smi = interned("nvidia-smi");
    constants.query_gpu_name = interned("--query-gpu=name");
    constants.csv_without_header = interned("--format=csv,noheader");
    constants.run_keywords = new_object(Py_BuildValue("(sss)", "capture_output", "timeout", "check"));
    constants.run_timeout = new_object(PyFloat_FromDouble(0.5));
    constants.utf_8 = interned("utf-8");
    constants.errors_keyword = new_object(Py_BuildValue("(s)", "errors"));
    constants.ignore = interned("ignore");
    constants.newline = interned("\n");
    constants.native = interned("native");
    constants.native_fallback = interned("native_fallback");
    Ref gpu_template = Ref::steal(PyDict_New());
    set_gpu_defaults(gpu_template.get());
    constants.gpu_report_template = gpu_template.release();
    Ref report_template = Ref::steal(PyDict_New());
    for (PyObject* key : {keys.physical_cores, keys.numa_nodes}) set_item(report_template.get(), key, Py_None);
    for (PyObject* const* key : gpu_keys) set_item(report_template.get(), *key, Py_None);
    for (PyObject* key : {keys.python_version, keys.subinterpreter_support, keys.platform, keys.detected_at,
                          keys.detector, keys.detection_time_ms}) {
        set_item(report_template.get(), key, Py_None);
    }
    constants.capability_report_template = report_template.release();
}

// ===========================================================================
// Helpers

// The value of a module global now (NameError when it was deleted).
Ref global(PyObject* name) { return module_global(constants.globals, name); }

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
    return Ref::steal(PyImport_ImportModuleLevelObject(name, constants.globals, nullptr, nullptr, 0));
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
int cpu_count_or_one(PyObject* os) { return count_or_one(call(attribute(os, names.cpu_count).get()).get()); }

// The code points of an exact str, for the counting rules.
class CodePoints {
public:
    explicit CodePoints(PyObject* text) noexcept
        : kind_(static_cast<int>(PyUnicode_KIND(text))), data_(PyUnicode_DATA(text)),
          length_(static_cast<std::size_t>(PyUnicode_GET_LENGTH(text))) {}
    std::size_t size() const noexcept { return length_; }
    char32_t operator[](std::size_t i) const noexcept {
        return static_cast<char32_t>(PyUnicode_READ(kind_, data_, static_cast<Py_ssize_t>(i)));
    }

private:
    int kind_;
    const void* data_;
    std::size_t length_;
};

// Unpacks `value` into exactly two objects, with the interpreter's errors for
// `a, b = value`.
std::pair<Ref, Ref> unpack_pair(PyObject* value) {
    const bool sized = PyTuple_CheckExact(value) || PyList_CheckExact(value);
    if (sized && Py_SIZE(value) == 2) {
        PyObject* const* items = PyTuple_CheckExact(value) ? &PyTuple_GET_ITEM(value, 0) : &PyList_GET_ITEM(value, 0);
        return {Ref::borrow(items[0]), Ref::borrow(items[1])};
    }
    Ref iterator = Ref::steal_or_null(PyObject_GetIter(value));
    if (!iterator) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(value)->tp_iter == nullptr &&
            !PySequence_Check(value)) {
            PyErr_Clear();
            raise_format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value)->tp_name);
        }
        throw PythonError{};
    }
    Ref items[2];
    for (int i = 0; i < 2; ++i) {
        items[i] = Ref::steal_or_null(PyIter_Next(iterator.get()));
        if (items[i]) continue;
        if (PyErr_Occurred()) throw PythonError{};
        raise_format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
    }
    Ref extra = Ref::steal_or_null(PyIter_Next(iterator.get()));
    if (!extra) {
        if (PyErr_Occurred()) throw PythonError{};
        return {std::move(items[0]), std::move(items[1])};
    }
#if VANTREL_PY314_PLUS
    if (sized || PyDict_CheckExact(value)) {
        const Py_ssize_t size = PyDict_CheckExact(value) ? PyDict_GET_SIZE(value) : Py_SIZE(value);
        raise_format(PyExc_ValueError, "too many values to unpack (expected 2, got %zd)", size);
    }
#endif
    raise(PyExc_ValueError, "too many values to unpack (expected 2)");
}

// ===========================================================================
// Functions: the detectors

int detect_physical_cores() {
    const std::optional<int> cores = guarded([] {
        Ref os = global(names.os);
        if (Ref affinity = attribute_if_present(os.get(), names.sched_getaffinity)) {
            Ref cpus = call(affinity.get(), constants.zero);
            const Py_ssize_t count = PyObject_Size(cpus.get());
            if (count < 0) throw PythonError{};
            if (count > INT_MAX) raise(PyExc_OverflowError, "value too large to convert to int");
            return at_least_one(static_cast<int>(count));
        }
        return at_least_one(cpu_count_or_one(os.get()));
    });
    if (cores) return *cores;
    return at_least_one(cpu_count_or_one(global(names.os).get()));
}

// Whether a directory entry names a NUMA node. An exact str is read directly;
// anything else answers through its own methods, as in Python code.
bool is_node_entry_object(PyObject* entry) {
    if (PyUnicode_CheckExact(entry)) {
        return is_node_entry(CodePoints(entry), [](char32_t c) { return Py_UNICODE_ISDIGIT(c) != 0; });
    }
    if (!to_truth(call_method(entry, names.startswith, constants.node_prefix).get())) return false;
    Ref rest = Ref::steal(PyObject_GetItem(entry, constants.after_node_prefix));
    return to_truth(call_method(rest.get(), names.isdigit).get());
}

int linux_numa_nodes(PyObject* os) {
    Ref path = attribute(os, names.path);
    if (!to_truth(call_method(path.get(), names.exists, constants.node_directory).get())) return 1;
    Ref entries = call_method(os, names.listdir, constants.node_directory);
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
               Ref ctypes = import_absolute(names.ctypes);
               Ref wintypes = import_from(constants.module, 0, "ctypes", "wintypes");
               PyObject* dll_args[] = {constants.kernel32, Py_True};
               Ref kernel32 = Ref::steal(PyObject_Vectorcall(attribute(ctypes.get(), names.win_dll).get(), dll_args,
                                                             1, constants.use_last_error_keyword));
               Ref function = attribute(kernel32.get(), names.get_numa_highest_node_number);
               check(PyObject_SetAttr(function.get(), names.restype,
                                      attribute(wintypes.get(), names.bool_type).get()));
               Ref c_ulong = attribute(ctypes.get(), names.c_ulong);
               Ref pointer_type = call(attribute(ctypes.get(), names.pointer).get(), c_ulong.get());
               Ref argtypes = Ref::steal(PyList_New(1));
               PyList_SET_ITEM(argtypes.get(), 0, pointer_type.release());
               check(PyObject_SetAttr(function.get(), names.argtypes, argtypes.get()));
               Ref highest_node = call(c_ulong.get());
               Ref reference = call(attribute(ctypes.get(), names.byref).get(), highest_node.get());
               if (!to_truth(call(function.get(), reference.get()).get())) return 1;
               // The kernel reports the highest node number, counted from 0.
               Ref value = attribute(highest_node.get(), names.value);
               Ref nodes = Ref::steal(PyNumber_Add(value.get(), constants.one));
               return at_least_one(to_int32(nodes.get()));
           })
        .value_or(1);
}

int detect_numa_nodes() {
    return guarded([] {
               Ref platform = attribute(global(names.sys).get(), names.platform);
               if (compare(platform.get(), constants.linux_platform, Py_EQ)) {
                   return linux_numa_nodes(global(names.os).get());
               }
               if (compare(platform.get(), constants.windows_platform, Py_EQ)) return windows_numa_nodes();
               return 1;
           })
        .value_or(1);
}

Ref new_gpu_report() { return Ref::steal(PyDict_Copy(constants.gpu_report_template)); }

// The first attempt: the package's backend registry. Values written before a
// failure stay in the report.
void gpu_from_registry(PyObject* report) {
    Ref imported[2];
    import_names_from(constants.globals, names.registry_module, names.registry_names, imported);
    const Ref& registry = imported[0];
    const Ref& kinds = imported[1];
    Ref backends = call_method(registry.get(), names.detect_available_backends);
    const std::pair<PyObject*, PyObject*> flags[] = {
        {names.cuda, keys.cuda_available}, {names.rocm, keys.rocm_available}, {names.oneapi, keys.oneapi_available}};
    for (const auto& [kind_name, key] : flags) {
        Ref kind = attribute(kinds.get(), kind_name);
        const bool available = check(PySequence_Contains(backends.get(), kind.get())) != 0;
        set_item(report, key, available ? Py_True : Py_False);
    }
    Ref best = call_method(registry.get(), names.get_best_available);
    Ref active = attribute(attribute(attribute(best.get(), names.info).get(), names.kind).get(), names.value);
    set_item(report, keys.active_backend, active.get());
    set_item(report, keys.backend_version,
             attribute(attribute(best.get(), names.info).get(), names.version).get());
    Ref has_gpu = Ref::steal(PyObject_RichCompare(active.get(), constants.cpu, Py_NE));
    set_item(report, keys.has_gpu, has_gpu.get());
    if (!to_truth(has_gpu.get())) return;
    Ref best_kind = attribute(attribute(best.get(), names.info).get(), names.kind);
    if (!check(PySequence_Contains(backends.get(), best_kind.get()))) return;
    Ref backend_info = Ref::steal(PyObject_GetItem(backends.get(), best_kind.get()));
    set_item(report, keys.gpu_count, attribute(backend_info.get(), names.device_count).get());
    Ref memory_gb = attribute(backend_info.get(), names.memory_gb);
    Ref memory_mib = Ref::steal(PyNumber_Multiply(memory_gb.get(), constants.mib_per_gib));
    set_item(report, keys.gpu_memory_mb, Ref::steal(PyNumber_Long(memory_mib.get())).get());
}

// The second attempt: `nvidia-smi`, with a 0.5-second time-out. Only
// "has_gpu" and "gpu_count" can change here.
void gpu_from_nvidia_smi(PyObject* report) {
    Ref subprocess = import_absolute(names.subprocess);
    Ref command = Ref::steal(PyList_New(3));
    PyObject* words[] = {constants.nvidia_smi, constants.query_gpu_name, constants.csv_without_header};
    for (Py_ssize_t i = 0; i < 3; ++i) PyList_SET_ITEM(command.get(), i, Py_NewRef(words[i]));
    PyObject* run_args[] = {command.get(), Py_True, constants.run_timeout, Py_False};
    Ref completed = Ref::steal(
        PyObject_Vectorcall(attribute(subprocess.get(), names.run).get(), run_args, 1, constants.run_keywords));
    if (!compare(attribute(completed.get(), names.returncode).get(), constants.zero, Py_EQ)) return;
    Ref output = attribute(completed.get(), names.stdout_);
    if (!to_truth(output.get())) return;
    set_item(report, keys.has_gpu, Py_True);
    PyObject* decode_args[] = {output.get(), constants.utf_8, constants.ignore};
    Ref text = Ref::steal(PyObject_VectorcallMethod(names.decode, decode_args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                    constants.errors_keyword));
    Ref lines = call_method(call_method(text.get(), names.strip).get(), names.split, constants.newline);
    Ref iterator = Ref::steal(PyObject_GetIter(lines.get()));
    Py_ssize_t count = 0;
    while (Ref line = Ref::steal_or_null(PyIter_Next(iterator.get()))) {
        if (to_truth(call_method(line.get(), names.strip).get())) ++count;
    }
    if (PyErr_Occurred()) throw PythonError{};
    set_item(report, keys.gpu_count, Ref::steal(PyLong_FromSsize_t(count)).get());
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

// Whether `import name` succeeds; an ImportError means no, any other error
// propagates.
bool importable(PyObject* name) {
    Ref imported = Ref::steal_or_null(
        PyImport_ImportModuleLevelObject(name, constants.globals, nullptr, nullptr, 0));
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
    Ref version_info = attribute(global(names.sys).get(), names.version_info);
    Ref major = attribute(version_info.get(), names.major);
    Ref minor = attribute(version_info.get(), names.minor);
    Ref micro = attribute(version_info.get(), names.micro);
    Ref text = version_text({major.get(), minor.get(), micro.get()});
    // The subinterpreter module took its present name in 3.13; either name
    // means the interpreter offers subinterpreters. The running interpreter's
    // own name is tried first, so that the answer costs one cached import
    // rather than a failing one on every call.
    PyObject* first = Py_Version >= 0x030D0000 ? names.subinterpreters_renamed : names.subinterpreters;
    PyObject* second = first == names.subinterpreters ? names.subinterpreters_renamed : names.subinterpreters;
    const bool has_subinterpreters = compare(version_info.get(), constants.subinterpreters_since, Py_GE) &&
                                     (importable(first) || importable(second));
    return Ref::steal(PyTuple_Pack(2, text.get(), has_subinterpreters ? Py_True : Py_False));
}

// ===========================================================================
// Functions: the capability report

double perf_counter() { return to_double(call(attribute(global(names.time).get(), names.perf_counter).get()).get()); }

Ref wall_clock() { return call(attribute(global(names.time).get(), names.time).get()); }

Ref elapsed_ms(double start) { return float_object((perf_counter() - start) * 1000); }

Ref capability_report(double start) {
    Ref report = Ref::steal(PyDict_Copy(constants.capability_report_template));
    set_item(report.get(), keys.physical_cores, call(global(names.detect_physical_cores).get()).get());
    set_item(report.get(), keys.numa_nodes, call(global(names.detect_numa_nodes).get()).get());
    Ref gpu = call(global(names.detect_gpu_backends).get());
    for (PyObject* const* key : gpu_keys) {
        set_item(report.get(), *key, Ref::steal(PyObject_GetItem(gpu.get(), *key)).get());
    }
    auto [version, subinterpreters] = unpack_pair(call(global(names.detect_python_version).get()).get());
    set_item(report.get(), keys.python_version, version.get());
    set_item(report.get(), keys.subinterpreter_support, subinterpreters.get());
    set_item(report.get(), keys.platform, attribute(global(names.sys).get(), names.platform).get());
    set_item(report.get(), keys.detected_at, wall_clock().get());
    set_item(report.get(), keys.detector, constants.native);
    set_item(report.get(), keys.detection_time_ms, elapsed_ms(start).get());
    return report;
}

// Safe defaults naming `error`; the values are evaluated in key order.
Ref fallback_report(double start, PyObject* error) {
    Ref report = Ref::steal(PyDict_New());
    Ref cores = call(attribute(global(names.os).get(), names.cpu_count).get());
    set_item(report.get(), keys.physical_cores, to_truth(cores.get()) ? cores.get() : constants.one);
    set_item(report.get(), keys.numa_nodes, constants.one);
    set_gpu_defaults(report.get());
    Ref version_info = attribute(global(names.sys).get(), names.version_info);
    Ref major = attribute(version_info.get(), names.major);
    Ref minor = attribute(version_info.get(), names.minor);
    set_item(report.get(), keys.python_version, version_text({major.get(), minor.get()}).get());
    set_item(report.get(), keys.subinterpreter_support, Py_False);
    set_item(report.get(), keys.platform, attribute(global(names.sys).get(), names.platform).get());
    set_item(report.get(), keys.detected_at, wall_clock().get());
    set_item(report.get(), keys.detector, constants.native_fallback);
    set_item(report.get(), keys.error, Ref::steal(PyObject_Str(error)).get());
    set_item(report.get(), keys.detection_time_ms, elapsed_ms(start).get());
    return report;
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

// ===========================================================================
// Function descriptions

const FunctionDef detect_physical_cores_def{
    "detect_physical_cores", nullptr,
    "Number of logical CPUs this process may run on (its CPU affinity where the\n"
    "system reports one, else os.cpu_count()); at least 1, never raises for an\n"
    "Exception of the system queries.",
    {}, "int", bind<&detect_physical_cores>()};
const FunctionDef detect_numa_nodes_def{
    "detect_numa_nodes", nullptr,
    "Number of NUMA nodes: the node entries of /sys/devices/system/node on\n"
    "Linux, GetNumaHighestNodeNumber() + 1 on Windows, 1 elsewhere or on any\n"
    "failure.",
    {}, "int", bind<&detect_numa_nodes>()};
const FunctionDef detect_gpu_backends_def{
    "detect_gpu_backends", nullptr,
    "GPU backends from the package's backend registry, or from nvidia-smi (0.5 s\n"
    "time-out) when the registry fails: a dict with has_gpu, gpu_count,\n"
    "gpu_memory_mb, cuda_available, rocm_available, oneapi_available,\n"
    "active_backend and backend_version.",
    {}, "dict", bind<&detect_gpu_backends>()};
const FunctionDef detect_python_version_def{
    "detect_python_version", nullptr,
    "(version, has_subinterpreters): the interpreter's major.minor.micro and\n"
    "whether it offers subinterpreters (3.12 and later).",
    {}, "tuple", bind<&detect_python_version>()};
const FunctionDef detect_capabilities_def{
    "detect_capabilities", nullptr,
    "Run the four detectors found in this module now and gather their answers,\n"
    "the platform, a time stamp and the time taken into one dict. On an\n"
    "Exception, a dict of safe defaults with detector 'native_fallback' and the\n"
    "error's text under 'error'.",
    {}, "dict", bind<&detect_capabilities>()};

// ===========================================================================
// Module definition

void module_body(PyObject* module) {
    make_state(module);
    import_module(module, "sys");
    import_module(module, "os");
    import_module(module, "time");
    for (const FunctionDef* def : {&detect_physical_cores_def, &detect_numa_nodes_def, &detect_gpu_backends_def,
                                   &detect_python_version_def, &detect_capabilities_def}) {
        add_function(module, *def);
    }
}

const ModuleDef module_def{"vantrel.native.hardware_probe", module_doc, &module_body};

}  // namespace
}  // namespace vantrel::hardware_probe

VANTREL_MODULE(hardware_probe, vantrel::hardware_probe::module_def)
