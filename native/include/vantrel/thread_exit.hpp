// Threads ended by the interpreter at exit.
//
// Once finalisation has begun, a thread other than the finalising one that
// asks for the interpreter lock (after a blocking call, at a switch between
// threads, in a finaliser) is ended on the spot by the interpreters this
// layer supports up to 3.13 (VANTREL_THREADS_UNWOUND_AT_EXIT): `pthread_exit`, which unwinds the thread's stack
// with a forced unwind (`abi::__forced_unwind`). That unwinding runs the
// cleanups of every C++ frame on the way, but the thread never got the
// interpreter lock back: those cleanups must not touch the interpreter.
//
// Rules of use:
// - A `catch (...)` rethrows the forced unwind untouched before anything else
//   (`catch (const ForcedUnwind&) { throw; }`, in a function marked
//   `VANTREL_CATCHES_FORCED_UNWIND`); ending such a catch without
//   rethrowing aborts the process. A catch of `PythonError` (or of any
//   other exception class of ours) never sees it.
// - No `noexcept` on a function that can run Python code or wait for the
//   interpreter lock, entry points called by the interpreter included: the
//   unwinding must leave them (through the interpreter's C frames, which let
//   it pass) rather than stop the process in `std::terminate`. Destructors
//   that release references are `noexcept(false)` for the same reason.
// - A destructor or cleanup that calls the C API (releasing a reference,
//   restoring an error, releasing a lock) first asks `may_use_interpreter()`;
//   when it is false the thread is being ended and the object is left as it
//   is (what it holds leaks; the process is ending).
#pragma once

#include <cxxabi.h>

#include "python.hpp"

namespace vantrel {

using ForcedUnwind = abi::__forced_unwind;

// Marks a function with a `catch (const ForcedUnwind&)` handler. The forced
// unwind carries no C++ object, so that handler binds its reference to null;
// harmless as it is only rethrown, but the undefined-behaviour sanitizer
// stops the process there. (GCC ignores the narrower no_sanitize("null") on
// templates, so the whole sanitizer is off for such a function; the bodies
// it runs are functions of their own and keep their checks.)
#define VANTREL_CATCHES_FORCED_UNWIND [[gnu::no_sanitize_undefined]]

#if VANTREL_THREADS_UNWOUND_AT_EXIT

// Whether the calling thread holds the interpreter lock, asked without
// needing it. From 3.12 on the current thread state is per thread and set
// only while the thread holds the lock; on 3.11 it names the thread that
// holds the lock, which is compared with this thread's own state.
inline bool holds_interpreter_lock() noexcept {
#if VANTREL_PY312_PLUS
    return compat::thread_state_unchecked() != nullptr;
#else
    PyThreadState* holder = compat::thread_state_unchecked();
    return holder != nullptr && holder == PyGILState_GetThisThreadState();
#endif
}

// Whether the calling thread may call the C API in a destructor or a cleanup.
// It always may, except while the interpreter ends it at exit. On 3.11 a
// thread is ended only once finalisation has begun, so the cheaper test of
// that comes first.
inline bool may_use_interpreter() noexcept {
#if VANTREL_PY312_PLUS
    return holds_interpreter_lock();
#else
    return !compat::is_finalizing() || holds_interpreter_lock();
#endif
}

#else

// No thread is unwound at exit on these interpreters, so a cleanup always
// runs with the interpreter lock held and costs no check.
constexpr bool may_use_interpreter() noexcept { return true; }

#endif

}  // namespace vantrel
