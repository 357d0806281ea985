// Finding the native table of a vantrel class from another compiled module;
// included by the headers of the tables (memory/atomic_counter_api.h, ...).
//
// A table starts with a `VantrelNativeTableHeader`. Its version names the
// layout: it changes whenever a slot changes its place, its signature or its
// meaning, and a client built for another version is refused. Slots appended
// at the end only raise the size, so a client built before them goes on
// working while one that needs them is refused by an older table.
//
// Rules of use: call the import functions of the table headers with the
// interpreter lock held, typically once from the client's module
// initialisation. Nothing of vantrel needs to be imported before: the owning
// module is imported first, then the table is read from its class.
#ifndef VANTREL_NATIVE_TABLE_H
#define VANTREL_NATIVE_TABLE_H

#include <Python.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VantrelNativeTableHeader {
    uint32_t version; /* the layout the table was made with */
    uint32_t size;    /* bytes of the whole table, this header included */
} VantrelNativeTableHeader;

/* Turns the error being raised into an ImportError naming the table, with the
   original error as its cause; an ImportError (ModuleNotFoundError included)
   is left as it is. */
static inline void vantrel_native_table_import_failed(const char* table_name) {
    PyObject* cause;
    PyObject* error;
    if (PyErr_ExceptionMatches(PyExc_ImportError)) return;
#if PY_VERSION_HEX >= 0x030C0000
    cause = PyErr_GetRaisedException();
    PyErr_Format(PyExc_ImportError, "cannot import the native table %s: %S", table_name, cause);
    error = PyErr_GetRaisedException();
    PyException_SetContext(error, Py_NewRef(cause));
    PyException_SetCause(error, cause);
    PyErr_SetRaisedException(error);
#else
    {
        PyObject *type, *traceback, *error_type, *error_traceback;
        PyErr_Fetch(&type, &cause, &traceback);
        PyErr_NormalizeException(&type, &cause, &traceback);
        if (traceback != NULL) PyException_SetTraceback(cause, traceback);
        Py_XDECREF(type);
        Py_XDECREF(traceback);
        PyErr_Format(PyExc_ImportError, "cannot import the native table %s: %S", table_name, cause);
        PyErr_Fetch(&error_type, &error, &error_traceback);
        PyErr_NormalizeException(&error_type, &error, &error_traceback);
        PyException_SetContext(error, Py_NewRef(cause));
        PyException_SetCause(error, cause);
        PyErr_Restore(error_type, error, error_traceback);
    }
#endif
}

/* The table published as `<module_name>.<class_name>._c_api` in a capsule
   named `table_name`, checked against the `version` and the `size` the client
   was built with. Returns the table, or NULL with an ImportError set. The
   table is static data of the owning module, which stays loaded for the life
   of the process. */
static inline const void* vantrel_import_native_table(const char* module_name, const char* class_name,
                                                      const char* table_name, uint32_t version, size_t size) {
    PyObject* module;
    PyObject* owner;
    PyObject* capsule;
    const VantrelNativeTableHeader* header;

    module = PyImport_ImportModule(module_name);
    if (module == NULL) goto failed;
    owner = PyObject_GetAttrString(module, class_name);
    Py_DECREF(module);
    if (owner == NULL) goto failed;
    capsule = PyObject_GetAttrString(owner, "_c_api");
    Py_DECREF(owner);
    if (capsule == NULL) goto failed;
    header = (const VantrelNativeTableHeader*)PyCapsule_GetPointer(capsule, table_name);
    Py_DECREF(capsule);
    if (header == NULL) goto failed;
    if (header->version != version) {
        PyErr_Format(PyExc_ImportError,
                     "native table %s has version %lu, but this module was built for version %lu: rebuild it "
                     "against the headers of the installed vantrel (vantrel.get_include())",
                     table_name, (unsigned long)header->version, (unsigned long)version);
        return NULL;
    }
    if (header->size < size) {
        PyErr_Format(PyExc_ImportError,
                     "native table %s has %lu bytes, but this module needs %lu: it was built against the headers "
                     "of a newer vantrel than the one installed",
                     table_name, (unsigned long)header->size, (unsigned long)size);
        return NULL;
    }
    return header;

failed:
    vantrel_native_table_import_failed(table_name);
    return NULL;
}

#ifdef __cplusplus
}
#endif

#endif /* VANTREL_NATIVE_TABLE_H */
