/* A compiled client of the native tables, as a user's extension would be:
   built against vantrel.get_include() alone, it imports both tables in its
   own module initialisation. Built with -DCLAIMED_VERSION_SHIFT=n it stands
   for a client built against a header of another table version, and with
   -DCLAIMED_EXTRA_BYTES=n for one built against a header with more slots. */
#include <Python.h>

#include <vantrel/memory/atomic_counter_api.h>
#include <vantrel/monitoring/telemetry_counters_api.h>

#ifndef CLAIMED_VERSION_SHIFT
#define CLAIMED_VERSION_SHIFT 0
#endif
#ifndef CLAIMED_EXTRA_BYTES
#define CLAIMED_EXTRA_BYTES 0
#endif

static const VantrelAtomicCounterApi* counters;
static const VantrelCounterAggregatorApi* aggregators;

/* increment(counter, delta) -> the new value, through the table */
static PyObject* increment(PyObject* self, PyObject* args) {
    PyObject* counter;
    long long delta;
    (void)self;
    if (!PyArg_ParseTuple(args, "OL", &counter, &delta)) return NULL;
    return PyLong_FromLongLong(counters->_c_increment(counter, delta));
}

/* update(aggregator, counter_id, value) -> the counter's stats, through the table */
static PyObject* update(PyObject* self, PyObject* args) {
    PyObject* aggregator;
    Py_ssize_t counter_id;
    double value;
    (void)self;
    if (!PyArg_ParseTuple(args, "Ond", &aggregator, &counter_id, &value)) return NULL;
    if (aggregators->update(aggregator, counter_id, value) < 0) return NULL;
    return aggregators->get_stats(aggregator, counter_id);
}

static PyMethodDef methods[] = {
    {"increment", increment, METH_VARARGS, NULL},
    {"update", update, METH_VARARGS, NULL},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef definition = {PyModuleDef_HEAD_INIT, "table_client", NULL, -1, methods,
                                        NULL, NULL, NULL, NULL};

PyMODINIT_FUNC PyInit_table_client(void) {
#if CLAIMED_VERSION_SHIFT == 0 && CLAIMED_EXTRA_BYTES == 0
    counters = vantrel_import_atomic_counter_api();
    if (counters == NULL) return NULL;
    aggregators = vantrel_import_counter_aggregator_api();
    if (aggregators == NULL) return NULL;
#else
    counters = (const VantrelAtomicCounterApi*)vantrel_import_native_table(
        VANTREL_ATOMIC_COUNTER_API_MODULE, VANTREL_ATOMIC_COUNTER_API_CLASS, VANTREL_ATOMIC_COUNTER_API_NAME,
        VANTREL_ATOMIC_COUNTER_API_VERSION + CLAIMED_VERSION_SHIFT,
        sizeof(VantrelAtomicCounterApi) + CLAIMED_EXTRA_BYTES);
    if (counters == NULL) return NULL;
#endif
    PyObject* module = PyModule_Create(&definition);
#ifdef Py_GIL_DISABLED
    /* Both tables are safe without the GIL, and so is this client: the GIL
       stays off when it is loaded. */
    if (module != NULL && PyUnstable_Module_SetGIL(module, Py_MOD_GIL_NOT_USED) < 0) {
        Py_DECREF(module);
        return NULL;
    }
#endif
    return module;
}
