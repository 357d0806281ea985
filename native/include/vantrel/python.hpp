// Entry point of the shared layer: every module includes Python.h through this
// header so that PY_SSIZE_T_CLEAN and the version gates are the same everywhere.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#if PY_VERSION_HEX < 0x030B0000
#error "vantrel requires CPython 3.11 or later"
#endif

#if PY_VERSION_HEX >= 0x030C0000
#define VANTREL_PY312_PLUS 1
#else
#define VANTREL_PY312_PLUS 0
#endif

#if PY_VERSION_HEX >= 0x030E0000
#define VANTREL_PY314_PLUS 1
#else
#define VANTREL_PY314_PLUS 0
#endif

#if PY_VERSION_HEX >= 0x030F0000
#define VANTREL_PY315_PLUS 1
#else
#define VANTREL_PY315_PLUS 0
#endif

// Threads still running at exit are ended with a forced unwind of their stack
// (pthread_exit) where they next ask for the interpreter lock, up to 3.13;
// from 3.14 on they are left waiting instead, and no C++ frame of ours is
// ever unwound without the lock (thread_exit.hpp).
#define VANTREL_THREADS_UNWOUND_AT_EXIT (!VANTREL_PY314_PLUS)


#include "compat.hpp"

// Member-table constants were renamed (and moved out of structmember.h) in 3.12.
#if VANTREL_PY312_PLUS
#define VANTREL_T_PYSSIZET Py_T_PYSSIZET
#define VANTREL_READONLY Py_READONLY
#else
#include <structmember.h>
#define VANTREL_T_PYSSIZET T_PYSSIZET
#define VANTREL_READONLY READONLY
#endif
