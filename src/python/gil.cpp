#include "python/gil.h"

#include <cxxabi.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace quivra::python {
namespace {

// Threads between release_thread and the end of their restore_thread.
std::atomic<int> g_released{0};

void wait_for_released_threads() {
  // Engine work ends by itself; the threads then stop in restore_thread.
  while (g_released.load(std::memory_order_acquire) > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

void stop_this_thread() noexcept {
  for (;;) pause();
}

PyThreadState* release_thread() noexcept {
  g_released.fetch_add(1, std::memory_order_relaxed);
  return PyEval_SaveThread();
}

void restore_thread(PyThreadState* state) noexcept {
  try {
    PyEval_RestoreThread(state);
  } catch (abi::__forced_unwind&) {
    // The unwinding is never finished: the thread stays in this handler.
    g_released.fetch_sub(1, std::memory_order_release);
    stop_this_thread();
  }
  g_released.fetch_sub(1, std::memory_order_release);
}

bool wait_for_released_threads_at_exit() {
  static bool registered = false;
  if (registered) return true;
  if (Py_AtExit(wait_for_released_threads) != 0) {
    PyErr_SetString(PyExc_RuntimeError, "cannot register the module's exit function");
    return false;
  }
  registered = true;
  return true;
}

}  // namespace quivra::python
