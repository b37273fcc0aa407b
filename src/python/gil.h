// Running engine work without the interpreter lock.
//
// `without_gil(fn, args...)` releases the lock, calls fn(args...) and takes
// the lock back, also when fn throws. It is built so that the released code
// cannot reach a Python object by accident:
//  - `fn` must be a plain function or a lambda without captures, so
//    everything it uses arrives through `args`;
//  - no argument may be, or point to, a Python object (PyObject*, PyRef, or
//    one of the binding's object structs, which all start with a PyObject
//    header): the check is made on the argument types at compile time;
//  - the answer must not be a Python object either.
// Pass engine objects by reference (`db.engine()`), inputs by value or by
// const reference; convert results back to Python after the call returns.
//
// Thread-safety: call with the interpreter lock held by this thread.
#pragma once

#include <Python.h>

#include <functional>
#include <type_traits>
#include <utility>

#include "python/py_ref.h"

namespace quivra::python {

// Types whose objects live in the interpreter's heap. The binding's object
// structs declare `static constexpr bool is_python_object = true;`.
template <typename T>
concept PythonHeapObject = std::is_same_v<T, PyObject> || std::is_same_v<T, PyTypeObject> ||
                           std::is_same_v<T, PyRef> || requires { T::is_python_object; };

template <typename T>
struct touches_python : std::bool_constant<PythonHeapObject<std::remove_cv_t<T>>> {};
template <typename T>
struct touches_python<T*> : touches_python<T> {};
template <typename T>
struct touches_python<std::reference_wrapper<T>> : touches_python<T> {};

template <typename T>
inline constexpr bool touches_python_v = touches_python<std::remove_cvref_t<T>>::value;

// Ends the calling thread's part in the program for good: it sleeps until
// the process exits. For a thread the interpreter ends while it finalises
// (see restore_thread), which must not run on into the interpreter or unwind
// through the binding's frames.
[[noreturn]] void stop_this_thread() noexcept;

// Releases the lock: PyEval_SaveThread, and this thread counts as running
// engine work without the lock until restore_thread.
PyThreadState* release_thread() noexcept;

// Takes the lock back for a thread that release_thread let go. While the
// interpreter finalises, CPython ends every other thread that asks for the
// lock with pthread_exit, whose forced unwinding would abort the process in
// the binding's frames that may not throw (this destructor, the boundary).
// Such a thread is stopped here instead (stop_this_thread), before it
// touches the interpreter again.
void restore_thread(PyThreadState* state) noexcept;

// Registers, once per process, the wait at the end of the interpreter's
// finalisation for the engine work that daemon threads still run without the
// lock: the process exits (and destroys what that work uses) only once each
// such thread has reached restore_thread and stopped there. False with an
// exception set when the interpreter refuses the registration.
bool wait_for_released_threads_at_exit();

// Releases the lock for its lifetime.
class GilRelease {
 public:
  GilRelease() : state_(release_thread()) {}
  ~GilRelease() { restore_thread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

template <typename Fn, typename... Args>
auto without_gil(Fn fn, Args&&... args) {
  static_assert(std::is_empty_v<Fn> || std::is_function_v<std::remove_pointer_t<Fn>>,
                "without_gil: pass the data as arguments, not as captures");
  static_assert((!touches_python_v<Args> && ...), "without_gil: an argument refers to a Python object");
  using R = std::invoke_result_t<Fn, Args&&...>;
  static_assert(!touches_python_v<R>, "without_gil: the answer refers to a Python object");
  GilRelease release;
  return fn(std::forward<Args>(args)...);
}

// Lets other Python threads run for a moment, then goes on with the lock.
inline void yield_gil() { GilRelease release; }

}  // namespace quivra::python
