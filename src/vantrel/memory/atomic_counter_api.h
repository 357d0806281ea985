// Native access to AtomicCounter for other compiled modules.
//
// A module that includes this header and calls `vantrel_import_atomic_counter_api()`
// (with an attached thread state, that is with the GIL held where there is
// one, once; nothing of vantrel needs to be imported before) receives the
// table of the six native operations, or NULL with an ImportError set, also
// when the installed vantrel publishes a table of another version than this
// header describes (see native_table.h). The operations themselves cannot
// fail, and each is one hardware atomic on the counter's cell, the same one
// its Python method performs: they need no GIL and no thread state, and any
// number of threads may call them at once, with the GIL or without it (a
// free-threaded build), mixed freely with the Python methods. The caller must
// keep a reference to the counter object for the duration of the call and
// must pass only exact AtomicCounter instances or instances of subclasses
// (check with `PyObject_TypeCheck` against the class object
// `vantrel.memory.concurrency_core.AtomicCounter`).
#pragma once

#include <Python.h>
#include <stdint.h>

#include "../native_table.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VANTREL_ATOMIC_COUNTER_API_MODULE "vantrel.memory.concurrency_core"
#define VANTREL_ATOMIC_COUNTER_API_CLASS "AtomicCounter"
/* The name gained ".v1" with the table header, so that a client of the
   unversioned table, which would read the header as its first operation, is
   refused by the capsule check; later layouts are told apart by the header. */
#define VANTREL_ATOMIC_COUNTER_API_NAME "vantrel.memory.concurrency_core.AtomicCounter._c_api.v1"
#define VANTREL_ATOMIC_COUNTER_API_VERSION 1

typedef struct VantrelAtomicCounterApi {
    VantrelNativeTableHeader header;  /* VANTREL_ATOMIC_COUNTER_API_VERSION, sizeof(VantrelAtomicCounterApi) */
    int64_t (*_c_load)(PyObject* counter);
    void (*_c_store)(PyObject* counter, int64_t value);
    int64_t (*_c_increment)(PyObject* counter, int64_t delta);            /* new value */
    int64_t (*_c_decrement)(PyObject* counter, int64_t delta);            /* new value */
    int (*_c_compare_and_swap)(PyObject* counter, int64_t expected, int64_t desired);
    int64_t (*_c_fetch_and_add)(PyObject* counter, int64_t delta);        /* old value */
} VantrelAtomicCounterApi;

/* Returns the table, or NULL with an ImportError set. */
static inline const VantrelAtomicCounterApi* vantrel_import_atomic_counter_api(void) {
    return (const VantrelAtomicCounterApi*)vantrel_import_native_table(
        VANTREL_ATOMIC_COUNTER_API_MODULE, VANTREL_ATOMIC_COUNTER_API_CLASS, VANTREL_ATOMIC_COUNTER_API_NAME,
        VANTREL_ATOMIC_COUNTER_API_VERSION, sizeof(VantrelAtomicCounterApi));
}

#ifdef __cplusplus
}
#endif
