// Module initialisation. Every extension module of the package is created
// once per process, in one interpreter:
// - loading it into a second interpreter raises ImportError;
// - importing it again (for example after deleting it from sys.modules) hands
//   back the same, already initialised module object, and its body does not
//   run again;
// - running its initialisation on any other module object raises RuntimeError;
// - a build for another major.minor version of the interpreter warns;
// - when an embedding program finalises the interpreter and initialises a new
//   one, the module is made afresh on its first import in the new life (the
//   rules above then hold again within that life).
//
// Rules of use: a module's .cpp defines a `ModuleDef` whose `body` fills the
// module in the order its attributes must appear (module_body.hpp), then
// writes `VANTREL_MODULE(short_name, definition)` at global scope, once.
//
// The macro defines the module's record (its module object, interpreter,
// function type) in the module's own translation unit with internal linkage,
// and the create/exec slots are instantiated on that record's address. So no
// two extension modules share a record or a function type, whatever the
// symbol visibility of the build: the shared headers hold no data of their
// own that the dynamic linker could merge across extension files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "function.hpp"

namespace vantrel {

// Whether a module's calls are safe without the GIL (sync.hpp): a module
// that says so keeps a free-threaded interpreter's GIL off when imported.
enum class Gil { used, not_used };

struct ModuleDef {
    const char* name;  // dotted name, e.g. "vantrel.memory.concurrency_core"
    const char* doc;
    void (*body)(PyObject* module);
    Gil gil = Gil::used;
};

struct ModuleRecord {
    static constexpr std::uint64_t tag_value = 0x76616e7472656c31;  // marks a record of this layer
    std::uint64_t tag = tag_value;
    const ModuleDef* def = nullptr;
    PyObject* module = nullptr;  // strong: the module lives for the process
    bool initialised = false;
    std::int64_t interpreter_id = -1;
    FunctionType function_type;
    PyModuleDef_Slot slots[4] = {};
    PyModuleDef python_def = {};
    // Static pointers elsewhere in the module that own a reference made in
    // this interpreter's life (see `forget_at_exit`).
    static constexpr int max_life_references = 16;
    PyObject** life_references[max_life_references] = {};
    int n_life_references = 0;
    bool forgets_at_exit = false;  // the exit hook of this life is registered
};

// Has `slot` (a static pointer of the module, holding a strong reference)
// emptied when the interpreter ends, so that the next life does not release an
// object of the previous one.
inline void forget_at_exit(ModuleRecord& record, PyObject** slot) {
    for (int i = 0; i < record.n_life_references; ++i) {
        if (record.life_references[i] == slot) return;
    }
    if (record.n_life_references == ModuleRecord::max_life_references) {
        raise(PyExc_SystemError, "too many static references in one module");
    }
    record.life_references[record.n_life_references++] = slot;
}

namespace detail {

inline const char* short_name(const char* dotted) {
    const char* dot = std::strrchr(dotted, '.');
    return dot ? dot + 1 : dotted;
}

// Runs once the interpreter is gone (Py_AtExit): its objects died with it, so
// the record lets go of them without touching any, and the next interpreter
// of the process (an embedding program may start one) makes the module anew.
// An interpreter ID cannot tell the lives apart: a new main interpreter gets
// the same ID, and often the same address, as the old one.
template <ModuleRecord* Record>
void forget_interpreter() noexcept {
    ModuleRecord& record = *Record;
    for (int i = 0; i < record.n_life_references; ++i) *record.life_references[i] = nullptr;
    record.module = nullptr;
    record.initialised = false;
    record.interpreter_id = -1;
    record.function_type.type = nullptr;
    record.forgets_at_exit = false;
    compat::forget_front_slot();
}

template <ModuleRecord* Record>
PyObject* module_create(PyObject* module_spec, PyModuleDef*) {
    ModuleRecord& record = *Record;
    std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (current == -1) return nullptr;
    if (record.interpreter_id == -1) {
        record.interpreter_id = current;
        // The interpreter's table of exit hooks is small and shared; without a
        // place in it the module still works for the whole of this life, only
        // a later life in the same process would find the dead module.
        if (!record.forgets_at_exit) record.forgets_at_exit = Py_AtExit(&forget_interpreter<Record>) == 0;
    } else if (record.interpreter_id != current) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per "
                        "process.");
        return nullptr;
    }
    if (record.module != nullptr) return Py_NewRef(record.module);
    return boundary<PyObject*>(nullptr, [&] {
        Ref name = Ref::steal(PyObject_GetAttrString(module_spec, "name"));
        Ref module = Ref::steal(PyModule_NewObject(name.get()));
        record.module = Py_NewRef(module.get());
        return module.release();
    });
}

inline void warn_on_version_mismatch(const char* name) {
    const int runtime_major = static_cast<int>((Py_Version >> 24) & 0xFF);
    const int runtime_minor = static_cast<int>((Py_Version >> 16) & 0xFF);
    if (runtime_major == PY_MAJOR_VERSION && runtime_minor == PY_MINOR_VERSION) return;
    char message[200];
    PyOS_snprintf(message, sizeof message,
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d", PY_MAJOR_VERSION,
                  PY_MINOR_VERSION, name, "does not match", runtime_major, runtime_minor);
    check(PyErr_WarnEx(nullptr, message, 1));
}

template <ModuleRecord* Record>
int module_exec(PyObject* module) {
    ModuleRecord& record = *Record;
    if (module != record.module) {
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.",
                     short_name(record.def->name));
        return -1;
    }
    if (record.initialised) return 0;
    record.initialised = true;
    int status = boundary(-1, [&] {
        warn_on_version_mismatch(record.def->name);
        record.function_type.create();
        record.def->body(module);
        return 0;
    });
    if (status < 0) {
        // A failed import leaves nothing behind; the next import starts afresh.
        record.initialised = false;
        Py_CLEAR(record.module);
    }
    return status;
}

}  // namespace detail

// The record of a module object created by this layer (the module a body is
// filling, or one found in sys.modules by a layer helper).
inline ModuleRecord& record_of(PyObject* module) {
    PyModuleDef* def = PyModule_GetDef(module);
    if (def == nullptr) {
        if (!PyErr_Occurred()) raise(PyExc_SystemError, "not an extension module of this package");
        throw PythonError{};
    }
    auto* record = reinterpret_cast<ModuleRecord*>(reinterpret_cast<char*>(def) - offsetof(ModuleRecord, python_def));
    if (record->tag != ModuleRecord::tag_value) raise(PyExc_SystemError, "not an extension module of this package");
    return *record;
}

template <ModuleRecord* Record>
PyObject* init_module(const ModuleDef& def) {
    ModuleRecord& record = *Record;
    record.def = &def;
    record.slots[0] = {Py_mod_create, reinterpret_cast<void*>(&detail::module_create<Record>)};
    record.slots[1] = {Py_mod_exec, reinterpret_cast<void*>(&detail::module_exec<Record>)};
    int next = 2;
#if VANTREL_PY313_GIL_SLOT
    // Py_mod_gil exists from 3.13 on; a build with the GIL ignores it.
    record.slots[next++] = {Py_mod_gil, def.gil == Gil::not_used ? Py_MOD_GIL_NOT_USED : Py_MOD_GIL_USED};
#endif
    record.slots[next] = {0, nullptr};
    record.python_def = {PyModuleDef_HEAD_INIT, def.name, def.doc, 0, nullptr, record.slots, nullptr, nullptr,
                         nullptr};
    return PyModuleDef_Init(&record.python_def);
}

}  // namespace vantrel

#define VANTREL_MODULE(short_name, definition)                                                 \
    namespace {                                                                                \
    ::vantrel::ModuleRecord vantrel_module_record;                                             \
    }                                                                                          \
    extern "C" __attribute__((visibility("default"))) PyObject* PyInit_##short_name() {        \
        return ::vantrel::init_module<&vantrel_module_record>(definition);                     \
    }
